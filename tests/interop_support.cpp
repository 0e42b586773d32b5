/*
 * Turns key blobs, signatures and raw secrets from the provider's formats into what the openssl
 * command line tool reads, so that a second implementation can check them. Public blobs have their
 * lengths checked and leave as PEM files through one shared writer; signatures are recoded to DER.
 * The helpers that run the tool first write its inputs under fixed names into the caller's
 * directory, so two runs in one directory overwrite each other's files.
 */
#include "interop_support.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <algorithm>

#include "keystore.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace testing_support {

// Each byte is widened before its shift, since a promoted int could not hold a top byte of 0x80 or
// more shifted by 24. The bytes 52 53 41 31 give 0x31415352. Nothing checks the bounds here: at +
// 3 must lie inside b.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

const unsigned char kP256Generator[64] = {
    0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
    0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

Bytes rawSecretOf(std::uintptr_t secret) {
  keystore::DWORD size = 0;
  // Without a buffer the call only reports the size, which then sizes the vector for the second
  // call.
  EXPECT_EQ(keystore::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, 0), ERROR_SUCCESS);
  Bytes value(size);
  if (keystore::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value.data(), size, &size, 0) !=
      ERROR_SUCCESS) {
    ADD_FAILURE() << "NCryptDeriveKey failed";
    return {};
  }
  // Cut to the reported length before reversing, or unused bytes at the end would become leading
  // bytes of the big-endian value.
  value.resize(size);
  std::reverse(value.begin(), value.end());
  return value;
}

Ran openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return runProgram(args);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// writePublicPem makes a public key of the type from the parameters in bld
// and writes it as a SubjectPublicKeyInfo PEM file.
void writePublicPem(const char* type, OSSL_PARAM_BLD* bld, const std::string& path) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  BIO* bio = BIO_new_file(path.c_str(), "w");
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio, pkey), 1);
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
}

}  // namespace

// The exponent follows the 24-byte header and the modulus follows the exponent, both big-endian: a
// 3-byte exponent and a 256-byte modulus make 24 + 3 + 256 = 283 bytes. A failed ASSERT returns at
// once, so no PEM file is written.
void publicBlobToPem(const Bytes& blob, const std::string& path) {
  ASSERT_GE(blob.size(), 24u);
  ASSERT_EQ(le32(blob, 0), 0x31415352u);
  const std::size_t cbExp = le32(blob, 8), cbModulus = le32(blob, 12);
  ASSERT_EQ(blob.size(), 24 + cbExp + cbModulus);
  BIGNUM* e = BN_bin2bn(blob.data() + 24, static_cast<int>(cbExp), nullptr);
  BIGNUM* n = BN_bin2bn(blob.data() + 24 + cbExp, static_cast<int>(cbModulus), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to n and e until writePublicPem converts it, so both are freed only
  // after that call.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  writePublicPem("RSA", bld, path);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
}

void eccPublicBlobToPem(const Bytes& blob, const char* curve, const std::string& path) {
  ASSERT_GE(blob.size(), 8u);
  const std::size_t cbKey = le32(blob, 4);
  ASSERT_EQ(blob.size(), 8 + 2 * cbKey);
  // 0x04 marks an uncompressed point, X then Y: a P-256 blob of 8 + 2 * 32 = 72 bytes becomes a
  // 65-byte point.
  Bytes point{0x04};
  point.insert(point.end(), blob.begin() + 8, blob.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  writePublicPem("EC", bld, path);
  OSSL_PARAM_BLD_free(bld);
}

Bytes derOfRs(const Bytes& signature) {
  const std::size_t half = signature.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
  // freed here.
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (size > 0 ? size : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

Ran opensslVerifiesMd5(const std::string& directory, const std::string& pem, const Bytes& hash,
                       const Bytes& signature) {
  const std::string sig = directory + "/sig.bin", in = directory + "/hash.bin";
  writeFile(sig, signature);
  writeFile(in, hash);
  return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in", in, "-sigfile", sig, "-pkeyopt", "digest:md5"});
}

Bytes opensslEncryptsOaepMd5(const std::string& directory, const std::string& pem) {
  const std::string in = directory + "/plain.bin", out = directory + "/cipher.bin";
  writeFile(in, Bytes{'1', '2', '3', '4', 'T', 'E', 'S', 'T', '6', '7', '8', '9'});
  // The label option takes hex digits, so 32 zeros are a label of 16 zero bytes.
  const Ran ran = openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", in, "-out", out, "-pkeyopt",
                           "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:md5", "-pkeyopt", "rsa_mgf1_md:md5",
                           "-pkeyopt", "rsa_oaep_label:" + std::string(32, '0')});
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.status == 0 ? readFile(out) : Bytes();
}

}  // namespace testing_support
