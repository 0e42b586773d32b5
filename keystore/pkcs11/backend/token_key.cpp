#include "backend/token_key.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

#include "backend/status.h"
#include "bits.h"
#include "blobs.h"
#include "dh_parameters.h"
#include "little_endian.h"
#include "token/choices.h"
#include "token/objects.h"
#include "token/operations.h"
#include "token/records.h"

namespace keystore::pkcs11 {
namespace {

using common::Family;

const unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};

CK_MECHANISM_TYPE generator(Family family) {
  switch (family) {
    case Family::Rsa: return CKM_RSA_PKCS_KEY_PAIR_GEN;
    case Family::Dh: return CKM_DH_PKCS_KEY_PAIR_GEN;
    default: return CKM_EC_KEY_PAIR_GEN;
  }
}

std::size_t curveSize(const Algorithm& algorithm) { return base::bytesForBits(algorithm.defaultLength); }

// newId gives a pair its CKA_ID: 8 random bytes drawn once per process,
// then a count of the pairs it made. Unique within the process, and across
// processes as likely as 64 random bits are apart. A random draw per pair
// was half of the bridge's own work in making a key pair.
// Threads making pairs at once get counts of their own.
SecretBytes newId() {
  struct Prefix {
    unsigned char bytes[8];
    bool drawn;
    Prefix() : drawn(RAND_bytes(bytes, sizeof bytes) == 1) {}
  };
  static const Prefix prefix;  // drawn by the first caller, once
  static std::atomic<std::uint64_t> made{0};
  if (!prefix.drawn) throw std::bad_alloc();
  SecretBytes id(prefix.bytes, prefix.bytes + sizeof prefix.bytes);
  const std::uint64_t count = made.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int i = 7; i >= 0; --i) id.push_back(static_cast<unsigned char>(count >> (8 * i)));
  return id;
}

// commonAttributes adds what both objects of a pair carry. An unnamed key is
// labelled as a stand-in from its creation on, session objects too: the TPM
// token keeps a public key it took as a session object where the next
// process finds it, so a run killed at any moment leaves nothing a cleanup
// cannot find.
void commonAttributes(Template& t, const Choice& choice, bool named, const std::wstring& name, const SecretBytes& id) {
  t.flag(CKA_TOKEN, !choice.sessionObjects);
  t.text(CKA_LABEL, named ? nameBytes(name) : standInLabel(id));
  t.bytes(CKA_ID, id);
}

// privateAttributes adds the protection and the usage of a private key.
void privateAttributes(Template& t, const Algorithm& algorithm, const Choice& choice, DWORD exportPolicy,
                       DWORD keyUsage) {
  t.flag(CKA_PRIVATE, true);
  const bool plaintext = choice.extractable && (exportPolicy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) != 0;
  t.flag(CKA_SENSITIVE, !plaintext);
  t.flag(CKA_EXTRACTABLE, choice.extractable);
  switch (algorithm.family) {
    // An RSA key agrees on nothing, but its usage is its attributes' to
    // say, so that the key reopened reads what it was made with.
    case Family::Rsa:
      t.flag(CKA_DECRYPT, (keyUsage & NCRYPT_ALLOW_DECRYPT_FLAG) != 0);
      t.flag(CKA_SIGN, (keyUsage & NCRYPT_ALLOW_SIGNING_FLAG) != 0);
      t.flag(CKA_DERIVE, (keyUsage & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG) != 0);
      break;
    // A curve key is either for signing or for agreement, as the platform's
    // are, and says so: a listing tells them apart by these two.
    case Family::Ecdsa:
      t.flag(CKA_SIGN, (keyUsage & NCRYPT_ALLOW_SIGNING_FLAG) != 0);
      t.flag(CKA_DERIVE, false);
      break;
    case Family::Ecdh:
      t.flag(CKA_DERIVE, (keyUsage & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG) != 0);
      t.flag(CKA_SIGN, false);
      break;
    case Family::Dh: t.flag(CKA_DERIVE, (keyUsage & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG) != 0); break;
  }
}

void publicUsage(Template& t, const Algorithm& algorithm, DWORD keyUsage) {
  if (algorithm.family == Family::Rsa) {
    t.flag(CKA_ENCRYPT, (keyUsage & NCRYPT_ALLOW_DECRYPT_FLAG) != 0);
    t.flag(CKA_VERIFY, (keyUsage & NCRYPT_ALLOW_SIGNING_FLAG) != 0);
  } else if (algorithm.family == Family::Ecdsa) {
    t.flag(CKA_VERIFY, (keyUsage & NCRYPT_ALLOW_SIGNING_FLAG) != 0);
  }
}

