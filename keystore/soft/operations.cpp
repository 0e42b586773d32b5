/*
 * Runs RSA encryption, signing and verifying, ECDSA, and DH or ECDH agreement through OpenSSL's
 * EVP_PKEY contexts. Each operation makes a context of its own for the key, initializes it for one
 * purpose, applies the caller's padding through setupCipher or setupSignature where RSA needs it,
 * and then runs. No state is kept between calls. ECDSA signatures change form on the way: OpenSSL
 * works with DER, callers with r and s at fixed width, so signHash unpacks what verifySignature
 * packs again. Outputs are sized before the call and cut to the length OpenSSL reports.
 */
#include "operations.h"

#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "bits.h"
#include "key.h"

namespace keystore::soft {
namespace {

using common::CipherPadding;
using common::SignaturePadding;

// Null when OpenSSL does not know the digest's name; both setup functions turn that into
// NTE_NOT_SUPPORTED.
const EVP_MD* digestOf(const common::Hash& hash) { return EVP_get_digestbyname(hash.digestName); }

std::size_t modulusSize(EVP_PKEY* pkey) { return static_cast<std::size_t>(EVP_PKEY_get_size(pkey)); }

// setupCipher sets the padding of an encryption or decryption context.
SECURITY_STATUS setupCipher(EVP_PKEY_CTX* ctx, const CipherPadding& padding) {
  if (padding.scheme == NCRYPT_NO_PADDING_FLAG) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
  }
  if (padding.scheme == NCRYPT_PAD_PKCS1_FLAG) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
  }
  // Whatever is neither unpadded nor PKCS#1 is treated as OAEP, which needs padding.hash to be
  // set. The one hash serves for both the label and MGF1.
  const EVP_MD* md = digestOf(*padding.hash);
  if (md == nullptr) return NTE_NOT_SUPPORTED;
  // The padding mode goes first because OpenSSL documents the OAEP settings as valid for a context
  // already in OAEP mode.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 || EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) <= 0) {
    return NTE_INTERNAL_ERROR;
  }
  // An empty label needs no call, since OAEP's default label is the empty string.
  if (padding.labelSize != 0) {
    // The context takes ownership of the label only when the call succeeds.
    auto* label = static_cast<unsigned char*>(OPENSSL_memdup(padding.label, padding.labelSize));
    if (label == nullptr) return NTE_NO_MEMORY;
    if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(padding.labelSize)) <= 0) {
      OPENSSL_free(label);
      return NTE_INTERNAL_ERROR;
    }
  }
  return ERROR_SUCCESS;
}

// setupSignature sets the padding and hash of an RSA signing or verifying
// context.
SECURITY_STATUS setupSignature(EVP_PKEY_CTX* ctx, const SignaturePadding& padding) {
  const EVP_MD* md = nullptr;
  if (padding.hash != nullptr) {
    md = digestOf(*padding.hash);
    if (md == nullptr) return NTE_NOT_SUPPORTED;
  }
  if (padding.scheme == NCRYPT_PAD_PKCS1_FLAG) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) return NTE_INTERNAL_ERROR;
    // Without a digest OpenSSL adds no DigestInfo and pads the input as it stands, so the call is
    // skipped for a null hash.
    if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) return NTE_INTERNAL_ERROR;
    return ERROR_SUCCESS;
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) <= 0) {
    return NTE_INTERNAL_ERROR;
  }
  // A salt too long for the modulus is refused here, before any signing.
  if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(padding.salt)) <= 0) return NTE_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Half the length of an ECDSA signature. It comes from defaultLength, which for a curve algorithm
// must therefore be the curve's size in bits.
std::size_t curveSize(const Algorithm& algorithm) { return base::bytesForBits(algorithm.defaultLength); }

}  // namespace

SECURITY_STATUS rsaEncrypt(EVP_PKEY* pkey, const CipherPadding& padding, const unsigned char* input,
                           std::size_t inputSize, SecretBytes& output) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  const SECURITY_STATUS status = setupCipher(ctx.get(), padding);
  if (status != ERROR_SUCCESS) return status;
  const std::size_t k = modulusSize(pkey);
  SecretBytes in(input, input + inputSize);
  // OpenSSL's unpadded mode wants exactly k bytes. For a 2048-bit key k is 256, so a 250-byte
  // input gets 6 zeros in front, which leaves its big-endian value unchanged. inputSize must not
  // exceed k, or the unsigned subtraction wraps.
  if (padding.scheme == NCRYPT_NO_PADDING_FLAG) in.insert(in.begin(), k - inputSize, 0);
  output.assign(k, 0);
  // Goes in as the room in the buffer and comes back as the bytes written.
  std::size_t written = output.size();
  if (EVP_PKEY_encrypt(ctx.get(), output.data(), &written, in.data(), in.size()) <= 0) {
    return padding.scheme == NCRYPT_NO_PADDING_FLAG ? NTE_BAD_DATA : NTE_INTERNAL_ERROR;
  }
  output.resize(written);
  return ERROR_SUCCESS;
}

