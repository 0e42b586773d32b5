#include "load.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "host.h"
#include "latency_histogram.h"
#include "progress.h"
#include "report.h"
#include "stop_request.h"

namespace varnok {
namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using keystore::SECURITY_STATUS;
using load::BlobKind;
using load::Bytes;
using load::HostKey;
using Clock = std::chrono::steady_clock;

// Each thread signs, verifies and decrypts a few inputs in turn, so that no
// provider can answer from the last call.
constexpr std::size_t kInputs = 16;
// Results that only a costly host operation can check (an ECDSA signature,
// an OAEP ciphertext) are kept for checking after the window as a uniform
// sample of at most this many per thread count (and at least the minimum per
// thread): enough to catch a provider that errs now and then, and a bound
// on memory and on the time spent checking.
constexpr std::size_t kSignaturesChecked = 65536, kMinSignaturesChecked = 64;
constexpr std::size_t kCiphertextsChecked = 4096, kMinCiphertextsChecked = 16;
constexpr std::size_t kPlaintextSize = 32;

enum class Kind { Sign, Verify, Encrypt, Decrypt, Agree };

// KeyKind is a kind of key the operations need, one of each per thread.
struct KeyKind {
  const wchar_t* algorithm;  // as the provider lists it
  const char* label;         // in status lines: "NCryptFinalizeKey(RSA)"
  DWORD length;              // set before finalization, 0 for a curve
  BlobKind blob;
  const wchar_t* blobType;
  const char* curve;           // OpenSSL's name, for curve keys
  unsigned long peerMagic;     // ECC public magic of an imported peer, for ECDH
  const char* digest;          // of the hashes signed, for signature keys
  bool agreement;
};

const KeyKind kKeyKinds[] = {
    {L"RSA", "RSA", 2048, BlobKind::Rsa, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, "SHA256", false},
    {L"ECDSA_P256", "ECDSA_P256", 0, BlobKind::Ecc, BCRYPT_ECCPUBLIC_BLOB, "P-256", 0, "SHA256", false},
    {L"ECDSA_P384", "ECDSA_P384", 0, BlobKind::Ecc, BCRYPT_ECCPUBLIC_BLOB, "P-384", 0, "SHA384", false},
    {L"ECDSA_P521", "ECDSA_P521", 0, BlobKind::Ecc, BCRYPT_ECCPUBLIC_BLOB, "P-521", 0, "SHA512", false},
    {L"ECDH_P256", "ECDH_P256", 0, BlobKind::Ecc, BCRYPT_ECCPUBLIC_BLOB, "P-256", 0x314B4345, nullptr, true},
    {L"DH", "DH", 2048, BlobKind::Dh, BCRYPT_DH_PUBLIC_BLOB, nullptr, 0, nullptr, true},
};
constexpr std::size_t kKeyKindCount = sizeof kKeyKinds / sizeof kKeyKinds[0];

struct Operation {
  const char* name;
  std::size_t keyKind;
  Kind kind;
};

const Operation kOperations[] = {
    {"RSA-2048 PKCS#1 sign", 0, Kind::Sign},      {"RSA-2048 PKCS#1 verify", 0, Kind::Verify},
    {"RSA-2048 OAEP encrypt", 0, Kind::Encrypt},  {"RSA-2048 OAEP decrypt", 0, Kind::Decrypt},
    {"ECDSA P-256 sign", 1, Kind::Sign},          {"ECDSA P-256 verify", 1, Kind::Verify},
    {"ECDSA P-384 sign", 2, Kind::Sign},          {"ECDSA P-384 verify", 2, Kind::Verify},
    {"ECDSA P-521 sign", 3, Kind::Sign},          {"ECDSA P-521 verify", 3, Kind::Verify},
    {"ECDH P-256 agreement", 4, Kind::Agree},     {"DH-2048 agreement", 5, Kind::Agree},
};
constexpr std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// Failure is why a thread could not prepare an operation: a call that
// failed (a status line) or a check that failed (an error line).
struct Failure {
  std::string label;  // the status line's label; empty for a check
  SECURITY_STATUS status = 0;
  std::string text;   // what the check found, or the call's failure in words
  // The provider cannot take what the check needs (a public key of the
  // host's): the operation is not run, and that is no failure of it.
  bool unsupported = false;
  bool any() const { return !text.empty(); }
};

// Keys is what one thread made of one key kind and the host's side of it.
struct Keys {
  NCRYPT_KEY_HANDLE key = 0;
  bool named = false;
  std::string name;  // of a named key, for its status lines
  HostKey exported;  // the key's public half as the provider exported it
  std::vector<Bytes> hashes;
  std::vector<Bytes> signatures;  // of hashes, made by the provider, checked by the host
  std::vector<Bytes> damaged;     // the signatures, each with one bit changed
  // RSA: a key of the host's, imported for encryption, and ciphertexts the
  // host made for the provider's key.
  EVP_PKEY* hostRsa = nullptr;
  NCRYPT_KEY_HANDLE hostRsaKey = 0;
  Bytes plaintext;
  std::vector<Bytes> plaintexts, ciphertexts;
  // Agreement: the host's peer, imported, and the secret the host derives.
  HostKey peer;
  NCRYPT_KEY_HANDLE peerKey = 0;
  Bytes secret;
};

struct ThreadKeys {
  Keys kinds[kKeyKindCount];
  Failure failures[kOperationCount];  // the first of each operation
};

Bytes bytesOf(const char* text) { return Bytes(text, text + std::strlen(text)); }

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

std::string statusText(SECURITY_STATUS status) { return statusResultText(status).substr(1); }

Failure callFailed(const std::string& label, SECURITY_STATUS status) {
  return Failure{label, status, label + " gave " + statusText(status)};
}

// exportPublic exports a key's public blob: the status of the export.
SECURITY_STATUS exportPublic(NCRYPT_KEY_HANDLE key, const wchar_t* type, Bytes& blob) {
  DWORD size = 0;
  SECURITY_STATUS status = keystore::NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, /*dwFlags=*/0);
  if (status != 0) return status;
  blob.assign(size, 0);
  status = keystore::NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, /*dwFlags=*/0);
  if (status == 0) blob.resize(std::min<std::size_t>(size, blob.size()));
  return status;
}

