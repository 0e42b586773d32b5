#include "blobs.h"

#include <cstdint>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "bits.h"
#include "byte_reader.h"
#include "little_endian.h"
#include "rsa_consistency.h"

namespace keystore::common {
namespace {

constexpr DWORD kRsaPublicMagic = 0x31415352;       // "RSA1"
constexpr DWORD kRsaPrivateMagic = 0x32415352;      // "RSA2"
constexpr DWORD kRsaFullPrivateMagic = 0x33415352;  // "RSA3"
constexpr std::size_t kRsaHeaderSize = 24;
constexpr std::size_t kEccHeaderSize = 8;
constexpr DWORD kDhPublicMagic = 0x42504844;  // "DHPB"
constexpr std::size_t kDhHeaderSize = 8;

struct BlobName {
  const wchar_t* name;
  BlobType type;
};

const BlobName kBlobNames[] = {
    {BCRYPT_RSAPUBLIC_BLOB, BlobType::RsaPublic},   {BCRYPT_RSAPRIVATE_BLOB, BlobType::RsaPrivate},
    {BCRYPT_RSAFULLPRIVATE_BLOB, BlobType::RsaFullPrivate}, {BCRYPT_ECCPUBLIC_BLOB, BlobType::EccPublic},
    {BCRYPT_ECCPRIVATE_BLOB, BlobType::EccPrivate}, {BCRYPT_DH_PUBLIC_BLOB, BlobType::DhPublic},
};

bool isRsaBlob(BlobType type) {
  return type == BlobType::RsaPublic || type == BlobType::RsaPrivate || type == BlobType::RsaFullPrivate;
}

BignumPtr getBn(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return BignumPtr(bn);
}

// PublicParams are a key's public numbers, exported from OpenSSL in one
// call: reading each by name (EVP_PKEY_get_bn_param) costs a dozen times
// as much, about 5 us a number, most of an export's own work.
class PublicParams {
 public:
  explicit PublicParams(EVP_PKEY* pkey) {
    OSSL_PARAM* params = nullptr;
    if (EVP_PKEY_todata(pkey, EVP_PKEY_PUBLIC_KEY, &params) == 1) params_.reset(params);
  }
  // bn: null when the key has no such number.
  BignumPtr bn(const char* name) const {
    const OSSL_PARAM* p = params_ ? OSSL_PARAM_locate_const(params_.get(), name) : nullptr;
    BIGNUM* bn = nullptr;
    if (p == nullptr || OSSL_PARAM_get_BN(p, &bn) != 1) return nullptr;
    return BignumPtr(bn);
  }
  // octets: false when the key has no such string.
  bool octets(const char* name, const unsigned char*& data, std::size_t& size) const {
    const OSSL_PARAM* p = params_ ? OSSL_PARAM_locate_const(params_.get(), name) : nullptr;
    const void* at = nullptr;
    if (p == nullptr || OSSL_PARAM_get_octet_string_ptr(p, &at, &size) != 1) return false;
    data = static_cast<const unsigned char*>(at);
    return true;
  }

