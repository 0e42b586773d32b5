// operations.h: the cryptographic operations of the software store on
// OpenSSL.
//
// Each function takes the OpenSSL key and the padding the seam read from the
// caller's record, and returns ERROR_SUCCESS or the platform's status for
// the failure. The seam has checked the key's state and family, the input's
// length and the output buffer.
#pragma once

#include <cstddef>
#include <vector>

#include "algorithms.h"
#include "keystore.h"
#include "openssl_util.h"
#include "padding.h"

namespace keystore::soft {

// rsaEncrypt encrypts with the public key: OAEP, PKCS#1 v1.5, or none (the
// input left-filled with zeros to the modulus size). The output is the
// modulus size. NTE_BAD_DATA for an unpadded value not below the modulus.
SECURITY_STATUS rsaEncrypt(EVP_PKEY* pkey, const common::CipherPadding& padding, const unsigned char* input,
                           std::size_t inputSize, common::SecretBytes& output);
// rsaDecrypt decrypts with the private key; a ciphertext that does not
// decrypt under the padding gives NTE_BAD_DATA.
SECURITY_STATUS rsaDecrypt(EVP_PKEY* pkey, const common::CipherPadding& padding, const unsigned char* input,
                           std::size_t inputSize, common::SecretBytes& output);

// signHash signs a hash value. RSA: PKCS#1 (the DigestInfo of the named hash;
// none signs the bytes as given) or PSS (hash and salt length); ECDSA: r and
// s, each the curve size, concatenated. NTE_INVALID_PARAMETER for an input
// too long for raw PKCS#1 or a salt too long for the modulus.
SECURITY_STATUS signHash(EVP_PKEY* pkey, const common::Algorithm& algorithm, const common::SignaturePadding& padding,
                         const unsigned char* hash, std::size_t hashSize, std::vector<unsigned char>& signature);
// verifySignature checks a signature made as signHash makes it:
// NTE_BAD_SIGNATURE when it does not match.
SECURITY_STATUS verifySignature(EVP_PKEY* pkey, const common::Algorithm& algorithm,
                                const common::SignaturePadding& padding, const unsigned char* hash,
                                std::size_t hashSize, const unsigned char* signature, std::size_t signatureSize);

// agree derives the shared secret of a private DH or ECDH key and a public
// key of the same group (DH values padded to the size of the prime).
// NTE_INVALID_PARAMETER when the groups differ.
SECURITY_STATUS agree(EVP_PKEY* privateKey, EVP_PKEY* publicKey, bool isDh, common::SecretBytes& secret);

}  // namespace keystore::soft
