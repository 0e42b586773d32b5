// Buffers: every call that writes output, against the rules of its buffer.
// Each call gets three checks: the size query (a null output), a buffer one
// byte short of what the call writes (NTE_BUFFER_TOO_SMALL, and the buffer
// as it was), and the exact size and a larger one (success, what was
// written, nothing past the given size). Every buffer is filled with a
// pattern and followed by guard bytes of the same pattern, so a byte
// written where it may not be is seen.
#include <functional>

#include "calls.h"
#include "sections.h"

namespace contract {
namespace {

// Runs provider calls that fill a caller's buffer and judges both their status and the bytes they
// leave behind. Each call is wrapped in a closure taking buffer, size and result pointer, so one
// routine can probe properties, key blobs, encryption, signatures and derived secrets alike. That
// routine goes from the size query to full-size calls and then to a short call whose size comes
// from what was really written. RSA encryption and decryption also get a separate run with input
// and output in the same buffer. Keys come ready-made from the context, and those that are not
// usable are passed over.
constexpr std::size_t kGuard = 64;
// The fault texts in probe spell this out as "size + 16", so the value and those texts have to
// change together.
constexpr DWORD kLarger = 16;
// A size query that answers more than 1 MiB is not followed by an allocation of that size.
constexpr DWORD kMaxSize = 1u << 20;

// The value depends on the position: pattern(0) is 0xA5, pattern(1) is 0xA5 ^ 0x1F = 0xBA. As 31
// is odd, 256 consecutive positions all differ, so a run of zeros or of any other single value
// cannot pass for the pattern.
unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(0xA5 ^ (i * 31)); }

Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
  return bytes;
}

// untouchedFrom is the first byte at or after `from` that no longer holds
// the pattern, or the buffer's size.
std::size_t touchedAt(const Bytes& bytes, std::size_t from) {
  // Compares against the position in the whole buffer, so the guard continues the pattern of the
  // part before it. A byte overwritten with the value it already had goes unnoticed.
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != pattern(i)) return i;
  }
  return bytes.size();
}

using Output = std::function<SECURITY_STATUS(unsigned char* output, DWORD size, DWORD* result)>;

// The call text is left without its closing parenthesis because probe appends the buffer part,
// such as ", null)" or ", 255 bytes)". The three flags choose how strictly probe judges the
// answers; a false deterministic drops the comparison of bytes between two calls but keeps that of
// their lengths.
struct Case {
  std::string call;        // the call and its arguments before the buffer: "NCryptGetProperty(RSA key, Length"
  Output output;
  bool deterministic;      // the same answer every time
  bool tooSmallDocumented; // NTE_BUFFER_TOO_SMALL is the documented answer, not only the convention
  bool shortTakesPrefix;   // a short buffer takes the first bytes (NCryptDeriveKey's KDFs)
};

struct Call {
  SECURITY_STATUS status = 0;
  DWORD result = 0;
  Bytes buffer;  // the whole buffer, guard included
};

// Tells the call only about size bytes, while the buffer really has kGuard more, so an overrun of
// up to 64 bytes lands in memory that can be inspected.
Call make(const Case& c, std::size_t size) {
  Call call;
  call.buffer = patterned(size + kGuard);
  // Starts at the largest DWORD, so a call that succeeds without setting its result shows up as
  // having written more than the size query's answer.
  DWORD result = 0xFFFFFFFFu;
  call.status = c.output(call.buffer.data(), static_cast<DWORD>(size), &result);
  call.result = result;
  return call;
}

