/*
 * Converts key numbers between the big-endian bytes a PKCS#11 token holds and the parameters
 * OpenSSL builds keys from. Going in, byte strings become BIGNUMs, are collected in a parameter
 * builder and end in keyFromParams; going out, numberOf and pointOf read a finished key back into
 * bytes. One curve table serves both directions of the curve lookup. No state is kept between
 * calls, and ownership of OpenSSL objects stays in smart pointers, so an early return on failure
 * frees what was made.
 */
#include "token/convert.h"

#include <cstring>
#include <iterator>

#include <openssl/core_names.h>

#include "blobs.h"

namespace keystore::pkcs11 {
namespace {

using common::BignumPtr;
using common::BnCtxPtr;
using common::ParamBldPtr;
using common::ParamsPtr;
using common::PkeyCtxPtr;
using common::keyFromParams;

// One row ties OpenSSL's curve name to its encoded OID. The array has room to spare, so size says
// how many bytes count: P-256 uses 10, a tag, a length and 8 bytes of OID.
struct CurveParams {
  const char* curve;
  unsigned char der[12];
  std::size_t size;
};

// The DER of each curve's OID: P-256 is 1.2.840.10045.3.1.7, P-384
// 1.3.132.0.34, P-521 1.3.132.0.35.
const CurveParams kCurves[] = {
    {"P-256", {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 10},
    {"P-384", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 7},
    {"P-521", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 7},
};

// Reads the bytes as an unsigned big-endian number; empty bytes give zero. A secret number also
// gets BN_FLG_CONSTTIME, which makes OpenSSL routines that check it, such as BN_mod_inverse, take
// their constant-time path.
BignumPtr bignum(const SecretBytes& bytes, bool secret) {
  BignumPtr bn = secret ? common::newSecretBignum() : common::newBignum();
  if (!bn || BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) return nullptr;
  if (secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// The builder stores only a pointer to the BIGNUM, so keep must outlive the builder's conversion
// into parameters. Moving the owner into keep leaves the BIGNUM at its address, even when the
// vector grows.
bool push(OSSL_PARAM_BLD* bld, const char* name, const SecretBytes& bytes, bool secret, std::vector<BignumPtr>& keep) {
  BignumPtr bn = bignum(bytes, secret);
  if (!bn || !OSSL_PARAM_BLD_push_BN(bld, name, bn.get())) return false;
  keep.push_back(std::move(bn));
  return true;
}

}  // namespace

// The algorithm must have a curve, because strcmp reads the name; a curve outside the table gives
// empty bytes.
SecretBytes ecParamsOf(const Algorithm& algorithm) {
  for (const CurveParams& c : kCurves) {
    if (std::strcmp(c.curve, algorithm.curve) == 0) return SecretBytes(c.der, c.der + c.size);
  }
  return SecretBytes();
}

// The match is byte for byte, so a curve written out as explicit parameters gives null. The name
// returned is a string literal and needs no freeing.
const char* curveOfParams(const SecretBytes& params) {
  for (const CurveParams& c : kCurves) {
    if (params.size() == c.size && std::memcmp(params.data(), c.der, c.size) == 0) return c.curve;
  }
  return nullptr;
}

SecretBytes wrapPoint(const SecretBytes& point) {
  SecretBytes out;
  out.push_back(0x04);  // OCTET STRING
  // DER writes a length below 128 in one byte, and a longer one here as 0x81 and one byte. A P-256
  // point of 65 bytes starts 04 41; a P-521 point of 133 bytes starts 04 81 85. One length byte
  // reaches 255.
  if (point.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(point.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(point.size()));
  }
  out.insert(out.end(), point.begin(), point.end());
  return out;
}

bool unwrapPoint(const SecretBytes& attribute, std::size_t pointSize, SecretBytes& point) {
  // Size tells the two forms apart, since the wrapped one is 2 or 3 bytes longer. The tag of an
  // OCTET STRING and the mark of an uncompressed point are both 0x04, so the first byte alone
  // could not.
  if (attribute.size() == pointSize && attribute[0] == 0x04) {
    point = attribute;  // given bare
    return true;
  }
  const std::size_t header = pointSize < 0x80 ? 2 : 3;
  // The total size is checked first, which keeps the indexing below in range. For P-521 it must be
  // 3 + 133 = 136 bytes, with the point's own 0x04 at index 3.
  if (attribute.size() != header + pointSize || attribute[0] != 0x04 || attribute[header] != 0x04) return false;
  const bool lengthFits = header == 2 ? attribute[1] == pointSize : attribute[1] == 0x81 && attribute[2] == pointSize;
  if (!lengthFits) return false;
  point.assign(attribute.begin() + static_cast<std::ptrdiff_t>(header), attribute.end());
  return true;
}

PkeyPtr rsaKey(const SecretBytes& n, const SecretBytes& e) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  if (!bld || !push(bld.get(), OSSL_PKEY_PARAM_RSA_N, n, false, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, false, keep)) {
    return nullptr;
  }
  return keyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

PkeyPtr rsaKey(const SecretBytes& n, const SecretBytes& e, const SecretBytes& d, const SecretBytes& p,
               const SecretBytes& q, const SecretBytes& dp, const SecretBytes& dq, const SecretBytes& qinv) {
  SecretBytes dmp1 = dp, dmq1 = dq, iqmp = qinv;
  // One missing CRT value causes all three to be recomputed, replacing those given, so the set is
  // consistent with p, q and d.
  if (dmp1.empty() || dmq1.empty() || iqmp.empty()) {
    BnCtxPtr ctx(BN_CTX_secure_new());
    BignumPtr dn = bignum(d, true), pn = bignum(p, true), qn = bignum(q, true);
    BignumPtr p1 = common::newSecretBignum(), q1 = common::newSecretBignum(), r = common::newSecretBignum();
    if (!ctx || !dn || !pn || !qn || !p1 || !q1 || !r || !BN_sub(p1.get(), pn.get(), BN_value_one()) ||
        !BN_sub(q1.get(), qn.get(), BN_value_one())) {
      return nullptr;
    }
    auto bytesOf = [](const BIGNUM* bn, SecretBytes& out) {
      out.assign(static_cast<std::size_t>(BN_num_bytes(bn)), 0);
      BN_bn2bin(bn, out.data());
    };
    // The values are d mod (p-1), d mod (q-1) and the inverse of q mod p. With p = 61, q = 53 and
    // d = 2753 they are 53, 49 and 38, as 53 * 38 = 2014 = 33 * 61 + 1. The inverse fails when p
    // and q share a factor.
    if (!BN_mod(r.get(), dn.get(), p1.get(), ctx.get())) return nullptr;
    bytesOf(r.get(), dmp1);
    if (!BN_mod(r.get(), dn.get(), q1.get(), ctx.get())) return nullptr;
    bytesOf(r.get(), dmq1);
    if (BN_mod_inverse(r.get(), qn.get(), pn.get(), ctx.get()) == nullptr) return nullptr;
    bytesOf(r.get(), iqmp);
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  if (!bld || !push(bld.get(), OSSL_PKEY_PARAM_RSA_N, n, false, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, false, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_D, d, true, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p, true, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q, true, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1, true, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1, true, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp, true, keep)) {
    return nullptr;
  }
  return keyFromParams("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

// A null d asks for a public key only. With d, the point goes in as an octet string and d as a
// number, and both curve and point must stay alive until the key is built.
PkeyPtr ecKey(const char* curve, const SecretBytes& point, const SecretBytes* d) {
  if (d == nullptr) return common::ecPublicKey(curve, point.data(), point.size());
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  if (!push(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, *d, true, keep)) return nullptr;
  return keyFromParams("EC", EVP_PKEY_KEYPAIR, bld.get());
}

// Unlike an EC point, a DH public value is a plain integer, so y is pushed as a BIGNUM under the
// same parameter name.
PkeyPtr dhKey(const SecretBytes& p, const SecretBytes& g, const SecretBytes& y) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  std::vector<BignumPtr> keep;
  if (!bld || !push(bld.get(), OSSL_PKEY_PARAM_FFC_P, p, false, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_FFC_G, g, false, keep) ||
      !push(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y, false, keep)) {
    return nullptr;
  }
  return keyFromParams("DH", EVP_PKEY_PUBLIC_KEY, bld.get());
}

bool numberOf(EVP_PKEY* pkey, const char* parameter, SecretBytes& out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, parameter, &bn) != 1) return false;
  // OpenSSL allocates the BIGNUM because bn was null, and the caller must free it.
  BignumPtr owner(bn);
  out.assign(static_cast<std::size_t>(BN_num_bytes(bn)), 0);
  // Zero has a byte length of 0 in OpenSSL; it is given as one zero byte, so a successful result
  // is never empty.
  if (out.empty()) out.push_back(0);
  else BN_bn2bin(bn, out.data());
  return true;
}

bool pointOf(EVP_PKEY* pkey, SecretBytes& point) {
  // One encoding into room for the largest point of the seam's curves
  // (P-521: 0x04 and two coordinates of 66 bytes); OpenSSL encodes the point
  // anew at each asking, so a size query would cost a second encoding.
  constexpr std::size_t kRoom = 1 + 2 * 66;
  std::size_t size = 0;
  point.assign(kRoom, 0);
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &size) != 1 ||
      size > kRoom) {
    return false;
  }
  // Cuts the buffer to what was written, for example 65 of 133 bytes for P-256. On failure the
  // caller's point has already been overwritten.
  point.resize(size);
  // The encoded form is uncompressed unless the key was made otherwise; the
  // seam's keys never are.
  return !point.empty() && point[0] == 0x04;
}

bool ffdheDomain(DWORD bits, SecretBytes& p, SecretBytes& g) {
  const char* group = bits == 2048 ? "ffdhe2048" : bits == 3072 ? "ffdhe3072" : bits == 4096 ? "ffdhe4096" : nullptr;
  if (group == nullptr) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* domain = nullptr;
  // Naming the group makes paramgen load the fixed domain instead of searching for a new prime.
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), group) <= 0 ||
      EVP_PKEY_paramgen(ctx.get(), &domain) <= 0) {
    return false;
  }
  PkeyPtr owner(domain);
  return numberOf(domain, OSSL_PKEY_PARAM_FFC_P, p) && numberOf(domain, OSSL_PKEY_PARAM_FFC_G, g);
}

}  // namespace keystore::pkcs11
