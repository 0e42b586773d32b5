#include "runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "host_crypto.h"
#include "host_work.h"
#include "little_endian.h"
#include "provider_answer.h"
#include "report.h"
#include "stop_request.h"

namespace vectors {

// Two names, because an ECDH vector holds its private key and the peer's key at the same time;
// under one name the second import would overwrite the first.
const wchar_t kKeyName[] = L"VARNOK_VECTOR_KEY";
const wchar_t kPeerName[] = L"VARNOK_VECTOR_PEER";

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using keystore::SECURITY_STATUS;

constexpr DWORD kRsaPublicMagic = 0x31415352;       // "RSA1"
constexpr DWORD kRsaFullPrivateMagic = 0x33415352;  // "RSA3"

// The magics of the ECC blobs, per curve.
struct EccMagics {
  // ECDSA has no private magic here because its groups only verify.
  DWORD ecdsaPublic, ecdhPublic, ecdhPrivate;
};

EccMagics magicsOf(Curve curve) {
  switch (curve) {
    case Curve::P256: return {0x31534345, 0x314B4345, 0x324B4345};
    case Curve::P384: return {0x33534345, 0x334B4345, 0x344B4345};
    case Curve::P521: break;
  }
  return {0x35534345, 0x354B4345, 0x364B4345};
}

// in gives the pointer an input goes in with: never null, also for an empty
// input (tokens answer a null pointer with length 0 otherwise than a real
// one).
unsigned char* in(ByteView bytes) { return const_cast<unsigned char*>(bytes.data()); }

DWORD sizeOf(ByteView bytes) { return static_cast<DWORD>(bytes.size()); }

// appendPadded appends a number big-endian in exactly width bytes: false
// when it is longer.
bool appendPadded(Bytes& out, const Bytes& number, std::size_t width) {
  // The bytes are counted as they stand, leading zeros included. In width 4 the number 01 02
  // becomes 00 00 01 02, while a number of 5 bytes is refused and out stays as it was.
  if (number.size() > width) return false;
  out.insert(out.end(), width - number.size(), 0);
  out.insert(out.end(), number.begin(), number.end());
  return true;
}

// Exact when the first byte is not zero: 01 00 01 gives 8 * 2 bits for the lower bytes and 1 for
// the top one, 17 in all.
std::size_t bitLength(const Bytes& number) {
  if (number.empty()) return 0;
  std::size_t bits = 8 * (number.size() - 1);
  for (unsigned top = number[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// The modulus goes in twice, in bits and in bytes: 2048 and 256 for a 256-byte n with its top bit
// set. The reader of the blob finds the numbers behind the header by these lengths alone, so they
// must match what the callers append.
void rsaHeader(Bytes& blob, DWORD magic, const RsaKey& key, std::size_t prime1, std::size_t prime2) {
  base::appendLe32(blob, magic);
  base::appendLe32(blob, static_cast<DWORD>(bitLength(key.n)));
  base::appendLe32(blob, sizeOf(key.e));
  base::appendLe32(blob, sizeOf(key.n));
  base::appendLe32(blob, static_cast<DWORD>(prime1));
  base::appendLe32(blob, static_cast<DWORD>(prime2));
}

Bytes rsaPublicBlob(const RsaKey& key) {
  Bytes blob;
  rsaHeader(blob, kRsaPublicMagic, key, 0, 0);
  blob.insert(blob.end(), key.e.begin(), key.e.end());
  blob.insert(blob.end(), key.n.begin(), key.n.end());
  return blob;
}

// rsaFullPrivateBlob: false when the numbers do not fit the blob's fields.
bool rsaFullPrivateBlob(const RsaKey& key, Bytes& blob) {
  // Layout after the header: e, n, p, q, dp, dq, qinv, d. With 3 bytes of e, 256 of n and 128 for
  // each prime, that is 24 + 3 + 256 + 5 * 128 + 256 = 1179 bytes.
  blob.clear();
  rsaHeader(blob, kRsaFullPrivateMagic, key, key.p.size(), key.q.size());
  blob.insert(blob.end(), key.e.begin(), key.e.end());
  blob.insert(blob.end(), key.n.begin(), key.n.end());
  blob.insert(blob.end(), key.p.begin(), key.p.end());
  blob.insert(blob.end(), key.q.begin(), key.q.end());
  // These four have no length field of their own; their widths follow from p, q and n, hence the
  // padding. && keeps the blob's order and stops at the first number that is too long, which
  // leaves blob incomplete: on false the caller must not use it.
  return appendPadded(blob, key.dp, key.p.size()) && appendPadded(blob, key.dq, key.q.size()) &&
         appendPadded(blob, key.qinv, key.p.size()) && appendPadded(blob, key.d, key.n.size());
}

Bytes eccBlob(DWORD magic, std::size_t size, ByteView x, ByteView y, const Bytes* d) {
  Bytes blob;
  base::appendLe32(blob, magic);
  base::appendLe32(blob, static_cast<DWORD>(size));
  blob.insert(blob.end(), x.begin(), x.end());
  blob.insert(blob.end(), y.begin(), y.end());
  if (d != nullptr) blob.insert(blob.end(), d->begin(), d->end());
  return blob;
}

// The statuses with which a provider says it cannot take a key at all.
bool refusesKey(SECURITY_STATUS status) {
  // Wider than refusesOperation: a bad type or an invalid parameter speaks against the kind of key
  // when an import gives it, but from an operation it is judged as the answer to that vector.
  return status == NTE_NOT_SUPPORTED || status == NTE_BAD_ALGID || status == NTE_BAD_TYPE ||
         status == NTE_BAD_FLAGS || status == NTE_INVALID_PARAMETER;
}

// The statuses with which a provider says it cannot do an operation at all.
bool refusesOperation(SECURITY_STATUS status) {
  return status == NTE_NOT_SUPPORTED || status == NTE_BAD_ALGID || status == NTE_BAD_FLAGS;
}

// The statuses that say nothing of a vector: the device or the token is
// gone, memory or storage ran out, a handle was lost, the user is not
// logged in, a PIN failed or was cancelled.
bool faultStatus(SECURITY_STATUS status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0x80090030u:  // NTE_DEVICE_NOT_READY
    case 0x8009000Eu:  // NTE_NO_MEMORY
    case 0x80090023u:  // NTE_TOKEN_KEYSET_STORAGE_FULL
    case 0x80090026u:  // NTE_INVALID_HANDLE
    case 0x8009002Du:  // NTE_INTERNAL_ERROR
    case 0x8010006Bu:  // SCARD_W_WRONG_CHV
    case 0x8010006Cu:  // SCARD_W_CHV_BLOCKED
    case 0x8010006Eu:  // SCARD_W_CANCELLED_BY_USER
    case 0x8010006Fu:  // SCARD_W_CARD_NOT_AUTHENTICATED
    case 0x80100010u:  // SCARD_E_NOT_READY
      return true;
    default:
      return false;
  }
}

std::string answerText(const char* call, SECURITY_STATUS status) {
  return std::string(call) + varnok::statusResultText(status);
}

// Attempt is what the calls for one vector gave: the deciding call, its
// status and who answered it, and whether the output (if any) was the
// vector's.
struct Attempt {
  const char* call = nullptr;
  SECURITY_STATUS status = 0;
  bool reached = false;             // the deciding call reached the provider
  keystore::ProviderCall provider;  // the provider's own call that decided it
  bool outputRight = true;
  bool keyImport = false;  // the call that failed imported the group's key
  bool hostPadding = false;
  std::string refused;  // what the provider refused, when it said so

  // make makes one call of the vector and records it: false when it
  // failed, so that the vector's calls stop there. What other calls noted
  // (a release, an earlier vector's) is let go of first.
  template <typename Call>
  bool make(const char* function, Call seamCall) {
    keystore::takeProviderAnswer();
    const SECURITY_STATUS answer = seamCall();
    const keystore::ProviderAnswer notes = keystore::takeProviderAnswer();
    if ((keystore::takeHostWork() & keystore::kHostOaepPadding) != 0) hostPadding = true;
    call = function;
    status = answer;
    reached = notes.reached;
    provider = notes.deciding(answer != 0);
    refused = notes.refused;
    return answer == 0;
  }
};

VectorResult resultOf(const Vector& vector, Outcome outcome) {
  VectorResult result;
  result.tcId = vector.tcId;
  result.expected = vector.expected;
  result.outcome = outcome;
  result.comment = vector.comment.text();
  return result;
}

std::string returnName(const keystore::ProviderCall& call) {
  const char* name = call.codeName != nullptr ? call.codeName(call.code) : nullptr;
  if (name != nullptr) return name;
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%lx", call.code);
  return hex;
}

// record gives a result the deciding call of the attempt, as far as it
// reached.
void record(VectorResult& result, const Attempt& attempt) {
  result.call = attempt.call;
  result.status = attempt.status;
  result.providerCalled = attempt.reached;
  result.hostPadding = attempt.hostPadding;
  if (attempt.reached && attempt.provider.function != nullptr) {
    result.providerCall = attempt.provider.function;
    result.providerReturn = returnName(attempt.provider);
  }
}

// judged is the verdict on what the provider answered: none when the host
// answered before the provider was asked, or when the answer says nothing
// of the vector (a fault of the device, a group key refused).
VectorResult judged(const Vector& vector, const Attempt& attempt) {
  const bool succeeded = attempt.status == 0;
  VectorResult result = resultOf(vector, Outcome::Disagreed);
  record(result, attempt);
  if (!attempt.reached) {
    result.outcome = Outcome::DecidedOnHost;
    result.reason = "answered before the provider was asked";
    return result;
  }
  if (!succeeded && (faultStatus(attempt.status) || attempt.provider.fault)) {
    result.outcome = Outcome::NoVerdict;
    result.reason = "a fault that says nothing of the vector";
    return result;
  }
  if (!succeeded && attempt.keyImport) {
    result.outcome = Outcome::NoVerdict;
    result.reason = "the provider refused the key, which the vector does not test";
    return result;
  }
  bool agreed = false;
  switch (vector.expected) {
    case Expected::Valid: agreed = succeeded && attempt.outputRight; break;
    case Expected::Invalid: agreed = !succeeded; break;
    case Expected::Acceptable: agreed = !succeeded || attempt.outputRight; break;
  }
  result.outcome = agreed ? Outcome::Agreed : Outcome::Disagreed;
  result.wrongOutput = succeeded && !attempt.outputRight;
  return result;
}

// GroupRun runs the vectors of one group; the group's key, when it has one,
// is imported before the first vector and released after the last. An
// ECDH private key is kept from one vector to the next while the vectors
// give the same scalar, so that its public point is made on the host, and
// checked by the provider, once.
class GroupRun {
 public:
  // Keeps references only: runner, group and out must outlive this object.
  GroupRun(Runner& runner, Family family, const Group& group, FileResult& out)
      : runner_(runner), family_(family), group_(group), out_(out) {}
  // Covers every way out of run, a stop request included. key_ is 0 for ECDH groups and after a
  // failed import, when there is nothing to release.
  ~GroupRun() {
    if (key_ != 0) runner_.releaseKey(key_);
  }
  // A copy would release the same key a second time.
  GroupRun(const GroupRun&) = delete;
  GroupRun& operator=(const GroupRun&) = delete;

  void run();

 private:
  // markRest marks every vector of the group not yet judged, from index on.
  void markRest(std::size_t from, Outcome outcome, const std::string& reason);
  bool prepareKey(const wchar_t*& blobType, Bytes& blob, std::string& reason);
  void runVector(const Vector& vector, Attempt& attempt);
  // A non-empty why means that the vector cannot be put to the provider; attempt then holds no
  // call and must not be judged.
  void runEcdh(const Vector& vector, Attempt& attempt, std::string& why);
  void note(const std::string& text) { out_.notes.push_back(group_.description + ": " + text); }

  Runner& runner_;
  Family family_;
  const Group& group_;
  FileResult& out_;
  NCRYPT_KEY_HANDLE key_ = 0;
  Bytes keyScalar_;        // ECDH: the scalar of key_
  Attempt keyImport_;      // the group key's import, when it failed
  // The import failed for a reason other than lack of support. Every runnable vector is then
  // judged by that failure: valid ones disagree, invalid ones agree.
  bool keyFailed_ = false;
  bool ranOne_ = false;    // an operation of the group has been made
};

void GroupRun::markRest(std::size_t from, Outcome outcome, const std::string& reason) {
  for (std::size_t i = from; i < group_.vectors.size(); ++i) {
    const Vector& vector = group_.vectors[i];
    const bool applicable = vector.notApplicable == nullptr;
    VectorResult result = resultOf(vector, applicable ? outcome : Outcome::NotApplicable);
    result.reason = applicable ? reason : vector.notApplicable;
    out_.add(std::move(result));
  }
}

// Only builds the blob; the provider is not called. False means that the key cannot be put into a
// blob, so run marks the group not applicable rather than not supported.
bool GroupRun::prepareKey(const wchar_t*& blobType, Bytes& blob, std::string& reason) {
  switch (family_) {
    case Family::EcdsaVerify:
      blobType = BCRYPT_ECCPUBLIC_BLOB;
      blob = eccBlob(magicsOf(group_.curve).ecdsaPublic, curveSize(group_.curve), group_.x, group_.y, nullptr);
      return true;
    case Family::RsaPkcs1Verify:
    case Family::RsaPssVerify:
      blobType = BCRYPT_RSAPUBLIC_BLOB;
      blob = rsaPublicBlob(group_.rsa);
      return true;
    case Family::RsaPkcs1Sign:
    case Family::RsaOaepDecrypt:
    case Family::RsaPkcs1Decrypt: {
      blobType = BCRYPT_RSAFULLPRIVATE_BLOB;
      // A copy, because completeRsaKey changes the key it is given and the group is const.
      RsaKey key = group_.rsa;
      if (!host::completeRsaKey(key)) {
        reason = "the key's numbers are no RSA key of two primes";
        return false;
      }
      if (!rsaFullPrivateBlob(key, blob)) {
        reason = "the key's numbers do not fit a full private blob";
        return false;
      }
      return true;
    }
    // Not reached from run, which skips the group key for ECDH.
    case Family::Ecdh:
      break;
  }
  return true;
}

void GroupRun::run() {
  if (!group_.notApplicable.empty()) {
    note("not applicable: " + group_.notApplicable);
    markRest(0, Outcome::NotApplicable, group_.notApplicable);
    return;
  }
  if (family_ != Family::Ecdh) {
    const wchar_t* blobType = nullptr;
    Bytes blob;
    std::string reason;
    if (!prepareKey(blobType, blob, reason)) {
      note("not applicable: " + reason);
      markRest(0, Outcome::NotApplicable, reason);
      return;
    }
    Attempt import;
    import.make("NCryptImportKey", [&] { return runner_.importKey(blobType, blob, Runner::Role::Key, key_); });
    if (import.status != 0) {
      key_ = 0;
      if (refusesKey(import.status)) {
        std::string why = answerText("NCryptImportKey", import.status);
        if (!import.refused.empty()) why += ": " + import.refused;
        note("not supported: " + why);
        markRest(0, Outcome::NotSupported, why);
        return;
      }
      keyFailed_ = true;
      keyImport_ = import;
      keyImport_.keyImport = true;
    }
  }
  for (std::size_t i = 0; i < group_.vectors.size(); ++i) {
    if (base::stopRequested()) {
      out_.cutShort = true;
      return;
    }
    const Vector& vector = group_.vectors[i];
    if (vector.notApplicable != nullptr) {
      VectorResult result = resultOf(vector, Outcome::NotApplicable);
      result.reason = vector.notApplicable;
      out_.add(std::move(result));
      continue;
    }
    if (keyFailed_) {
      out_.add(judged(vector, keyImport_));
      continue;
    }
    Attempt attempt;
    std::string notApplicable;
    if (family_ == Family::Ecdh) {
      runEcdh(vector, attempt, notApplicable);
    } else {
      runVector(vector, attempt);
    }
    if (!notApplicable.empty()) {
      VectorResult result = resultOf(vector, Outcome::NotApplicable);
      result.reason = notApplicable;
      out_.add(std::move(result));
      continue;
    }
    const bool first = !ranOne_;
    ranOne_ = true;
    if (first && attempt.status != 0 &&
        (attempt.keyImport ? refusesKey(attempt.status) : refusesOperation(attempt.status))) {
      std::string why = answerText(attempt.call, attempt.status);
      if (!attempt.refused.empty()) why += ": " + attempt.refused;
      note("not supported: " + why);
      const std::size_t at = out_.results.size();
      markRest(i, Outcome::NotSupported, why);
      // The vector whose call the provider refused keeps that call.
      record(out_.results[at], attempt);
      return;
    }
    out_.add(judged(vector, attempt));
  }
}

void GroupRun::runVector(const Vector& vector, Attempt& attempt) {
  Bytes hash;
  if (family_ != Family::RsaOaepDecrypt && family_ != Family::RsaPkcs1Decrypt &&
      !host::digest(group_.hash, vector.message(), hash)) {
    // The host's hashes never fail on valid input; should one, no call is
    // made and the vector gets no verdict.
    attempt.call = "digest";
    attempt.status = NTE_INTERNAL_ERROR;
    return;
  }
  switch (family_) {
    case Family::EcdsaVerify:
      attempt.make("NCryptVerifySignature", [&] {
        return keystore::NCryptVerifySignature(key_, /*pPaddingInfo=*/nullptr, in(hash), sizeOf(hash),
                                               in(vector.signature()), sizeOf(vector.signature()), /*dwFlags=*/0);
      });
      return;
    case Family::RsaPkcs1Verify: {
      keystore::BCRYPT_PKCS1_PADDING_INFO padding{hashName(group_.hash)};
      attempt.make("NCryptVerifySignature", [&] {
        return keystore::NCryptVerifySignature(key_, &padding, in(hash), sizeOf(hash), in(vector.signature()),
                                               sizeOf(vector.signature()), NCRYPT_PAD_PKCS1_FLAG);
      });
      return;
    }
    case Family::RsaPssVerify: {
      keystore::BCRYPT_PSS_PADDING_INFO padding{hashName(group_.hash), group_.saltLength};
      attempt.make("NCryptVerifySignature", [&] {
        return keystore::NCryptVerifySignature(key_, &padding, in(hash), sizeOf(hash), in(vector.signature()),
                                               sizeOf(vector.signature()), NCRYPT_PAD_PSS_FLAG);
      });
      return;
    }
    case Family::RsaPkcs1Sign: {
      keystore::BCRYPT_PKCS1_PADDING_INFO padding{hashName(group_.hash)};
      Bytes signature(group_.rsa.n.size(), 0);
      DWORD written = 0;
      if (!attempt.make("NCryptSignHash", [&] {
            return keystore::NCryptSignHash(key_, &padding, in(hash), sizeOf(hash), signature.data(), sizeOf(signature),
                                            &written, NCRYPT_PAD_PKCS1_FLAG);
          })) {
        return;
      }
      signature.resize(std::min<std::size_t>(written, signature.size()));
      attempt.outputRight = ByteView(signature) == vector.signature();
      return;
    }
    case Family::RsaOaepDecrypt:
    case Family::RsaPkcs1Decrypt: {
      keystore::BCRYPT_OAEP_PADDING_INFO oaep{hashName(group_.hash), in(vector.label()), sizeOf(vector.label())};
      const bool isOaep = family_ == Family::RsaOaepDecrypt;
      Bytes plaintext(std::max<std::size_t>(group_.rsa.n.size(), 1), 0);
      DWORD written = 0;
      if (!attempt.make("NCryptDecrypt", [&] {
            return keystore::NCryptDecrypt(key_, in(vector.ciphertext()), sizeOf(vector.ciphertext()),
                                           isOaep ? &oaep : nullptr, plaintext.data(), sizeOf(plaintext), &written,
                                           isOaep ? NCRYPT_PAD_OAEP_FLAG : NCRYPT_PAD_PKCS1_FLAG);
          })) {
        return;
      }
      plaintext.resize(std::min<std::size_t>(written, plaintext.size()));
      attempt.outputRight = ByteView(plaintext) == vector.message();
      return;
    }
    case Family::Ecdh:
      return;
  }
}

void GroupRun::runEcdh(const Vector& vector, Attempt& attempt, std::string& why) {
  const std::size_t size = curveSize(group_.curve);
  const EccMagics magics = magicsOf(group_.curve);
  Bytes scalar(size - vector.privateKey().size(), 0);
  scalar.insert(scalar.end(), vector.privateKey().begin(), vector.privateKey().end());
  if (key_ == 0 || scalar != keyScalar_) {
    if (key_ != 0) runner_.releaseKey(key_);
    key_ = 0;
    keyScalar_.clear();
    Bytes x, y;
    if (!host::publicPoint(group_.curve, scalar, x, y)) {
      why = "the private key is 0 modulo the group's order";
      return;
    }
    const Bytes privateBlob = eccBlob(magics.ecdhPrivate, size, x, y, &scalar);
    if (!attempt.make("NCryptImportKey", [&] {
          return runner_.importKey(BCRYPT_ECCPRIVATE_BLOB, privateBlob, Runner::Role::Key, key_);
        })) {
      key_ = 0;
      attempt.keyImport = true;
      return;
    }
    keyScalar_ = std::move(scalar);
  }
  NCRYPT_KEY_HANDLE peer = 0;
  NCRYPT_SECRET_HANDLE secret = 0;
  const ByteView point = vector.peer();
  const Bytes peerBlob = eccBlob(magics.ecdhPublic, size, ByteView(point.data() + 1, size),
                                 ByteView(point.data() + 1 + size, size), nullptr);
  // A refused peer is the provider's answer to the vector, not a sign that
  // it cannot take the curve's keys.
  if (attempt.make("NCryptImportKey",
                   [&] { return runner_.importKey(BCRYPT_ECCPUBLIC_BLOB, peerBlob, Runner::Role::Peer, peer); }) &&
      attempt.make("NCryptSecretAgreement",
                   [&] { return keystore::NCryptSecretAgreement(key_, peer, &secret, /*dwFlags=*/0); })) {
    Bytes derived(2 * size, 0);
    DWORD written = 0;
    if (attempt.make("NCryptDeriveKey", [&] {
          return keystore::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, /*pParameterList=*/nullptr, derived.data(),
                                           sizeOf(derived), &written, /*dwFlags=*/0);
        })) {
      // The raw secret comes little-endian.
      derived.resize(std::min<std::size_t>(written, derived.size()));
      std::reverse(derived.begin(), derived.end());
      attempt.outputRight = ByteView(derived) == vector.shared();
    }
    keystore::NCryptFreeObject(secret);
  }
  if (peer != 0) runner_.releaseKey(peer);
}

}  // namespace

SECURITY_STATUS Runner::importNamed(const wchar_t* blobType, const Bytes& blob, Role role, NCRYPT_KEY_HANDLE& key) {
  const wchar_t* name = role == Role::Key ? kKeyName : kPeerName;
  // The length is in bytes and includes the closing zero: with 2-byte characters, the 17 of
  // kKeyName give (17 + 1) * 2 = 36.
  keystore::NCryptBuffer buffer{static_cast<keystore::ULONG>((std::wcslen(name) + 1) * sizeof(wchar_t)),
                                NCRYPTBUFFER_PKCS_KEY_NAME, const_cast<wchar_t*>(name)};
  keystore::NCryptBufferDesc list{/*ulVersion=NCRYPTBUFFER_VERSION*/ 0, 1, &buffer};
  // All keys of a role share one name, so a key left behind under it must be overwritten or the
  // import would fail. It also means that only one key per role can be in use at a time.
  return keystore::NCryptImportKey(provider_, /*hImportKey=*/0, blobType, &list, &key, in(blob), sizeOf(blob),
                                   NCRYPT_OVERWRITE_KEY_FLAG);
}

// Tries without a name until the provider's way is known. The first success of either kind settles
// naming_, and no later import changes it; releaseKey relies on that, since it treats every key by
// the current naming_.
SECURITY_STATUS Runner::importKey(const wchar_t* blobType, const Bytes& blob, Role role, NCRYPT_KEY_HANDLE& key) {
  key = 0;
  if (naming_ == Naming::Named) return importNamed(blobType, blob, role, key);
  const SECURITY_STATUS status = keystore::NCryptImportKey(provider_, /*hImportKey=*/0, blobType,
                                                           /*pParameterList=*/nullptr, &key, in(blob), sizeOf(blob),
                                                           /*dwFlags=*/0);
  if (status == 0) {
    naming_ = Naming::Unnamed;
    return status;
  }
  key = 0;
  // Unnamed keys have worked before, so this failure is the answer to this very key, and a name
  // would not be tried.
  if (naming_ == Naming::Unnamed) return status;
  // Not yet known: a provider that refuses unnamed keys may take named ones.
  // Once per blob type, so that a provider that refuses a kind of key is
  // not asked twice for each.
  if (std::find(namedTried_.begin(), namedTried_.end(), std::wstring(blobType)) != namedTried_.end()) return status;
  namedTried_.emplace_back(blobType);
  NCRYPT_KEY_HANDLE named = 0;
  // When both ways fail, the caller gets the status of the unnamed import and key stays 0. naming_
  // remains open, so another blob type may still settle it.
  if (importNamed(blobType, blob, role, named) != 0) return status;
  naming_ = Naming::Named;
  key = named;
  return 0;
}

void Runner::releaseKey(NCRYPT_KEY_HANDLE key) {
  // A named key is stored by the provider and would outlast its handle, so it is deleted; for an
  // unnamed one, freeing the handle is enough.
  if (naming_ == Naming::Named) {
    // A successful deletion frees the handle; after a failed one it is
    // still ours to release.
    if (keystore::NCryptDeleteKey(key, /*dwFlags=*/0) == 0) return;
  }
  keystore::NCryptFreeObject(key);
}

FileResult Runner::runFile(const VectorFile& file, const std::string& name) {
  FileResult out;
  out.file = name;
  if (!file.schemaNotRun.empty()) {
    out.schemaNotRun = file.schemaNotRun;
    out.notApplicable = file.testCount;
    return out;
  }
  out.results.reserve(file.vectorCount());
  // The provider's verdicts alone: nothing is done on the host in its
  // place.
  const keystore::NoHostWork noHostWork;
  keystore::takeHostWork();
  for (const Group& group : file.groups) {
    if (base::stopRequested()) {
      out.cutShort = true;
      break;
    }
    GroupRun run(*this, file.family, group, out);
    run.run();
    if (out.cutShort) break;
  }
  return out;
}

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Agreed: return "agreed";
    case Outcome::Disagreed: return "disagreed";
    case Outcome::NoVerdict: return "noVerdict";
    case Outcome::DecidedOnHost: return "decidedOnHost";
    case Outcome::NotSupported: return "notSupported";
    case Outcome::NotApplicable: return "notApplicable";
  }
  return "";
}

void FileResult::add(VectorResult result) {
  switch (result.outcome) {
    case Outcome::Agreed: ++agreed; break;
    case Outcome::Disagreed: ++disagreed; break;
    case Outcome::NoVerdict: ++noVerdict; break;
    case Outcome::DecidedOnHost: ++decidedOnHost; break;
    case Outcome::NotSupported: ++notSupported; break;
    case Outcome::NotApplicable: ++notApplicable; break;
  }
  if (result.hostPadding) ++hostPadded;
  results.push_back(std::move(result));
}

}  // namespace vectors