// Adds up to three rows for one case. A failed or implausible size query ends the probe, because
// the later buffers are sized from its answer.
void probe(Context& context, const Case& c) {
  // The size query, twice: the size given with a null output is ignored.
  DWORD size = 0, again = 0;
  const SECURITY_STATUS query = c.output(nullptr, 0, &size);
  // Asks again with a non-zero size beside the null output; both queries must give the same size.
  // It is not made when the first one failed.
  const SECURITY_STATUS second = query == 0 ? c.output(nullptr, 0x7FFF, &again) : query;
  const std::string queryCall = c.call + ", null)";
  if (query != 0) {
    context.expect("size query", queryCall, 0, query);
    return;
  }
  if (second != 0 || again != size || size == 0 || size > kMaxSize) {
    std::string got = "ERROR_SUCCESS, size " + std::to_string(size);
    if (second != 0) got += "; with cbOutput 0x7fff: " + statusName(second);
    else if (again != size) got += "; with cbOutput 0x7fff: size " + std::to_string(again);
    context.add("size query", queryCall, "ERROR_SUCCESS and the size", Verdict::Failed, got);
    return;
  }
  context.add("size query", queryCall, "ERROR_SUCCESS and the size", Verdict::Kept,
              "ERROR_SUCCESS, size " + std::to_string(size));

  // The exact size and a larger one: what they write decides the short one.
  const Call exact = make(c, size);
  const Call larger = make(c, size + kLarger);
  std::string fault;
  // The first fault found is the one reported, and the order matters: the byte comparison at the
  // end runs only once both results are equal and no larger than size, so it stays inside both
  // buffers. For size 256, the guard scans cover bytes 256 to 319 and 272 to 335. Bytes between
  // the result and the given size are not examined.
  if (exact.status != 0) fault = "exact size: " + statusName(exact.status);
  else if (larger.status != 0) fault = "size + 16: " + statusName(larger.status);
  else if (exact.result > size) fault = "wrote " + std::to_string(exact.result) + " bytes, more than the size query's " + std::to_string(size);
  else if (touchedAt(exact.buffer, size) != exact.buffer.size()) fault = "exact size: wrote past the given size";
  else if (touchedAt(larger.buffer, size + kLarger) != larger.buffer.size()) fault = "size + 16: wrote past the given size";
  else if (larger.result != exact.result) {
    fault = "size + 16 gave " + std::to_string(larger.result) + " bytes, the exact size " + std::to_string(exact.result);
  } else if (c.deterministic && !std::equal(exact.buffer.begin(), exact.buffer.begin() + exact.result, larger.buffer.begin())) {
    fault = "size + 16 gave other bytes";
  }
  const DWORD written = exact.result;

  // One byte short of what the call writes.
  const std::string shortCall = c.call + ", " + std::to_string(written == 0 ? 0 : written - 1) + " bytes)";
  // With nothing written there is no shorter buffer to offer, and after a failure the count means
  // nothing.
  if (exact.status == 0 && written != 0) {
    const Call shorter = make(c, written - 1);
    // Where a prefix is allowed, the first written - 1 bytes may change and only the guard is
    // scanned. Otherwise the scan starts at 0, since a refused call has to leave the whole buffer
    // alone.
    const std::size_t touched = touchedAt(shorter.buffer, c.shortTakesPrefix ? written - 1 : 0);
    if (c.shortTakesPrefix) {
      std::string got = statusName(shorter.status);
      Verdict verdict = Verdict::Kept;
      if (shorter.status != 0) verdict = Verdict::Failed;
      else if (touched != shorter.buffer.size()) { verdict = Verdict::Failed; got += ", wrote past the given size"; }
      else if (shorter.result != written - 1 || !std::equal(shorter.buffer.begin(), shorter.buffer.begin() + (written - 1), exact.buffer.begin())) {
        verdict = Verdict::Failed;
        got += ", " + std::to_string(shorter.result) + " bytes, not the first " + std::to_string(written - 1);
      } else {
        got += ", the first " + std::to_string(written - 1) + " bytes";
      }
      context.add("one byte short", shortCall, "ERROR_SUCCESS, the first bytes", verdict, got);
    } else {
      std::string got = shorter.status == 0 ? "accepted: ERROR_SUCCESS" : statusName(shorter.status);
      Verdict verdict = Verdict::Kept;
      // The status is judged first, and the state of the buffer can then only worsen the verdict:
      // the right error code still fails if bytes were changed.
      if (shorter.status == 0) {
        verdict = Verdict::Failed;
      } else if (shorter.status != NTE_BUFFER_TOO_SMALL) {
        // Another code for "too small" is its own finding.
        verdict = c.tooSmallDocumented ? Verdict::Failed : Verdict::Warned;
        got += ", not NTE_BUFFER_TOO_SMALL";
      }
      // touched is the first changed position. For a 255-byte buffer, 0 to 254 means inside it and
      // 255 to 318 means in the guard; a call that wrote to both is reported for the inside only.
      if (touched < written - 1) {
        verdict = Verdict::Failed;
        got += ", wrote into the buffer";
      } else if (touched != shorter.buffer.size()) {
        verdict = Verdict::Failed;
        got += ", wrote past the given size";
      }
      context.add("one byte short", shortCall, "NTE_BUFFER_TOO_SMALL, the buffer as it was", verdict, got);
    }
  }

  const std::string exactCall = c.call + ", " + std::to_string(size) + " and " + std::to_string(size + kLarger) + " bytes)";
  const std::string expected = "ERROR_SUCCESS, what was written, nothing past";
  if (fault.empty()) {
    context.add("exact and larger", exactCall, expected, Verdict::Kept,
                "ERROR_SUCCESS, " + std::to_string(written) + " bytes written");
  } else {
    // Looks at the exact-size call only. If that succeeds and the larger one answers
    // NTE_NOT_SUPPORTED, the two disagree, which is a failure.
    const bool notSupported = exact.status == NTE_NOT_SUPPORTED;
    context.add("exact and larger", exactCall, expected, notSupported ? Verdict::NotSupported : Verdict::Failed, fault);
  }
}

