/*
 * Converts public key blobs to OpenSSL keys and back, and runs the RSA, elliptic-curve and
 * Diffie-Hellman operations used with them. Blob headers hold little-endian 32-bit fields while
 * the key numbers after them are big-endian, so the two go through different helpers. Each
 * public-key operation builds its own context from the key it is given, so calls share no working
 * state here. Failures come back as null, false or an empty vector, which callers must test.
 */
#include "host.h"

#include <cstdint>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "little_endian.h"
#include "openssl_keys.h"

namespace varnok::load {
namespace {

using Ctx = base::PkeyCtxPtr;
using Bn = base::BignumPtr;

Bn number(const unsigned char* at, std::size_t size) { return Bn(BN_bin2bn(at, static_cast<int>(size), nullptr)); }

// Appends the number big-endian with leading zeros up to width: 0x0102 at width 4 becomes 00 00 01
// 02. A null or too wide number is refused before out is touched.
bool putNumber(Bytes& out, const BIGNUM* bn, std::size_t width) {
  if (bn == nullptr || static_cast<std::size_t>(BN_num_bytes(bn)) > width) return false;
  const std::size_t at = out.size();
  out.resize(at + width);
  return BN_bn2binpad(bn, out.data() + at, static_cast<int>(width)) == static_cast<int>(width);
}

// Given a null pointer, OpenSSL allocates the number, and the returned Bn owns it.
Bn param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return nullptr;
  return Bn(bn);
}

HostKey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  return base::keyFromParams(type, EVP_PKEY_PUBLIC_KEY, bld);
}

// Rounds up to whole bytes: P-521 gives (521 + 7) / 8 = 66, P-256 gives 32.
std::size_t curveBytes(EVP_PKEY* pkey) { return (static_cast<std::size_t>(EVP_PKEY_get_bits(pkey)) + 7) / 8; }

}  // namespace

HostKey publicKeyOf(BlobKind kind, const char* curve, const Bytes& blob) {
  base::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (kind == BlobKind::Rsa) {
    if (blob.size() < 24) return nullptr;
    // Held in 64 bits so that the sum below cannot wrap round to the blob's size. A 2048-bit key
    // with exponent 65537 needs 24 + 3 + 256 = 283 bytes.
    const std::uint64_t cbExp = base::loadLe32(&blob[8]), cbModulus = base::loadLe32(&blob[12]);
    if (24 + cbExp + cbModulus != blob.size()) return nullptr;
    // The exponent comes before the modulus. The builder keeps pointers to pushed numbers, so both
    // must live until fromParams returns.
    Bn e = number(&blob[24], cbExp), n = number(&blob[24 + cbExp], cbModulus);
    if (!e || !n || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
      return nullptr;
    }
    return fromParams("RSA", bld.get());
  }
  if (blob.size() < 8) return nullptr;
  const std::uint64_t cbKey = base::loadLe32(&blob[4]);
  if (kind == BlobKind::Ecc) {
    if (8 + 2 * cbKey != blob.size()) return nullptr;
    Bytes point(1 + 2 * cbKey);
    // Marks an uncompressed point, x then y. For P-256 a blob of 8 + 64 bytes gives a point of 65.
    point[0] = 0x04;
    std::copy(blob.begin() + 8, blob.end(), point.begin() + 1);
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
      return nullptr;
    }
    return fromParams("EC", bld.get());
  }
  // p, g and y each take cbKey bytes: 8 + 3 * 256 = 776 for a 2048-bit group.
  if (8 + 3 * cbKey != blob.size()) return nullptr;
  Bn p = number(&blob[8], cbKey), g = number(&blob[8 + cbKey], cbKey), y = number(&blob[8 + 2 * cbKey], cbKey);
  if (!p || !g || !y || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get())) {
    return nullptr;
  }
  return fromParams("DH", bld.get());
}