 private:
  ParamsPtr params_;
};

// appendNumber writes bn big-endian into exactly width bytes.
bool appendNumber(SecretBytes& out, const BIGNUM* bn, std::size_t width) {
  if (bn == nullptr || static_cast<std::size_t>(BN_num_bytes(bn)) > width) return false;
  const std::size_t at = out.size();
  out.resize(at + width);
  return BN_bn2binpad(bn, out.data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

// readNumber reads the next big-endian number of width bytes of a blob; null
// when memory runs out or fewer bytes are left (the callers check the blob's
// total length beforehand).
BignumPtr readNumber(base::ByteReader& reader, std::size_t width, bool secret) {
  const unsigned char* at = nullptr;
  if (!reader.take(width, at)) return nullptr;
  BignumPtr bn = secret ? newSecretBignum() : newBignum();
  if (!bn || BN_bin2bn(at, static_cast<int>(width), bn.get()) == nullptr) return nullptr;
  if (secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// The verdict on an RSA modulus n, one rule for public and private blobs
// alike, which depends on n alone (never on random choices), so that one
// key's blobs are all taken or all refused, on every import:
// 1. no odd prime below 2^16 divides n (the caller has checked that n is
//    odd): a product with a small factor is no RSA modulus, however large;
// 2. Miller-Rabin rounds with the fixed bases of kMillerRabinBases, in order,
//    each with the factor check of FIPS 186-4 C.3.2: the first base that
//    shows n composite decides. It must show it without revealing a factor
//    (a power of a prime, or a modulus whose structure gives a factor away,
//    does reveal one). No base showing n composite (a prime, or a strong
//    pseudoprime to every base) refuses n too.
// A product of two (or more) large distinct primes passes; for such n the
// first base nearly always decides, so the check costs one modular
// exponentiation.
constexpr BN_ULONG kMillerRabinBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
constexpr BN_ULONG kTrialDivisionBound = 1u << 16;

// smallPrimeProduct: the product of every odd prime below the bound, made
// once (about 94,000 bits); null when memory ran out.
const BIGNUM* smallPrimeProduct() {
  static const BIGNUM* const product = []() -> BIGNUM* {
    std::vector<bool> composite(kTrialDivisionBound, false);
    BIGNUM* made = BN_new();
    if (made == nullptr || !BN_one(made)) return nullptr;
    for (BN_ULONG p = 3; p < kTrialDivisionBound; p += 2) {
      if (composite[p]) continue;
      for (BN_ULONG m = p * p; m < kTrialDivisionBound; m += 2 * p) composite[m] = true;
      if (!BN_mul_word(made, p)) {
        BN_free(made);
        return nullptr;
      }
    }
    return made;
  }();
  return product;
}

enum class Verdict { Sound, Unsound, OutOfMemory };

enum class Round { ProbablyPrime, CompositeWithFactor, CompositeNotPrimePower, OutOfMemory };

// Factors are a private key's factors of n, when they are known: n = p q,
// and q qInv = 1 mod p, which rsaConsistency has checked. They give the same
// powers modulo n as n alone, by the Chinese remainder theorem, at a quarter
// of the cost; nothing here assumes p or q prime.
struct Factors {
  const BIGNUM* p;
  const BIGNUM* q;
  const BIGNUM* qInv;
};

// power sets z = b^m mod n: through the factors when they are known.
bool power(BIGNUM* z, const BIGNUM* b, const BIGNUM* m, const BIGNUM* n, const Factors* factors, BN_CTX* ctx) {
  if (factors == nullptr) return BN_mod_exp(z, b, m, n, ctx) == 1;
  BignumPtr zp = newSecretBignum(), zq = newSecretBignum(), h = newSecretBignum();
  return zp && zq && h && BN_mod_exp(zp.get(), b, m, factors->p, ctx) && BN_mod_exp(zq.get(), b, m, factors->q, ctx) &&
         BN_mod_sub(h.get(), zp.get(), zq.get(), factors->p, ctx) &&
         BN_mod_mul(h.get(), h.get(), factors->qInv, factors->p, ctx) && BN_mul(z, h.get(), factors->q, ctx) &&
         BN_add(z, z, zq.get());
}

// coprime sets whether a shares no factor with the public n: whether a has
// an inverse modulo n, which OpenSSL finds several times faster than the
// gcd (whose constant time the public numbers do not need).
bool coprime(const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx, bool& result) {
  BignumPtr inverse = newBignum();
  if (!inverse) return false;
  ERR_set_mark();
  result = BN_mod_inverse(inverse.get(), a, n, ctx) != nullptr;
  const unsigned long error = ERR_peek_last_error();
  ERR_pop_to_mark();
  return result || (ERR_GET_LIB(error) == ERR_LIB_BN && ERR_GET_REASON(error) == BN_R_NO_INVERSE);
}

// millerRabinRound runs one round of FIPS 186-4 C.3.2 on the odd w > 3 with
// the base b (which shares no factor with w, by the trial division).
Round millerRabinRound(const BIGNUM* w, BN_ULONG b, const Factors* factors, BN_CTX* ctx) {
  BignumPtr wMinusOne = newBignum(), m = newBignum(), base = newBignum(), z = newBignum(), x = newBignum();
  if (!wMinusOne || !m || !base || !z || !x || !BN_sub(wMinusOne.get(), w, BN_value_one()) ||
      !BN_set_word(base.get(), b)) {
    return Round::OutOfMemory;
  }
  int a = 0;
  while (!BN_is_bit_set(wMinusOne.get(), a)) ++a;  // w - 1 = 2^a * m, m odd
  if (!BN_rshift(m.get(), wMinusOne.get(), a) || !power(z.get(), base.get(), m.get(), w, factors, ctx)) {
    return Round::OutOfMemory;
  }
  if (BN_is_one(z.get()) || BN_cmp(z.get(), wMinusOne.get()) == 0) return Round::ProbablyPrime;
  // z = b^(m 2^j) for j = 0 ... a: x is the last value that is not 1.
  for (int j = 1; j <= a; ++j) {
    if (!BN_copy(x.get(), z.get()) || !BN_mod_sqr(z.get(), x.get(), w, ctx)) return Round::OutOfMemory;
    if (j < a && BN_cmp(z.get(), wMinusOne.get()) == 0) return Round::ProbablyPrime;
    if (BN_is_one(z.get())) break;  // x is a square root of 1 other than +-1
  }
  // Not 1 at the end: x = z = b^(w-1), and b is a Fermat witness.
  if (!BN_is_one(z.get()) && !BN_copy(x.get(), z.get())) return Round::OutOfMemory;
  bool apart = false;
  if (!BN_sub_word(x.get(), 1) || !coprime(x.get(), w, ctx, apart)) return Round::OutOfMemory;
  return apart ? Round::CompositeNotPrimePower : Round::CompositeWithFactor;
}

// rsaModulusVerdict judges n; a private key's factors, when given, only
// make it cheaper.
Verdict rsaModulusVerdict(const BIGNUM* n, const Factors* factors = nullptr) {
  BnCtxPtr ctx(BN_CTX_new());
  const BIGNUM* primes = smallPrimeProduct();
  BignumPtr rest = newBignum();
  // gcd(n, product) through product mod n, so that the gcd works on numbers
  // of n's size.
  bool apart = false;
  if (!ctx || primes == nullptr || !rest || !BN_mod(rest.get(), primes, n, ctx.get()) ||
      !coprime(rest.get(), n, ctx.get(), apart)) {
    return Verdict::OutOfMemory;
  }
  if (!apart) return Verdict::Unsound;
  for (BN_ULONG base : kMillerRabinBases) {
    switch (millerRabinRound(n, base, factors, ctx.get())) {
      case Round::ProbablyPrime: continue;
      case Round::CompositeNotPrimePower: return Verdict::Sound;
      case Round::CompositeWithFactor: return Verdict::Unsound;
      case Round::OutOfMemory: return Verdict::OutOfMemory;
    }
  }
  return Verdict::Unsound;
}

// checked: a public key passes OpenSSL's public check, a private one the
// pairwise check (the private half belongs to the public half). An RSA key's
// public half is judged by rsaModulusVerdict, and its private half by
// rsaConsistency, instead. A public curve point gets the quick check (a
// point of the curve, not at infinity, its coordinates within the field):
// the seam's curves (P-256, P-384, P-521) have cofactor 1, so every such
// point is of the group's prime order, and the full check's multiplication
// by that order, nine tenths of its cost, refuses nothing more.
bool checked(EVP_PKEY* pkey, bool hasPrivate, bool primeOrderCurve = false) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return false;
  if (hasPrivate) return EVP_PKEY_pairwise_check(ctx.get()) == 1;
  return (primeOrderCurve ? EVP_PKEY_public_check_quick(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

SECURITY_STATUS exportRsa(EVP_PKEY* pkey, bool hasPrivate, BlobType type, SecretBytes& out) {
  const PublicParams numbers(pkey);
  BignumPtr n = numbers.bn(OSSL_PKEY_PARAM_RSA_N);
  BignumPtr e = numbers.bn(OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return NTE_INTERNAL_ERROR;
  const int bits = BN_num_bits(n.get());
  const std::size_t cbModulus = base::bytesForBits(bits);
  const std::size_t cbExp = static_cast<std::size_t>(BN_num_bytes(e.get()));
  out.clear();
  if (type == BlobType::RsaPublic) {
    base::appendLe32(out, kRsaPublicMagic);
    base::appendLe32(out, static_cast<DWORD>(bits));
    base::appendLe32(out, static_cast<DWORD>(cbExp));
    base::appendLe32(out, static_cast<DWORD>(cbModulus));
    base::appendLe32(out, 0);
    base::appendLe32(out, 0);
    return appendNumber(out, e.get(), cbExp) && appendNumber(out, n.get(), cbModulus) ? ERROR_SUCCESS
                                                                                       : NTE_INTERNAL_ERROR;
  }
  if (!hasPrivate) return NTE_BAD_KEY;
  BignumPtr p = getBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
  BignumPtr q = getBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!p || !q) return NTE_INTERNAL_ERROR;
  const std::size_t cbPrime1 = static_cast<std::size_t>(BN_num_bytes(p.get()));
  const std::size_t cbPrime2 = static_cast<std::size_t>(BN_num_bytes(q.get()));
  const bool full = type == BlobType::RsaFullPrivate;
  base::appendLe32(out, full ? kRsaFullPrivateMagic : kRsaPrivateMagic);
  base::appendLe32(out, static_cast<DWORD>(bits));
  base::appendLe32(out, static_cast<DWORD>(cbExp));
  base::appendLe32(out, static_cast<DWORD>(cbModulus));
  base::appendLe32(out, static_cast<DWORD>(cbPrime1));
  base::appendLe32(out, static_cast<DWORD>(cbPrime2));
  bool ok = appendNumber(out, e.get(), cbExp) && appendNumber(out, n.get(), cbModulus) &&
            appendNumber(out, p.get(), cbPrime1) && appendNumber(out, q.get(), cbPrime2);
  if (ok && full) {
    BignumPtr dmp1 = getBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BignumPtr dmq1 = getBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BignumPtr iqmp = getBn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    BignumPtr d = getBn(pkey, OSSL_PKEY_PARAM_RSA_D);
    ok = appendNumber(out, dmp1.get(), cbPrime1) && appendNumber(out, dmq1.get(), cbPrime2) &&
         appendNumber(out, iqmp.get(), cbPrime1) && appendNumber(out, d.get(), cbModulus);
  }
  return ok ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
}

SECURITY_STATUS exportEcc(EVP_PKEY* pkey, const Algorithm& algorithm, bool hasPrivate, BlobType type,
                          SecretBytes& out) {
  const bool wantPrivate = type == BlobType::EccPrivate;
  if (wantPrivate && !hasPrivate) return NTE_BAD_KEY;
  const std::size_t cbKey = base::bytesForBits(algorithm.defaultLength);
  out.clear();
  base::appendLe32(out, wantPrivate ? algorithm.privateMagic : algorithm.publicMagic);
  base::appendLe32(out, static_cast<DWORD>(cbKey));
  // X and Y as the uncompressed point holds them, each in the curve's size;
  // a point encoded otherwise is asked for them.
  const PublicParams numbers(pkey);
  const unsigned char* point = nullptr;
  std::size_t pointSize = 0;
  bool ok = false;
  if (numbers.octets(OSSL_PKEY_PARAM_PUB_KEY, point, pointSize) && pointSize == 1 + 2 * cbKey && point[0] == 0x04) {
    out.insert(out.end(), point + 1, point + pointSize);
    ok = true;
  } else {
    BignumPtr x = getBn(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
    BignumPtr y = getBn(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
    ok = appendNumber(out, x.get(), cbKey) && appendNumber(out, y.get(), cbKey);
  }
  if (ok && wantPrivate) {
    BignumPtr d = getBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    ok = appendNumber(out, d.get(), cbKey);
  }
  return ok ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
}

SECURITY_STATUS exportDh(EVP_PKEY* pkey, SecretBytes& out) {
  const PublicParams numbers(pkey);
  BignumPtr p = numbers.bn(OSSL_PKEY_PARAM_FFC_P);
  BignumPtr g = numbers.bn(OSSL_PKEY_PARAM_FFC_G);
  BignumPtr y = numbers.bn(OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !g || !y) return NTE_INTERNAL_ERROR;
  const std::size_t cbKey = static_cast<std::size_t>(BN_num_bytes(p.get()));
  out.clear();
  base::appendLe32(out, kDhPublicMagic);
  base::appendLe32(out, static_cast<DWORD>(cbKey));
  return appendNumber(out, p.get(), cbKey) && appendNumber(out, g.get(), cbKey) && appendNumber(out, y.get(), cbKey)
             ? ERROR_SUCCESS
             : NTE_INTERNAL_ERROR;
}

// importDh reads a DH public blob: a prime of the algorithm's lengths, a
// generator and a public value that OpenSSL's public check takes (within
// 1 < y < p - 1, and of the prime's subgroup where the group is one it
// knows).
SECURITY_STATUS importDh(const unsigned char* data, DWORD size, PkeyPtr& pkey) {
  if (size < kDhHeaderSize) return NTE_BAD_DATA;
  if (base::loadLe32(data) != kDhPublicMagic) return NTE_INVALID_PARAMETER;
  const std::uint64_t cbKey = base::loadLe32(data + 4);
  if (kDhHeaderSize + 3 * cbKey != size) return NTE_BAD_DATA;
  const Algorithm& dh = *findAlgorithm(L"DH");
  if (cbKey * 8 < dh.minLength || cbKey * 8 > dh.maxLength) return NTE_NOT_SUPPORTED;
  base::ByteReader reader(data + kDhHeaderSize, size - kDhHeaderSize);
  BignumPtr p = readNumber(reader, cbKey, false);
  BignumPtr g = readNumber(reader, cbKey, false);
  BignumPtr y = readNumber(reader, cbKey, false);
  if (!p || !g || !y) return NTE_NO_MEMORY;
  if (static_cast<std::uint64_t>(BN_num_bits(p.get())) != cbKey * 8 || !BN_is_odd(p.get())) return NTE_BAD_DATA;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get())) {
    return NTE_NO_MEMORY;
  }
  PkeyPtr made = keyFromParams("DH", EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!made || !checked(made.get(), false)) return NTE_BAD_DATA;
  pkey = std::move(made);
  return ERROR_SUCCESS;
}

SECURITY_STATUS importRsa(BlobType type, const unsigned char* data, DWORD size, PkeyPtr& pkey, bool& hasPrivate,
                          bool checkNumbers) {
  if (size < kRsaHeaderSize) return NTE_BAD_DATA;
  const DWORD magic = base::loadLe32(data);
  const DWORD expectedMagic = type == BlobType::RsaPublic    ? kRsaPublicMagic
                              : type == BlobType::RsaPrivate ? kRsaPrivateMagic
                                                             : kRsaFullPrivateMagic;
  if (magic != expectedMagic) return NTE_INVALID_PARAMETER;
  const DWORD bitLength = base::loadLe32(data + 4);
  const std::uint64_t cbExp = base::loadLe32(data + 8);
  const std::uint64_t cbModulus = base::loadLe32(data + 12);
  const std::uint64_t cbPrime1 = base::loadLe32(data + 16);
  const std::uint64_t cbPrime2 = base::loadLe32(data + 20);
  if (cbModulus != base::bytesForBits(bitLength)) return NTE_BAD_DATA;
  if (cbExp == 0 || cbExp > cbModulus) return NTE_BAD_DATA;
  const bool priv = type != BlobType::RsaPublic;
  const bool full = type == BlobType::RsaFullPrivate;
  std::uint64_t expected = kRsaHeaderSize + cbExp + cbModulus;
  if (priv) {
    if (cbPrime1 == 0 || cbPrime2 == 0 || cbPrime1 > cbModulus || cbPrime2 > cbModulus) return NTE_BAD_DATA;
    expected += cbPrime1 + cbPrime2;
    if (full) expected += 2 * cbPrime1 + cbPrime2 + cbModulus;
  } else if (cbPrime1 != 0 || cbPrime2 != 0) {
    return NTE_BAD_DATA;
  }
  if (expected != size) return NTE_BAD_DATA;
  // The announced length is checked before any number is read.
  const Algorithm& rsa = *findAlgorithm(L"RSA");
  if (bitLength < rsa.minLength || bitLength > rsa.maxLength) return NTE_NOT_SUPPORTED;

  base::ByteReader reader(data + kRsaHeaderSize, size - kRsaHeaderSize);
  BignumPtr e = readNumber(reader, cbExp, false);
  BignumPtr n = readNumber(reader, cbModulus, false);
  if (!e || !n) return NTE_NO_MEMORY;
  // n of exactly the announced length and odd; e odd with 1 < e < n.
  if (checkNumbers && (static_cast<DWORD>(BN_num_bits(n.get())) != bitLength || !BN_is_odd(n.get()) ||
                       !BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0)) {
    return NTE_BAD_DATA;
  }
  // A private key's modulus is judged once its factors are known to be its
  // own, which makes the same verdict cheaper.
  if (!priv && checkNumbers) {
    switch (rsaModulusVerdict(n.get())) {
      case Verdict::Sound: break;
      case Verdict::Unsound: return NTE_BAD_DATA;
      case Verdict::OutOfMemory: return NTE_NO_MEMORY;
    }
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return NTE_NO_MEMORY;
  }
  BignumPtr p, q, dmp1, dmq1, iqmp, d;
  if (priv) {
    p = readNumber(reader, cbPrime1, true);
    q = readNumber(reader, cbPrime2, true);
    if (!p || !q) return NTE_NO_MEMORY;
    BnCtxPtr ctx(BN_CTX_secure_new());
    BignumPtr product = newSecretBignum();
    if (!ctx || !product || !BN_mul(product.get(), p.get(), q.get(), ctx.get())) return NTE_NO_MEMORY;
    if (checkNumbers && BN_cmp(product.get(), n.get()) != 0) return NTE_BAD_DATA;
    if (full) {
      dmp1 = readNumber(reader, cbPrime1, true);
      dmq1 = readNumber(reader, cbPrime2, true);
      iqmp = readNumber(reader, cbPrime1, true);
      d = readNumber(reader, cbModulus, true);
      if (!dmp1 || !dmq1 || !iqmp || !d) return NTE_NO_MEMORY;
    } else {
      // The private blob leaves out what follows from e, p and q.
      BignumPtr p1 = newSecretBignum(), q1 = newSecretBignum(), phi = newSecretBignum();
      d = newSecretBignum();
      dmp1 = newSecretBignum();
      dmq1 = newSecretBignum();
      iqmp = newSecretBignum();
      if (!p1 || !q1 || !phi || !d || !dmp1 || !dmq1 || !iqmp || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
          !BN_sub(q1.get(), q.get(), BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get())) {
        return NTE_NO_MEMORY;
      }
      BN_set_flags(phi.get(), BN_FLG_CONSTTIME);
      if (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr ||
          BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) == nullptr) {
        return NTE_BAD_DATA;  // e or q not invertible: not a key
      }
      if (!BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get())) {
        return NTE_NO_MEMORY;
      }
    }
    // The private numbers must be one key with n and e, which is what the
    // store promises of every key it holds; no primality test is needed
    // for that (rsa_consistency.h).
    if (checkNumbers) {
      switch (rsaConsistency({n.get(), e.get(), d.get(), p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get()})) {
        case Consistency::Consistent: break;
        case Consistency::Inconsistent: return NTE_BAD_DATA;
        case Consistency::OutOfMemory: return NTE_NO_MEMORY;
      }
      const Factors factors{p.get(), q.get(), iqmp.get()};
      switch (rsaModulusVerdict(n.get(), &factors)) {
        case Verdict::Sound: break;
        case Verdict::Unsound: return NTE_BAD_DATA;
        case Verdict::OutOfMemory: return NTE_NO_MEMORY;
      }
    }
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
      return NTE_NO_MEMORY;
    }
  }
  PkeyPtr made = keyFromParams("RSA", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!made) return NTE_BAD_DATA;
  pkey = std::move(made);
  hasPrivate = priv;
  return ERROR_SUCCESS;
}

// eccHeader checks an ECC blob's header against its data and gives the
// algorithm and the public point in its uncompressed octet form: 0x04, X, Y.
SECURITY_STATUS eccHeader(bool priv, const unsigned char* data, DWORD size, const Algorithm*& found,
                          std::uint64_t& cbKey, SecretBytes& point) {
  if (size < kEccHeaderSize) return NTE_BAD_DATA;
  bool magicPrivate = false;
  found = findEccByMagic(base::loadLe32(data), magicPrivate);
  if (found == nullptr || magicPrivate != priv) return NTE_INVALID_PARAMETER;
  cbKey = base::loadLe32(data + 4);
  if (cbKey != base::bytesForBits(found->defaultLength)) return NTE_BAD_DATA;
  if (kEccHeaderSize + (priv ? 3 : 2) * cbKey != size) return NTE_BAD_DATA;
  point.assign(1 + 2 * cbKey, 0);
  point[0] = 0x04;
  std::copy(data + kEccHeaderSize, data + kEccHeaderSize + 2 * cbKey, point.begin() + 1);
  return ERROR_SUCCESS;
}

SECURITY_STATUS importEcc(BlobType type, const unsigned char* data, DWORD size, const Algorithm*& algorithm,
                          PkeyPtr& pkey, bool& hasPrivate, bool checkNumbers) {
  const bool priv = type == BlobType::EccPrivate;
  const Algorithm* found = nullptr;
  std::uint64_t cbKey = 0;
  SecretBytes point;
  const SECURITY_STATUS header = eccHeader(priv, data, size, found, cbKey, point);
  if (header != ERROR_SUCCESS) return header;
  if (!priv) {
    // Decoding the point refuses one off the curve and coordinates beyond
    // the field, and the uncompressed form cannot name the point at
    // infinity: the quick check would refuse nothing more.
    PkeyPtr made = ecPublicKey(found->curve, point.data(), point.size());
    if (!made) return NTE_BAD_DATA;
    algorithm = found;
    pkey = std::move(made);
    hasPrivate = false;
    return ERROR_SUCCESS;
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, found->curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return NTE_NO_MEMORY;
  }
  BignumPtr d;
  if (priv) {
    base::ByteReader reader(data + kEccHeaderSize + 2 * cbKey, cbKey);
    d = readNumber(reader, cbKey, true);
    if (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) return NTE_NO_MEMORY;
  }
  PkeyPtr made = keyFromParams("EC", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!made || (checkNumbers && !checked(made.get(), priv, /*primeOrderCurve=*/true))) return NTE_BAD_DATA;
  algorithm = found;
  pkey = std::move(made);
  hasPrivate = priv;
  return ERROR_SUCCESS;
}

}  // namespace

bool findBlobType(const wchar_t* name, BlobType& type) {
  if (name == nullptr) return false;
  for (const BlobName& b : kBlobNames) {
    if (std::wcscmp(b.name, name) == 0) {
      type = b.type;
      return true;
    }
  }
  return false;
}

PkeyPtr ecPublicKey(const char* curve, const unsigned char* point, std::size_t size) {
  auto made = [&]() -> PkeyPtr {
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, size)) {
      return nullptr;
    }
    return keyFromParams("EC", EVP_PKEY_PUBLIC_KEY, bld.get());
  };
  // The first key made of each curve is its pattern, kept for the process;
  // keys are made on many threads at once.
  static std::mutex lock;
  static std::map<std::string, PkeyPtr>* patterns = new std::map<std::string, PkeyPtr>;
  EVP_PKEY* pattern = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = patterns->find(curve);
    if (it != patterns->end()) pattern = it->second.get();
  }
  if (pattern == nullptr) {
    PkeyPtr first = made();
    if (!first || EVP_PKEY_up_ref(first.get()) != 1) return first;
    PkeyPtr kept(first.get());
    std::lock_guard<std::mutex> guard(lock);
    patterns->emplace(curve, std::move(kept));  // one made at the same time on another thread stays
    return first;
  }
  PkeyPtr copy(EVP_PKEY_dup(pattern));
  // Setting the point checks that it is one of the curve.
  if (!copy || EVP_PKEY_set_octet_string_param(copy.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                               const_cast<unsigned char*>(point), size) != 1) {
    return nullptr;
  }
  return copy;
}

SECURITY_STATUS eccPublicBlob(const Algorithm& algorithm, const unsigned char* point, std::size_t size,
                              SecretBytes& out) {
  const std::size_t cbKey = base::bytesForBits(algorithm.defaultLength);
  if (algorithm.curve == nullptr || size != 1 + 2 * cbKey || point[0] != 0x04) return NTE_BAD_KEY;
  out.clear();
  base::appendLe32(out, algorithm.publicMagic);
  base::appendLe32(out, static_cast<DWORD>(cbKey));
  out.insert(out.end(), point + 1, point + size);
  return ERROR_SUCCESS;
}

bool isCurvePoint(const char* curve, const unsigned char* point, std::size_t size) {
  // The curves are made at the first check of each and kept for the
  // process; a curve is only read once made, on any thread.
  static std::mutex lock;
  static std::map<std::string, EC_GROUP*>* groups = new std::map<std::string, EC_GROUP*>;
  const EC_GROUP* group = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    EC_GROUP*& kept = (*groups)[curve];
    if (kept == nullptr) {
      const int nist = EC_curve_nist2nid(curve);
      kept = EC_GROUP_new_by_curve_name(nist != NID_undef ? nist : OBJ_txt2nid(curve));
    }
    group = kept;
  }
  if (group == nullptr || size == 0 || point[0] != 0x04) return false;
  EC_POINT* decoded = EC_POINT_new(group);
  BnCtxPtr ctx(BN_CTX_new());
  // Decoding checks that the point is one of the curve, not at infinity;
  // the seam's curves have cofactor 1, so it is of the group's order too.
  ERR_set_mark();
  const bool onCurve = decoded != nullptr && ctx && EC_POINT_oct2point(group, decoded, point, size, ctx.get()) == 1;
  ERR_pop_to_mark();
  EC_POINT_free(decoded);
  return onCurve;
}

