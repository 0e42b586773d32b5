// vectors_token_bench: the conformance vectors on a PKCS#11 token through
// the seam against a program that calls the module directly. For SoftHSM2
// and the TPM token (each brought up by scripts/token_fixture.sh in a
// directory of its own, and removed again), the shipped selection runs
//   direct    the PKCS#11 calls a plain program makes for each vector, one
//             file after another: C_CreateObject of each group's key (an
//             ECDH private key once for the vectors in a row that give its
//             scalar), C_VerifyInit + C_Verify, C_SignInit + C_Sign,
//             C_DecryptInit + C_Decrypt, C_DeriveKey and the secret's
//             CKA_VALUE, C_DestroyObject; the hash of a message made with
//             OpenSSL, as the seam's caller makes it;
//   seam      the vectors' runner on the same files through the seam, one
//             file after another on one thread;
//   item      the same as the item runs them, on as many threads as the
//             token gets (several on a software token, one on hardware).
// Each side runs the selection three times; the program prints the fastest
// of each, the verdicts each side counted (agreed, disagreed, not
// supported), and each file's times. No time is judged. --only=softhsm or
// --only=tpm runs one token; --brief runs each side once.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_token.h"
#include "host_crypto.h"
#include "keystore.h"
#include "locate.h"
#include "module/p11.h"
#include "runner.h"
#include "vector_file.h"

