// The cryptographic operations of a token's key.
//
// What the token can do itself it does; what PKCS#11 cannot ask of it is
// done around a raw operation of the token. OAEP with a hash or a label the
// token does not take (PKCS#11 has no MGF1 with MD5 at all) is padded and
// checked on the host, with OpenSSL's constant-time OAEP code, around raw
// RSA (CKM_RSA_X_509) on the token. PKCS#1 signatures get their DigestInfo
// from us, so every hash the seam knows signs over plain CKM_RSA_PKCS.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "backend/status.h"
#include "backend/token_key.h"
#include "bits.h"
#include "host_work.h"
#include "module/names.h"
#include "provider_answer.h"
#include "token/choices.h"
#include "token/objects.h"
#include "token/operations.h"
#include "token/records.h"

namespace keystore::pkcs11 {
namespace {

using common::Family;

struct HashMechanism {
  const char* digestName;
  CK_MECHANISM_TYPE hash;
  CK_RSA_PKCS_MGF_TYPE mgf;
};

// The OAEP and PSS hashes PKCS#11 names; MD5 is not among them.
const HashMechanism kHashMechanisms[] = {
    {"SHA1", CKM_SHA_1, CKG_MGF1_SHA1},
    {"SHA256", CKM_SHA256, CKG_MGF1_SHA256},
    {"SHA384", CKM_SHA384, CKG_MGF1_SHA384},
    {"SHA512", CKM_SHA512, CKG_MGF1_SHA512},
};

const HashMechanism* hashMechanism(const common::Hash* hash) {
  if (hash == nullptr) return nullptr;
  for (const HashMechanism& h : kHashMechanisms) {
    if (std::strcmp(h.digestName, hash->digestName) == 0) return &h;
  }
  return nullptr;
}

// A start of an operation that the token refuses for its mechanism or its
// parameters (SoftHSM2 refuses an OAEP label or hash other than SHA-1 with
// CKR_ARGUMENTS_BAD): another way to the same result may be tried.
bool refusesMechanism(CK_RV rv) {
  return rv == CKR_MECHANISM_INVALID || rv == CKR_MECHANISM_PARAM_INVALID || rv == CKR_ARGUMENTS_BAD;
}

// oaepBit is the bit of TokenMemory::oaepRefused for the padding's hash
// and label; 0 for a hash PKCS#11 has no MGF1 for.
unsigned oaepBit(const common::CipherPadding& padding) {
  const HashMechanism* hash = hashMechanism(padding.hash);
  if (hash == nullptr) return 0;
  const unsigned index = static_cast<unsigned>(hash - kHashMechanisms);
  return 1u << (2 * index + (padding.labelSize != 0 ? 1 : 0));
}

// oaepMechanism gives the token's own OAEP for the padding: false when
// PKCS#11 has no MGF1 for its hash or the token no OAEP.
bool oaepMechanism(Sessions& session, const common::CipherPadding& padding, CK_RSA_PKCS_OAEP_PARAMS& params,
                   CK_MECHANISM& mechanism) {
  const HashMechanism* hash = hashMechanism(padding.hash);
  if (hash == nullptr || !session.hasMechanism(CKM_RSA_PKCS_OAEP)) return false;
  params = CK_RSA_PKCS_OAEP_PARAMS{hash->hash, hash->mgf, CKZ_DATA_SPECIFIED, const_cast<unsigned char*>(padding.label),
                                   static_cast<CK_ULONG>(padding.labelSize)};
  mechanism = CK_MECHANISM{CKM_RSA_PKCS_OAEP, &params, sizeof params};
  return true;
}

using base::bytesForBits;

// refuseHostWork answers an OAEP the token does not do itself, for a
// caller that asked for no work on the host in the token's place
// (host_work.h): NTE_NOT_SUPPORTED, with the mechanism and the parameter
// the token refused noted as the reason.
SECURITY_STATUS refuseHostWork(Sessions& session, const common::CipherPadding& padding) {
  const HashMechanism* hash = hashMechanism(padding.hash);
  std::string text;
  if (hash == nullptr) {
    text = std::string("OAEP with ") + (padding.hash != nullptr ? padding.hash->digestName : "no hash") +
           ": PKCS#11 has no MGF1 for that hash";
  } else if (!session.hasMechanism(CKM_RSA_PKCS_OAEP)) {
    text = "CKM_RSA_PKCS_OAEP: the token has no such mechanism";
  } else {
    text = "CKM_RSA_PKCS_OAEP with hashAlg " + mechanismName(hash->hash) + ", mgf " +
           (hash->mgf == CKG_MGF1_SHA1     ? "CKG_MGF1_SHA1"
            : hash->mgf == CKG_MGF1_SHA256 ? "CKG_MGF1_SHA256"
            : hash->mgf == CKG_MGF1_SHA384 ? "CKG_MGF1_SHA384"
                                           : "CKG_MGF1_SHA512") +
           " and a label of " + std::to_string(padding.labelSize) + " bytes: refused by the token";
  }
  noteProviderRefusal(std::move(text));
  return NTE_NOT_SUPPORTED;
}

// The host's half of OAEP. OpenSSL 3 marks these RSA_padding functions
// deprecated but keeps them; they are its constant-time OAEP encoding and
// check, which no EVP interface offers apart from the RSA operation itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool oaepPad(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
             std::size_t modulusSize, SecretBytes& block) {
  const EVP_MD* md = EVP_get_digestbyname(padding.hash->digestName);
  if (md == nullptr) return false;
  block.assign(modulusSize, 0);
  return RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), static_cast<int>(block.size()), input,
                                         static_cast<int>(inputSize), padding.label,
                                         static_cast<int>(padding.labelSize), md, md) == 1;
}

