// The Windows build's own integers (vectors/natural.h) against OpenSSL's,
// on Linux where both exist: the arithmetic, an ECDH key's public point on
// each curve, and an RSA key's primes and CRT values found from n, e and d.
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "natural.h"
#include "openssl_owners.h"

namespace {

using vectors::Bytes;
using vectors::Curve;
using vectors::portable::Natural;

using Bn = base::BignumPtr;

// Reads the bytes as a big-endian number, an empty vector giving zero; the returned owner frees
// the BIGNUM.
Bn bnOf(const Bytes& bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// Gives the shortest big-endian form, without leading zeros. Zero has no bytes at all, so an
// expected zero quotient or remainder compares equal only to an empty minimalBytes().
Bytes bytesOf(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// randomBytes gives numbers of many shapes: random, and runs of ones and
// zeros, which drive long division through its rare corrections.
Bytes randomBytes(std::mt19937& random, std::size_t size) {
  Bytes bytes(size);
  const int shape = static_cast<int>(random() % 4);
  for (unsigned char& b : bytes) {
    b = shape == 0 ? static_cast<unsigned char>(random()) : shape == 1 ? 0xFF : shape == 2 ? 0x00 : 0x80;
  }
  // A random last byte varies the runs of equal bytes; a number of one byte keeps its shape's
  // value.
  if (shape != 0 && size > 1) bytes[size - 1] = static_cast<unsigned char>(random());
  // A first byte above zero keeps the number from being zero, so it can serve as a divisor, and
  // makes its bytes minimal already: 00 00 07 becomes 01 00 07.
  if (!bytes.empty() && bytes[0] == 0) bytes[0] = 1;
  return bytes;
}

TEST(NaturalTest, ArithmeticAgreesWithOpenSsl) {
  // The fixed seed repeats the same numbers on each run, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937 random(20260818);
  BN_CTX* ctx = BN_CTX_new();
  for (int i = 0; i < 3000; ++i) {
    // The dividend has 1 to 300 bytes and the divisor 1 to 150, so the dividend may be the smaller
    // one, with quotient zero and itself as remainder.
    const Bytes a = randomBytes(random, 1 + random() % 300), b = randomBytes(random, 1 + random() % 150);
    const Natural na = Natural::fromBytes(a), nb = Natural::fromBytes(b);
    Bn ba = bnOf(a), bb = bnOf(b), product(BN_new()), quotient(BN_new()), remainder(BN_new()), sum(BN_new());
    BN_mul(product.get(), ba.get(), bb.get(), ctx);
    BN_div(quotient.get(), remainder.get(), ba.get(), bb.get(), ctx);
    BN_add(sum.get(), ba.get(), bb.get());
    Natural q, r;
    divide(na, nb, q, r);
    ASSERT_EQ((na * nb).minimalBytes(), bytesOf(product.get())) << i;
    ASSERT_EQ(q.minimalBytes(), bytesOf(quotient.get())) << i;
    ASSERT_EQ(r.minimalBytes(), bytesOf(remainder.get())) << i;
    ASSERT_EQ((na + nb).minimalBytes(), bytesOf(sum.get())) << i;
    // Taking nb off the sum cannot go below zero, and must give back a byte for byte, which holds
    // because randomBytes leaves no leading zero.
    ASSERT_EQ(((na + nb) - nb).minimalBytes(), a) << i;
  }
  for (int i = 0; i < 40; ++i) {
    Bytes m = randomBytes(random, 1 + random() % 64);
    // Makes the modulus odd. It may be 1, where both sides must give zero, that is, no bytes.
    m.back() |= 1;
    const Bytes base = randomBytes(random, 1 + random() % 64), exponent = randomBytes(random, 1 + random() % 64);
    Bn result(BN_new());
    BN_mod_exp(result.get(), bnOf(base).get(), bnOf(exponent).get(), bnOf(m).get(), ctx);
    ASSERT_EQ(powMod(Natural::fromBytes(base), Natural::fromBytes(exponent), Natural::fromBytes(m)).minimalBytes(),
              bytesOf(result.get()))
        << i;
  }
  BN_CTX_free(ctx);
}

TEST(NaturalTest, PublicPointsAgreeWithOpenSsl) {
  struct CurveCase {
    Curve curve;
    int nid;
  };
  std::mt19937 random(7);
  for (const CurveCase& c : {CurveCase{Curve::P256, NID_X9_62_prime256v1}, CurveCase{Curve::P384, NID_secp384r1},
                             CurveCase{Curve::P521, NID_secp521r1}}) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
    const std::size_t size = vectors::curveSize(c.curve);
    Bytes order(size);
    BN_bn2binpad(EC_GROUP_get0_order(group), order.data(), static_cast<int>(size));
    Bytes orderMinusOne = order;
    // The order of each curve is an odd prime, so its last byte is at least 1 and the subtraction
    // needs no borrow. The result is the largest scalar that has a point.
    orderMinusOne.back() -= 1;
    std::vector<Bytes> scalars = {Bytes{1}, Bytes{2}, Bytes{3}, orderMinusOne};
    // One byte less than the curve size keeps a random scalar below the order, and also tries keys
    // given without padding.
    for (int i = 0; i < 6; ++i) scalars.push_back(randomBytes(random, size - 1));
    for (const Bytes& d : scalars) {
      EC_POINT* point = EC_POINT_new(group);
      Bn x(BN_new()), y(BN_new());
      // The scalar stands in the generator's place and the other point and factor are null, so
      // this computes d times the generator.
      EC_POINT_mul(group, point, bnOf(d).get(), nullptr, nullptr, nullptr);
      EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr);
      Bytes ox(size), oy(size), px, py;
      // Coordinates are padded to the full curve size, since publicPoint must keep leading zeros
      // where bytesOf would drop them.
      BN_bn2binpad(x.get(), ox.data(), static_cast<int>(size));
      BN_bn2binpad(y.get(), oy.data(), static_cast<int>(size));
      ASSERT_TRUE(vectors::portable::publicPoint(c.curve, d, px, py));
      EXPECT_EQ(px, ox);
      EXPECT_EQ(py, oy);
      EC_POINT_free(point);
    }
    // The order itself has no point to give.
    Bytes x, y;
    EXPECT_FALSE(vectors::portable::publicPoint(c.curve, order, x, y));
    EC_GROUP_free(group);
  }
}

TEST(NaturalTest, RsaPrimesFromNED) {
  for (int bits : {512, 1024, 2048}) {
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    ASSERT_NE(pkey, nullptr);
    auto number = [pkey](const char* name) {
      BIGNUM* bn = nullptr;
      // Given a null pointer, OpenSSL allocates the number itself, so it is freed once its bytes
      // are copied.
      EVP_PKEY_get_bn_param(pkey, name, &bn);
      Bytes out = bytesOf(bn);
      BN_free(bn);
      return out;
    };
    vectors::RsaKey key;
    key.n = number(OSSL_PKEY_PARAM_RSA_N);
    key.e = number(OSSL_PKEY_PARAM_RSA_E);
    key.d = number(OSSL_PKEY_PARAM_RSA_D);
    Bytes p = number(OSSL_PKEY_PARAM_RSA_FACTOR1), q = number(OSSL_PKEY_PARAM_RSA_FACTOR2);
    // The expected values put the larger prime first, while OpenSSL's factors may come in either
    // order. Swapping them means swapping the two exponents below as well, since dp belongs to p
    // and dq to q.
    const bool swapped = BN_cmp(bnOf(p).get(), bnOf(q).get()) < 0;
    if (swapped) std::swap(p, q);
    ASSERT_TRUE(vectors::portable::completeRsaKey(key)) << bits;
    EXPECT_EQ(key.p, p);
    EXPECT_EQ(key.q, q);
    EXPECT_EQ(key.dp, number(swapped ? OSSL_PKEY_PARAM_RSA_EXPONENT2 : OSSL_PKEY_PARAM_RSA_EXPONENT1));
    EXPECT_EQ(key.dq, number(swapped ? OSSL_PKEY_PARAM_RSA_EXPONENT1 : OSSL_PKEY_PARAM_RSA_EXPONENT2));
    // q^-1 mod p, with p the larger prime.
    Bn inverse(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // Computed here rather than read from the key, because OpenSSL's coefficient would be the
    // inverse of the other prime when the factors were swapped.
    BN_mod_inverse(inverse.get(), bnOf(q).get(), bnOf(p).get(), ctx);
    BN_CTX_free(ctx);
    EXPECT_EQ(key.qinv, bytesOf(inverse.get()));
    EVP_PKEY_free(pkey);
  }
  // Numbers that are no key: nothing to factor.
  vectors::RsaKey none;
  // With n = 15, e = 3 and d = 2, e*d - 1 is 5, which is odd; for a real key it is a multiple of p
  // - 1 and so even.
  none.n = {0x0f};
  none.e = {0x03};
  none.d = {0x02};
  EXPECT_FALSE(vectors::portable::completeRsaKey(none));
}

}  // namespace