// makeKey makes and finalizes one key: unnamed first, and named when the
// provider refuses to make unnamed keys.
Failure makeKey(NCRYPT_PROV_HANDLE provider, const KeyKind& kind, unsigned thread, Keys& keys) {
  const std::string label = std::string("(") + kind.label + ")";
  SECURITY_STATUS status =
      keystore::NCryptCreatePersistedKey(provider, &keys.key, kind.algorithm, nullptr, /*dwLegacyKeySpec=*/0, 0);
  if (status == NTE_NOT_SUPPORTED || status == NTE_INVALID_PARAMETER) {
    const std::wstring name = std::wstring(kLoadKeyPrefix) + std::to_wstring(getpid()) + L"_" +
                              std::to_wstring(thread + 1) + L"_" + kind.algorithm;
    keys.key = 0;
    status = keystore::NCryptCreatePersistedKey(provider, &keys.key, kind.algorithm, name.c_str(),
                                                /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    if (status == 0) {
      keys.named = true;
      keys.name = narrow(name);
    }
  }
  if (status != 0) {
    keys.key = 0;
    return callFailed("NCryptCreatePersistedKey" + label, status);
  }
  if (kind.length != 0) {
    DWORD length = kind.length;
    status = keystore::NCryptSetProperty(keys.key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<unsigned char*>(&length),
                                         sizeof length, /*dwFlags=*/0);
    if (status != 0) return callFailed("NCryptSetProperty(Length)", status);
  }
  status = keystore::NCryptFinalizeKey(keys.key, /*dwFlags=*/0);
  if (status != 0) return callFailed("NCryptFinalizeKey" + label, status);
  Bytes blob;
  status = exportPublic(keys.key, kind.blobType, blob);
  if (status != 0) return callFailed("NCryptExportKey" + label, status);
  keys.exported = load::publicKeyOf(kind.blob, kind.curve, blob);
  if (!keys.exported) return Failure{"", 0, "its exported public key is no key the host can read"};
  return Failure{};
}

// importPublic imports a host key's public blob, unnamed.
Failure importPublic(NCRYPT_PROV_HANDLE provider, const KeyKind& kind, const wchar_t* type, const Bytes& blob,
                     NCRYPT_KEY_HANDLE& key) {
  const SECURITY_STATUS status = keystore::NCryptImportKey(provider, 0, type, nullptr, &key,
                                                           const_cast<unsigned char*>(blob.data()),
                                                           static_cast<DWORD>(blob.size()), /*dwFlags=*/0);
  if (status == 0) return Failure{};
  key = 0;
  Failure failure = callFailed(std::string("NCryptImportKey(") + kind.label + ")", status);
  failure.unsupported = status == NTE_NOT_SUPPORTED;
  return failure;
}

SECURITY_STATUS signOnce(NCRYPT_KEY_HANDLE key, const KeyKind& kind, const Bytes& hash, unsigned char* signature,
                         DWORD size, DWORD& written) {
  if (kind.blob == BlobKind::Rsa) {
    keystore::BCRYPT_PKCS1_PADDING_INFO padding{L"SHA256"};
    return keystore::NCryptSignHash(key, &padding, const_cast<unsigned char*>(hash.data()),
                                    static_cast<DWORD>(hash.size()), signature, size, &written, NCRYPT_PAD_PKCS1_FLAG);
  }
  return keystore::NCryptSignHash(key, nullptr, const_cast<unsigned char*>(hash.data()),
                                  static_cast<DWORD>(hash.size()), signature, size, &written, /*dwFlags=*/0);
}

SECURITY_STATUS verifyOnce(NCRYPT_KEY_HANDLE key, const KeyKind& kind, const Bytes& hash, const Bytes& signature) {
  keystore::BCRYPT_PKCS1_PADDING_INFO padding{L"SHA256"};
  const bool rsa = kind.blob == BlobKind::Rsa;
  return keystore::NCryptVerifySignature(key, rsa ? &padding : nullptr, const_cast<unsigned char*>(hash.data()),
                                         static_cast<DWORD>(hash.size()),
                                         const_cast<unsigned char*>(signature.data()),
                                         static_cast<DWORD>(signature.size()), rsa ? NCRYPT_PAD_PKCS1_FLAG : 0);
}

bool hostVerifies(const KeyKind& kind, EVP_PKEY* pkey, const Bytes& hash, const unsigned char* signature,
                  std::size_t size) {
  return kind.blob == BlobKind::Rsa ? load::verifyPkcs1(pkey, kind.digest, hash, signature, size)
                                    : load::verifyEcdsa(pkey, hash, signature, size);
}

keystore::BCRYPT_OAEP_PADDING_INFO oaepPadding() { return keystore::BCRYPT_OAEP_PADDING_INFO{L"SHA256", nullptr, 0}; }

SECURITY_STATUS agreeOnce(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE peer, Bytes& secret, std::string& failedCall) {
  NCRYPT_SECRET_HANDLE agreed = 0;
  SECURITY_STATUS status = keystore::NCryptSecretAgreement(key, peer, &agreed, /*dwFlags=*/0);
  if (status != 0) {
    failedCall = "NCryptSecretAgreement";
    return status;
  }
  DWORD size = static_cast<DWORD>(secret.size());
  status = keystore::NCryptDeriveKey(agreed, BCRYPT_KDF_RAW_SECRET, nullptr, secret.data(), size, &size, 0);
  if (status != 0) failedCall = "NCryptDeriveKey";
  if (status == 0) secret.resize(std::min<std::size_t>(size, secret.size()));
  const SECURITY_STATUS released = keystore::NCryptFreeObject(agreed);
  if (status == 0 && released != 0) {
    failedCall = "NCryptFreeObject";
    status = released;
  }
  return status;
}

// failAll records a failure for every operation of a key kind; fail for
// the operation of one kind.
void failAll(ThreadKeys& mine, std::size_t k, const Failure& failure) {
  for (std::size_t o = 0; o < kOperationCount; ++o) {
    if (kOperations[o].keyKind == k && !mine.failures[o].any()) mine.failures[o] = failure;
  }
}

// KeysMade counts the keys that all threads have made, for the live line.
struct KeysMade {
  progress::Line& line;
  std::size_t total;
  std::atomic<std::size_t> made{0};
};

// makeKeys makes one thread's keys, one of each kind that is offered.
void makeKeys(NCRYPT_PROV_HANDLE provider, const bool* offered, unsigned thread, ThreadKeys& mine, KeysMade& count) {
  for (std::size_t k = 0; k < kKeyKindCount; ++k) {
    if (!offered[k] || base::stopRequested()) continue;
    const Failure made = makeKey(provider, kKeyKinds[k], thread, mine.kinds[k]);
    if (made.any()) failAll(mine, k, made);
    count.line.show("making the keys", ++count.made, count.total);
  }
}

// prepare makes one thread's inputs for every operation whose key it has,
// and checks them on the host. Threads prepare one at a time, so that what
// the provider answers here is what it answers to one thread; hostRsa is
// the host's key that the encryptions are made for.
void prepare(NCRYPT_PROV_HANDLE provider, unsigned thread, EVP_PKEY* hostRsa, ThreadKeys& mine) {
  for (std::size_t k = 0; k < kKeyKindCount; ++k) {
    const KeyKind& kind = kKeyKinds[k];
    Keys& keys = mine.kinds[k];
    if (keys.key == 0 || !keys.exported || base::stopRequested()) continue;
    auto failAll = [&](const Failure& failure) {
      for (std::size_t o = 0; o < kOperationCount; ++o) {
        if (kOperations[o].keyKind == k && !mine.failures[o].any()) mine.failures[o] = failure;
      }
    };
    auto fail = [&](Kind which, const Failure& failure) {
      for (std::size_t o = 0; o < kOperationCount; ++o) {
        if (kOperations[o].keyKind == k && kOperations[o].kind == which && !mine.failures[o].any()) {
          mine.failures[o] = failure;
        }
      }
    };
    if (kind.digest != nullptr) {
      // Reference signatures, made once and verified by the host: the sign
      // operation's PKCS#1 results must equal them, the verify operation
      // checks them.
      Bytes signature(1024);
      for (std::size_t i = 0; i < kInputs; ++i) {
        keys.hashes.push_back(
            load::digest(kind.digest, bytesOf(("varnok load " + std::to_string(thread) + " " + std::to_string(i)).c_str())));
        DWORD written = 0;
        const SECURITY_STATUS status =
            signOnce(keys.key, kind, keys.hashes.back(), signature.data(), static_cast<DWORD>(signature.size()), written);
        if (status != 0) {
          const Failure failure = callFailed(std::string("NCryptSignHash(") + kind.label + ")", status);
          fail(Kind::Sign, failure);
          fail(Kind::Verify, failure);
          break;
        }
        if (!hostVerifies(kind, keys.exported.get(), keys.hashes.back(), signature.data(), written)) {
          const Failure failure{"", 0, "a signature made by one thread does not verify on the host"};
          fail(Kind::Sign, failure);
          fail(Kind::Verify, failure);
          break;
        }
        keys.signatures.emplace_back(signature.begin(), signature.begin() + written);
        keys.damaged.push_back(keys.signatures.back());
        keys.damaged.back()[written / 2] ^= 0x01;
      }
    }
    if (kind.blob == BlobKind::Rsa) {
      keys.hostRsa = hostRsa;
      const Bytes blob = hostRsa != nullptr ? load::publicBlobOf(BlobKind::Rsa, hostRsa, 0) : Bytes();
      keys.plaintext.assign(kPlaintextSize, 0);
      if (blob.empty() || !load::randomBytes(keys.plaintext)) {
        fail(Kind::Encrypt, Failure{"", 0, "the host could not make its key"});
      } else {
        const Failure imported = importPublic(provider, kind, BCRYPT_RSAPUBLIC_BLOB, blob, keys.hostRsaKey);
        if (imported.any()) fail(Kind::Encrypt, imported);
      }
      for (std::size_t i = 0; i < kInputs; ++i) {
        Bytes plaintext(kPlaintextSize), ciphertext;
        if (!load::randomBytes(plaintext) || !load::encryptOaep(keys.exported.get(), plaintext, ciphertext)) {
          fail(Kind::Decrypt, Failure{"", 0, "the host could not encrypt for the key"});
          break;
        }
        keys.plaintexts.push_back(std::move(plaintext));
        keys.ciphertexts.push_back(std::move(ciphertext));
      }
    }
    if (kind.agreement) {
      keys.peer = kind.blob == BlobKind::Dh ? load::makeDhKey(keys.exported.get()) : load::makeCurveKey(kind.curve);
      const Bytes blob = keys.peer ? load::publicBlobOf(kind.blob, keys.peer.get(), kind.peerMagic) : Bytes();
      if (blob.empty() || !load::derive(keys.peer.get(), keys.exported.get(), kind.blob == BlobKind::Dh, keys.secret)) {
        failAll(Failure{"", 0, "the host could not agree a secret with the key"});
        continue;
      }
      const Failure imported = importPublic(provider, kind, kind.blobType, blob, keys.peerKey);
      if (imported.any()) failAll(imported);
    }
  }
}

// release gives back what a thread made: named keys are deleted.
void release(ThreadKeys& mine, std::vector<std::pair<std::string, SECURITY_STATUS>>& failed) {
  for (Keys& keys : mine.kinds) {
    for (NCRYPT_KEY_HANDLE* handle : {&keys.hostRsaKey, &keys.peerKey}) {
      if (*handle != 0) keystore::NCryptFreeObject(*handle);
      *handle = 0;
    }
    if (keys.key == 0) continue;
    if (keys.named) {
      const SECURITY_STATUS status = keystore::NCryptDeleteKey(keys.key, /*dwFlags=*/0);
      if (status != 0) failed.emplace_back("NCryptDeleteKey(" + keys.name + ")", status);
    }
    // After a successful deletion the seam answers this release itself.
    keystore::NCryptFreeObject(keys.key);
    keys.key = 0;
  }
}

// Sample keeps a uniform sample of a stream of results (reservoir sampling).
struct Sample {
  std::size_t capacity = 0;
  std::uint64_t seen = 0;
  std::vector<std::pair<std::size_t, Bytes>> kept;  // input index, result
  std::minstd_rand random{std::random_device{}()};

  void offer(std::size_t input, const unsigned char* data, std::size_t size) {
    ++seen;
    if (kept.size() < capacity) {
      kept.emplace_back(input, Bytes(data, data + size));
      return;
    }
    const std::uint64_t slot = std::uniform_int_distribution<std::uint64_t>(0, seen - 1)(random);
    if (slot < capacity) kept[slot] = {input, Bytes(data, data + size)};
  }
};

// Tally is one thread's part of a row.
struct Tally {
  load::LatencyHistogram latencies;
  std::uint64_t operations = 0, failures = 0, checked = 0;
  std::string firstFailure;
  Clock::time_point lastEnd;
  Sample sample;

  void fail(const std::string& what) {
    ++failures;
    if (firstFailure.empty()) firstFailure = what;
  }
};

// runThread runs one operation on one thread's keys until stop is set, then
// checks its sample on the host.
void runThread(const Operation& operation, Keys& keys, const std::atomic<bool>& go, const std::atomic<bool>& stop,
               Tally& tally) {
  const KeyKind& kind = kKeyKinds[operation.keyKind];
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  Bytes output(1024);
  std::size_t input = 0;
  for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i, input = (input + 1) % kInputs) {
    SECURITY_STATUS status = 0;
    DWORD written = 0;
    std::string failedCall;
    Bytes secret;
    if (operation.kind == Kind::Agree) secret.assign(1024, 0);
    const Clock::time_point start = Clock::now();
    switch (operation.kind) {
      case Kind::Sign:
        status = signOnce(keys.key, kind, keys.hashes[input], output.data(), static_cast<DWORD>(output.size()), written);
        break;
      case Kind::Verify: {
        // Every second signature is damaged: the provider must refuse it.
        const Bytes& signature = i % 2 == 1 ? keys.damaged[input] : keys.signatures[input];
        status = verifyOnce(keys.key, kind, keys.hashes[input], signature);
        break;
      }
      case Kind::Encrypt: {
        keystore::BCRYPT_OAEP_PADDING_INFO padding = oaepPadding();
        status = keystore::NCryptEncrypt(keys.hostRsaKey, keys.plaintext.data(), static_cast<DWORD>(keys.plaintext.size()),
                                         &padding, output.data(), static_cast<DWORD>(output.size()), &written,
                                         NCRYPT_PAD_OAEP_FLAG);
        break;
      }
      case Kind::Decrypt: {
        keystore::BCRYPT_OAEP_PADDING_INFO padding = oaepPadding();
        Bytes& ciphertext = keys.ciphertexts[input];
        status = keystore::NCryptDecrypt(keys.key, ciphertext.data(), static_cast<DWORD>(ciphertext.size()), &padding,
                                         output.data(), static_cast<DWORD>(output.size()), &written,
                                         NCRYPT_PAD_OAEP_FLAG);
        break;
      }
      case Kind::Agree:
        status = agreeOnce(keys.key, keys.peerKey, secret, failedCall);
        break;
    }
    const Clock::time_point end = Clock::now();
    tally.latencies.add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
    ++tally.operations;
    tally.lastEnd = end;
    written = std::min<DWORD>(written, static_cast<DWORD>(output.size()));

    switch (operation.kind) {
      case Kind::Sign:
        if (status != 0) {
          tally.fail("NCryptSignHash gave " + statusText(status));
        } else if (kind.blob == BlobKind::Rsa) {
          // PKCS#1 v1.5 signatures are deterministic: each must equal the
          // reference, which the host verified.
          ++tally.checked;
          const Bytes& reference = keys.signatures[input];
          if (written != reference.size() || std::memcmp(output.data(), reference.data(), written) != 0) {
            tally.fail("NCryptSignHash gave a signature that does not verify on the host");
          }
        } else {
          tally.sample.offer(input, output.data(), written);
        }
        break;
      case Kind::Verify: {
        ++tally.checked;
        const bool damaged = i % 2 == 1;
        if (!damaged && status != 0) tally.fail("NCryptVerifySignature refused a good signature: " + statusText(status));
        if (damaged && status == 0) tally.fail("NCryptVerifySignature took a damaged signature");
        if (damaged && status != 0 && status != NTE_BAD_SIGNATURE) {
          tally.fail("NCryptVerifySignature gave " + statusText(status) + " for a damaged signature");
        }
        break;
      }
      case Kind::Encrypt:
        if (status != 0) {
          tally.fail("NCryptEncrypt gave " + statusText(status));
        } else {
          tally.sample.offer(0, output.data(), written);
        }
        break;
      case Kind::Decrypt:
        if (status != 0) {
          tally.fail("NCryptDecrypt gave " + statusText(status));
        } else {
          ++tally.checked;
          const Bytes& expected = keys.plaintexts[input];
          if (written != expected.size() || std::memcmp(output.data(), expected.data(), written) != 0) {
            tally.fail("NCryptDecrypt gave back another plaintext");
          }
        }
        break;
      case Kind::Agree:
        if (status != 0) {
          tally.fail(failedCall + " gave " + statusText(status));
        } else {
          ++tally.checked;
          // The raw secret comes little-endian.
          std::reverse(secret.begin(), secret.end());
          if (secret != keys.secret) tally.fail("the agreed secret is not the one the host derives");
        }
        break;
    }
  }

  // The sample is checked after the window, so that the host's work never
  // slows the provider's.
  for (const auto& [index, result] : tally.sample.kept) {
    if (base::stopRequested()) break;
    ++tally.checked;
    if (operation.kind == Kind::Sign) {
      if (!hostVerifies(kind, keys.exported.get(), keys.hashes[index], result.data(), result.size())) {
        tally.fail("NCryptSignHash gave a signature that does not verify on the host");
      }
    } else {
      Bytes plaintext;
      if (!load::decryptOaep(keys.hostRsa, result.data(), result.size(), plaintext) || plaintext != keys.plaintext) {
        tally.fail("NCryptEncrypt gave a ciphertext that does not decrypt to the plaintext on the host");
      }
    }
  }
}