bool oaepCheck(const common::CipherPadding& padding, const SecretBytes& block, std::size_t modulusSize,
               SecretBytes& message) {
  const EVP_MD* md = EVP_get_digestbyname(padding.hash->digestName);
  if (md == nullptr) return false;
  message.assign(modulusSize, 0);
  const int size = RSA_padding_check_PKCS1_OAEP_mgf1(
      message.data(), static_cast<int>(message.size()), block.data(), static_cast<int>(block.size()),
      static_cast<int>(modulusSize), padding.label, static_cast<int>(padding.labelSize), md, md);
  if (size < 0) {
    message.clear();
    return false;
  }
  message.resize(static_cast<std::size_t>(size));
  return true;
}
#pragma GCC diagnostic pop

// belowModulus: a big-endian value of the modulus's size is a number below
// the modulus. A raw RSA operation on anything else is refused before it
// reaches the token: the TPM token's simulator stops taking commands at all
// after a raw decryption of one.
bool belowModulus(const unsigned char* value, std::size_t size, const SecretBytes& modulus) {
  return size == modulus.size() && std::memcmp(value, modulus.data(), size) < 0;
}

// leftPad puts back the leading zero bytes a token may leave out of a
// secret's value.
template <typename Bytes>
void leftPad(Bytes& block, std::size_t size) {
  if (block.size() < size) block.insert(block.begin(), size - block.size(), 0);
}

// Pkcs11Secret is an agreed secret: a generic secret key object on the token
// that the secret handle owns and destroys. It is extractable where the
// token allows, so that its raw value can be derived; its size is the
// field's, as the template asked.
class Pkcs11Secret : public backend::Secret {
 public:
  Pkcs11Secret(std::shared_ptr<Sessions> session, CK_OBJECT_HANDLE object, bool sessionObject, bool extractable,
               std::size_t size)
      : session_(std::move(session)), object_(object), sessionObject_(sessionObject), extractable_(extractable),
        size_(size) {}
  ~Pkcs11Secret() override {
    const OutputHold hold = session_->holdOutput();
    session_->destroy(object_, /*tokenObject=*/!sessionObject_);
  }
  Pkcs11Secret(const Pkcs11Secret&) = delete;
  Pkcs11Secret& operator=(const Pkcs11Secret&) = delete;

