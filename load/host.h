// host.h: the host's side of the load item's checks, on OpenSSL.
//
// What the provider answers under load is checked against OpenSSL in this
// process, never against the provider itself: its signatures are verified
// with the public key it exported, ciphertexts made for a key of the host's
// are decrypted by the host, and agreed secrets are compared with the one
// the host derives. The blobs are read and written here, apart from the
// seam's own code. Every function is safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "openssl_owners.h"

namespace varnok::load {

using HostKey = base::PkeyPtr;
using Bytes = std::vector<unsigned char>;

// BlobKind is the public blob a key travels in.
enum class BlobKind { Rsa, Ecc, Dh };

// publicKeyOf reads a public blob (BCRYPT_RSAPUBLIC_BLOB, BCRYPT_ECCPUBLIC_BLOB
// of the named curve, BCRYPT_DH_PUBLIC_BLOB): null when the blob is not one.
HostKey publicKeyOf(BlobKind kind, const char* curve, const Bytes& blob);
// publicBlobOf writes the public blob of a host key; eccMagic is the magic
// of an ECC blob (0 otherwise). Empty when OpenSSL fails.
Bytes publicBlobOf(BlobKind kind, EVP_PKEY* pkey, unsigned long eccMagic);

// makeRsaKey, makeCurveKey and makeDhKey make host key pairs: RSA of the
// size, a key of the named curve, a DH key in the group of another DH key.
// Null when OpenSSL fails.
HostKey makeRsaKey(int bits);
HostKey makeCurveKey(const char* curve);
HostKey makeDhKey(EVP_PKEY* group);

// digest hashes data with the named digest ("SHA256"): empty when OpenSSL fails.
Bytes digest(const char* name, const Bytes& data);

// verifyPkcs1 checks an RSA PKCS#1 v1.5 signature of a hash of the named
// digest; verifyEcdsa an ECDSA signature given as r and s, each the curve's
// size.
bool verifyPkcs1(EVP_PKEY* pkey, const char* digestName, const Bytes& hash, const unsigned char* signature,
                 std::size_t size);
bool verifyEcdsa(EVP_PKEY* pkey, const Bytes& hash, const unsigned char* signature, std::size_t size);

// encryptOaep and decryptOaep: RSA OAEP with SHA-256 and MGF1 of SHA-256, no
// label. decryptOaep is false for a ciphertext that does not decrypt.
bool encryptOaep(EVP_PKEY* pkey, const Bytes& plaintext, Bytes& ciphertext);
bool decryptOaep(EVP_PKEY* pkey, const unsigned char* ciphertext, std::size_t size, Bytes& plaintext);

// derive agrees a secret of a private and a peer's public key, big-endian,
// a DH secret padded to the prime's size: false when OpenSSL refuses.
bool derive(EVP_PKEY* privateKey, EVP_PKEY* peer, bool isDh, Bytes& secret);

// randomBytes fills the bytes from OpenSSL's generator.
bool randomBytes(Bytes& bytes);

}  // namespace varnok::load