// measure runs one row: threads of the first `count` threads' keys at once.
LoadRow measure(const Operation& operation, std::vector<ThreadKeys>& keys, unsigned count,
                std::uint32_t milliseconds) {
  std::vector<Tally> tallies(count);
  const std::size_t total = operation.kind == Kind::Encrypt ? kCiphertextsChecked : kSignaturesChecked;
  const std::size_t least = operation.kind == Kind::Encrypt ? kMinCiphertextsChecked : kMinSignaturesChecked;
  for (Tally& tally : tallies) tally.sample.capacity = std::max(least, total / count);
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (unsigned t = 0; t < count; ++t) {
    threads.emplace_back(runThread, std::cref(operation), std::ref(keys[t].kinds[operation.keyKind]), std::cref(go),
                         std::cref(stop), std::ref(tallies[t]));
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  const Clock::time_point deadline = start + std::chrono::milliseconds(milliseconds);
  // Slept in short steps, so that a stop ends the window at once.
  while (Clock::now() < deadline && !base::stopRequested()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(10)));
  }
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();

  LoadRow row;
  row.operation = operation.name;
  row.threads = count;
  load::LatencyHistogram latencies;
  Clock::time_point end = start;
  for (const Tally& tally : tallies) {
    latencies.merge(tally.latencies);
    row.operations += tally.operations;
    row.failures += tally.failures;
    row.checked += tally.checked;
    if (tally.operations != 0) end = std::max(end, tally.lastEnd);
    if (row.firstFailure.empty()) row.firstFailure = tally.firstFailure;
  }
  row.seconds = std::chrono::duration<double>(end - start).count();
  row.operationsPerSecond = row.seconds > 0 ? static_cast<double>(row.operations) / row.seconds : 0;
  row.p50Microseconds = latencies.percentile(50) / 1000.0;
  row.p95Microseconds = latencies.percentile(95) / 1000.0;
  row.p99Microseconds = latencies.percentile(99) / 1000.0;
  return row;
}