  SECURITY_STATUS rawSecret(SecretBytes& value) override {
    if (!extractable_) return NTE_NOT_SUPPORTED;
    const OutputHold hold = session_->holdOutput();
    std::vector<Value> values;
    // The value's size is the field's: one call reads it.
    const SECURITY_STATUS status = statusOf(session_->read(object_, {{CKA_VALUE, size_}}, values, !sessionObject_));
    if (status != ERROR_SUCCESS) return status;
    if (!values[0].readable) return NTE_NOT_SUPPORTED;
    // A token may leave out the leading zero bytes of the value; a longer
    // value than the field is no secret of this agreement.
    if (values[0].bytes.size() > size_) return wrongAnswer("C_GetAttributeValue", Finding::WrongLength);
    value = std::move(values[0].bytes);
    leftPad(value, size_);
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Sessions> session_;
  CK_OBJECT_HANDLE object_;
  bool sessionObject_;
  bool extractable_;
  std::size_t size_;
};

// resultWithin: an operation's result, as long as the call said, is of a
// length the operation can give (least to most bytes); else the call's
// answer is wrong, and blamed on it.
SECURITY_STATUS resultWithin(bool encrypting, const SecretBytes& result, std::size_t least, std::size_t most) {
  if (result.size() >= least && result.size() <= most) return ERROR_SUCCESS;
  return wrongAnswer(encrypting ? "C_Encrypt" : "C_Decrypt", Finding::WrongLength);
}

// The most plaintext PKCS#1 v1.5 and OAEP (with a hash of hashSize bytes)
// carry in a block of k bytes.
std::size_t mostOfPkcs1(std::size_t k) { return k >= 11 ? k - 11 : 0; }
std::size_t mostOfOaep(std::size_t k, std::size_t hashSize) { return k >= 2 * hashSize + 2 ? k - 2 * hashSize - 2 : 0; }

}  // namespace

bool Pkcs11Key::tokenOaep(bool encrypting, const KeySnapshot& key, const common::CipherPadding& padding,
                          const unsigned char* input, std::size_t inputSize, SecretBytes& output,
                          SECURITY_STATUS& status) {
  const unsigned bit = oaepBit(padding);
  TokenMemory& memory = session_->memory();
  CK_RSA_PKCS_OAEP_PARAMS params{};
  CK_MECHANISM oaep{};
  if (padding.scheme != NCRYPT_PAD_OAEP_FLAG || (memory.oaepRefused.load() & bit) != 0 ||
      !oaepMechanism(*session_, padding, params, oaep)) {
    return false;
  }
  CK_RV started = CKR_OK;
  status = cipherCall(encrypting, key, oaep, input, inputSize, output, &started);
  const std::size_t k = bytesForBits(key.length);
  if (status == ERROR_SUCCESS) {
    const EVP_MD* md = EVP_get_digestbyname(padding.hash->digestName);
    const std::size_t hashSize = md != nullptr ? static_cast<std::size_t>(EVP_MD_get_size(md)) : 0;
    status = encrypting ? resultWithin(true, output, k, k) : resultWithin(false, output, 0, mostOfOaep(k, hashSize));
    return true;
  }
  // Only a refusal of the mechanism at its start falls back; a ciphertext
  // the token rejects is the answer.
  if (!refusesMechanism(started)) return true;
  memory.oaepRefused.fetch_or(bit);
  return false;
}

SECURITY_STATUS Pkcs11Key::encrypt(const common::CipherPadding& padding, const unsigned char* input,
                                   std::size_t inputSize, SecretBytes& output) {
  const OutputHold hold = session_->holdOutput();
  KeySnapshot key;
  // Only unpadded input needs the modulus (its check below it).
  SECURITY_STATUS status = snapshot(key, /*withModulus=*/padding.scheme == NCRYPT_NO_PADDING_FLAG);
  if (status != ERROR_SUCCESS) return status;
  const std::size_t k = bytesForBits(key.length);
  if (padding.scheme == NCRYPT_PAD_PKCS1_FLAG) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    status = cipherCall(/*encrypting=*/true, key, mechanism, input, inputSize, output);
    return status != ERROR_SUCCESS ? status : resultWithin(true, output, k, k);
  }
  if (tokenOaep(/*encrypting=*/true, key, padding, input, inputSize, output, status)) return status;
  if (padding.scheme == NCRYPT_PAD_OAEP_FLAG && !hostWorkAllowed()) return refuseHostWork(*session_, padding);
  if (!session_->hasMechanism(CKM_RSA_X_509)) return lackingMechanism(*session_);
  SecretBytes block;
  if (padding.scheme == NCRYPT_PAD_OAEP_FLAG) {
    noteHostWork(kHostOaepPadding);
    if (!oaepPad(padding, input, inputSize, k, block)) return NTE_INVALID_PARAMETER;
  } else {
    block.assign(k - inputSize, 0);  // unpadded: the value, left-filled with zeros
    block.insert(block.end(), input, input + inputSize);
    if (!belowModulus(block.data(), block.size(), *key.modulus)) return NTE_BAD_DATA;
  }
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  status = cipherCall(true, key, raw, block.data(), block.size(), output);
  if (status != ERROR_SUCCESS) return status;
  // Raw RSA gives exactly the modulus's length (PKCS#11 says so); anything
  // else is no result of it.
  return resultWithin(true, output, k, k);
}