// The closure keeps the handle and the name pointer, not copies of what they refer to, so both
// must stay valid until the probe ends.
Output property(NCRYPT_HANDLE object, const wchar_t* name) {
  return [object, name](unsigned char* output, DWORD size, DWORD* result) {
    return watched::NCryptGetProperty(object, name, output, size, result, /*dwFlags=*/0);
  };
}

// Passes no wrapping key and no parameter list, so the blob is asked for in unencrypted form.
Output exported(NCRYPT_KEY_HANDLE key, const wchar_t* type) {
  return [key, type](unsigned char* output, DWORD size, DWORD* result) {
    return watched::NCryptExportKey(key, 0, type, nullptr, output, size, result, /*dwFlags=*/0);
  };
}

// Names the hash for the RSA signature's PKCS1 padding, so it has to fit the hash that is passed
// with it.
keystore::BCRYPT_PKCS1_PADDING_INFO kSha256{L"SHA256"};

const wchar_t* const kProviderProperties[] = {NCRYPT_NAME_PROPERTY, NCRYPT_VERSION_PROPERTY, NCRYPT_IMPL_TYPE_PROPERTY,
                                              NCRYPT_MAX_NAME_LENGTH_PROPERTY};
// Candidates, not requirements: properties leaves out those a key does not answer for, so one list
// serves both RSA and ECDSA keys.
const wchar_t* const kKeyProperties[] = {
    NCRYPT_ALGORITHM_PROPERTY,     NCRYPT_ALGORITHM_GROUP_PROPERTY, NCRYPT_LENGTH_PROPERTY,
    NCRYPT_LENGTHS_PROPERTY,       NCRYPT_BLOCK_LENGTH_PROPERTY,    NCRYPT_EXPORT_POLICY_PROPERTY,
    NCRYPT_KEY_USAGE_PROPERTY,     NCRYPT_KEY_TYPE_PROPERTY,        NCRYPT_NAME_PROPERTY,
    NCRYPT_UNIQUE_NAME_PROPERTY,
};

std::string narrowName(const wchar_t* name) { return shown(name); }

