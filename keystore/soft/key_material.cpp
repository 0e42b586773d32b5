/*
 * Encodes keys as big-endian numbers and turns such material back into OpenSSL keys in two stages.
 * decodeNumbers splits the material and checks the numbers without making a key; buildKey splits
 * the same bytes again when the key is needed. encodeNumbers writes what splitFields reads: a kind
 * word, then length-prefixed fields whose count and order depend on the family, so encoder, checks
 * and buildKey must agree on that order. DER material takes its own path through decodeDer, which
 * makes the key at once and compares it with the expected algorithm.
 */
#include "key_material.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bits.h"
#include "blobs.h"
#include "byte_reader.h"
#include "little_endian.h"

namespace keystore::soft {
namespace {

using common::Algorithm;
using common::BignumPtr;
using common::BnCtxPtr;
using common::Family;
using common::ParamBldPtr;
using common::Pkcs8Ptr;
using common::PkeyPtr;

// The first word of the material. Key files hold these values, so changing them would make stored
// keys unreadable.
constexpr std::uint32_t kPublicKey = 0;
constexpr std::uint32_t kPrivateKey = 1;

// Field is one number of the material, in place.
struct Field {
  // Points into the material and owns nothing, so a field is good only while those bytes stay in
  // place.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// fieldCount: how many fields the material of a key of the family holds.
std::size_t fieldCount(Family family, bool hasPrivate) {
  switch (family) {
    // In order: n, e, then for a private key d, p, q, dp, dq, qInv.
    case Family::Rsa: return hasPrivate ? 8 : 2;
    case Family::Ecdh:
    case Family::Ecdsa: return hasPrivate ? 2 : 1;
    // In order: p, q, g, the public number, then the private one. The field of q is there even
    // when the key has no q.
    case Family::Dh: return hasPrivate ? 5 : 4;
  }
  return 0;
}

// The width of one coordinate, and of the private number too: 32 bytes on a 256-bit curve.
std::size_t curveSize(const Algorithm& algorithm) { return base::bytesForBits(algorithm.defaultLength); }

// splitFields reads the kind and the fields of a key of the algorithm's
// family: false when the material is not laid out so, to its last byte.
bool splitFields(const base::SecretBytes& material, const Algorithm& algorithm, bool& hasPrivate,
                 std::vector<Field>& fields) {
  base::ByteReader in(material.data(), material.size());
  std::uint32_t kind = 0;
  if (!in.le32(kind) || (kind != kPublicKey && kind != kPrivateKey)) return false;
  hasPrivate = kind == kPrivateKey;
  // The kind and family alone fix the number of fields. A public key on a 256-bit curve has one,
  // the point, and takes 4 + 4 + 65 = 73 bytes.
  fields.resize(fieldCount(algorithm.family, hasPrivate));
  for (Field& f : fields) {
    std::uint32_t length = 0;
    if (!in.le32(length) || !in.take(length, f.data)) return false;
    f.size = length;
  }
  return in.atEnd();
}

// minimal: a number with no leading zero byte, not empty.
bool minimal(const Field& f) { return f.size > 0 && f.data[0] != 0; }

BignumPtr toBignum(const Field& f, bool secret) {
  BignumPtr bn = secret ? common::newSecretBignum() : common::newBignum();
  if (!bn || BN_bin2bn(f.data, static_cast<int>(f.size), bn.get()) == nullptr) return nullptr;
  // Asks OpenSSL for its constant-time routines wherever it computes with this number.
  if (secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// between: low < v < high.
bool between(const BIGNUM* low, const BIGNUM* v, const BIGNUM* high) {
  return BN_cmp(low, v) < 0 && BN_cmp(v, high) < 0;
}

// curveGroup gives the group of a curve by its name, made once per process
// (making one costs tens of microseconds). Null when OpenSSL knows no such
// curve.
const EC_GROUP* curveGroup(const char* curve) {
  using GroupPtr = std::unique_ptr<EC_GROUP, common::OpenSslDeleter<EC_GROUP, EC_GROUP_free>>;
  static std::mutex lock;
  static std::map<std::string, GroupPtr> groups;
  std::lock_guard<std::mutex> guard(lock);
  // An unknown curve leaves an empty entry, and the next call looks it up again. The pointer
  // returned stays good after the lock is released, because a made group is never replaced and a
  // map does not move its entries.
  GroupPtr& group = groups[curve];
  if (!group) {
    // The first lookup knows names such as "P-256", the second short names such as "prime256v1".
    int nid = EC_curve_nist2nid(curve);
    if (nid == NID_undef) nid = OBJ_sn2nid(curve);
    if (nid != NID_undef) group.reset(EC_GROUP_new_by_curve_name(nid));
  }
  return group.get();
}

SECURITY_STATUS checkRsa(const Algorithm& algorithm, const std::vector<Field>& f, bool hasPrivate, DWORD& bits) {
  for (const Field& field : f) {
    if (!minimal(field)) return NTE_BAD_DATA;
  }
  BignumPtr n = toBignum(f[0], false), e = toBignum(f[1], false);
  if (!n || !e) return NTE_NO_MEMORY;
  bits = static_cast<DWORD>(BN_num_bits(n.get()));
  // The exponent must be odd and above 1, so 1 and 2 are refused while 3 and 65537 pass.
  if (bits < algorithm.minLength || bits > algorithm.maxLength || !BN_is_odd(n.get()) || !BN_is_odd(e.get()) ||
      !between(BN_value_one(), e.get(), n.get())) {
    return NTE_BAD_DATA;
  }
  if (!hasPrivate) return ERROR_SUCCESS;
  BignumPtr d = toBignum(f[2], true), p = toBignum(f[3], true), q = toBignum(f[4], true),
            dp = toBignum(f[5], true), dq = toBignum(f[6], true), qInv = toBignum(f[7], true);
  BignumPtr product = common::newSecretBignum();
  // Intermediate values of the product derive from the secret factors, so they too come from a
  // secure context.
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!d || !p || !q || !dp || !dq || !qInv || !product || !ctx ||
      !BN_mul(product.get(), p.get(), q.get(), ctx.get())) {
    return NTE_NO_MEMORY;
  }
  // The numbers are minimal and so above 0.
  if (BN_cmp(product.get(), n.get()) != 0 || BN_cmp(d.get(), n.get()) >= 0 || BN_cmp(dp.get(), p.get()) >= 0 ||
      BN_cmp(dq.get(), q.get()) >= 0 || BN_cmp(qInv.get(), p.get()) >= 0) {
    return NTE_BAD_DATA;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS checkEc(const Algorithm& algorithm, const std::vector<Field>& f, bool hasPrivate) {
  const std::size_t size = curveSize(algorithm);
  // An uncompressed point: the byte 0x04, then both coordinates at full width, 65 bytes in all on
  // a 256-bit curve. The size is tested first, so the first byte exists when it is read.
  if (f[0].size != 1 + 2 * size || f[0].data[0] != 0x04) return NTE_BAD_DATA;
  const EC_GROUP* group = curveGroup(algorithm.curve);
  // The curve name comes from the algorithm and not from the material, so this is no fault of the
  // data.
  if (group == nullptr) return NTE_INTERNAL_ERROR;
  std::unique_ptr<EC_POINT, void (*)(EC_POINT*)> point(EC_POINT_new(group), EC_POINT_free);
  if (!point) return NTE_NO_MEMORY;
  // The decoding refuses a point that is not on the curve.
  if (EC_POINT_oct2point(group, point.get(), f[0].data, f[0].size, nullptr) != 1) return NTE_BAD_DATA;
  if (!hasPrivate) return ERROR_SUCCESS;
  // Unlike RSA and DH numbers, this one is padded to full width and may start with zero bytes.
  if (f[1].size != size) return NTE_BAD_DATA;
  BignumPtr d = toBignum(f[1], true);
  if (!d) return NTE_NO_MEMORY;
  // The private number must lie from 1 to the group order less 1.
  return BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0 ? NTE_BAD_DATA : ERROR_SUCCESS;
}

SECURITY_STATUS checkDh(const Algorithm& algorithm, const std::vector<Field>& f, bool hasPrivate, DWORD& bits) {
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Only field 1, q, may be empty.
    if (!minimal(f[i]) && !(i == 1 && f[i].size == 0)) return NTE_BAD_DATA;
  }
  // A missing q becomes zero, which passes the test against p below.
  BignumPtr p = toBignum(f[0], false), q = f[1].size != 0 ? toBignum(f[1], false) : common::newBignum(),
            g = toBignum(f[2], false), y = toBignum(f[3], false), pMinusOne = common::newBignum();
  if (!p || !q || !g || !y || !pMinusOne || !BN_sub(pMinusOne.get(), p.get(), BN_value_one())) return NTE_NO_MEMORY;
  bits = static_cast<DWORD>(BN_num_bits(p.get()));
  // Both g and the public number must lie strictly between 1 and p - 1: for p = 23, from 2 to 21.
  if (bits < algorithm.minLength || bits > algorithm.maxLength || !BN_is_odd(p.get()) ||
      BN_cmp(q.get(), p.get()) >= 0 || !between(BN_value_one(), g.get(), pMinusOne.get()) ||
      !between(BN_value_one(), y.get(), pMinusOne.get())) {
    return NTE_BAD_DATA;
  }
  if (!hasPrivate) return ERROR_SUCCESS;
  BignumPtr x = toBignum(f[4], true);
  if (!x) return NTE_NO_MEMORY;
  // Field 4 passed the minimal test and so is above zero; for p = 23 it may run from 1 to 21.
  return BN_cmp(x.get(), pMinusOne.get()) < 0 ? ERROR_SUCCESS : NTE_BAD_DATA;
}

BignumPtr getBn(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  // With bn null the call allocates the number, and the returned pointer owns it. Null also stands
  // for a parameter the key lacks, which putNumber reports as failure.
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return BignumPtr(bn);
}

// putNumber appends a field: bn big-endian, in width bytes (0: its own).
bool putNumber(base::SecretBytes& out, const BIGNUM* bn, std::size_t width = 0) {
  if (bn == nullptr) return false;
  const auto own = static_cast<std::size_t>(BN_num_bytes(bn));
  // A given width pads with leading zeros: 5 in width 4 gives the length 4 and 00 00 00 05, while
  // width 0 gives the length 1 and 05. A number too big for its width fails.
  if (width == 0) width = own;
  if (own > width) return false;
  base::appendLe32(out, static_cast<std::uint32_t>(width));
  const std::size_t at = out.size();
  out.resize(at + width);
  return BN_bn2binpad(bn, out.data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

bool pushField(OSSL_PARAM_BLD* bld, const char* name, const Field& f, bool secret, std::vector<BignumPtr>& keep) {
  // When keep grows, it moves the owning pointers and not the numbers, so those the builder
  // already refers to stay where they are.
  keep.push_back(toBignum(f, secret));
  return keep.back() && OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get()) == 1;
}

}  // namespace

SECURITY_STATUS encodeNumbers(EVP_PKEY* pkey, const Algorithm& algorithm, bool hasPrivate, base::SecretBytes& out) {
  // A failure further down can leave out partly written, so it counts only on success.
  out.clear();
  base::appendLe32(out, hasPrivate ? kPrivateKey : kPublicKey);
  bool ok = true;
  switch (algorithm.family) {
    case Family::Rsa: {
      ok = putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_RSA_N).get()) && putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_RSA_E).get());
      if (ok && hasPrivate) {
        for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
          ok = ok && putNumber(out, getBn(pkey, name).get());
        }
      }
      break;
    }
    case Family::Ecdh:
    case Family::Ecdsa: {
      const std::size_t size = curveSize(algorithm);
      // The point is put together from its coordinates, so it comes out uncompressed whatever
      // point format the key prefers. A coordinate of 31 bytes on a 256-bit curve gets one leading
      // zero.
      BignumPtr x = getBn(pkey, OSSL_PKEY_PARAM_EC_PUB_X), y = getBn(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
      base::appendLe32(out, static_cast<std::uint32_t>(1 + 2 * size));
      out.push_back(0x04);
      const std::size_t at = out.size();
      out.resize(at + 2 * size);
      ok = x && y && static_cast<std::size_t>(BN_num_bytes(x.get())) <= size &&
           static_cast<std::size_t>(BN_num_bytes(y.get())) <= size &&
           BN_bn2binpad(x.get(), out.data() + at, static_cast<int>(size)) == static_cast<int>(size) &&
           BN_bn2binpad(y.get(), out.data() + at + size, static_cast<int>(size)) == static_cast<int>(size);
      // The fixed width matters, as checkEc refuses a private number of another size.
      if (ok && hasPrivate) ok = putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY).get(), size);
      break;
    }
    case Family::Dh: {
      BignumPtr q = getBn(pkey, OSSL_PKEY_PARAM_FFC_Q);  // a key may have none
      ok = putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_FFC_P).get());
      // The empty field keeps the place of q, so g stays field 2 for the reader.
      if (ok && q) ok = putNumber(out, q.get());
      else if (ok) base::appendLe32(out, 0);
      ok = ok && putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_FFC_G).get()) &&
           putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_PUB_KEY).get());
      if (ok && hasPrivate) ok = putNumber(out, getBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY).get());
      break;
    }
  }
  return ok ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
}

