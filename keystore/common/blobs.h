// blobs.h: the platform's key blobs, to and from OpenSSL keys.
//
// RSA (BCRYPT_RSAKEY_BLOB): a 24-byte header of six little-endian DWORDs
// (Magic, BitLength, cbPublicExp, cbModulus, cbPrime1, cbPrime2), then
// big-endian numbers: exponent and modulus; the primes for a private blob;
// then exponent1, exponent2, coefficient and the private exponent for a full
// private blob. ECC (BCRYPT_ECCKEY_BLOB): Magic and cbKey, then X, Y (and d),
// each cbKey bytes big-endian. DH public (BCRYPT_DH_KEY_BLOB): Magic "DHPB"
// and cbKey, then the prime, the generator and the public value, each cbKey
// bytes big-endian.
#pragma once

#include "algorithms.h"
#include "keystore.h"
#include "openssl_keys.h"
#include "openssl_util.h"

namespace keystore::common {

enum class BlobType { RsaPublic, RsaPrivate, RsaFullPrivate, EccPublic, EccPrivate, DhPublic };

// findBlobType knows the five blob type names (exactly as the platform spells
// them); false for any other.
bool findBlobType(const wchar_t* name, BlobType& type);
// isPrivateBlob: the blob carries the private key.
bool isPrivateBlob(BlobType type);

// exportBlob writes the key as a blob of the type. NTE_BAD_TYPE when the key
// is not of the blob's family, NTE_BAD_KEY when a private blob is asked of a
// public key, NTE_INTERNAL_ERROR when OpenSSL fails.
SECURITY_STATUS exportBlob(EVP_PKEY* pkey, const Algorithm& algorithm, bool hasPrivate, BlobType type,
                           SecretBytes& out);

// importBlob reads a blob of the type into a new OpenSSL key and tells its
// algorithm. Every header field is checked against the data before it is
// used: NTE_INVALID_PARAMETER for a magic that is not the type's,
// NTE_BAD_DATA for a length or size field that does not match the data or
// numbers that are not one valid key, NTE_NOT_SUPPORTED for an RSA length
// out of the store's range.
//
// checkNumbers false reads the numbers as given, for a provider that judges
// them itself (a PKCS#11 token, which gets them in C_CreateObject): then no
// number is checked (an RSA modulus's soundness, a private key's
// consistency, a key's pairwise check), only what the blob's form says and
// what must be computed for the key to be expressed at all (the private
// exponent of an RSAPRIVATEBLOB). A public curve point is not read this way:
// eccPublicPoint gives it as its bytes.
SECURITY_STATUS importBlob(BlobType type, const unsigned char* data, DWORD size, const Algorithm*& algorithm,
                           PkeyPtr& pkey, bool& hasPrivate, bool checkNumbers = true);

// eccPublicPoint reads an ECC public blob's point as its bytes (0x04, X, Y),
// not decoded, so that a point off the curve reaches a provider that judges
// it: the header is checked as importBlob checks it.
SECURITY_STATUS eccPublicPoint(const unsigned char* data, DWORD size, const Algorithm*& algorithm, SecretBytes& point);

// eccPublicBlob writes the public blob of a curve key from its point
// (uncompressed: 0x04, X, Y): NTE_BAD_KEY when the point is not of the
// curve's size and form.
SECURITY_STATUS eccPublicBlob(const Algorithm& algorithm, const unsigned char* point, std::size_t size,
                              SecretBytes& out);

// isCurvePoint: the point (uncompressed: 0x04, X, Y) is one of the curve
// (its OpenSSL name), checked on a curve made once for the process, without
// the cost of a key.
bool isCurvePoint(const char* curve, const unsigned char* point, std::size_t size);

using base::keyFromParams;  // openssl_keys.h

// ecPublicKey makes the public key of a point (uncompressed: 0x04, X, Y) of
// a curve (its OpenSSL name): null when the point is not of the curve or
// memory runs out. A copy of a key of the curve made before gets the new
// point: OpenSSL builds a curve anew for every key made from its name,
// three quarters of the cost of such a key.
PkeyPtr ecPublicKey(const char* curve, const unsigned char* point, std::size_t size);

}  // namespace keystore::common