void properties(Context& context, NCRYPT_HANDLE object, const std::string& what, const wchar_t* const* names,
                std::size_t count) {
  for (std::size_t i = 0; i < count && !context.stopping(); ++i) {
    // A property the object does not have has no buffer to check.
    DWORD size = 0;
    // Any error here skips the name without a row, so a missing property is not reported as a
    // buffer fault.
    if (watched::NCryptGetProperty(object, names[i], nullptr, 0, &size, /*dwFlags=*/0) != 0) continue;
    probe(context, {"NCryptGetProperty(" + what + ", " + narrowName(names[i]), property(object, names[i]), true,
                    false, false});
  }
}

void exports(Context& context, const Made& key, std::initializer_list<const wchar_t*> types) {
  for (const wchar_t* type : types) {
    if (context.stopping()) return;
    DWORD size = 0;
    // A blob the key cannot give (its policy, its kind) has no buffer.
    if (watched::NCryptExportKey(key.handle, 0, type, nullptr, nullptr, 0, &size, /*dwFlags=*/0) != 0) continue;
    probe(context, {"NCryptExportKey(" + key.role + ", " + narrowName(type), exported(key.handle, type), true, false,
                    false});
  }
}

// Encrypts and decrypts with input and output at the same address. An implementation that writes
// output before it has read all its input would spoil its own data here.
void inPlace(Context& context, const Made& key) {
  DWORD size = 0;
  Bytes input = fixedPlaintext();
  SECURITY_STATUS status = watched::NCryptEncrypt(key.handle, input.data(), static_cast<DWORD>(input.size()), nullptr,
                                                  nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG);
  // Leaves without a row if the size is unusable. The lower bound also guarantees that the
  // plaintext fits into the buffer, for the copy below and for the final comparison.
  if (status != 0 || size < input.size() || size > kMaxSize) return;
  Bytes buffer(size + kSlack, 0);
  std::copy(input.begin(), input.end(), buffer.begin());
  DWORD written = 0;
  // The input length is that of the plaintext and the output size that of the ciphertext, although
  // both start at the same byte.
  status = watched::NCryptEncrypt(key.handle, buffer.data(), static_cast<DWORD>(input.size()), nullptr, buffer.data(),
                                  size, &written, NCRYPT_PAD_PKCS1_FLAG);
  context.expect("in place", "NCryptEncrypt(" + key.role + ", PKCS1, input and output one buffer)", 0, status);
  if (status != 0) return;
  // Limits a reported count to the size that was offered, so the decryption is never told to read
  // past the buffer.
  written = std::min(written, size);
  DWORD plain = 0;
  status = watched::NCryptDecrypt(key.handle, buffer.data(), written, nullptr, buffer.data(), written, &plain,
                                  NCRYPT_PAD_PKCS1_FLAG);
  // The length is compared as well as the bytes; a longer result that merely begins with the
  // plaintext does not count.
  const bool same = status == 0 && plain == input.size() && std::equal(input.begin(), input.end(), buffer.begin());
  std::string got = statusName(status);
  if (status == 0 && !same) got += ", not the plaintext";
  context.add("in place", "NCryptDecrypt(" + key.role + ", PKCS1, input and output one buffer)",
              "ERROR_SUCCESS, the plaintext", status == 0 && same ? Verdict::Kept
                                              : status == NTE_NOT_SUPPORTED ? Verdict::NotSupported
                                                                            : Verdict::Failed,
              got);
}

}  // namespace

