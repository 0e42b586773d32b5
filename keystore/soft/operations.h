// operations.h: the cryptographic operations on finalized keys, on OpenSSL.
//
// Each function takes the OpenSSL key and the caller's padding record as the
// platform defines it, and returns ERROR_SUCCESS or the platform's status for
// the failure. The callers have checked the handle, the key's state and
// family, and the output buffer.
#pragma once

#include <cstddef>

#include "algorithms.h"
#include "keystore.h"
#include "openssl_util.h"

namespace keystore::soft {

// paddingOf extracts the one padding flag of dwFlags: NTE_INVALID_PARAMETER
// when none or more than one is given.
SECURITY_STATUS paddingOf(DWORD flags, DWORD allowed, DWORD& padding);

// rsaEncrypt encrypts with the public key: OAEP (BCRYPT_OAEP_PADDING_INFO:
// the hash names the OAEP and MGF1 hash; the label), PKCS#1 v1.5, or none (the
// input left-filled with zeros to the modulus size). The output is the
// modulus size. NTE_INVALID_PARAMETER for a missing record or an input too
// long for the padding, NTE_NOT_SUPPORTED for an unknown hash, NTE_BAD_DATA
// for an unpadded value not below the modulus.
SECURITY_STATUS rsaEncrypt(EVP_PKEY* pkey, DWORD padding, const void* paddingInfo, const unsigned char* input,
                           DWORD inputSize, SecretBytes& output);
// rsaDecrypt decrypts with the private key, paddings as above. The input must
// be the modulus size (NTE_INVALID_PARAMETER); a ciphertext that does not
// decrypt under the padding gives NTE_BAD_DATA.
SECURITY_STATUS rsaDecrypt(EVP_PKEY* pkey, DWORD padding, const void* paddingInfo, const unsigned char* input,
                           DWORD inputSize, SecretBytes& output);

// signatureSize is the size of a signature of the key: the modulus size for
// RSA, twice the curve size for ECDSA.
std::size_t signatureSize(EVP_PKEY* pkey, const Algorithm& algorithm);

// signHash signs a hash value. RSA: PKCS#1 (BCRYPT_PKCS1_PADDING_INFO, the
// DigestInfo of the named hash; a null hash name signs the bytes as given) or
// PSS (BCRYPT_PSS_PADDING_INFO, hash and salt length); ECDSA: r and s, each
// the curve size, concatenated. NTE_INVALID_PARAMETER for a missing record,
// a hash whose length is not its named hash's or a salt too long;
// NTE_NOT_SUPPORTED for an unknown hash name.
SECURITY_STATUS signHash(EVP_PKEY* pkey, const Algorithm& algorithm, DWORD padding, const void* paddingInfo,
                         const unsigned char* hash, DWORD hashSize, std::vector<unsigned char>& signature);
// verifySignature checks a signature made as signHash makes it:
// NTE_BAD_SIGNATURE when it does not match, other statuses as signHash.
SECURITY_STATUS verifySignature(EVP_PKEY* pkey, const Algorithm& algorithm, DWORD padding, const void* paddingInfo,
                                const unsigned char* hash, DWORD hashSize, const unsigned char* signature,
                                DWORD signatureSize);

// agree derives the shared secret of a private DH or ECDH key and a public
// key of the same group (DH values padded to the size of the prime).
// NTE_INVALID_PARAMETER when the groups differ.
SECURITY_STATUS agree(EVP_PKEY* privateKey, EVP_PKEY* publicKey, bool isDh, SecretBytes& secret);

}  // namespace keystore::soft
