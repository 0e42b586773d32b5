// The host's arithmetic on OpenSSL (Linux).
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "host_crypto.h"
#include "openssl_owners.h"
#include "stop_request.h"

namespace vectors::host {
namespace {

using Bn = base::BignumPtr;
using Ctx = base::BnCtxPtr;

constexpr int kMaxTwos = 128;

Bn newBn() { return Bn(BN_new()); }

Bn toBn(const Bytes& bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

bool toBytes(const BIGNUM* bn, Bytes& out) {
  out.assign(static_cast<std::size_t>(BN_num_bytes(bn)), 0);
  return BN_bn2bin(bn, out.data()) == static_cast<int>(out.size());
}

const EVP_MD* digestOf(Hash hash) {
  switch (hash) {
    case Hash::Sha1: return EVP_sha1();
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha384: return EVP_sha384();
    case Hash::Sha512: return EVP_sha512();
  }
  return nullptr;
}

// group gives the curve's group, made once per curve.
const EC_GROUP* group(Curve curve) {
  static const base::EcGroupPtr groups[] = {
      base::EcGroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)),
      base::EcGroupPtr(EC_GROUP_new_by_curve_name(NID_secp384r1)),
      base::EcGroupPtr(EC_GROUP_new_by_curve_name(NID_secp521r1)),
  };
  switch (curve) {
    case Curve::P256: return groups[0].get();
    case Curve::P384: return groups[1].get();
    case Curve::P521: return groups[2].get();
  }
  return nullptr;
}

// recoverPrimes factors n from e and d (RFC 8017's recommendation, after
// NIST SP 800-56B, appendix C): e d - 1 = 2^t r with r odd, and for a base
// g, the last square root of 1 before 1 in g^r, g^2r, ... shares a prime
// with n. Each base fails with probability at most one half for a true key.
bool recoverPrimes(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, Bn& p, Bn& q, BN_CTX* ctx) {
  Bn k = newBn(), r = newBn(), nMinusOne = newBn(), g = newBn(), y = newBn(), x = newBn(), rest = newBn();
  if (!k || !r || !nMinusOne || !g || !y || !x || !rest || !BN_mul(k.get(), e, d, ctx) ||
      !BN_sub_word(k.get(), 1) || !BN_sub(nMinusOne.get(), n, BN_value_one())) {
    return false;
  }
  if (BN_is_zero(k.get()) || BN_is_odd(k.get())) return false;
  int t = 0;
  while (!BN_is_bit_set(k.get(), t)) ++t;
  // A key's e d - 1 is a multiple of lcm(p - 1, q - 1): more than
  // kMaxTwos factors of 2 in it would be a chance of 2^-kMaxTwos, and only
  // makes numbers that are no key cost t squarings a base.
  if (t > kMaxTwos) return false;
  if (!BN_rshift(r.get(), k.get(), t)) return false;
  static const BN_ULONG kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71};
  for (BN_ULONG witness : kBases) {
    if (base::stopRequested()) return false;
    if (!BN_set_word(g.get(), witness) || !BN_mod_exp(y.get(), g.get(), r.get(), n, ctx)) return false;
    if (BN_is_one(y.get()) || BN_cmp(y.get(), nMinusOne.get()) == 0) continue;
    for (int i = 0; i < t; ++i) {
      if (!BN_mod_sqr(x.get(), y.get(), n, ctx)) return false;
      if (BN_is_one(x.get())) {
        p = newBn();
        q = newBn();
        if (!p || !q || !BN_sub_word(y.get(), 1) || !BN_gcd(p.get(), y.get(), n, ctx) ||
            !BN_div(q.get(), rest.get(), n, p.get(), ctx)) {
          return false;
        }
        if (!BN_is_zero(rest.get()) || BN_is_one(p.get()) || BN_is_one(q.get())) return false;
        if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
        return true;
      }
      if (BN_cmp(x.get(), nMinusOne.get()) == 0) break;
      std::swap(x, y);
    }
  }
  return false;
}

}  // namespace

bool digest(Hash hash, ByteView data, Bytes& out) {
  const EVP_MD* md = digestOf(hash);
  if (md == nullptr) return false;
  out.assign(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
  unsigned int size = 0;
  static const unsigned char kNothing = 0;
  return EVP_Digest(data.empty() ? &kNothing : data.data(), data.size(), out.data(), &size, md, nullptr) == 1 &&
         size == out.size();
}

bool publicPoint(Curve curve, const Bytes& d, Bytes& x, Bytes& y) {
  const EC_GROUP* g = group(curve);
  Ctx ctx(BN_CTX_new());
  Bn scalar = toBn(d), bx = newBn(), by = newBn();
  base::EcPointPtr point(g == nullptr ? nullptr : EC_POINT_new(g));
  if (g == nullptr || !ctx || !scalar || !bx || !by || !point ||
      EC_POINT_mul(g, point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g, point.get()) == 1 ||
      EC_POINT_get_affine_coordinates(g, point.get(), bx.get(), by.get(), ctx.get()) != 1) {
    return false;
  }
  const int size = static_cast<int>(curveSize(curve));
  x.assign(static_cast<std::size_t>(size), 0);
  y.assign(static_cast<std::size_t>(size), 0);
  return BN_bn2binpad(bx.get(), x.data(), size) == size && BN_bn2binpad(by.get(), y.data(), size) == size;
}

bool completeRsaKey(RsaKey& key) {
  Ctx ctx(BN_CTX_new());
  Bn n = toBn(key.n), e = toBn(key.e), d = toBn(key.d);
  if (!ctx || !n || !e || !d || BN_is_zero(n.get())) return false;
  Bn p, q;
  if (key.p.empty() || key.q.empty()) {
    if (!recoverPrimes(n.get(), e.get(), d.get(), p, q, ctx.get())) return false;
    if (!toBytes(p.get(), key.p) || !toBytes(q.get(), key.q)) return false;
    key.dp.clear();
    key.dq.clear();
    key.qinv.clear();
  } else {
    p = toBn(key.p);
    q = toBn(key.q);
    if (!p || !q) return false;
  }
  if (!key.dp.empty() && !key.dq.empty() && !key.qinv.empty()) return true;
  Bn p1 = newBn(), q1 = newBn(), dp = newBn(), dq = newBn(), qinv = newBn();
  if (!p1 || !q1 || !dp || !dq || !qinv || BN_is_zero(p.get()) || BN_is_zero(q.get()) ||
      !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      BN_is_zero(p1.get()) || BN_is_zero(q1.get()) || !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) ||
      !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    return false;
  }
  return toBytes(dp.get(), key.dp) && toBytes(dq.get(), key.dq) && toBytes(qinv.get(), key.qinv);
}

}  // namespace vectors::host