// Starts with the reads, properties and blobs, and then moves on to the cryptographic operations.
// Each part depends only on its own key, so an unusable RSA key does not keep the ECDSA or ECDH
// checks from running.
void checkBuffers(Context& context) {
  context.section("buffers");
  properties(context, context.provider(), "provider", kProviderProperties, std::size(kProviderProperties));
  for (const Made* key : {&context.rsa, &context.ecdsa}) {
    if (key->ok()) properties(context, key->handle, key->role, kKeyProperties, std::size(kKeyProperties));
  }
  if (context.rsa.ok()) {
    exports(context, context.rsa, {BCRYPT_RSAPUBLIC_BLOB, BCRYPT_RSAPRIVATE_BLOB, BCRYPT_RSAFULLPRIVATE_BLOB});
  }
  if (context.ecdsa.ok()) exports(context, context.ecdsa, {BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPRIVATE_BLOB});
  if (context.stopping()) return;

  if (context.rsa.ok()) {
    const NCRYPT_KEY_HANDLE key = context.rsa.handle;
    // PKCS1 encryption pads with random bytes, so two ciphertexts of one plaintext differ and the
    // case is marked as not deterministic.
    probe(context, {"NCryptEncrypt(RSA key, PKCS1",
                    [key](unsigned char* output, DWORD size, DWORD* result) {
                      // A fresh copy for each call, so one that altered its input could not affect
                      // the next.
                      Bytes input = fixedPlaintext();
                      return watched::NCryptEncrypt(key, input.data(), static_cast<DWORD>(input.size()), nullptr,
                                                    output, size, result, NCRYPT_PAD_PKCS1_FLAG);
                    },
                    false, true, false});
    Bytes ciphertext;
    // One ciphertext is made up front and used for all the decryptions, which makes their output
    // repeatable. If it cannot be made, decryption is not probed.
    if (encrypt(key, fixedPlaintext(), ciphertext) == 0) {
      probe(context, {"NCryptDecrypt(RSA key, PKCS1",
                      [key, ciphertext](unsigned char* output, DWORD size, DWORD* result) {
                        Bytes input = ciphertext;
                        return watched::NCryptDecrypt(key, input.data(), static_cast<DWORD>(input.size()), nullptr,
                                                      output, size, result, NCRYPT_PAD_PKCS1_FLAG);
                      },
                      true, true, false});
    }
    // PKCS1 signatures contain no random part, so the exact and larger calls must give identical
    // bytes.
    probe(context, {"NCryptSignHash(RSA key, PKCS1 SHA256",
                    [key](unsigned char* output, DWORD size, DWORD* result) {
                      Bytes hash = fixedHash();
                      return watched::NCryptSignHash(key, &kSha256, hash.data(), static_cast<DWORD>(hash.size()),
                                                     output, size, result, NCRYPT_PAD_PKCS1_FLAG);
                    },
                    true, false, false});
    inPlace(context, context.rsa);
  }
  if (context.ecdsa.ok()) {
    const NCRYPT_KEY_HANDLE key = context.ecdsa.handle;
    // ECDSA normally draws a random value for each signature, so only the lengths are compared. It
    // takes no padding, hence the null info and zero flags.
    probe(context, {"NCryptSignHash(ECDSA key",
                    [key](unsigned char* output, DWORD size, DWORD* result) {
                      Bytes hash = fixedHash();
                      return watched::NCryptSignHash(key, nullptr, hash.data(), static_cast<DWORD>(hash.size()), output,
                                                     size, result, /*dwFlags=*/0);
                    },
                    false, false, false});
  }
  if (context.ecdh.ok() && !context.stopping()) {
    NCRYPT_SECRET_HANDLE secret = 0;
    const SECURITY_STATUS status =
        watched::NCryptSecretAgreement(context.ecdh.handle, context.ecdh.handle, &secret, /*dwFlags=*/0);
    const std::string call = "NCryptDeriveKey(ECDH key's secret, TRUNCATE";
    // Without a secret there is nothing to derive from, so the case gets a single row, marked not
    // supported whatever the code, with the code in its text.
    if (status != 0) {
      context.add("size query", call + ", null)", "ERROR_SUCCESS and the size", Verdict::NotSupported,
                  "no secret: NCryptSecretAgreement " + statusName(status));
      return;
    }
    // The last flag selects the prefix rule: a short buffer must succeed and hold the first bytes
    // of the secret.
    probe(context, {call,
                    [secret](unsigned char* output, DWORD size, DWORD* result) {
                      return watched::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, output, size, result,
                                                      /*dwFlags=*/0);
                    },
                    true, false, true});
    // Released only after probe has returned, because the closure uses the handle in every one of
    // its calls.
    freeKey(secret);
  }
}

}  // namespace contract
