#include "rsa_consistency.h"

#include "openssl_util.h"

namespace keystore::common {

Consistency rsaConsistency(const RsaNumbers& key) {
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) return Consistency::OutOfMemory;
  BN_CTX* c = ctx.get();
  BignumPtr product = newSecretBignum(), p1 = newSecretBignum(), q1 = newSecretBignum(), rest = newSecretBignum(), r = newSecretBignum(), sp = newSecretBignum(),
            sq = newSecretBignum(), h = newSecretBignum(), s = newSecretBignum(), back = newBignum(),
            m = newBignum();
  if (!product || !p1 || !q1 || !rest || !r || !sp || !sq || !h || !s || !back || !m) {
    return Consistency::OutOfMemory;
  }
  for (BIGNUM* secret : {product.get(), p1.get(), q1.get(), rest.get(), r.get(), sp.get(),
                         sq.get(), h.get(), s.get()}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }

  // n = p q, both factors odd and above 1.
  if (BN_is_zero(key.p) || BN_is_one(key.p) || BN_is_zero(key.q) || BN_is_one(key.q) || !BN_is_odd(key.p) ||
      !BN_is_odd(key.q) || BN_is_negative(key.p) || BN_is_negative(key.q)) {
    return Consistency::Inconsistent;
  }
  if (!BN_mul(product.get(), key.p, key.q, c)) return Consistency::OutOfMemory;
  if (BN_cmp(product.get(), key.n) != 0) return Consistency::Inconsistent;

  // d e = 1 modulo lambda(n) = lcm(p - 1, q - 1), that is modulo p - 1 and
  // modulo q - 1 each (which spares a gcd).
  if (BN_is_negative(key.d) || BN_is_zero(key.d) || BN_cmp(key.d, key.n) >= 0) return Consistency::Inconsistent;
  if (!BN_sub(p1.get(), key.p, BN_value_one()) || !BN_sub(q1.get(), key.q, BN_value_one())) {
    return Consistency::OutOfMemory;
  }
  for (const BIGNUM* order : {p1.get(), q1.get()}) {
    if (!BN_mod_mul(rest.get(), key.d, key.e, order, c)) return Consistency::OutOfMemory;
    if (!BN_is_one(rest.get())) return Consistency::Inconsistent;
  }

  // The CRT values, each reduced.
  if (!BN_mod(r.get(), key.d, p1.get(), c)) return Consistency::OutOfMemory;
  if (BN_cmp(r.get(), key.dP) != 0) return Consistency::Inconsistent;
  if (!BN_mod(r.get(), key.d, q1.get(), c)) return Consistency::OutOfMemory;
  if (BN_cmp(r.get(), key.dQ) != 0) return Consistency::Inconsistent;
  if (BN_is_negative(key.qInv) || BN_cmp(key.qInv, key.p) >= 0) return Consistency::Inconsistent;
  if (!BN_mod_mul(r.get(), key.q, key.qInv, key.p, c)) return Consistency::OutOfMemory;
  if (!BN_is_one(r.get())) return Consistency::Inconsistent;

  // One private operation through the CRT values (Garner's form), undone by
  // the public one: s = m^d mod n must satisfy s^e = m mod n. OpenSSL's own
  // private operation would not do: when its CRT result fails this check it
  // quietly recomputes with d, which hides a composite factor.
  if (!BN_set_word(m.get(), 2) || !BN_mod_exp(sp.get(), m.get(), key.dP, key.p, c) ||
      !BN_mod_exp(sq.get(), m.get(), key.dQ, key.q, c) || !BN_mod_sub(h.get(), sp.get(), sq.get(), key.p, c) ||
      !BN_mod_mul(h.get(), h.get(), key.qInv, key.p, c) || !BN_mul(s.get(), h.get(), key.q, c) ||
      !BN_add(s.get(), s.get(), sq.get()) || !BN_mod_exp(back.get(), s.get(), key.e, key.n, c)) {
    return Consistency::OutOfMemory;
  }
  return BN_cmp(back.get(), m.get()) == 0 ? Consistency::Consistent : Consistency::Inconsistent;
}

}  // namespace keystore::common
