#include "operations.h"

#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "key.h"

namespace keystore::soft {
namespace {

constexpr DWORD kPaddingFlags = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG |
                                NCRYPT_PAD_PSS_FLAG;

struct HashName {
  const wchar_t* name;
  const EVP_MD* (*md)();
};

const HashName kHashes[] = {
    {L"MD5", EVP_md5}, {L"SHA1", EVP_sha1}, {L"SHA256", EVP_sha256}, {L"SHA384", EVP_sha384}, {L"SHA512", EVP_sha512},
};

// findHash: NTE_NOT_SUPPORTED for a hash this store does not know.
SECURITY_STATUS findHash(const wchar_t* name, const EVP_MD*& md) {
  for (const HashName& h : kHashes) {
    if (equalsIgnoringCase(h.name, name)) {
      md = h.md();
      return md != nullptr ? ERROR_SUCCESS : NTE_NOT_SUPPORTED;
    }
  }
  return NTE_NOT_SUPPORTED;
}

std::size_t modulusSize(EVP_PKEY* pkey) { return static_cast<std::size_t>(EVP_PKEY_get_size(pkey)); }

// setupCipher sets the padding of an encryption or decryption context and
// tells the largest input the padding takes.
SECURITY_STATUS setupCipher(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, DWORD padding, const void* paddingInfo,
                            std::size_t& maxInput) {
  const std::size_t k = modulusSize(pkey);
  if (padding == NCRYPT_NO_PADDING_FLAG) {
    maxInput = k;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
  }
  if (padding == NCRYPT_PAD_PKCS1_FLAG) {
    maxInput = k > 11 ? k - 11 : 0;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
  }
  const auto* info = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(paddingInfo);
  if (info == nullptr || info->pszAlgId == nullptr || (info->cbLabel != 0 && info->pbLabel == nullptr)) {
    return NTE_INVALID_PARAMETER;
  }
  const EVP_MD* md = nullptr;
  const SECURITY_STATUS status = findHash(info->pszAlgId, md);
  if (status != ERROR_SUCCESS) return status;
  const std::size_t h = static_cast<std::size_t>(EVP_MD_get_size(md));
  maxInput = k > 2 * h + 2 ? k - 2 * h - 2 : 0;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 || EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) <= 0) {
    return NTE_INTERNAL_ERROR;
  }
  if (info->cbLabel != 0) {
    // The context takes ownership of the label only when the call succeeds.
    auto* label = static_cast<unsigned char*>(OPENSSL_memdup(info->pbLabel, info->cbLabel));
    if (label == nullptr) return NTE_NO_MEMORY;
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(info->cbLabel)) <= 0) {
      OPENSSL_free(label);
      return NTE_INTERNAL_ERROR;
    }
  }
  return ERROR_SUCCESS;
}

// setupSignature sets the padding and hash of an RSA signing or verifying
// context and checks the hash length against its named hash.
SECURITY_STATUS setupSignature(EVP_PKEY_CTX* ctx, DWORD padding, const void* paddingInfo, DWORD hashSize) {
  if (paddingInfo == nullptr) return NTE_INVALID_PARAMETER;
  const wchar_t* hashName = padding == NCRYPT_PAD_PSS_FLAG
                                ? static_cast<const BCRYPT_PSS_PADDING_INFO*>(paddingInfo)->pszAlgId
                                : static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo)->pszAlgId;
  const EVP_MD* md = nullptr;
  if (hashName != nullptr) {
    const SECURITY_STATUS status = findHash(hashName, md);
    if (status != ERROR_SUCCESS) return status;
    if (static_cast<DWORD>(EVP_MD_get_size(md)) != hashSize) return NTE_INVALID_PARAMETER;
  } else if (padding == NCRYPT_PAD_PSS_FLAG) {
    return NTE_INVALID_PARAMETER;  // PSS always names its hash
  }
  if (padding == NCRYPT_PAD_PKCS1_FLAG) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) return NTE_INTERNAL_ERROR;
    if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) return NTE_INTERNAL_ERROR;
    return ERROR_SUCCESS;
  }
  const ULONG salt = static_cast<const BCRYPT_PSS_PADDING_INFO*>(paddingInfo)->cbSalt;
  if (salt > 0x7FFFFFFF) return NTE_INVALID_PARAMETER;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) <= 0) {
    return NTE_INTERNAL_ERROR;
  }
  // A salt too long for the modulus is refused here, before any signing.
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(salt)) <= 0) return NTE_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

std::size_t curveSize(const Algorithm& algorithm) { return (algorithm.defaultLength + 7) / 8; }

}  // namespace