SECURITY_STATUS Pkcs11Key::decrypt(const common::CipherPadding& padding, const unsigned char* input,
                                   std::size_t inputSize, SecretBytes& output) {
  // The token's own decryptions get the ciphertext as it came, of any
  // length and value; only raw RSA under the host's OAEP is kept to
  // numbers below the modulus (the TPM token's simulator stops taking
  // commands after a raw decryption of one), and that is no verdict of the
  // token's.
  const OutputHold hold = session_->holdOutput();
  KeySnapshot key;
  SECURITY_STATUS status = snapshot(key, /*withModulus=*/false);
  if (status != ERROR_SUCCESS) return status;
  status = statusOf(session_->login());
  if (status != ERROR_SUCCESS) return status;
  const std::size_t k = bytesForBits(key.length);
  if (padding.scheme == NCRYPT_PAD_PKCS1_FLAG) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    status = cipherCall(/*encrypting=*/false, key, mechanism, input, inputSize, output);
    return status != ERROR_SUCCESS ? status : resultWithin(false, output, 0, mostOfPkcs1(k));
  }
  if (tokenOaep(/*encrypting=*/false, key, padding, input, inputSize, output, status)) return status;
  if (padding.scheme == NCRYPT_PAD_OAEP_FLAG && !hostWorkAllowed()) return refuseHostWork(*session_, padding);
  if (!session_->hasMechanism(CKM_RSA_X_509)) return lackingMechanism(*session_);
  if (padding.scheme == NCRYPT_PAD_OAEP_FLAG) noteHostWork(kHostOaepPadding);
  status = snapshot(key, /*withModulus=*/true);
  if (status != ERROR_SUCCESS) return status;
  if (!belowModulus(input, inputSize, *key.modulus)) return NTE_BAD_DATA;
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  SecretBytes block;
  status = cipherCall(false, key, raw, input, inputSize, block);
  if (status != ERROR_SUCCESS) return status;
  // Raw RSA gives exactly the modulus's length. Anything else is refused
  // here, before the OAEP check, so that no branch of the host's half
  // depends on how many bytes the token gave back.
  status = resultWithin(false, block, k, k);
  if (status != ERROR_SUCCESS) return status;
  if (padding.scheme == NCRYPT_NO_PADDING_FLAG) {
    output = std::move(block);
    return ERROR_SUCCESS;
  }
  return oaepCheck(padding, block, k, output) ? ERROR_SUCCESS : NTE_BAD_DATA;
}

