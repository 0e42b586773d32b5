/*
 * Makes key pairs with OpenSSL, converts keys to and from the records of the disk store, and runs
 * the cryptographic operations on them. A new key goes through finalize, which generates the pair
 * and, for a named key, has persist write the record built by toStored. An opened key comes from
 * fromStored, which may leave it as plain numbers until openssl builds the real key. The
 * operations take a counted reference through shared and then work without the lock. That lock is
 * not recursive, so generateKeyPair, toStored, openssl and persist use the fields directly and
 * leave locking to their callers.
 */
#include "key.h"

#include <cstdint>

#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "blobs.h"
#include "little_endian.h"
#include "operations.h"
#include "provider.h"

namespace keystore::soft {
namespace {

constexpr std::size_t kDhHeaderSize = common::kDhParametersHeaderSize;

// The two policies travel in the record as ordinary properties under these names, though a Key
// holds them in fields of their own: toStored adds the entries and fromStored takes them out
// again.
const wchar_t kExportPolicy[] = NCRYPT_EXPORT_POLICY_PROPERTY;
const wchar_t kKeyUsage[] = NCRYPT_KEY_USAGE_PROPERTY;

// ffdheGroup is the RFC 7919 group of a DH length, or null.
const char* ffdheGroup(DWORD bits) {
  // The null is a branch choice, not an error: 3072 gives "ffdhe3072", while 1024 gives null and
  // makes generateKeyPair create fresh parameters.
  switch (bits) {
    case 2048: return "ffdhe2048";
    case 3072: return "ffdhe3072";
    case 4096: return "ffdhe4096";
    default: return nullptr;
  }
}

// dhDomain builds the OpenSSL domain parameters of a "DHParameters" value
// that parseDhParameters accepted.
PkeyPtr dhDomain(const std::vector<unsigned char>& value) {
  // The field at offset 8 is the byte length of each number. With 256 there, p is the 256 bytes
  // after the header and g the 256 after those, both read big-endian.
  const std::size_t half = base::loadLe32(value.data() + 8);
  BignumPtr p(BN_bin2bn(value.data() + kDhHeaderSize, static_cast<int>(half), nullptr));
  BignumPtr g(BN_bin2bn(value.data() + kDhHeaderSize + half, static_cast<int>(half), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to p and g rather than copies, so both must live until the
  // parameters have been built.
  if (!p || !g || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get())) {
    return nullptr;
  }
  return common::keyFromParams("DH", EVP_PKEY_KEY_PARAMETERS, bld.get());
}

// An absent property leaves value untouched, so the caller must set the default beforehand. A
// property of any size but four bytes is bad data.
SECURITY_STATUS readPolicy(const PropertyMap& properties, const wchar_t* name, DWORD& value) {
  const auto it = properties.find(name);
  if (it == properties.end()) return ERROR_SUCCESS;  // the default stands
  if (it->second.size() != 4) return NTE_BAD_DATA;
  value = base::loadLe32(it->second.data());
  return ERROR_SUCCESS;
}

}  // namespace

// Each branch only prepares a context; the generation at the end is common to them. The key's
// fields change only after it succeeds, so a failure leaves the key as it was.
SECURITY_STATUS generateKeyPair(Key& key) {
  const Algorithm& algorithm = *key.algorithm_;
  PkeyCtxPtr ctx;
  // Parameters set by the caller win over the configured length.
  if (algorithm.family == Family::Dh && !key.dhParameters.empty()) {
    PkeyPtr domain = dhDomain(key.dhParameters);
    if (!domain) return NTE_INTERNAL_ERROR;
    ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  } else if (algorithm.family == Family::Dh && ffdheGroup(key.length_) == nullptr) {
    // A length that "Lengths" offers without an RFC 7919 group gets
    // parameters of its own, as the platform's provider makes them: a safe
    // prime of the length (a tenth of a second at 512 bits; minutes towards
    // 4096, as there).
    PkeyCtxPtr paramgen(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* made = nullptr;
    if (!paramgen || EVP_PKEY_paramgen_init(paramgen.get()) <= 0 ||
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(paramgen.get(), static_cast<int>(key.length_)) <= 0 ||
        EVP_PKEY_CTX_set_dh_paramgen_generator(paramgen.get(), 2) <= 0 ||
        EVP_PKEY_paramgen(paramgen.get(), &made) <= 0) {
      return NTE_INTERNAL_ERROR;
    }
    const PkeyPtr domain(made);
    // The context holds its own reference to the parameters, so domain may be released at the end
    // of this branch while ctx lives on.
    ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  } else if (algorithm.family == Family::Dh) {
    const char* group = ffdheGroup(key.length_);
    ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    // The group can be set only after the keygen initialization, which selects the operation it
    // belongs to.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), group) <= 0) {
      return NTE_INTERNAL_ERROR;
    }
  } else if (algorithm.family == Family::Rsa) {
    ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(key.length_)) <= 0) {
      return NTE_INTERNAL_ERROR;
    }
  } else {
    ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), algorithm.curve) <= 0) {
      return NTE_INTERNAL_ERROR;
    }
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &generated) <= 0) return NTE_INTERNAL_ERROR;
  key.pkey.reset(generated);
  key.hasPrivate_ = true;
  // The length is read back from the new key because caller-supplied DH parameters may have
  // another size than the configured one.
  key.length_ = static_cast<DWORD>(EVP_PKEY_get_bits(generated));
  return ERROR_SUCCESS;
}

