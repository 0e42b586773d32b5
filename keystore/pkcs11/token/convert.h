// convert.h: key numbers between PKCS#11 attributes and OpenSSL keys.
//
// PKCS#11 holds numbers as big-endian bytes, curves as the DER of their
// OID (CKA_EC_PARAMS), and a public point as the DER OCTET STRING of its
// uncompressed form (CKA_EC_POINT). Each function fails (null, or false)
// when the numbers are not a key OpenSSL accepts, or memory runs out.
#pragma once

#include "algorithms.h"
#include "openssl_util.h"
#include "secret_bytes.h"

namespace keystore::pkcs11 {

using base::SecretBytes;
using common::Algorithm;
using common::PkeyPtr;

// ecParamsOf gives the CKA_EC_PARAMS of a curve algorithm's curve.
SecretBytes ecParamsOf(const Algorithm& algorithm);
// curveOfParams gives the OpenSSL name of the curve a CKA_EC_PARAMS names,
// among the seam's curves; null for any other.
const char* curveOfParams(const SecretBytes& params);

// wrapPoint and unwrapPoint convert between an uncompressed point and its
// CKA_EC_POINT form. unwrapPoint takes the point's size (1 + twice the
// curve's size), and also a point given bare, as some tokens give it.
SecretBytes wrapPoint(const SecretBytes& point);
bool unwrapPoint(const SecretBytes& attribute, std::size_t pointSize, SecretBytes& point);

PkeyPtr rsaKey(const SecretBytes& n, const SecretBytes& e);
// rsaKey with the private half: d and the CRT values, where the token gave
// them; the CRT values missing are computed from p, q and d.
PkeyPtr rsaKey(const SecretBytes& n, const SecretBytes& e, const SecretBytes& d, const SecretBytes& p,
               const SecretBytes& q, const SecretBytes& dp, const SecretBytes& dq, const SecretBytes& qinv);
PkeyPtr ecKey(const char* curve, const SecretBytes& point, const SecretBytes* d);
PkeyPtr dhKey(const SecretBytes& p, const SecretBytes& g, const SecretBytes& y);

// numberOf gives an OpenSSL key's number by its parameter name, big-endian,
// in its shortest form: false when the key has no such number.
bool numberOf(EVP_PKEY* pkey, const char* parameter, SecretBytes& out);
// pointOf gives an EC key's public point, uncompressed.
bool pointOf(EVP_PKEY* pkey, SecretBytes& point);

// ffdheDomain gives p and g of the RFC 7919 group of a DH length: false for a
// length without one.
bool ffdheDomain(DWORD bits, SecretBytes& p, SecretBytes& g);

}  // namespace keystore::pkcs11