// heldUsage is the part of a usage that a private key's attributes hold
// (privateAttributes): what the token enforces, and what the key reads once
// reopened.
DWORD heldUsage(const Algorithm& algorithm, DWORD keyUsage) {
  switch (algorithm.family) {
    case Family::Rsa:
      return keyUsage & (NCRYPT_ALLOW_DECRYPT_FLAG | NCRYPT_ALLOW_SIGNING_FLAG | NCRYPT_ALLOW_KEY_AGREEMENT_FLAG);
    case Family::Ecdsa: return keyUsage & NCRYPT_ALLOW_SIGNING_FLAG;
    case Family::Ecdh:
    case Family::Dh: return keyUsage & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG;
  }
  return 0;
}

bool wants(DWORD policy) { return (policy & (NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG)) != 0; }

}  // namespace

SECURITY_STATUS lackingMechanism(Sessions& sessions) {
  const Outcome read = sessions.mechanisms();
  return read.ok() ? NTE_NOT_SUPPORTED : statusOf(read);
}

Pkcs11Key::Pkcs11Key(std::shared_ptr<Sessions> sessions, const Algorithm& algorithm, const std::wstring* name,
                     bool overwrite, bool nameChecked)
    : session_(std::move(sessions)),
      algorithm_(&algorithm),
      name_(name != nullptr ? *name : std::wstring()),
      named_(name != nullptr),
      overwrite_(overwrite),
      nameChecked_(nameChecked),
      length_(defaultLength(*session_, algorithm)) {}

Pkcs11Key::~Pkcs11Key() {
  if (!objects_.destroyOnRelease) return;
  const OutputHold hold = session_->holdOutput();
  destroyObjectsLocked();  // no other user is left
}

bool Pkcs11Key::finalized() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finalized_;
}

bool Pkcs11Key::hasPrivate() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hasPrivate_;
}

DWORD Pkcs11Key::length() const {
  std::lock_guard<std::mutex> guard(lock_);
  return length_;
}

DWORD Pkcs11Key::keyUsage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keyUsage_;
}

void Pkcs11Key::adoptStandInsLocked() {
  if (named_) return;
  for (CK_OBJECT_HANDLE object : {objects_.privateKey, objects_.publicKey}) {
    if (object != CK_INVALID_HANDLE) session_->adoptStandIn(object);
  }
}

void Pkcs11Key::destroyObjectsLocked() {
  for (CK_OBJECT_HANDLE* object : {&objects_.data, &objects_.privateKey, &objects_.publicKey}) {
    if (*object == CK_INVALID_HANDLE) continue;
    session_->destroy(*object, /*tokenObject=*/!objects_.sessionObjects);
    *object = CK_INVALID_HANDLE;
  }
}

void Pkcs11Key::setPoint(SecretBytes point) {
  std::lock_guard<std::mutex> guard(lock_);
  length_ = algorithm_->defaultLength;
  point_ = std::move(point);
  pointGiven_ = true;
  hasPrivate_ = false;
}

void Pkcs11Key::setMaterial(PkeyPtr pkey, bool hasPrivate) {
  std::lock_guard<std::mutex> guard(lock_);
  length_ = static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get()));
  lengthKnown_ = true;
  material_ = std::move(pkey);
  hasPrivate_ = hasPrivate;
}