Bytes publicBlobOf(BlobKind kind, EVP_PKEY* pkey, unsigned long eccMagic) {
  Bytes out;
  if (kind == BlobKind::Rsa) {
    Bn n = param(pkey, OSSL_PKEY_PARAM_RSA_N), e = param(pkey, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return {};
    const std::size_t cbModulus = static_cast<std::size_t>(BN_num_bytes(n.get()));
    const std::size_t cbExp = static_cast<std::size_t>(BN_num_bytes(e.get()));
    base::appendLe32(out, 0x31415352);  // "RSA1"
    base::appendLe32(out, static_cast<std::uint32_t>(BN_num_bits(n.get())));
    base::appendLe32(out, static_cast<std::uint32_t>(cbExp));
    base::appendLe32(out, static_cast<std::uint32_t>(cbModulus));
    // A public blob carries no primes, so both prime lengths are zero.
    base::appendLe32(out, 0);
    base::appendLe32(out, 0);
    if (!putNumber(out, e.get(), cbExp) || !putNumber(out, n.get(), cbModulus)) return {};
    return out;
  }
  if (kind == BlobKind::Ecc) {
    const std::size_t cbKey = curveBytes(pkey);
    Bn x = param(pkey, OSSL_PKEY_PARAM_EC_PUB_X), y = param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
    base::appendLe32(out, static_cast<std::uint32_t>(eccMagic));
    base::appendLe32(out, static_cast<std::uint32_t>(cbKey));
    // putNumber also refuses a coordinate that could not be read, since it is null then.
    if (!putNumber(out, x.get(), cbKey) || !putNumber(out, y.get(), cbKey)) return {};
    return out;
  }
  Bn p = param(pkey, OSSL_PKEY_PARAM_FFC_P), g = param(pkey, OSSL_PKEY_PARAM_FFC_G),
     y = param(pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !g || !y) return {};
  // The prime sets the width of all three numbers; a generator of 2 is padded to it.
  const std::size_t cbKey = static_cast<std::size_t>(BN_num_bytes(p.get()));
  base::appendLe32(out, 0x42504844);  // "DHPB"
  base::appendLe32(out, static_cast<std::uint32_t>(cbKey));
  if (!putNumber(out, p.get(), cbKey) || !putNumber(out, g.get(), cbKey) || !putNumber(out, y.get(), cbKey)) return {};
  return out;
}

HostKey makeRsaKey(int bits) { return HostKey(EVP_RSA_gen(static_cast<unsigned>(bits))); }

HostKey makeCurveKey(const char* curve) { return HostKey(EVP_EC_gen(curve)); }

HostKey makeDhKey(EVP_PKEY* group) {
  // Only the group parameters of the given key are used; its key pair is not copied.
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group, nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &made) <= 0) return nullptr;
  return HostKey(made);
}

Bytes digest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) return {};
  out.resize(size);
  return out;
}

bool verifyPkcs1(EVP_PKEY* pkey, const char* digestName, const Bytes& hash, const unsigned char* signature,
                 std::size_t size) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // PKCS#1 v1.5 signs the hash together with its algorithm's identifier, so the digest must be
  // named although the data is already hashed.
  const EVP_MD* md = EVP_get_digestbyname(digestName);
  return ctx && md != nullptr && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
         EVP_PKEY_verify(ctx.get(), signature, size, hash.data(), hash.size()) == 1;
}

bool verifyEcdsa(EVP_PKEY* pkey, const Bytes& hash, const unsigned char* signature, std::size_t size) {
  const std::size_t half = curveBytes(pkey);
  // r and s have fixed, equal widths: 64 bytes in all for P-256, 132 for P-521.
  if (size != 2 * half) return false;
  base::EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(signature + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds; until then they are freed by hand,
  // and BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // OpenSSL verifies ECDSA signatures in DER form, so the pair is encoded again. With der null,
  // i2d_ECDSA_SIG allocates the buffer, which is freed below.
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return false;
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  const bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                        EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derSize), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return verified;
}

namespace {

// Needs a context already initialised for encryption or decryption. The padding is set first,
// because OpenSSL refuses an OAEP digest under another padding.
bool oaep(EVP_PKEY_CTX* ctx) {
  const EVP_MD* md = EVP_sha256();
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 && EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
}

}  // namespace

bool encryptOaep(EVP_PKEY* pkey, const Bytes& plaintext, Bytes& ciphertext) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  ciphertext.assign(size, 0);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !oaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &size, plaintext.data(), plaintext.size()) <= 0) {
    return false;
  }
  ciphertext.resize(size);
  return true;
}

bool decryptOaep(EVP_PKEY* pkey, const unsigned char* ciphertext, std::size_t size, Bytes& plaintext) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Goes in as the buffer's capacity and comes out as the plaintext's length.
  std::size_t written = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  plaintext.assign(written, 0);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !oaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), plaintext.data(), &written, ciphertext, size) <= 0) {
    return false;
  }
  plaintext.resize(written);
  return true;
}

bool derive(EVP_PKEY* privateKey, EVP_PKEY* peer, bool isDh, Bytes& secret) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  std::size_t size = 0;
  // Without the padding, a DH secret that begins with a zero byte would come out shorter, about
  // once in 256 agreements. The derive call with a null buffer only asks for the size.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || (isDh && EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0) ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 || EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0) {
    return false;
  }
  secret.assign(size, 0);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) <= 0) return false;
  secret.resize(size);
  return true;
}

bool randomBytes(Bytes& bytes) { return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1; }

}  // namespace varnok::load