SECURITY_STATUS toStored(const Key& key, StoredKey& stored) {
  stored.name = key.name;
  stored.algorithm = key.algorithm_->name;
  stored.properties = key.persisted;
  std::vector<unsigned char> value;
  base::appendLe32(value, key.exportPolicy);
  stored.properties[kExportPolicy] = value;
  // appendLe32 adds to the end, so without this the usage would be stored as eight bytes and
  // readPolicy would refuse the record on opening.
  value.clear();
  base::appendLe32(value, key.keyUsage_);
  stored.properties[kKeyUsage] = value;

  stored.version = kNumbersMaterial;
  // A built key is encoded afresh; one still held as numbers has its material copied, with no need
  // to build it. A key with neither cannot be stored.
  if (key.pkey) return encodeNumbers(key.pkey.get(), *key.algorithm_, key.hasPrivate_, stored.material);
  if (!key.numbers) return NTE_INTERNAL_ERROR;
  stored.material = key.numbers->material;
  return ERROR_SUCCESS;
}

// Everything is decoded and checked in locals first, so a failure leaves key unchanged. The record
// may already have lost its properties by then.
SECURITY_STATUS fromStored(StoredKey&& stored, Key& key) {
  const Algorithm* algorithm = common::findAlgorithm(stored.algorithm);
  if (algorithm == nullptr) return NTE_BAD_DATA;
  PkeyPtr pkey;
  std::unique_ptr<KeyNumbers> numbers;
  bool hasPrivate = false;
  DWORD length = 0;
  if (stored.version == kDerMaterial) {
    const SECURITY_STATUS status = decodeDer(stored.material, *algorithm, pkey, hasPrivate);
    if (status != ERROR_SUCCESS) return status;
    length = static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get()));
  } else {
    const SECURITY_STATUS status = decodeNumbers(stored.material, *algorithm, numbers);
    if (status != ERROR_SUCCESS) return status;
    hasPrivate = numbers->hasPrivate;
    length = numbers->bits;
  }

  PropertyMap persisted = std::move(stored.properties);
  // A record without these entries gives a key whose private part cannot be exported in plaintext,
  // but which is allowed all usages.
  DWORD exportPolicy = 0;
  DWORD keyUsage = NCRYPT_ALLOW_ALL_USAGES;
  if (readPolicy(persisted, kExportPolicy, exportPolicy) != ERROR_SUCCESS ||
      readPolicy(persisted, kKeyUsage, keyUsage) != ERROR_SUCCESS) {
    return NTE_BAD_DATA;
  }
  persisted.erase(kExportPolicy);
  persisted.erase(kKeyUsage);

  // The fields are set without the lock, so no other thread may have the key yet. The provider is
  // not set here, and remove needs it.
  key.algorithm_ = algorithm;
  key.name = std::move(stored.name);
  key.named = true;
  key.finalized_ = true;
  key.stored = true;
  key.length_ = length;
  key.exportPolicy = exportPolicy;
  key.keyUsage_ = keyUsage;
  key.persisted = std::move(persisted);
  key.pkey = std::move(pkey);
  key.numbers = std::move(numbers);
  key.hasPrivate_ = hasPrivate;
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft

namespace keystore::soft {
namespace {

// SoftSecret is an agreed secret value; it is wiped when released.
struct SoftSecret : backend::Secret {
  SecretBytes value;