SECURITY_STATUS paddingOf(DWORD flags, DWORD allowed, DWORD& padding) {
  padding = flags & kPaddingFlags;
  if (padding == 0 || (padding & (padding - 1)) != 0 || (padding & ~allowed) != 0) return NTE_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

SECURITY_STATUS rsaEncrypt(EVP_PKEY* pkey, DWORD padding, const void* paddingInfo, const unsigned char* input,
                           DWORD inputSize, SecretBytes& output) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  std::size_t maxInput = 0;
  SECURITY_STATUS status = setupCipher(ctx.get(), pkey, padding, paddingInfo, maxInput);
  if (status != ERROR_SUCCESS) return status;
  if (inputSize > maxInput) return NTE_INVALID_PARAMETER;
  const std::size_t k = modulusSize(pkey);
  SecretBytes in(input, input + inputSize);
  if (padding == NCRYPT_NO_PADDING_FLAG) in.insert(in.begin(), k - inputSize, 0);
  output.assign(k, 0);
  std::size_t written = output.size();
  if (EVP_PKEY_encrypt(ctx.get(), output.data(), &written, in.data(), in.size()) <= 0) {
    return padding == NCRYPT_NO_PADDING_FLAG ? NTE_BAD_DATA : NTE_INTERNAL_ERROR;
  }
  output.resize(written);
  return ERROR_SUCCESS;
}

SECURITY_STATUS rsaDecrypt(EVP_PKEY* pkey, DWORD padding, const void* paddingInfo, const unsigned char* input,
                           DWORD inputSize, SecretBytes& output) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  std::size_t maxInput = 0;
  SECURITY_STATUS status = setupCipher(ctx.get(), pkey, padding, paddingInfo, maxInput);
  if (status != ERROR_SUCCESS) return status;
  const std::size_t k = modulusSize(pkey);
  if (inputSize != k) return NTE_INVALID_PARAMETER;
  output.assign(k, 0);
  std::size_t written = output.size();
  if (EVP_PKEY_decrypt(ctx.get(), output.data(), &written, input, inputSize) <= 0) return NTE_BAD_DATA;
  output.resize(written);
  return ERROR_SUCCESS;
}

std::size_t signatureSize(EVP_PKEY* pkey, const Algorithm& algorithm) {
  return algorithm.family == Family::Rsa ? modulusSize(pkey) : 2 * curveSize(algorithm);
}

SECURITY_STATUS signHash(EVP_PKEY* pkey, const Algorithm& algorithm, DWORD padding, const void* paddingInfo,
                         const unsigned char* hash, DWORD hashSize, std::vector<unsigned char>& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  if (algorithm.family == Family::Rsa) {
    const SECURITY_STATUS status = setupSignature(ctx.get(), padding, paddingInfo, hashSize);
    if (status != ERROR_SUCCESS) return status;
    signature.assign(modulusSize(pkey), 0);
    std::size_t written = signature.size();
    // With the hash checked, what OpenSSL still refuses is an input too long
    // for raw PKCS#1 or a salt that leaves no room.
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &written, hash, hashSize) <= 0) return NTE_INVALID_PARAMETER;
    signature.resize(written);
    return ERROR_SUCCESS;
  }
  std::size_t derSize = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &derSize, hash, hashSize) <= 0) return NTE_INTERNAL_ERROR;
  std::vector<unsigned char> der(derSize);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derSize, hash, hashSize) <= 0) return NTE_INTERNAL_ERROR;
  const unsigned char* in = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derSize)));
  if (!sig) return NTE_INTERNAL_ERROR;
  const std::size_t half = curveSize(algorithm);
  signature.assign(2 * half, 0);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + half, static_cast<int>(half)) < 0) {
    return NTE_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS verifySignature(EVP_PKEY* pkey, const Algorithm& algorithm, DWORD padding, const void* paddingInfo,
                                const unsigned char* hash, DWORD hashSize, const unsigned char* signature,
                                DWORD signatureSizeGiven) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  if (algorithm.family == Family::Rsa) {
    const SECURITY_STATUS status = setupSignature(ctx.get(), padding, paddingInfo, hashSize);
    if (status != ERROR_SUCCESS) return status;
    if (signatureSizeGiven != modulusSize(pkey)) return NTE_BAD_SIGNATURE;
    return EVP_PKEY_verify(ctx.get(), signature, signatureSizeGiven, hash, hashSize) == 1 ? ERROR_SUCCESS
                                                                                            : NTE_BAD_SIGNATURE;
  }
  const std::size_t half = curveSize(algorithm);
  if (signatureSizeGiven != 2 * half) return NTE_BAD_SIGNATURE;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(signature + half, static_cast<int>(half), nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return NTE_NO_MEMORY;
  }
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return NTE_INTERNAL_ERROR;
  const int verified = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derSize), hash, hashSize);
  OPENSSL_free(der);
  return verified == 1 ? ERROR_SUCCESS : NTE_BAD_SIGNATURE;
}

SECURITY_STATUS agree(EVP_PKEY* privateKey, EVP_PKEY* publicKey, bool isDh, SecretBytes& secret) {
  if (EVP_PKEY_parameters_eq(privateKey, publicKey) != 1) return NTE_INVALID_PARAMETER;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  if (isDh && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0) return NTE_INTERNAL_ERROR;
  if (EVP_PKEY_derive_set_peer(ctx.get(), publicKey) <= 0) return NTE_INVALID_PARAMETER;
  std::size_t size = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0) return NTE_INTERNAL_ERROR;
  secret.assign(size, 0);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) <= 0) return NTE_INTERNAL_ERROR;
  secret.resize(size);
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