SECURITY_STATUS rsaDecrypt(EVP_PKEY* pkey, const CipherPadding& padding, const unsigned char* input,
                           std::size_t inputSize, SecretBytes& output) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  const SECURITY_STATUS status = setupCipher(ctx.get(), padding);
  if (status != ERROR_SUCCESS) return status;
  // The plaintext is never longer than the modulus, so this is always room enough; the resize
  // below then drops what the padding took up. With PKCS#1 and a 256-byte modulus at most 245
  // bytes remain.
  output.assign(modulusSize(pkey), 0);
  std::size_t written = output.size();
  // Every refusal gets the same status, whether the ciphertext's length, its value or its padding
  // was at fault.
  if (EVP_PKEY_decrypt(ctx.get(), output.data(), &written, input, inputSize) <= 0) return NTE_BAD_DATA;
  output.resize(written);
  return ERROR_SUCCESS;
}

SECURITY_STATUS signHash(EVP_PKEY* pkey, const Algorithm& algorithm, const SignaturePadding& padding,
                         const unsigned char* hash, std::size_t hashSize, std::vector<unsigned char>& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  if (algorithm.family == Family::Rsa) {
    const SECURITY_STATUS status = setupSignature(ctx.get(), padding);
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
  // With a null buffer OpenSSL reports the largest size the DER can have. The second call signs
  // and sets derSize to the real length, which the parser below must be given.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &derSize, hash, hashSize) <= 0) return NTE_INTERNAL_ERROR;
  std::vector<unsigned char> der(derSize);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derSize, hash, hashSize) <= 0) return NTE_INTERNAL_ERROR;
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, hence a separate variable.
  const unsigned char* in = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derSize)));
  if (!sig) return NTE_INTERNAL_ERROR;
  const std::size_t half = curveSize(algorithm);
  signature.assign(2 * half, 0);
  // DER drops leading zeros, so r and s vary in length; BN_bn2binpad pads them back. On a 256-bit
  // curve half is 32: a 31-byte r gets one zero in front and s still starts at byte 32. It returns
  // -1 for a number that does not fit.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + half, static_cast<int>(half)) < 0) {
    return NTE_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS verifySignature(EVP_PKEY* pkey, const Algorithm& algorithm, const SignaturePadding& padding,
                                const unsigned char* hash, std::size_t hashSize, const unsigned char* signature,
                                std::size_t signatureSizeGiven) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  if (algorithm.family == Family::Rsa) {
    const SECURITY_STATUS status = setupSignature(ctx.get(), padding);
    if (status != ERROR_SUCCESS) return status;
    // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative number for an error, so
    // a plain truth test would accept errors.
    return EVP_PKEY_verify(ctx.get(), signature, signatureSizeGiven, hash, hashSize) == 1 ? ERROR_SUCCESS
                                                                                            : NTE_BAD_SIGNATURE;
  }
  const std::size_t half = curveSize(algorithm);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // Reads exactly 2 * half bytes, r first, so the caller must have made sure that signature holds
  // them.
  BIGNUM* r = BN_bin2bn(signature, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(signature + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 comes last because it takes over r and s when it succeeds. On every path into
  // this block they are still owned here, and BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return NTE_NO_MEMORY;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the verification.
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return NTE_INTERNAL_ERROR;
  const int verified = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derSize), hash, hashSize);
  OPENSSL_free(der);
  return verified == 1 ? ERROR_SUCCESS : NTE_BAD_SIGNATURE;
}

SECURITY_STATUS agree(EVP_PKEY* privateKey, EVP_PKEY* publicKey, bool isDh, SecretBytes& secret) {
  // Anything but 1 is a refusal: OpenSSL returns 0 for different parameters and negative values
  // for different key types or an unsupported comparison.
  if (EVP_PKEY_parameters_eq(privateKey, publicKey) != 1) return NTE_INVALID_PARAMETER;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) return NTE_INTERNAL_ERROR;
  // Without padding OpenSSL strips leading zero bytes from a DH secret, so about one secret in 256
  // would come out shorter than the prime and the two sides could disagree on its length with
  // other software. ECDH secrets already have a fixed width.
  if (isDh && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0) return NTE_INTERNAL_ERROR;
  // OpenSSL 3 also validates the peer's public key here, so an invalid point or value ends as
  // NTE_INVALID_PARAMETER too.
  if (EVP_PKEY_derive_set_peer(ctx.get(), publicKey) <= 0) return NTE_INVALID_PARAMETER;
  std::size_t size = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0) return NTE_INTERNAL_ERROR;
  secret.assign(size, 0);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) <= 0) return NTE_INTERNAL_ERROR;
  secret.resize(size);
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