  bool answersItself() const override { return true; }
  SECURITY_STATUS rawSecret(SecretBytes& out) override {
    out = value;
    return ERROR_SUCCESS;
  }
};

}  // namespace

// The numbers are dropped only once the key is built, so after a failed build a later call can try
// again. A key with neither form, such as one not yet finalized, gives NTE_BAD_KEY_STATE.
SECURITY_STATUS Key::openssl(EVP_PKEY*& out) {
  if (!pkey && numbers) {
    const SECURITY_STATUS status = buildKey(*numbers, pkey);
    if (status != ERROR_SUCCESS) return status;
    numbers.reset();
  }
  out = pkey.get();
  return out != nullptr ? ERROR_SUCCESS : NTE_BAD_KEY_STATE;
}

SECURITY_STATUS Key::shared(PkeyPtr& out) {
  std::lock_guard<std::mutex> guard(lock);
  EVP_PKEY* built = nullptr;
  const SECURITY_STATUS status = openssl(built);
  if (status != ERROR_SUCCESS) return status;
  // The count is raised before out takes ownership, since both out and pkey will release the key.
  // The caller's reference stays valid even if this Key goes away.
  if (EVP_PKEY_up_ref(built) != 1) return NTE_INTERNAL_ERROR;
  out.reset(built);
  return ERROR_SUCCESS;
}

SECURITY_STATUS Key::persist() {
  DiskStore* disk = nullptr;
  SECURITY_STATUS status = provider->store(disk);
  if (status != ERROR_SUCCESS) return status;
  StoredKey record;
  status = toStored(*this, record);
  if (status != ERROR_SUCCESS) return status;
  status = disk->create(record, overwrite);
  // Set only after the file is written, because remove deletes the file of a key marked stored.
  if (status == ERROR_SUCCESS) stored = true;
  return status;
}

// The lock is held through generation and writing, so other calls that need this key's state wait
// until both are done.
SECURITY_STATUS Key::finalize() {
  std::lock_guard<std::mutex> guard(lock);
  // Two threads may both have seen the key unfinalized: the second is
  // refused as a second finalization is.
  if (finalized_) return NTE_INVALID_HANDLE;
  const bool generated = !hasMaterial();  // an import left unfinalized has its pair
  if (generated) {
    const SECURITY_STATUS status = generateKeyPair(*this);
    if (status != ERROR_SUCCESS) return status;
  }
  if (named) {
    const SECURITY_STATUS status = persist();
    if (status != ERROR_SUCCESS) {
      // A generated pair is dropped so that another attempt generates anew; an imported pair is
      // kept, as it could not be made again.
      if (generated) pkey.reset();
      return status;
    }
  }
  finalized_ = true;
  return ERROR_SUCCESS;
}

SECURITY_STATUS Key::remove() {
  // Only a key this handle stored or opened is removed from the disk; a named
  // key not yet finalized owns no file, even if another key has its name.
  std::lock_guard<std::mutex> guard(lock);
  if (!stored) return ERROR_SUCCESS;
  DiskStore* disk = nullptr;
  SECURITY_STATUS status = provider->store(disk);
  if (status == ERROR_SUCCESS) status = disk->remove(name);
  return status;
}

// The checks sit in a scope of their own because shared takes the same lock and would deadlock if
// it were still held. wantPrivate governs the checks only: either way out refers to the whole
// OpenSSL key, including a private part if there is one.
SECURITY_STATUS Key::exportKey(bool wantPrivate, PkeyPtr& out) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (wantPrivate && (exportPolicy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) == 0) return NTE_NOT_SUPPORTED;
    if (wantPrivate && !hasPrivate_) return NTE_BAD_KEY;
  }
  return shared(out);
}

SECURITY_STATUS Key::encrypt(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                             SecretBytes& output) {
  PkeyPtr built;
  const SECURITY_STATUS status = shared(built);
  return status != ERROR_SUCCESS ? status : rsaEncrypt(built.get(), padding, input, inputSize, output);
}

SECURITY_STATUS Key::decrypt(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                             SecretBytes& output) {
  PkeyPtr built;
  const SECURITY_STATUS status = shared(built);
  return status != ERROR_SUCCESS ? status : rsaDecrypt(built.get(), padding, input, inputSize, output);
}

SECURITY_STATUS Key::sign(const common::SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                          std::vector<unsigned char>& signature) {
  PkeyPtr built;
  const SECURITY_STATUS status = shared(built);
  // algorithm_ is read here without the lock, which does not guard it, so it must not change once
  // threads share the key.
  return status != ERROR_SUCCESS ? status : signHash(built.get(), *algorithm_, padding, hash, hashSize, signature);
}

SECURITY_STATUS Key::verify(const common::SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                            const unsigned char* signature, std::size_t signatureSize) {
  PkeyPtr built;
  const SECURITY_STATUS status = shared(built);
  return status != ERROR_SUCCESS ? status
                                 : verifySignature(built.get(), *algorithm_, padding, hash, hashSize, signature, signatureSize);
}

// The peer's lock is released before this key's is taken. Two threads agreeing in opposite
// directions therefore cannot deadlock, and a key may even be its own peer.
SECURITY_STATUS Key::agree(backend::Key& peerKey, std::unique_ptr<backend::Secret>& out) {
  PkeyPtr peer;
  SECURITY_STATUS status = peerKey.exportKey(/*wantPrivate=*/false, peer);
  if (status != ERROR_SUCCESS) return status;
  PkeyPtr built;
  status = shared(built);
  if (status != ERROR_SUCCESS) return status;
  auto secret = std::make_unique<SoftSecret>();
  // The qualifier is needed: a plain agree would find this member function instead of the free
  // one. The flag tells it whether the keys are DH.
  status = soft::agree(built.get(), peer.get(), algorithm_->family == Family::Dh, secret->value);
  if (status != ERROR_SUCCESS) return status;
  out = std::move(secret);
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