std::string fixed(double value, int decimals, int width) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
  return text;
}

std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// offeredAlgorithms lists what the provider offers: false with the
// enumeration's status line written when it cannot say.
bool offeredAlgorithms(NCRYPT_PROV_HANDLE provider, bool results, bool* offered) {
  DWORD count = 0;
  keystore::NCryptAlgorithmName* list = nullptr;
  const SECURITY_STATUS status = keystore::NCryptEnumAlgorithms(provider, 0, &count, &list, /*dwFlags=*/0);
  if (status != 0) {
    printStatus("NCryptEnumAlgorithms()", status, 1, results);
    if (list != nullptr) keystore::NCryptFreeBuffer(list);
    return false;
  }
  // A provider's list is read within bounds: a count without a list, or an
  // absurd one, offers nothing.
  constexpr DWORD kMaxAlgorithms = 4096;
  if (list != nullptr && count <= kMaxAlgorithms) {
    for (DWORD i = 0; i < count; ++i) {
      if (list[i].pszName == nullptr) continue;
      for (std::size_t k = 0; k < kKeyKindCount; ++k) {
        if (std::wcscmp(list[i].pszName, kKeyKinds[k].algorithm) == 0) offered[k] = true;
      }
    }
  }
  if (list != nullptr) keystore::NCryptFreeBuffer(list);
  return true;
}