SECURITY_STATUS Pkcs11Key::sign(const common::SignaturePadding& padding, const unsigned char* hash,
                                std::size_t hashSize, std::vector<unsigned char>& signature) {
  const OutputHold hold = session_->holdOutput();
  KeySnapshot key;
  SECURITY_STATUS status = snapshot(key, /*withModulus=*/false);
  if (status != ERROR_SUCCESS) return status;
  status = statusOf(session_->login());
  if (status != ERROR_SUCCESS) return status;
  SecretBytes data;
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  std::size_t size = 2 * bytesForBits(algorithm_->defaultLength);
  if (algorithm_->family == Family::Rsa) {
    size = bytesForBits(key.length);
    switch (prepareRsaSignature(key.length, padding, hash, hashSize, data, pss, mechanism)) {
      case Prepared::Ready: break;
      case Prepared::TooLong: return NTE_INVALID_PARAMETER;
      case Prepared::Unsupported: return lackingMechanism(*session_);
    }
  } else {
    data.assign(hash, hash + hashSize);
  }
  signature.assign(size, 0);
  status = statusOf(pkcs11::sign(*session_, mechanism, OperationKey{key.privateKey, key.tokenObjects}, data, signature));
  if (status != ERROR_SUCCESS) return status;
  // A signature has the size the seam promised its caller: an RSA signature
  // the modulus's (PKCS#11 gives it in exactly that many bytes), an ECDSA
  // one twice the curve's. Another length, even in room the token asked
  // for, is no signature of the key, and the signing's wrong answer.
  return signature.size() == size ? ERROR_SUCCESS : wrongAnswer("C_Sign", Finding::WrongLength);
}

SECURITY_STATUS Pkcs11Key::verify(const common::SignaturePadding& padding, const unsigned char* hash,
                                  std::size_t hashSize, const unsigned char* signature, std::size_t signatureSize) {
  const bool rsa = algorithm_->family == Family::Rsa;
  const OutputHold hold = session_->holdOutput();
  KeySnapshot key;
  // Nothing of the key is read first: the token's answer needs none of it.
  SECURITY_STATUS status = snapshot(key, /*withModulus=*/false);
  if (status != ERROR_SUCCESS) return status;
  if (key.publicKey == CK_INVALID_HANDLE) return NTE_NOT_SUPPORTED;
  SecretBytes data;
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  if (rsa) {
    // The token judges every signature, of any length and value, and a
    // hash or salt too long for its key: what it is given is the caller's.
    if (prepareRsaSignature(key.length, padding, hash, hashSize, data, pss, mechanism) == Prepared::Unsupported) {
      return lackingMechanism(*session_);
    }
  } else {
    data.assign(hash, hash + hashSize);
  }
  const Outcome verified =
      pkcs11::verify(*session_, mechanism, OperationKey{key.publicKey, key.tokenObjects}, data, signature, signatureSize);
  // Data a verification refuses is a signature that does not verify.
  if (verified.finding == Finding::None &&
      (verified.rv == CKR_DATA_INVALID || verified.rv == CKR_DATA_LEN_RANGE || verified.rv == CKR_ENCRYPTED_DATA_INVALID ||
       verified.rv == CKR_ENCRYPTED_DATA_LEN_RANGE)) {
    return NTE_BAD_SIGNATURE;
  }
  return statusOf(verified);
}

Pkcs11Key::Prepared Pkcs11Key::prepareRsaSignature(DWORD length, const common::SignaturePadding& padding,
                                                   const unsigned char* hash, std::size_t hashSize, SecretBytes& data,
                                                   CK_RSA_PKCS_PSS_PARAMS& pss, CK_MECHANISM& mechanism) {
  if (padding.scheme == NCRYPT_PAD_PKCS1_FLAG) {
    // PKCS#1 v1.5 over the DigestInfo of the named hash, or over the bytes
    // as given when none is named.
    if (padding.hash != nullptr) {
      data.assign(padding.hash->digestInfo, padding.hash->digestInfo + padding.hash->digestInfoSize);
    }
    data.insert(data.end(), hash, hash + hashSize);
    mechanism = CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0};
    return data.size() + 11 > bytesForBits(length) ? Prepared::TooLong : Prepared::Ready;
  }
  const HashMechanism* h = hashMechanism(padding.hash);
  if (h == nullptr || !session_->hasMechanism(CKM_RSA_PKCS_PSS)) return Prepared::Unsupported;
  // The encoded message has room for the hash, the salt and two bytes.
  const std::size_t emSize = bytesForBits(static_cast<std::uint64_t>(length) - 1);
  pss = CK_RSA_PKCS_PSS_PARAMS{h->hash, h->mgf, padding.salt};
  mechanism = CK_MECHANISM{CKM_RSA_PKCS_PSS, &pss, sizeof pss};
  data.assign(hash, hash + hashSize);
  return emSize < hashSize + padding.salt + 2 ? Prepared::TooLong : Prepared::Ready;
}