namespace {

using vectors::Bytes;
using vectors::ByteView;
using vectors::Expected;
using vectors::Family;
using Clock = std::chrono::steady_clock;

// A group either adds its applicable vectors to agreed and disagreed one by one or, when the token
// cannot run it, all of them at once to notSupported. Vectors marked not applicable enter none of
// the three.
struct Counts {
  std::size_t agreed = 0, disagreed = 0, notSupported = 0;
};

// The value of right matters only when succeeded is true: a valid vector needs both, an invalid
// one needs the operation to fail, and an acceptable one may fail but must not give a wrong
// output. Callers may therefore leave right at true, or compare a meaningless buffer, after a
// failed call.
bool judge(Expected expected, bool succeeded, bool right) {
  switch (expected) {
    case Expected::Valid: return succeeded && right;
    case Expected::Invalid: return !succeeded;
    case Expected::Acceptable: break;
  }
  return !succeeded || right;
}

// The DER prefixes of PKCS#1 DigestInfo and the curves' OIDs, written out
// here: the direct program owes nothing to the bridge.
Bytes digestInfo(vectors::Hash hash) {
  // Only the prefix is returned; the caller appends the hash itself. CKM_RSA_PKCS pads what it is
  // given and names no hash, so the hash's identity has to travel in these bytes.
  switch (hash) {
    case vectors::Hash::Sha1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case vectors::Hash::Sha256:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case vectors::Hash::Sha384:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case vectors::Hash::Sha512: break;
  }
  return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
}

// The result is the whole DER object identifier, tag and length included, which is the form
// CKA_EC_PARAMS takes for a named curve.
Bytes curveOid(vectors::Curve curve) {
  switch (curve) {
    case vectors::Curve::P256: return {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    case vectors::Curve::P384: return {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
    case vectors::Curve::P521: break;
  }
  return {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
}

// Wraps bytes as a DER OCTET STRING, the form CKA_EC_POINT takes. The long form has one length
// byte, so the input must not exceed 255 bytes. An uncompressed P-256 point of 65 bytes gets the
// header 04 41; a P-521 point of 133 bytes passes the 127-byte limit of the short form and gets 04
// 81 85.
Bytes octetString(ByteView bytes) {
  Bytes out{0x04};
  if (bytes.size() < 128) {
    out.push_back(static_cast<unsigned char>(bytes.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(bytes.size()));
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Names the hash inside the PSS and OAEP parameters. It must be paired with mgfOf on the same
// hash, as runGroup does, since both the message or label hash and the mask generation follow the
// group's one hash.
CK_MECHANISM_TYPE hashMechanism(vectors::Hash hash) {
  switch (hash) {
    case vectors::Hash::Sha1: return CKM_SHA_1;
    case vectors::Hash::Sha256: return CKM_SHA256;
    case vectors::Hash::Sha384: return CKM_SHA384;
    case vectors::Hash::Sha512: break;
  }
  return CKM_SHA512;
}

CK_RSA_PKCS_MGF_TYPE mgfOf(vectors::Hash hash) {
  switch (hash) {
    case vectors::Hash::Sha1: return CKG_MGF1_SHA1;
    case vectors::Hash::Sha256: return CKG_MGF1_SHA256;
    case vectors::Hash::Sha384: return CKG_MGF1_SHA384;
    case vectors::Hash::Sha512: break;
  }
  return CKG_MGF1_SHA512;
}

// Direct is one session of the module, logged in.
struct Direct {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;

  // renew replaces the session with a new one, for a token that keeps a
  // failed operation active past its final call (the TPM token after an
  // empty signature); the new one is opened first, so that the login stays.
  void renew() {
    // If no new session can be had, the old one stays in place, and the caller's next start
    // reports whatever state that session is in.
    CK_SESSION_HANDLE fresh = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh) != CKR_OK) return;
    f->C_CloseSession(session);
    session = fresh;
  }

  // Loads the module, finds the token by its label and leaves f, slot and session set for the
  // other methods. Only CKR_OK counts as a login, so a token this process has already logged in to
  // makes it return false.
  bool open(const std::string& module, const std::string& label, const std::string& pin) {
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (getList == nullptr || getList(&f) != CKR_OK) return false;
    CK_C_INITIALIZE_ARGS args{};
    // The flag lets the module use the system's own locks, which it needs when several threads
    // call it.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV init = f->C_Initialize(&args);
    // Initialisation is per process and not per caller, so finding the module already initialised
    // is as good as having done it here.
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    CK_SLOT_ID slots[16];
    // On input count is the room in slots, on output the number filled in. A module with more than
    // 16 slots holding a token answers with an error, and open fails instead of searching a
    // partial list.
    CK_ULONG count = 16;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      std::string name(reinterpret_cast<const char*>(info.label), sizeof info.label);
      // PKCS#11 pads the label field with blanks and does not end it with a null byte, hence the
      // fixed length above and the trim here. For an all-blank label the search gives npos, npos +
      // 1 is 0, and the name becomes empty.
      name.erase(name.find_last_not_of(' ') + 1);
      if (name != label) continue;
      slot = slots[i];
      if (f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        return false;
      }
      // C_Login takes a pointer to non-const characters, so it gets a copy and not the caller's
      // string.
      std::string p = pin;
      return f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(p.data()), p.size()) == CKR_OK;
    }
    return false;
  }

  // create makes a session object of the template; a token that keeps no
  // session objects gets a token object.
  CK_RV create(std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE& object) {
    // The attributes hold pointers to non-const values, so the two flags are variables and not
    // literals.
    static CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // CKA_TOKEN must be the last attribute added, because the second attempt changes it through
    // t.back(). The vector is a copy, so the caller's template stays as it was.
    t.push_back({CKA_TOKEN, &no, sizeof no});
    CK_RV rv = f->C_CreateObject(session, t.data(), t.size(), &object);
    // The same error can come from any attribute, for instance a refused curve. The second attempt
    // then fails as well, and its result is the one the caller sees.
    if (rv == CKR_ATTRIBUTE_VALUE_INVALID) {
      t.back().pValue = &yes;
      rv = f->C_CreateObject(session, t.data(), t.size(), &object);
    }
    return rv;
  }
};

CK_ATTRIBUTE bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  // The attribute points into value and owns nothing, so value must outlive the call that uses the
  // template. That is why runGroup keeps point, oid, n, e and full in named variables of its own.
  return {type, const_cast<unsigned char*>(value.data()), static_cast<CK_ULONG>(value.size())};
}

// runGroup runs one group's vectors directly; false when the token cannot
// run it (its key refused, or its first operation's mechanism).
void runGroup(Direct& d, Family family, const vectors::Group& group, Counts& counts) {
  static CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  static CK_KEY_TYPE rsa = CKK_RSA, ec = CKK_EC;
  static CK_BBOOL yes = CK_TRUE;
  // The count is taken before anything touches the token: a group with nothing to run creates no
  // key, and a group refused later can be added to notSupported in one step.
  std::size_t applicable = 0;
  for (const vectors::Vector& v : group.vectors) applicable += v.notApplicable == nullptr ? 1 : 0;
  if (!group.notApplicable.empty() || applicable == 0) return;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  Bytes point, oid, n = group.rsa.n, e = group.rsa.e;
  vectors::RsaKey full = group.rsa;
  CK_RV made = CKR_OK;
  switch (family) {
    case Family::EcdsaVerify: {
      Bytes raw{0x04};
      raw.insert(raw.end(), group.x.begin(), group.x.end());
      raw.insert(raw.end(), group.y.begin(), group.y.end());
      point = octetString(raw);
      oid = curveOid(group.curve);
      made = d.create({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &ec, sizeof ec},
                       bytes(CKA_EC_PARAMS, oid), bytes(CKA_EC_POINT, point), {CKA_VERIFY, &yes, sizeof yes}},
                      key);
      break;
    }
    case Family::RsaPkcs1Verify:
    case Family::RsaPssVerify:
      made = d.create({{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                       bytes(CKA_MODULUS, n), bytes(CKA_PUBLIC_EXPONENT, e), {CKA_VERIFY, &yes, sizeof yes}},
                      key);
      break;
    case Family::RsaPkcs1Sign:
    case Family::RsaOaepDecrypt:
    case Family::RsaPkcs1Decrypt:
      if (!vectors::host::completeRsaKey(full)) return;
      made = d.create({{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                       bytes(CKA_MODULUS, full.n), bytes(CKA_PUBLIC_EXPONENT, full.e),
                       bytes(CKA_PRIVATE_EXPONENT, full.d), bytes(CKA_PRIME_1, full.p), bytes(CKA_PRIME_2, full.q),
                       bytes(CKA_EXPONENT_1, full.dp), bytes(CKA_EXPONENT_2, full.dq),
                       bytes(CKA_COEFFICIENT, full.qinv), {CKA_SIGN, &yes, sizeof yes},
                       {CKA_DECRYPT, &yes, sizeof yes}},
                      key);
      break;
    // An ECDH group has no key of its own. The key stays invalid and made stays CKR_OK, and the
    // loop below creates a key from each vector's scalar.
    case Family::Ecdh:
      break;
  }
  if (made != CKR_OK) {
    counts.notSupported += applicable;
    return;
  }
  // Holds the scalar of the ECDH key now on the token, so that a run of vectors with the same
  // scalar shares one object.
  Bytes ecdhScalar;
  bool first = true;
  for (const vectors::Vector& v : group.vectors) {
    if (v.notApplicable != nullptr) continue;
    bool succeeded = false, right = true;
    CK_RV started = CKR_OK;
    Bytes hash;
    // ECDH and the decryptions take no message hash; for the decryptions the vector's message is
    // the expected plaintext.
    if (family != Family::Ecdh && family != Family::RsaOaepDecrypt && family != Family::RsaPkcs1Decrypt) {
      vectors::host::digest(group.hash, v.message(), hash);
    }
    unsigned char nothing = 0;
    // An empty input is passed as a non-null pointer with length 0, whatever the view's own data
    // pointer is. The byte it points to is never meant to be read.
    auto given = [&](ByteView b) { return b.empty() ? &nothing : const_cast<unsigned char*>(b.data()); };
    switch (family) {
      case Family::EcdsaVerify:
      case Family::RsaPkcs1Verify:
      case Family::RsaPssVerify: {
        CK_RSA_PKCS_PSS_PARAMS pss{hashMechanism(group.hash), mgfOf(group.hash), group.saltLength};
        CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
        // ECDSA and PSS take the bare hash; only PKCS#1 v1.5 needs the DigestInfo prefix put
        // before it. The signature goes to the module exactly as the vector gives it.
        Bytes data = hash;
        if (family == Family::RsaPkcs1Verify) {
          data = digestInfo(group.hash);
          data.insert(data.end(), hash.begin(), hash.end());
          m = {CKM_RSA_PKCS, nullptr, 0};
        } else if (family == Family::RsaPssVerify) {
          m = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
        }
        started = d.f->C_VerifyInit(d.session, &m, key);
        // An earlier vector's operation can still hold the session. The start is tried again once
        // only; if that fails too, the vector is judged as a failed operation.
        if (started == CKR_OPERATION_ACTIVE) {
          d.renew();
          started = d.f->C_VerifyInit(d.session, &m, key);
        }
        if (started == CKR_OK) {
          // Any result but CKR_OK counts as a rejection, so an error in the token and a bad
          // signature look the same to judge.
          succeeded = d.f->C_Verify(d.session, data.data(), data.size(), given(v.signature()), v.signature().size()) ==
                      CKR_OK;
          // A token may keep a failed operation active (the TPM token does):
          // the final call ends it.
          if (!succeeded) d.f->C_VerifyFinal(d.session, given(v.signature()), v.signature().size());
        }
        break;
      }
      case Family::RsaPkcs1Sign: {
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        Bytes data = digestInfo(group.hash);
        data.insert(data.end(), hash.begin(), hash.end());
        Bytes signature(n.size());
        CK_ULONG size = signature.size();
        started = d.f->C_SignInit(d.session, &m, key);
        if (started == CKR_OK) {
          succeeded = d.f->C_Sign(d.session, data.data(), data.size(), signature.data(), &size) == CKR_OK;
          // The call reports its length in size, which can exceed the buffer when it fails. The
          // minimum keeps resize from growing the buffer to a length that was never written.
          signature.resize(std::min<std::size_t>(size, signature.size()));
          right = ByteView(signature) == v.signature();
        }
        break;
      }
      case Family::RsaOaepDecrypt:
      case Family::RsaPkcs1Decrypt: {
        CK_RSA_PKCS_OAEP_PARAMS oaep{hashMechanism(group.hash), mgfOf(group.hash), CKZ_DATA_SPECIFIED,
                                     given(v.label()), static_cast<CK_ULONG>(v.label().size())};
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        if (family == Family::RsaOaepDecrypt) m = {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
        Bytes plain(n.size() + 1);
        CK_ULONG size = plain.size();
        started = d.f->C_DecryptInit(d.session, &m, key);
        if (started == CKR_OK) {
          succeeded = d.f->C_Decrypt(d.session, given(v.ciphertext()), v.ciphertext().size(), plain.data(), &size) ==
                      CKR_OK;
          if (!succeeded) {
            CK_ULONG rest = 0;
            d.f->C_DecryptFinal(d.session, nullptr, &rest);
          }
          plain.resize(std::min<std::size_t>(size, plain.size()));
          // PKCS#1 and OAEP plaintexts are shorter than the modulus, so the buffer must be cut to
          // the reported size before the comparison.
          right = ByteView(plain) == v.message();
        }
        break;
      }
      case Family::Ecdh: {
        const std::size_t size = vectors::curveSize(group.curve);
        // The scalar is padded on the left with zeros to the curve's size: a 31-byte P-256 key
        // gets one zero byte and becomes 32. Vectors whose scalars differ only in missing leading
        // zeros thus share a key. The vector's key must be no longer than the curve's size.
        Bytes scalar(size - v.privateKey().size(), 0);
        scalar.insert(scalar.end(), v.privateKey().begin(), v.privateKey().end());
        // Scalars A, A, B in a row create two keys: one for the first A, reused by the second, and
        // one for B after A's is destroyed. When creation failed the handle is invalid, so the
        // next vector tries again even with the same scalar.
        if (key == CK_INVALID_HANDLE || scalar != ecdhScalar) {
          if (key != CK_INVALID_HANDLE) d.f->C_DestroyObject(d.session, key);
          key = CK_INVALID_HANDLE;
          oid = curveOid(group.curve);
          started = d.create({{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &ec, sizeof ec},
                              bytes(CKA_EC_PARAMS, oid), bytes(CKA_VALUE, scalar), {CKA_DERIVE, &yes, sizeof yes}},
                             key);
          if (started != CKR_OK) key = CK_INVALID_HANDLE;
          ecdhScalar = scalar;
        }
        // Without a key, succeeded stays false. Unless the check after the switch gives up the
        // whole group, the vector is judged as a refusal.
        if (key == CK_INVALID_HANDLE) break;
        // CKD_NULL applies no derivation function, so the secret is the raw shared value the
        // vector lists. The peer's point goes in as the vector gives it, without the OCTET STRING
        // wrapping that CKA_EC_POINT gets.
        CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(v.peer().size()),
                                      given(v.peer())};
        CK_MECHANISM m{CKM_ECDH1_DERIVE, &params, sizeof params};
        static CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        static CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
        static CK_BBOOL no = CK_FALSE;
        CK_ULONG length = size;
        // The secret must be extractable and not sensitive, or its CKA_VALUE could not be read
        // back for the comparison. The count passed to C_DeriveKey has to match the number of
        // entries here.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_KEY_TYPE, &generic, sizeof generic},
                            {CKA_TOKEN, &no, sizeof no}, {CKA_SENSITIVE, &no, sizeof no},
                            {CKA_EXTRACTABLE, &yes, sizeof yes}, {CKA_VALUE_LEN, &length, sizeof length}};
        CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;
        // A refused derivation does not touch started. A bad peer point in the first vector is
        // therefore judged as that vector's failure, and does not mark the whole group as not
        // supported.
        if (d.f->C_DeriveKey(d.session, &m, key, t, 6, &secret) == CKR_OK) {
          Bytes value(size);
          CK_ATTRIBUTE read{CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
          succeeded = d.f->C_GetAttributeValue(d.session, secret, &read, 1) == CKR_OK;
          // A failed read can report CK_UNAVAILABLE_INFORMATION, the largest CK_ULONG, which must
          // not reach resize as a length.
          value.resize(read.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : read.ulValueLen);
          right = ByteView(value) == v.shared();
          d.f->C_DestroyObject(d.session, secret);
        }
        break;
      }
    }
    // A group whose first start the token refuses cannot run on it.
    if (first && started != CKR_OK &&
        (started == CKR_MECHANISM_INVALID || started == CKR_MECHANISM_PARAM_INVALID || started == CKR_ARGUMENTS_BAD ||
         started == CKR_ATTRIBUTE_VALUE_INVALID || started == CKR_KEY_TYPE_INCONSISTENT)) {
      // This happens only at the first vector run, before any verdict is counted, so adding all
      // applicable vectors counts none twice. The break leaves the loop, and the key is still
      // destroyed below.
      counts.notSupported += applicable;
      break;
    }
    // From here on the same error codes are taken as the token's answer to the single vector.
    first = false;
    (judge(v.expected, succeeded, right) ? counts.agreed : counts.disagreed) += 1;
  }
  // A key that create had to make as a token object would outlast the session, so it is destroyed
  // explicitly. For ECDH this is the last scalar's key.
  if (key != CK_INVALID_HANDLE) d.f->C_DestroyObject(d.session, key);
}

// The times are the fastest over the rounds, while the counts are those of the last round.
struct FileTimes {
  std::string name;
  double direct = 0, seam = 0;
  Counts directCounts, seamCounts;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives false when the token cannot be brought up or opened, and takes it down on those paths too.
// Differing verdicts between the sides are printed but do not change the result.
bool benchToken(const char* kind, const std::vector<std::wstring>& paths, int rounds) {
  bench::BenchToken token;
  token.kind = kind;
  if (!token.up()) {
    std::printf("%s: the token could not be brought up\n", kind);
    token.down();
    return false;
  }
  // Files are read and parsed once, before any clock starts, so the times hold only the work on
  // the vectors.
  std::vector<std::pair<std::string, vectors::VectorFile>> files;
  for (const std::wstring& path : paths) {
    std::string text, error;
    vectors::VectorFile file;
    if (!vectors::readTextFile(path, vectors::kMaxFileBytes, text, error) || !vectors::readVectorFile(text, file, error)) {
      continue;
    }
    files.emplace_back(vectors::fileName(path), std::move(file));
  }
  Direct direct;
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  const std::string name = token.uri();
  // Each char becomes one wide character, which is right for ASCII text only.
  const std::wstring uri(name.begin(), name.end());
  if (!direct.open(token.module, token.label, token.pin) ||
      keystore::NCryptOpenStorageProvider(&provider, uri.c_str(), 0) != 0) {
    std::printf("%s: the token could not be opened\n", kind);
    token.down();
    return false;
  }
  // If the property cannot be read, type stays 0 and the run falls back to one thread.
  keystore::DWORD type = 0, size = 0;
  keystore::NCryptGetProperty(provider, NCRYPT_IMPL_TYPE_PROPERTY, reinterpret_cast<keystore::PBYTE>(&type),
                              sizeof type, &size, 0);
  // hardware_concurrency may give 0 when it does not know, hence the lower bound: 0 gives 1
  // thread, 4 gives 4, and 16 gives 8. Without the software flag it is 1 whatever the machine.
  const unsigned threads = (type & NCRYPT_IMPL_SOFTWARE_FLAG) != 0
                               ? std::min(8u, std::max(1u, std::thread::hardware_concurrency()))
                               : 1u;
  std::vector<FileTimes> times(files.size());
  double bestDirect = 1e9, bestSeam = 1e9, bestItem = 1e9;
  Counts directCounts, seamCounts;
  for (int round = 0; round < rounds; ++round) {
    // The counts start afresh in each round and replace the earlier ones, so the printed figures
    // are for one run of the selection and not a sum over rounds.
    Counts dc;
    const Clock::time_point d0 = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const Clock::time_point start = Clock::now();
      Counts fc;
      for (const vectors::Group& group : files[i].second.groups) runGroup(direct, files[i].second.family, group, fc);
      times[i].directCounts = fc;
      dc.agreed += fc.agreed;
      dc.disagreed += fc.disagreed;
      dc.notSupported += fc.notSupported;
      times[i].name = files[i].first;
      const double t = seconds(Clock::now() - start);
      // The stored time starts at 0, so the first round has to assign it; a plain minimum would
      // stay at 0.
      times[i].direct = round == 0 ? t : std::min(times[i].direct, t);
    }
    // The best total comes from one whole round, while each file's best may come from a different
    // one. The file times can therefore add up to less than the total.
    bestDirect = std::min(bestDirect, seconds(Clock::now() - d0));
    directCounts = dc;

    Counts sc;
    // Each round gets a new Runner, built before its clock starts, so no state of a runner carries
    // over from one round to the next.
    vectors::Runner runner(provider);
    const Clock::time_point s0 = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const Clock::time_point start = Clock::now();
      const vectors::FileResult r = runner.runFile(files[i].second, files[i].first);
      sc.agreed += r.agreed;
      sc.disagreed += r.disagreed;
      sc.notSupported += r.notSupported;
      times[i].seamCounts = Counts{r.agreed, r.disagreed, r.notSupported};
      const double t = seconds(Clock::now() - start);
      times[i].seam = round == 0 ? t : std::min(times[i].seam, t);
    }
    bestSeam = std::min(bestSeam, seconds(Clock::now() - s0));
    seamCounts = sc;

    // The item's way: files taken in turn by as many threads as the token
    // gets, once the provider has taken an unnamed key (the first file).
    vectors::Runner shared(provider);
    // The first file runs alone before the threads start, so they begin at index 1.
    std::atomic<std::size_t> next{1};
    const Clock::time_point i0 = Clock::now();
    shared.runFile(files[0].second, files[0].first);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // The atomic increment gives each index to one thread only. With 5 files and 2 threads,
        // indexes 1 to 4 are shared out, and the threads stop on drawing 5 and 6. The results are
        // dropped; this way of running is only timed.
        for (std::size_t i = next++; i < files.size(); i = next++) shared.runFile(files[i].second, files[i].first);
      });
    }
    // The threads use next, files and shared by reference, so all must end before the round does,
    // and before the clock is read.
    for (std::thread& t : pool) t.join();
    bestItem = std::min(bestItem, seconds(Clock::now() - i0));
  }
  std::printf("\n%s: the selection (%zu files), the fastest of %d runs\n", kind, files.size(), rounds);
  std::printf("  direct PKCS#11 calls        %8.3f s   agreed %zu, disagreed %zu, not supported %zu\n", bestDirect,
              directCounts.agreed, directCounts.disagreed, directCounts.notSupported);
  // The percentage is the extra time over the direct calls: 2.5 s against 2.0 s prints +25.0%, and
  // a negative figure means the seam was faster.
  std::printf("  the seam, one thread        %8.3f s   agreed %zu, disagreed %zu, not supported %zu   %+.1f%%\n",
              bestSeam, seamCounts.agreed, seamCounts.disagreed, seamCounts.notSupported,
              (bestSeam / bestDirect - 1) * 100);
  std::printf("  the seam, %u thread%s         %8.3f s   %+.1f%%\n", threads, threads == 1 ? " " : "s", bestItem,
              (bestItem / bestDirect - 1) * 100);
  std::printf("  %-44s %10s %10s   %s\n", "file", "direct ms", "seam ms", "verdicts direct / seam");
  for (const FileTimes& t : times) {
    // The sign compares the totals of agreed and disagreed vectors, not single verdicts, and
    // leaves the not supported count out.
    std::printf("  %-44s %10.1f %10.1f   %zu/%zu/%zu %s %zu/%zu/%zu\n", t.name.c_str(), t.direct * 1e3, t.seam * 1e3,
                t.directCounts.agreed, t.directCounts.disagreed, t.directCounts.notSupported,
                t.directCounts.agreed == t.seamCounts.agreed && t.directCounts.disagreed == t.seamCounts.disagreed
                    ? "="
                    : "!=",
                t.seamCounts.agreed, t.seamCounts.disagreed, t.seamCounts.notSupported);
  }
  // The provider and the direct session are released while the token still exists; only then is it
  // taken down.
  keystore::NCryptFreeObject(provider);
  direct.f->C_Logout(direct.session);
  direct.f->C_CloseSession(direct.session);
  token.down();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    // With one round, the fastest run is simply the only one. Arguments that match neither option
    // are ignored.
    if (std::strcmp(argv[i], "--brief") == 0) rounds = 1;
  }
  std::vector<std::wstring> files;
  std::string error;
  const std::string directory = VARNOK_VECTORS;
  if (!vectors::findVectorFiles(std::wstring(directory.begin(), directory.end()), files, error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  bool ok = true;
  for (const char* kind : {"softhsm", "tpm"}) {
    if (!only.empty() && only != kind) continue;
    // benchToken stands to the left of && so that it is called for the second token even after the
    // first has failed.
    ok = benchToken(kind, files, rounds) && ok;
  }
  return ok ? 0 : 1;
}