// The table's lines: the operation's column is as wide as the longest
// name it holds, and two more.
std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

void printTableHeader(std::size_t width) {
  printLine((padded("Operation", width) + right("Threads", 8) + right("Ops/s", 12) + right("Speed-up", 10) +
             right("P50 us", 11) + right("P95 us", 11) + right("P99 us", 11) + right("Failures", 10))
                .c_str(),
            1);
}

void printTableRow(const LoadRow& row, std::size_t width) {
  const std::string line = padded(row.operation, width) + right(std::to_string(row.threads), 8) +
                           fixed(row.operationsPerSecond, 1, 12) +
                           (row.speedup ? fixed(*row.speedup, 2, 10) : right("-", 10)) +
                           fixed(row.p50Microseconds, 1, 11) + fixed(row.p95Microseconds, 1, 11) +
                           fixed(row.p99Microseconds, 1, 11) + right(std::to_string(row.failures), 10);
  printLine(line.c_str(), 1);
}

std::size_t operationWidth(std::size_t longest) { return std::max(longest, std::string("Operation").size()) + 2; }

}  // namespace

void printLoadTable(const std::vector<LoadRow>& rows) {
  std::size_t longest = 0;
  for (const LoadRow& row : rows) longest = std::max(longest, row.operation.size());
  const std::size_t width = operationWidth(longest);
  printTableHeader(width);
  for (const LoadRow& row : rows) printTableRow(row, width);
}