bool isPrivateBlob(BlobType type) {
  return type != BlobType::RsaPublic && type != BlobType::EccPublic && type != BlobType::DhPublic;
}

SECURITY_STATUS exportBlob(EVP_PKEY* pkey, const Algorithm& algorithm, bool hasPrivate, BlobType type,
                           SecretBytes& out) {
  if (isRsaBlob(type)) {
    if (algorithm.family != Family::Rsa) return NTE_BAD_TYPE;
    return exportRsa(pkey, hasPrivate, type, out);
  }
  if (type == BlobType::DhPublic) {
    if (algorithm.family != Family::Dh) return NTE_BAD_TYPE;
    return exportDh(pkey, out);
  }
  if (algorithm.curve == nullptr) return NTE_BAD_TYPE;
  return exportEcc(pkey, algorithm, hasPrivate, type, out);
}

SECURITY_STATUS eccPublicPoint(const unsigned char* data, DWORD size, const Algorithm*& algorithm, SecretBytes& point) {
  std::uint64_t cbKey = 0;
  return eccHeader(/*priv=*/false, data, size, algorithm, cbKey, point);
}

SECURITY_STATUS importBlob(BlobType type, const unsigned char* data, DWORD size, const Algorithm*& algorithm,
                           PkeyPtr& pkey, bool& hasPrivate, bool checkNumbers) {
  if (isRsaBlob(type)) {
    const SECURITY_STATUS status = importRsa(type, data, size, pkey, hasPrivate, checkNumbers);
    if (status == ERROR_SUCCESS) algorithm = findAlgorithm(L"RSA");
    return status;
  }
  if (type == BlobType::DhPublic) {
    const SECURITY_STATUS status = importDh(data, size, pkey);
    if (status == ERROR_SUCCESS) {
      algorithm = findAlgorithm(L"DH");
      hasPrivate = false;
    }
    return status;
  }
  return importEcc(type, data, size, algorithm, pkey, hasPrivate, checkNumbers);
}

}  // namespace keystore::common
