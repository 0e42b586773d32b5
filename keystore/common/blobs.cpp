#include "blobs.h"

#include <cstdint>
#include <cwchar>
#include <string>

#include <openssl/core_names.h>

#include "byte_reader.h"
#include "little_endian.h"

namespace keystore::common {
namespace {

constexpr DWORD kRsaPublicMagic = 0x31415352;       // "RSA1"
constexpr DWORD kRsaPrivateMagic = 0x32415352;      // "RSA2"
constexpr DWORD kRsaFullPrivateMagic = 0x33415352;  // "RSA3"
constexpr std::size_t kRsaHeaderSize = 24;
constexpr std::size_t kEccHeaderSize = 8;

struct BlobName {
  const wchar_t* name;
  BlobType type;
};

const BlobName kBlobNames[] = {
    {BCRYPT_RSAPUBLIC_BLOB, BlobType::RsaPublic},   {BCRYPT_RSAPRIVATE_BLOB, BlobType::RsaPrivate},
    {BCRYPT_RSAFULLPRIVATE_BLOB, BlobType::RsaFullPrivate}, {BCRYPT_ECCPUBLIC_BLOB, BlobType::EccPublic},
    {BCRYPT_ECCPRIVATE_BLOB, BlobType::EccPrivate},
};

bool isRsaBlob(BlobType type) {
  return type == BlobType::RsaPublic || type == BlobType::RsaPrivate || type == BlobType::RsaFullPrivate;
}

BignumPtr getBn(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return BignumPtr(bn);
}

// appendNumber writes bn big-endian into exactly width bytes.
bool appendNumber(SecretBytes& out, const BIGNUM* bn, std::size_t width) {
  if (bn == nullptr || static_cast<std::size_t>(BN_num_bytes(bn)) > width) return false;
  const std::size_t at = out.size();
  out.resize(at + width);
  return BN_bn2binpad(bn, out.data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

void appendDword(SecretBytes& out, DWORD value) { base::appendLe32(out, value); }

DWORD getDword(const unsigned char* p) { return base::loadLe32(p); }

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

PkeyPtr fromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

// rsaModulusChecked: the modulus of a public RSA key passes checks whose
// answer depends on the modulus alone. OpenSSL's public key check runs
// Miller-Rabin with random bases and refuses the modulus when a round happens
// to reveal a factor, so one blob would be taken on one import and refused on
// the next. Here no prime up to 751 divides n, and the fixed base 2 shows n
// composite (2^(n-1) mod n is not 1, so n is no prime) without revealing a
// factor (gcd(2^(n-1) - 1, n) is 1, which refuses every power of a prime too).
// A product of two large primes passes. The caller has checked that n and e
// are odd and e is above 1.
bool rsaModulusChecked(const BIGNUM* n) {
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr smallPrimes = newBignum(), g = newBignum(), two = newBignum(), exponent = newBignum(),
            y = newBignum();
  if (!ctx || !smallPrimes || !g || !two || !exponent || !y || !BN_one(smallPrimes.get())) return false;
  for (BN_ULONG p = 3; p <= 751; p += 2) {
    bool prime = true;
    for (BN_ULONG d = 3; d * d <= p && prime; d += 2) prime = p % d != 0;
    if (prime && !BN_mul_word(smallPrimes.get(), p)) return false;
  }
  if (!BN_gcd(g.get(), n, smallPrimes.get(), ctx.get()) || !BN_is_one(g.get())) return false;
  if (!BN_set_word(two.get(), 2) || !BN_sub(exponent.get(), n, BN_value_one()) ||
      !BN_mod_exp(y.get(), two.get(), exponent.get(), n, ctx.get())) {
    return false;
  }
  if (BN_is_one(y.get())) return false;  // a prime, or a pseudoprime to base 2
  return BN_sub_word(y.get(), 1) && BN_gcd(g.get(), y.get(), n, ctx.get()) && BN_is_one(g.get());
}

// checked: a public key passes OpenSSL's public check, a private one the
// pairwise check (the private half belongs to the public half). A public RSA
// key is checked by rsaModulusChecked instead.
bool checked(EVP_PKEY* pkey, bool hasPrivate) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return false;
  return (hasPrivate ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

SECURITY_STATUS exportRsa(EVP_PKEY* pkey, bool hasPrivate, BlobType type, SecretBytes& out) {
  BignumPtr n = getBn(pkey, OSSL_PKEY_PARAM_RSA_N);
  BignumPtr e = getBn(pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return NTE_INTERNAL_ERROR;
  const int bits = BN_num_bits(n.get());
  const std::size_t cbModulus = (static_cast<std::size_t>(bits) + 7) / 8;
  const std::size_t cbExp = static_cast<std::size_t>(BN_num_bytes(e.get()));
  out.clear();
  if (type == BlobType::RsaPublic) {
    appendDword(out, kRsaPublicMagic);
    appendDword(out, static_cast<DWORD>(bits));
    appendDword(out, static_cast<DWORD>(cbExp));
    appendDword(out, static_cast<DWORD>(cbModulus));
    appendDword(out, 0);
    appendDword(out, 0);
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
  appendDword(out, full ? kRsaFullPrivateMagic : kRsaPrivateMagic);
  appendDword(out, static_cast<DWORD>(bits));
  appendDword(out, static_cast<DWORD>(cbExp));
  appendDword(out, static_cast<DWORD>(cbModulus));
  appendDword(out, static_cast<DWORD>(cbPrime1));
  appendDword(out, static_cast<DWORD>(cbPrime2));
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
  const std::size_t cbKey = (algorithm.defaultLength + 7) / 8;
  BignumPtr x = getBn(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  BignumPtr y = getBn(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  out.clear();
  appendDword(out, wantPrivate ? algorithm.privateMagic : algorithm.publicMagic);
  appendDword(out, static_cast<DWORD>(cbKey));
  bool ok = appendNumber(out, x.get(), cbKey) && appendNumber(out, y.get(), cbKey);
  if (ok && wantPrivate) {
    BignumPtr d = getBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    ok = appendNumber(out, d.get(), cbKey);
  }
  return ok ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
}

SECURITY_STATUS importRsa(BlobType type, const unsigned char* data, DWORD size, PkeyPtr& pkey, bool& hasPrivate) {
  if (size < kRsaHeaderSize) return NTE_BAD_DATA;
  const DWORD magic = getDword(data);
  const DWORD expectedMagic = type == BlobType::RsaPublic    ? kRsaPublicMagic
                              : type == BlobType::RsaPrivate ? kRsaPrivateMagic
                                                             : kRsaFullPrivateMagic;
  if (magic != expectedMagic) return NTE_INVALID_PARAMETER;
  const DWORD bitLength = getDword(data + 4);
  const std::uint64_t cbExp = getDword(data + 8);
  const std::uint64_t cbModulus = getDword(data + 12);
  const std::uint64_t cbPrime1 = getDword(data + 16);
  const std::uint64_t cbPrime2 = getDword(data + 20);
  if (cbModulus != (static_cast<std::uint64_t>(bitLength) + 7) / 8) return NTE_BAD_DATA;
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

  base::ByteReader reader(data + kRsaHeaderSize, size - kRsaHeaderSize);
  BignumPtr e = readNumber(reader, cbExp, false);
  BignumPtr n = readNumber(reader, cbModulus, false);
  if (!e || !n) return NTE_NO_MEMORY;
  if (static_cast<DWORD>(BN_num_bits(n.get())) != bitLength || !BN_is_odd(n.get()) || !BN_is_odd(e.get()) ||
      BN_is_one(e.get())) {
    return NTE_BAD_DATA;
  }
  const Algorithm& rsa = *findAlgorithm(L"RSA");
  if (bitLength < rsa.minLength || bitLength > rsa.maxLength) return NTE_NOT_SUPPORTED;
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
    if (BN_cmp(product.get(), n.get()) != 0) return NTE_BAD_DATA;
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
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get())) {
      return NTE_NO_MEMORY;
    }
  }
  PkeyPtr made = fromData("RSA", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!made || !(priv ? checked(made.get(), true) : rsaModulusChecked(n.get()))) return NTE_BAD_DATA;
  pkey = std::move(made);
  hasPrivate = priv;
  return ERROR_SUCCESS;
}

SECURITY_STATUS importEcc(BlobType type, const unsigned char* data, DWORD size, const Algorithm*& algorithm,
                          PkeyPtr& pkey, bool& hasPrivate) {
  if (size < kEccHeaderSize) return NTE_BAD_DATA;
  bool magicPrivate = false;
  const Algorithm* found = findEccByMagic(getDword(data), magicPrivate);
  const bool priv = type == BlobType::EccPrivate;
  if (found == nullptr || magicPrivate != priv) return NTE_INVALID_PARAMETER;
  const std::uint64_t cbKey = getDword(data + 4);
  if (cbKey != (found->defaultLength + 7) / 8) return NTE_BAD_DATA;
  if (kEccHeaderSize + (priv ? 3 : 2) * cbKey != size) return NTE_BAD_DATA;

  // The public point in its uncompressed octet form: 0x04, X, Y.
  SecretBytes point(1 + 2 * cbKey);
  point[0] = 0x04;
  std::copy(data + kEccHeaderSize, data + kEccHeaderSize + 2 * cbKey, point.begin() + 1);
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
  PkeyPtr made = fromData("EC", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!made || !checked(made.get(), priv)) return NTE_BAD_DATA;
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

bool isPrivateBlob(BlobType type) { return type != BlobType::RsaPublic && type != BlobType::EccPublic; }

SECURITY_STATUS exportBlob(EVP_PKEY* pkey, const Algorithm& algorithm, bool hasPrivate, BlobType type,
                           SecretBytes& out) {
  if (isRsaBlob(type)) {
    if (algorithm.family != Family::Rsa) return NTE_BAD_TYPE;
    return exportRsa(pkey, hasPrivate, type, out);
  }
  if (algorithm.curve == nullptr) return NTE_BAD_TYPE;
  return exportEcc(pkey, algorithm, hasPrivate, type, out);
}

SECURITY_STATUS importBlob(BlobType type, const unsigned char* data, DWORD size, const Algorithm*& algorithm,
                           PkeyPtr& pkey, bool& hasPrivate) {
  if (isRsaBlob(type)) {
    const SECURITY_STATUS status = importRsa(type, data, size, pkey, hasPrivate);
    if (status == ERROR_SUCCESS) algorithm = findAlgorithm(L"RSA");
    return status;
  }
  return importEcc(type, data, size, algorithm, pkey, hasPrivate);
}

}  // namespace keystore::common