LoadOutcome runLoad(NCRYPT_PROV_HANDLE provider, const LoadSettings& settings, bool results) {
  LoadOutcome outcome;
  // On a terminal a live line says what runs, and each row shows as soon as
  // it is measured; elsewhere the table comes whole at the end, as before.
  progress::Line live("Load");
  const bool rowsLive = live.shown();
  bool selected[kOperationCount] = {}, needed[kKeyKindCount] = {};
  for (std::size_t o = 0; o < kOperationCount; ++o) {
    selected[o] = settings.operations.empty() || std::find(settings.operations.begin(), settings.operations.end(),
                                                           kOperations[o].name) != settings.operations.end();
    if (selected[o]) needed[kOperations[o].keyKind] = true;
  }
  bool offered[kKeyKindCount] = {};
  if (!offeredAlgorithms(provider, results, offered)) return outcome;
  for (std::size_t k = 0; k < kKeyKindCount; ++k) {
    if (!needed[k]) offered[k] = false;  // no key is made for it
    if (offered[k] || !needed[k]) continue;
    const std::string line = std::string("The provider offers no ") + kKeyKinds[k].label + ": its operations do not run.";
    printInfo(line.c_str(), 1);
  }
  const unsigned most =
      settings.threads.empty() ? 0 : *std::max_element(settings.threads.begin(), settings.threads.end());

  // Each thread makes its own keys, all threads at once; then each prepares
  // its inputs in turn.
  std::vector<ThreadKeys> keys(most);
  {
    KeysMade made{live, static_cast<std::size_t>(std::count(offered, offered + kKeyKindCount, true)) * most};
    live.show("making the keys", 0, made.total);
    std::vector<std::thread> makers;
    makers.reserve(most);
    for (unsigned t = 0; t < most; ++t) {
      makers.emplace_back(makeKeys, provider, offered, t, std::ref(keys[t]), std::ref(made));
    }
    for (std::thread& maker : makers) maker.join();
  }
  live.show("making the host's keys", 0, 0);
  const HostKey hostRsa = offered[0] ? load::makeRsaKey(2048) : nullptr;
  for (unsigned t = 0; t < most; ++t) {
    live.show("the inputs of each thread, checked on the host", t + 1, most);
    prepare(provider, t, hostRsa.get(), keys[t]);
  }

  // An operation runs when every thread could prepare it. A failure shows
  // once, as the first thread that met it saw it, however many operations
  // of its key it stops.
  bool runs[kOperationCount] = {};
  std::vector<std::string> shown;
  for (std::size_t o = 0; o < kOperationCount; ++o) {
    runs[o] = selected[o] && offered[kOperations[o].keyKind];
    if (!runs[o]) continue;
    for (const ThreadKeys& mine : keys) {
      const Failure& failure = mine.failures[o];
      if (!failure.any()) continue;
      runs[o] = false;
      const std::string seen = std::to_string(kOperations[o].keyKind) + "|" + failure.label + "|" + failure.text;
      const bool first = std::find(shown.begin(), shown.end(), seen) == shown.end();
      if (first) shown.push_back(seen);
      if (failure.unsupported) {
        if (first) {
          const std::string line = std::string(kOperations[o].name) + " does not run: the provider imports no " +
                                   kKeyKinds[kOperations[o].keyKind].label +
                                   " public key of the host's, which its check needs.";
          printInfo(line.c_str(), 1);
        }
        break;
      }
      if (first) {
        if (!failure.label.empty()) {
          printStatus(failure.label.c_str(), failure.status, 1, results);
        } else {
          printError((std::string(kOperations[o].name) + ": " + failure.text + ".").c_str(), 1);
        }
      }
      outcome.notRun.push_back({kOperations[o].name, failure.text});
      break;
    }
  }

  std::size_t longest = 0, rowCount = 0;
  for (std::size_t o = 0; o < kOperationCount; ++o) {
    if (!runs[o]) continue;
    longest = std::max(longest, std::strlen(kOperations[o].name));
    rowCount += settings.threads.size();
  }
  const std::size_t width = operationWidth(longest);
  for (std::size_t o = 0; o < kOperationCount && !base::stopRequested(); ++o) {
    if (!runs[o]) continue;
    std::optional<double> single;
    for (unsigned count : settings.threads) {
      if (base::stopRequested()) break;
      live.show(std::string(kOperations[o].name) + ", " + std::to_string(count) + (count == 1 ? " thread" : " threads"),
                outcome.rows.size() + 1, rowCount);
      if (settings.beforeRow) settings.beforeRow(count);
      LoadRow row = measure(kOperations[o], keys, count, settings.milliseconds);
      if (base::stopRequested()) break;  // a row cut short is no measurement
      if (count == 1) single = row.operationsPerSecond;
      if (single && *single > 0) row.speedup = row.operationsPerSecond / *single;
      if (rowsLive) {
        if (outcome.rows.empty()) printTableHeader(width);
        printTableRow(row, width);
      }
      outcome.rows.push_back(std::move(row));
    }
  }
  outcome.stopped = base::stopRequested();

  live.show("deleting the keys", 0, 0);
  std::vector<std::pair<std::string, SECURITY_STATUS>> failedReleases;
  for (ThreadKeys& mine : keys) release(mine, failedReleases);

  if (!rowsLive && !outcome.rows.empty()) printLoadTable(outcome.rows);
  for (const LoadRow& row : outcome.rows) {
    if (row.failures == 0) continue;
    std::string line = row.operation + " at " + std::to_string(row.threads) + " thread" + (row.threads == 1 ? "" : "s") +
                       ": " + std::to_string(row.failures) + " of " + std::to_string(row.operations) + " failed";
    if (row.threads != 1) {
      for (const LoadRow& one : outcome.rows) {
        if (one.operation == row.operation && one.threads == 1 && one.failures == 0) line += " (none at 1 thread)";
      }
    }
    line += "; first: " + row.firstFailure + ".";
    printError(line.c_str(), 1);
  }
  for (const auto& [label, status] : failedReleases) printStatus(label.c_str(), status, 1, results);
  return outcome;
}

}  // namespace varnok
