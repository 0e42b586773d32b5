// key_material.h: the material of a key file, to and from OpenSSL keys.
//
// Version 1 of the key file (key_file.h) holds DER: PKCS#8 for a private key,
// SubjectPublicKeyInfo for a public one. OpenSSL's decoders take hundreds of
// microseconds for it, far more than reading the file. Version 2 holds the
// key's numbers instead:
//   u32 kind (0 a public key, 1 a private key), then fields, each a u32
//   length and that many bytes (little-endian lengths, big-endian numbers):
//   RSA  n, e; a private key also d, p, q, d mod (p-1), d mod (q-1),
//        q^-1 mod p
//   EC   the public point 04 || X || Y; a private key also d; each
//        coordinate and d exactly the curve's size
//   DH   p, q (empty when the key has none), g, the public value; a private
//        key also the private value
// The RSA and DH numbers have no leading zero byte and are never empty
// (DH's q aside).
//
// Opening a version 2 key reads and checks its numbers, cheaply, and builds
// the OpenSSL key only when an operation first needs it (buildKey): building
// a curve key means building its group, which costs more than the whole
// rest of an opening.
#pragma once

#include <memory>

#include "algorithms.h"
#include "keystore.h"
#include "openssl_util.h"
#include "secret_bytes.h"

namespace keystore::soft {

// KeyNumbers is a key read from version 2 material and checked.
struct KeyNumbers {
  const common::Algorithm* algorithm = nullptr;
  bool hasPrivate = false;
  DWORD bits = 0;  // the key's length: the modulus's, the curve's or p's
  base::SecretBytes material;
};

// encodeNumbers writes the numbers of pkey, a key of the algorithm, as
// version 2 material: NTE_INTERNAL_ERROR when OpenSSL cannot give them.
SECURITY_STATUS encodeNumbers(EVP_PKEY* pkey, const common::Algorithm& algorithm, bool hasPrivate,
                              base::SecretBytes& out);

// decodeNumbers reads version 2 material of the algorithm and checks that
// the numbers make one key of it: NTE_BAD_DATA when they do not. The checks
// cost no more than a product and a point decoding:
//   RSA  n odd, of a length the store supports; e odd, 1 < e < n; for a
//        private key p q = n, and d, d mod (p-1), d mod (q-1), q^-1 mod p
//        each above 0 and below n, p, q and p
//   EC   the public point on the algorithm's curve; 0 < d < the order
//   DH   p odd, of a length the store supports; q (if any) below p;
//        1 < g < p - 1; 1 < the public value < p - 1; 0 < the private value
//        < p - 1
SECURITY_STATUS decodeNumbers(const base::SecretBytes& material, const common::Algorithm& algorithm,
                              std::unique_ptr<KeyNumbers>& out);

// buildKey builds the OpenSSL key of numbers that decodeNumbers accepted:
// NTE_NO_MEMORY when OpenSSL cannot, NTE_BAD_DATA when it refuses them.
SECURITY_STATUS buildKey(const KeyNumbers& numbers, common::PkeyPtr& out);

// decodeDer reads version 1 material: PKCS#8 for a private key, else
// SubjectPublicKeyInfo, each to its last byte, of a key of the algorithm's
// type (and curve). NTE_BAD_DATA otherwise.
SECURITY_STATUS decodeDer(const base::SecretBytes& material, const common::Algorithm& algorithm,
                          common::PkeyPtr& out, bool& hasPrivate);

// matchesAlgorithm: the OpenSSL key is of the algorithm's type (and curve).
bool matchesAlgorithm(EVP_PKEY* pkey, const common::Algorithm& algorithm);

}  // namespace keystore::soft