SECURITY_STATUS Pkcs11Key::agree(backend::Key& peerKey, std::unique_ptr<backend::Secret>& out) {
  const OutputHold hold = session_->holdOutput();
  SecretBytes value, id;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  bool tokenKey = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    privateKey = objects_.privateKey;
    tokenKey = !objects_.sessionObjects;
    id = objects_.id;
    // The key's own point, the peer of an agreement with itself, was kept
    // when its numbers were.
    if (algorithm_->family == Family::Ecdh && &peerKey == this) value = point_;
  }
  // A peer's point goes to the token as the peer keeps it (a point imported
  // as its bytes, on the curve or not); a DH peer's value from its numbers.
  SECURITY_STATUS status = ERROR_SUCCESS;
  PkeyPtr peer;
  if (algorithm_->family == Family::Ecdh && value.empty() && !peerKey.curvePoint(value, status)) {
    status = peerKey.exportKey(/*wantPrivate=*/false, peer);
    if (status == ERROR_SUCCESS && !pointOf(peer.get(), value)) return NTE_INVALID_PARAMETER;
  } else if (algorithm_->family != Family::Ecdh) {
    status = peerKey.exportKey(/*wantPrivate=*/false, peer);
  }
  if (status != ERROR_SUCCESS) return status;
  status = statusOf(session_->login());
  if (status != ERROR_SUCCESS) return status;
  CK_ECDH1_DERIVE_PARAMS ecdh{};
  CK_MECHANISM mechanism{};
  // The secret's length: the size of the prime, or of the curve's
  // coordinates (a generic secret's length is part of its template).
  CK_ULONG secretSize = 0;
  if (algorithm_->family == Family::Ecdh) {
    secretSize = static_cast<CK_ULONG>(bytesForBits(algorithm_->defaultLength));
    ecdh = CK_ECDH1_DERIVE_PARAMS{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(value.size()), value.data()};
    mechanism = CK_MECHANISM{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  } else {
    // The peer's public value, in the size of the prime.
    SecretBytes prime;
    if (!numberOf(peer.get(), OSSL_PKEY_PARAM_PUB_KEY, value) || !numberOf(peer.get(), OSSL_PKEY_PARAM_FFC_P, prime) ||
        value.size() > prime.size()) {
      return NTE_INVALID_PARAMETER;
    }
    value.insert(value.begin(), prime.size() - value.size(), 0);
    secretSize = static_cast<CK_ULONG>(prime.size());
    mechanism = CK_MECHANISM{CKM_DH_PKCS_DERIVE, value.data(), static_cast<CK_ULONG>(value.size())};
  }
  CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;
  Choice made{};
  const Outcome derived = makeGivingUpRefusedChoices(
      session_->memory(), Choice{true, true},
      [&](const Choice& choice) {
        Template t;
        t.number(CKA_CLASS, CKO_SECRET_KEY)
            .number(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
            .flag(CKA_TOKEN, !choice.sessionObjects)
            .flag(CKA_SENSITIVE, !choice.extractable)
            .flag(CKA_EXTRACTABLE, choice.extractable)
            .number(CKA_VALUE_LEN, secretSize);
        // A stand-in like an unnamed key's objects (token_key.cpp).
        t.text(CKA_LABEL, standInLabel(id));
        return deriveKey(*session_, mechanism, privateKey, t, /*tokenSecret=*/!choice.sessionObjects,
                         /*tokenBase=*/tokenKey, secret);
      },
      made);
  if (!derived.ok()) return statusOf(derived);
  // The secret object goes with its handle; made and not handed out (memory
  // ran out), it goes at once.
  try {
    session_->adoptStandIn(secret);
    out = std::make_unique<Pkcs11Secret>(session_, secret, made.sessionObjects, made.extractable,
                                         static_cast<std::size_t>(secretSize));
  } catch (...) {
    session_->destroy(secret, /*tokenObject=*/!made.sessionObjects);
    throw;
  }
  return ERROR_SUCCESS;
}

}  // namespace keystore::pkcs11