SECURITY_STATUS Pkcs11Key::open(std::shared_ptr<Sessions> sessions, const std::wstring& name, FoundKey found,
                                std::unique_ptr<Pkcs11Key>& out) {
  if (found.algorithm == nullptr) return NTE_NOT_SUPPORTED;
  auto key = std::make_unique<Pkcs11Key>(sessions, *found.algorithm, &name, /*overwrite=*/false,
                                         /*nameChecked=*/true);
  std::lock_guard<std::mutex> guard(key->lock_);
  key->objects_.privateKey = found.privateKey;
  key->objects_.publicKey = found.publicKey;
  key->objects_.id = std::move(found.id);
  key->objects_.data = found.data;
  key->persisted_ = std::move(found.properties);
  for (CK_OBJECT_HANDLE record : found.records) sessions->memory().addRecord(key->objects_.id, record);
  key->hasPrivate_ = found.privateKey != CK_INVALID_HANDLE;
  key->finalized_ = true;
  if (key->hasPrivate_) {
    // The export policy and usage the key was made with, as the token
    // records them.
    key->exportPolicy_ = (found.extractable ? NCRYPT_ALLOW_EXPORT_FLAG : 0) |
                         (found.extractable && !found.sensitive ? NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG : 0);
    key->keyUsage_ = (found.decrypts ? NCRYPT_ALLOW_DECRYPT_FLAG : 0) | (found.signs ? NCRYPT_ALLOW_SIGNING_FLAG : 0) |
                     (found.derives ? NCRYPT_ALLOW_KEY_AGREEMENT_FLAG : 0);
  }
  // The first reading gave the public numbers where the objects hold them;
  // a DH key's are read when first needed.
  SECURITY_STATUS status = ERROR_SUCCESS;
  if (!found.modulus.empty()) {
    if (!key->adoptModulusLocked(std::move(found.modulus), std::move(found.exponent))) {
      return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
    }
  } else if (found.publicPoint) {
    if (!key->adoptPublicLocked(std::move(found.publicPoint), std::move(found.point))) {
      return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
    }
  } else if (found.algorithm->family != Family::Dh) {
    status = key->readPublicLocked();
  }
  if (status != ERROR_SUCCESS) return status;
  out = std::move(key);
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::finalize() {
  std::lock_guard<std::mutex> guard(lock_);
  // Two threads may both have seen the key unfinalized: the second is
  // refused as a second finalization is.
  if (finalized_) return NTE_INVALID_HANDLE;
  const OutputHold hold = session_->holdOutput();
  SECURITY_STATUS status = statusOf(session_->login());
  if (status != ERROR_SUCCESS) return status;
  if (named_ && !overwrite_ && !nameChecked_) {
    bool exists = false;
    status = statusOf(namedKeyExists(*session_, name_, exists));
    if (status != ERROR_SUCCESS) return status;
    if (exists) return NTE_EXISTS;
  }
  // The public key's numbers are read when first needed: a key made for
  // one signature need not pay for them. What a failure made goes again,
  // also when memory runs out.
  try {
    status = material_ || pointGiven_ ? storeLocked() : generateLocked();
    if (status == ERROR_SUCCESS && !persisted_.empty() && named_) status = writePropertiesLocked();
  } catch (...) {
    destroyObjectsLocked();
    throw;
  }
  if (status != ERROR_SUCCESS) {
    destroyObjectsLocked();
    return status;
  }
  if (named_ && overwrite_) {
    // The new pair stands; keys of the same name made before it go, and a
    // failure to remove one leaves it, not the new key, behind.
    removeOthersNamedAlikeLocked();
  }
  material_.reset();
  finalized_ = true;
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::generateLocked() {
  const Algorithm& algorithm = *algorithm_;
  SecretBytes prime, base;
  if (algorithm.family == Family::Dh) {
    if (!dhParameters_.empty()) {
      const std::size_t half = base::loadLe32(dhParameters_.data() + 8);
      const unsigned char* p = dhParameters_.data() + common::kDhParametersHeaderSize;
      prime.assign(p, p + half);
      base.assign(p + half, p + 2 * half);
    } else if (!ffdheDomain(length_, prime, base)) {
      // A length without an RFC 7919 group: the token makes parameters of
      // its own where it can, as the platform's provider does.
      CK_MECHANISM_INFO info{};
      if (!session_->mechanismInfo(CKM_DH_PKCS_PARAMETER_GEN, info)) return NTE_NOT_SUPPORTED;
      const SECURITY_STATUS status = statusOf(generateDhDomain(*session_, length_, prime, base));
      if (status != ERROR_SUCCESS) return status;
    }
  }
  objects_.id = newId();
  CK_MECHANISM mechanism{generator(algorithm.family), nullptr, 0};
  const CK_ULONG bits = length_;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  Choice made{};
  const Outcome generated = makeGivingUpRefusedChoices(
      session_->memory(), Choice{!named_, wants(exportPolicy_)},
      [&](const Choice& choice) {
        Template pub, priv;
        commonAttributes(pub, choice, named_, name_, objects_.id);
        commonAttributes(priv, choice, named_, name_, objects_.id);
        switch (algorithm.family) {
          case Family::Rsa:
            pub.number(CKA_MODULUS_BITS, bits).add(CKA_PUBLIC_EXPONENT, kPublicExponent, sizeof kPublicExponent);
            break;
          case Family::Dh: pub.bytes(CKA_PRIME, prime).bytes(CKA_BASE, base); break;
          default: pub.bytes(CKA_EC_PARAMS, ecParamsOf(algorithm)); break;
        }
        publicUsage(pub, algorithm, keyUsage_);
        privateAttributes(priv, algorithm, choice, exportPolicy_, keyUsage_);
        return generateKeyPair(*session_, mechanism, pub, priv, /*tokenObjects=*/!choice.sessionObjects, publicKey,
                               privateKey);
      },
      made);
  if (!generated.ok()) return statusOf(generated);
  objects_.privateKey = privateKey;
  objects_.publicKey = publicKey;
  objects_.sessionObjects = made.sessionObjects;
  objects_.destroyOnRelease = !named_;
  adoptStandInsLocked();
  lengthKnown_ = true;  // the length asked
  // A token that cannot let keys leave it made one that may not: the
  // policy now says what the key is, and so does its usage.
  if (wants(exportPolicy_) && !made.extractable) exportPolicy_ = 0;
  keyUsage_ = heldUsage(algorithm, keyUsage_);
  hasPrivate_ = true;
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::storeLocked() {
  const Algorithm& algorithm = *algorithm_;
  EVP_PKEY* pkey = material_.get();
  objects_.id = newId();
  SecretBytes n, e, d, p, q, dp, dq, qinv, point, value, prime, base;
  CK_KEY_TYPE keyType = CKK_EC;
  if (algorithm.family == Family::Rsa) {
    keyType = CKK_RSA;
    if (!numberOf(pkey, OSSL_PKEY_PARAM_RSA_N, n) || !numberOf(pkey, OSSL_PKEY_PARAM_RSA_E, e)) {
      return NTE_INTERNAL_ERROR;
    }
    // The blob's numbers came with d and the CRT values computed from e, p
    // and q (blobs.h), so the token gets a whole key: given less, SoftHSM2
    // refuses and leaves a half-made object behind.
    if (hasPrivate_ &&
        (!numberOf(pkey, OSSL_PKEY_PARAM_RSA_D, d) || !numberOf(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
         !numberOf(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, q) || !numberOf(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
         !numberOf(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) ||
         !numberOf(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv))) {
      return NTE_INTERNAL_ERROR;
    }
  } else if (algorithm.family == Family::Dh) {
    // A DH public key: the peer of an agreement. No blob carries a private
    // one.
    keyType = CKK_DH;
    if (hasPrivate_) return NTE_NOT_SUPPORTED;
    if (!numberOf(pkey, OSSL_PKEY_PARAM_FFC_P, prime) || !numberOf(pkey, OSSL_PKEY_PARAM_FFC_G, base) ||
        !numberOf(pkey, OSSL_PKEY_PARAM_PUB_KEY, value)) {
      return NTE_INTERNAL_ERROR;
    }
  } else if (pointGiven_) {
    // A public point as the blob gave it: the token judges it.
    point = point_;
  } else {
    if (!pointOf(pkey, point)) return NTE_INTERNAL_ERROR;
    if (hasPrivate_) {
      // d in the curve's full size, as PKCS#11 gives CKA_VALUE of an EC key.
      SecretBytes shortest;
      if (!numberOf(pkey, OSSL_PKEY_PARAM_PRIV_KEY, shortest) || shortest.size() > curveSize(algorithm)) {
        return NTE_INTERNAL_ERROR;
      }
      value.assign(curveSize(algorithm) - shortest.size(), 0);
      value.insert(value.end(), shortest.begin(), shortest.end());
    }
  }
  auto publicTemplate = [&](const Choice& choice) {
    Template pub;
    pub.number(CKA_CLASS, CKO_PUBLIC_KEY).number(CKA_KEY_TYPE, keyType);
    commonAttributes(pub, choice, named_, name_, objects_.id);
    if (keyType == CKK_RSA) {
      pub.bytes(CKA_MODULUS, n).bytes(CKA_PUBLIC_EXPONENT, e);
    } else if (keyType == CKK_DH) {
      pub.bytes(CKA_PRIME, prime).bytes(CKA_BASE, base).bytes(CKA_VALUE, value);
    } else {
      pub.bytes(CKA_EC_PARAMS, ecParamsOf(algorithm)).bytes(CKA_EC_POINT, wrapPoint(point));
    }
    publicUsage(pub, algorithm, keyUsage_);
    return pub;
  };
  Choice made{!named_, false};
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  if (hasPrivate_) {
    const Outcome created = makeGivingUpRefusedChoices(
        session_->memory(), Choice{!named_, wants(exportPolicy_)},
        [&](const Choice& choice) {
          Template priv;
          priv.number(CKA_CLASS, CKO_PRIVATE_KEY).number(CKA_KEY_TYPE, keyType);
          commonAttributes(priv, choice, named_, name_, objects_.id);
          if (keyType == CKK_RSA) {
            priv.bytes(CKA_MODULUS, n).bytes(CKA_PUBLIC_EXPONENT, e).bytes(CKA_PRIVATE_EXPONENT, d);
            priv.bytes(CKA_PRIME_1, p).bytes(CKA_PRIME_2, q).bytes(CKA_EXPONENT_1, dp).bytes(CKA_EXPONENT_2, dq);
            priv.bytes(CKA_COEFFICIENT, qinv);
          } else {
            priv.bytes(CKA_EC_PARAMS, ecParamsOf(algorithm)).bytes(CKA_VALUE, value);
          }
          privateAttributes(priv, algorithm, choice, exportPolicy_, keyUsage_);
          const Outcome outcome = session_->create(priv, privateKey);
          if (!outcome.ok()) removeById(*session_, objects_.id);  // nothing half-made stays
          return outcome;
        },
        made);
    if (!created.ok()) return statusOf(created);
  } else {
    const Outcome created = makeGivingUpRefusedChoices(
        session_->memory(), Choice{!named_, false},
        [&](const Choice& choice) {
          Template pub = publicTemplate(choice);
          CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
          const Outcome outcome = session_->create(pub, publicKey);
          if (!outcome.ok()) {
            removeById(*session_, objects_.id);
            return outcome;
          }
          objects_.publicKey = publicKey;
          return outcome;
        },
        made);
    if (!created.ok()) return statusOf(created);
  }
  objects_.privateKey = privateKey;
  objects_.sessionObjects = made.sessionObjects;
  objects_.destroyOnRelease = !named_;
  adoptStandInsLocked();
  if (hasPrivate_) {
    Template pub = publicTemplate(made);
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    const SECURITY_STATUS status = statusOf(session_->create(pub, publicKey));
    if (status != ERROR_SUCCESS) {
      destroyObjectsLocked();
      removeById(*session_, objects_.id);
      return status;
    }
    objects_.publicKey = publicKey;
    adoptStandInsLocked();
  }
  if (wants(exportPolicy_) && !made.extractable) exportPolicy_ = 0;
  if (hasPrivate_) keyUsage_ = heldUsage(algorithm, keyUsage_);
  // The numbers were given: the token need not be asked for them. A
  // public key's are kept as given; a point given as its bytes stays so.
  // Objects made for numbers that cannot be kept go again.
  if (pointGiven_) return ERROR_SUCCESS;
  if (hasPrivate_ ? !keepPublicLocked(pkey)
                  : !adoptPublicLocked(std::move(material_), algorithm.family == Family::Rsa ? n : point)) {
    destroyObjectsLocked();
    return NTE_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::writePropertiesLocked() {
  Template data;
  data.number(CKA_CLASS, CKO_DATA)
      .flag(CKA_TOKEN, !objects_.sessionObjects)
      .flag(CKA_PRIVATE, true)
      .text(CKA_APPLICATION, kApplication)
      .text(CKA_LABEL, nameBytes(name_))
      .bytes(CKA_VALUE, encodeProperties(objects_.id, persisted_));
  CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
  const SECURITY_STATUS status = statusOf(session_->create(data, made));
  if (status != ERROR_SUCCESS) return status;
  TokenMemory& memory = session_->memory();
  memory.addRecord(objects_.id, made);
  // The new record is in place before the old one goes, so a failure in
  // between leaves the old values, never none.
  const CK_OBJECT_HANDLE previous = objects_.data;
  objects_.data = made;
  if (previous != CK_INVALID_HANDLE && session_->destroy(previous).ok()) {
    memory.dropRecord(objects_.id, previous);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::removeOthersNamedAlikeLocked() {
  std::vector<CK_OBJECT_HANDLE> others;
  const SECURITY_STATUS status = statusOf(namedObjects(*session_, name_, others));
  if (status != ERROR_SUCCESS) return status;
  // In the order namedObjects gives them: each record before its key, as a
  // deletion goes.
  for (CK_OBJECT_HANDLE object : others) {
    if (object == objects_.privateKey || object == objects_.publicKey || object == objects_.data) continue;
    session_->destroy(object);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::remove() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!finalized_) return ERROR_SUCCESS;  // nothing stored yet
  const OutputHold hold = session_->holdOutput();
  SECURITY_STATUS status = statusOf(session_->login());
  if (status != ERROR_SUCCESS) return status;
  // The properties records first, every one of the key (a rewrite cut short
  // leaves two, and another handle of the key may have rewritten them: the
  // token's memory knows them all), then the private key, then the public
  // key: a run killed in between leaves a key that its name still opens,
  // never a record without a key.
  TokenMemory& memory = session_->memory();
  std::vector<CK_OBJECT_HANDLE> records = memory.recordsOf(objects_.id);
  if (objects_.data != CK_INVALID_HANDLE &&
      std::find(records.begin(), records.end(), objects_.data) == records.end()) {
    records.push_back(objects_.data);
  }
  for (CK_OBJECT_HANDLE record : records) {
    const Outcome destroyed = session_->destroy(record);
    // One that a handle of another process destroyed is gone already.
    const bool goneAlready = destroyed.finding == Finding::None && destroyed.rv == CKR_OBJECT_HANDLE_INVALID;
    if (!destroyed.ok() && !goneAlready) return statusOf(destroyed);
    memory.dropRecord(objects_.id, record);
  }
  objects_.data = CK_INVALID_HANDLE;
  for (CK_OBJECT_HANDLE* object : {&objects_.privateKey, &objects_.publicKey}) {
    if (*object == CK_INVALID_HANDLE) continue;
    status = statusOf(session_->destroy(*object, /*tokenObject=*/!objects_.sessionObjects));
    if (status != ERROR_SUCCESS) return status;
    *object = CK_INVALID_HANDLE;
  }
  return ERROR_SUCCESS;
}

bool Pkcs11Key::keepPublicLocked(EVP_PKEY* pkey) {
  const Algorithm& algorithm = *algorithm_;
  PkeyPtr made;
  SecretBytes n;
  switch (algorithm.family) {
    case Family::Rsa: {
      SecretBytes e;
      if (!numberOf(pkey, OSSL_PKEY_PARAM_RSA_N, n) || !numberOf(pkey, OSSL_PKEY_PARAM_RSA_E, e)) return false;
      made = rsaKey(n, e);
      break;
    }
    case Family::Dh: {
      SecretBytes p, g, y;
      if (!numberOf(pkey, OSSL_PKEY_PARAM_FFC_P, p) || !numberOf(pkey, OSSL_PKEY_PARAM_FFC_G, g) ||
          !numberOf(pkey, OSSL_PKEY_PARAM_PUB_KEY, y)) {
        return false;
      }
      made = dhKey(p, g, y);
      break;
    }
    default: {
      SecretBytes point;
      if (!pointOf(pkey, point)) return false;
      made = ecKey(algorithm.curve, point, nullptr);
      if (made) point_ = std::move(point);
      break;
    }
  }
  if (!made) return false;
  const DWORD length =
      algorithm.curve != nullptr ? algorithm.defaultLength : static_cast<DWORD>(EVP_PKEY_get_bits(made.get()));
  // An RSA modulus without leading zeros is as long as the key's size.
  if (algorithm.family == Family::Rsa && n.size() != base::bytesForBits(length)) return false;
  public_ = std::move(made);
  modulus_ = std::move(n);
  length_ = length;
  return true;
}

bool Pkcs11Key::adoptPublicLocked(PkeyPtr pkey, SecretBytes bytes) {
  if (!pkey) return false;
  const Algorithm& algorithm = *algorithm_;
  const DWORD length =
      algorithm.curve != nullptr ? algorithm.defaultLength : static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get()));
  if (algorithm.family == Family::Rsa) {
    // A modulus of a length the seam does not know, or of another than the
    // one the key was made with, is not this key's.
    if (length < algorithm.minLength || length > algorithm.maxLength || (lengthKnown_ && length != length_)) {
      return false;
    }
    // The modulus in its shortest form, which is as long as the key's size.
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
    bytes.erase(bytes.begin(), first);
    if (bytes.size() != base::bytesForBits(length)) return false;
    modulus_ = std::move(bytes);
  } else if (algorithm.curve != nullptr) {
    if (bytes.empty() || bytes[0] != 0x04) return false;
    point_ = std::move(bytes);
  }
  public_ = std::move(pkey);
  length_ = length;
  return true;
}

bool Pkcs11Key::adoptModulusLocked(SecretBytes modulus, SecretBytes exponent) {
  const Algorithm& algorithm = *algorithm_;
  modulus.erase(modulus.begin(), std::find_if(modulus.begin(), modulus.end(), [](unsigned char b) { return b != 0; }));
  if (modulus.empty() || exponent.empty()) return false;
  DWORD length = static_cast<DWORD>(8 * (modulus.size() - 1));
  for (unsigned first = modulus[0]; first != 0; first >>= 1) ++length;
  // A modulus of a length the seam does not know, or of another than the
  // one the key was made with, is not this key's.
  if (length < algorithm.minLength || length > algorithm.maxLength || (lengthKnown_ && length != length_)) return false;
  modulus_ = std::move(modulus);
  exponent_ = std::move(exponent);
  length_ = length;
  return true;
}

SECURITY_STATUS Pkcs11Key::readPublicLocked() {
  if (public_ || !point_.empty() || !modulus_.empty()) return ERROR_SUCCESS;
  const Algorithm& algorithm = *algorithm_;
  const CK_OBJECT_HANDLE object = objects_.publicKey != CK_INVALID_HANDLE ? objects_.publicKey : objects_.privateKey;
  std::vector<Value> values;
  SECURITY_STATUS status = ERROR_SUCCESS;
  PkeyPtr read;
  SecretBytes bytes;  // the modulus or the point read
  switch (algorithm.family) {
    case Family::Rsa:
      // Both numbers in one call: the modulus's room is known.
      status = statusOf(session_->read(object, {{CKA_MODULUS, base::bytesForBits(length_)}, CKA_PUBLIC_EXPONENT},
                                       values, !objects_.sessionObjects));
      if (status != ERROR_SUCCESS) return status;
      if (!values[0].readable || !values[1].readable ||
          !adoptModulusLocked(std::move(values[0].bytes), std::move(values[1].bytes))) {
        return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
      }
      return ERROR_SUCCESS;
    case Family::Dh:
      if (objects_.publicKey == CK_INVALID_HANDLE) return NTE_BAD_KEY;
      status = statusOf(session_->read(object, {CKA_PRIME, CKA_BASE, CKA_VALUE}, values, !objects_.sessionObjects));
      if (status != ERROR_SUCCESS) return status;
      if (!values[0].readable || !values[1].readable || !values[2].readable) {
        return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
      }
      read = dhKey(values[0].bytes, values[1].bytes, values[2].bytes);
      break;
    default: {
      if (objects_.publicKey == CK_INVALID_HANDLE) return NTE_BAD_KEY;
      const std::size_t pointSize = 1 + 2 * curveSize(algorithm);
      // The DER OCTET STRING around the point: a tag and at most two bytes
      // of length.
      status = statusOf(session_->read(object, {{CKA_EC_POINT, pointSize + 3}}, values, !objects_.sessionObjects));
      if (status != ERROR_SUCCESS) return status;
      // The point alone is kept: what asks for an OpenSSL key of it makes
      // one (publicKeyLocked), and an export needs none.
      if (!values[0].readable || !unwrapPoint(values[0].bytes, pointSize, bytes) ||
          !common::isCurvePoint(algorithm.curve, bytes.data(), bytes.size())) {
        return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
      }
      point_ = std::move(bytes);
      length_ = algorithm.defaultLength;
      return ERROR_SUCCESS;
    }
  }
  if (!read || !adoptPublicLocked(std::move(read), std::move(bytes))) {
    return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::publicKeyLocked() {
  const SECURITY_STATUS status = readPublicLocked();
  if (status != ERROR_SUCCESS) return status;
  if (!public_) {
    public_ = algorithm_->family == Family::Rsa ? rsaKey(modulus_, exponent_) : ecKey(algorithm_->curve, point_, nullptr);
  }
  return public_ ? ERROR_SUCCESS : wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
}

bool Pkcs11Key::curvePoint(SecretBytes& point, SECURITY_STATUS& status) {
  if (algorithm_->curve == nullptr) return false;
  std::lock_guard<std::mutex> guard(lock_);
  status = ERROR_SUCCESS;
  // A point kept needs no call into the module, nor its output held.
  if (point_.empty()) {
    const OutputHold hold = session_->holdOutput();
    status = readPublicLocked();
  }
  if (status == ERROR_SUCCESS) point = point_;
  return true;
}

SECURITY_STATUS Pkcs11Key::snapshot(KeySnapshot& out, bool withModulus) {
  std::lock_guard<std::mutex> guard(lock_);
  if (withModulus) {
    const SECURITY_STATUS status = readPublicLocked();
    if (status != ERROR_SUCCESS) return status;
    if (modulus_.empty()) return NTE_BAD_KEY;
    out.modulus = &modulus_;
  }
  out.privateKey = objects_.privateKey;
  out.publicKey = objects_.publicKey;
  out.tokenObjects = !objects_.sessionObjects;
  out.length = length_;
  return ERROR_SUCCESS;
}

SECURITY_STATUS Pkcs11Key::exportKey(bool wantPrivate, PkeyPtr& out) {
  std::lock_guard<std::mutex> guard(lock_);
  const OutputHold hold = session_->holdOutput();

  if (!wantPrivate) {
    const SECURITY_STATUS status = publicKeyLocked();
    if (status != ERROR_SUCCESS) return status;
    if (EVP_PKEY_up_ref(public_.get()) != 1) return NTE_INTERNAL_ERROR;
    out.reset(public_.get());
    return ERROR_SUCCESS;
  }
  // The export policy is the token's to enforce: the key's CKA_SENSITIVE
  // and CKA_EXTRACTABLE (privateAttributes) make it refuse the private
  // numbers (CKR_ATTRIBUTE_SENSITIVE), and its refusal is the answer.
  if (!hasPrivate_) return NTE_BAD_KEY;
  SECURITY_STATUS status = statusOf(session_->login());
  if (status != ERROR_SUCCESS) return status;
  std::vector<Value> v;
  if (algorithm_->family == Family::Rsa) {
    // Every number in one call, each in the room of the key's size.
    const std::size_t k = base::bytesForBits(length_), half = base::bytesForBits((length_ + 1) / 2);
    status = statusOf(session_->read(objects_.privateKey,
                                     {{CKA_MODULUS, k}, CKA_PUBLIC_EXPONENT, {CKA_PRIVATE_EXPONENT, k},
                                      {CKA_PRIME_1, half}, {CKA_PRIME_2, half}, {CKA_EXPONENT_1, half},
                                      {CKA_EXPONENT_2, half}, {CKA_COEFFICIENT, half}},
                                     v, !objects_.sessionObjects));
    if (status != ERROR_SUCCESS) return status;
    // A token that keeps the private numbers to itself: the key may not be
    // exported that way.
    for (int i = 0; i < 5; ++i) {
      if (!v[i].readable) return NTE_NOT_SUPPORTED;
    }
    // The modulus is the key's own, of its length, as every number read
    // here must be of the key.
    SecretBytes modulus = v[0].bytes;
    modulus.erase(modulus.begin(), std::find_if(modulus.begin(), modulus.end(), [](unsigned char b) { return b != 0; }));
    if (modulus.size() != k || (!modulus_.empty() && modulus != modulus_)) {
      return wrongAnswer("C_GetAttributeValue", Finding::NotTheKey);
    }
    for (int i = 5; i < 8; ++i) {
      if (!v[i].readable) v[i].bytes.clear();
    }
    out = rsaKey(v[0].bytes, v[1].bytes, v[2].bytes, v[3].bytes, v[4].bytes, v[5].bytes, v[6].bytes, v[7].bytes);
  } else if (algorithm_->curve != nullptr) {
    status = statusOf(
        session_->read(objects_.privateKey, {{CKA_VALUE, curveSize(*algorithm_)}}, v, !objects_.sessionObjects));
    if (status != ERROR_SUCCESS) return status;
    if (!v[0].readable) return NTE_NOT_SUPPORTED;
    status = readPublicLocked();
    if (status != ERROR_SUCCESS) return status;
    out = ecKey(algorithm_->curve, point_, &v[0].bytes);
  } else {
    return NTE_NOT_SUPPORTED;  // no blob carries a private DH key
  }
  return out ? ERROR_SUCCESS : NTE_BAD_KEY;
}

SECURITY_STATUS Pkcs11Key::cipherCall(bool encrypting, const KeySnapshot& key, CK_MECHANISM& mechanism,
                                      const unsigned char* input, std::size_t inputSize, SecretBytes& output,
                                      CK_RV* started) {
  const CK_OBJECT_HANDLE object = encrypting ? key.publicKey : key.privateKey;
  if (object == CK_INVALID_HANDLE) return NTE_BAD_KEY;
  // The output is never longer than the modulus; a buffer of exactly that
  // size also keeps tokens from reporting more than they wrote (the TPM
  // token reports a 512-byte ciphertext of a 2048-bit key into a 512-byte
  // buffer).
  output.assign(base::bytesForBits(key.length), 0);
  return statusOf(cipher(*session_, encrypting, mechanism, OperationKey{object, key.tokenObjects}, input, inputSize,
                         output, started));
}

}  // namespace keystore::pkcs11