SECURITY_STATUS decodeNumbers(const base::SecretBytes& material, const Algorithm& algorithm,
                              std::unique_ptr<KeyNumbers>& out) {
  auto numbers = std::make_unique<KeyNumbers>();
  std::vector<Field> fields;
  if (!splitFields(material, algorithm, numbers->hasPrivate, fields)) return NTE_BAD_DATA;
  SECURITY_STATUS status = ERROR_SUCCESS;
  switch (algorithm.family) {
    case Family::Rsa: status = checkRsa(algorithm, fields, numbers->hasPrivate, numbers->bits); break;
    case Family::Ecdh:
    case Family::Ecdsa:
      status = checkEc(algorithm, fields, numbers->hasPrivate);
      // The curve fixes the length here; for RSA and DH the checks take it from the modulus.
      numbers->bits = algorithm.defaultLength;
      break;
    case Family::Dh: status = checkDh(algorithm, fields, numbers->hasPrivate, numbers->bits); break;
  }
  if (status != ERROR_SUCCESS) return status;
  // Only the pointer is kept, so the algorithm must outlive the numbers.
  numbers->algorithm = &algorithm;
  numbers->material = material;
  out = std::move(numbers);
  return ERROR_SUCCESS;
}

SECURITY_STATUS buildKey(const KeyNumbers& numbers, PkeyPtr& out) {
  const Algorithm& algorithm = *numbers.algorithm;
  bool hasPrivate = false;
  std::vector<Field> f;
  // The fields are split again because they point into the material; numbers must stay unchanged
  // until the key is made.
  if (!splitFields(numbers.material, algorithm, hasPrivate, f)) return NTE_BAD_DATA;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return NTE_NO_MEMORY;
  std::vector<BignumPtr> keep;  // the builder refers to them until the key is made
  bool ok = true;
  const char* type = nullptr;
  switch (algorithm.family) {
    case Family::Rsa: {
      type = "RSA";
      const char* const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                   OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                   OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
      // Fields 0 and 1 are public, and those from 2 on are secret. A public key has two fields, so
      // the loop stops before the secret names.
      for (std::size_t i = 0; i < f.size() && ok; ++i) ok = pushField(bld.get(), names[i], f[i], i >= 2, keep);
      break;
    }
    case Family::Ecdh:
    case Family::Ecdsa:
      type = "EC";
      // The length 0 lets the builder measure the curve name itself.
      ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, algorithm.curve, 0) == 1 &&
           OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f[0].data, f[0].size) == 1;
      if (ok && hasPrivate) ok = pushField(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, f[1], true, keep);
      break;
    case Family::Dh:
      type = "DH";
      ok = pushField(bld.get(), OSSL_PKEY_PARAM_FFC_P, f[0], false, keep) &&
           (f[1].size == 0 || pushField(bld.get(), OSSL_PKEY_PARAM_FFC_Q, f[1], false, keep)) &&
           pushField(bld.get(), OSSL_PKEY_PARAM_FFC_G, f[2], false, keep) &&
           pushField(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, f[3], false, keep);
      if (ok && hasPrivate) ok = pushField(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, f[4], true, keep);
      break;
  }
  if (!ok) return NTE_NO_MEMORY;
  // The selection must match what was pushed: a pair needs the private number, a public key goes
  // without it.
  PkeyPtr made = common::keyFromParams(type, hasPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  if (!made) return NTE_BAD_DATA;
  out = std::move(made);
  return ERROR_SUCCESS;
}

SECURITY_STATUS decodeDer(const base::SecretBytes& material, const Algorithm& algorithm, PkeyPtr& out,
                          bool& hasPrivate) {
  // The bound keeps the cast to long exact even where long has 32 bits.
  if (material.empty() || material.size() > INT32_MAX) return NTE_BAD_DATA;
  const long size = static_cast<long>(material.size());
  PkeyPtr pkey;
  {
    const unsigned char* in = material.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, size));
    // Decoding moves in past what it read, so this refuses bytes after the structure.
    if (info && in == material.data() + size) {
      pkey.reset(EVP_PKCS82PKEY(info.get()));
      hasPrivate = true;
    }
  }
  // DER material carries no kind word: what does not decode as a private key is tried as a public
  // one, from the start again, and hasPrivate follows the attempt that counted.
  if (!pkey) {
    const unsigned char* in = material.data();
    pkey.reset(d2i_PUBKEY(nullptr, &in, size));
    if (pkey && in != material.data() + size) pkey.reset();
    hasPrivate = false;
  }
  if (!pkey || !matchesAlgorithm(pkey.get(), algorithm)) return NTE_BAD_DATA;
  out = std::move(pkey);
  return ERROR_SUCCESS;
}

bool matchesAlgorithm(EVP_PKEY* pkey, const Algorithm& algorithm) {
  switch (algorithm.family) {
    case Family::Rsa: return EVP_PKEY_is_a(pkey, "RSA") == 1;
    case Family::Dh: return EVP_PKEY_is_a(pkey, "DH") == 1;
    case Family::Ecdh:
    case Family::Ecdsa: {
      if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
      char group[80] = {0};
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &length) != 1) return false;
      const EC_GROUP* ours = curveGroup(algorithm.curve);
      // One curve has several names: "P-256" and "prime256v1" lead to the same identifier, so
      // identifiers are compared and not names.
      int nid = EC_curve_nist2nid(group);
      if (nid == NID_undef) nid = OBJ_sn2nid(group);
      return ours != nullptr && nid != NID_undef && nid == EC_GROUP_get_curve_name(ours);
    }
  }
  return false;
}

}  // namespace keystore::soft
