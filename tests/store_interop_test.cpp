// Interoperation of the store with the OpenSSL command line: blobs the store
// exports, turned into PEM here, serve `openssl pkeyutl`; a key `openssl
// genpkey` made serves the store.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "keystore.h"
#include "interop_support.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::StoreTest;

using testing_support::openssl;
using testing_support::publicBlobToPem;
using testing_support::Ran;
using testing_support::readFile;
using testing_support::writeFile;

void putLe32(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// pemToPrivateBlob reads an RSA private key PEM file into an
// "RSAPRIVATEBLOB": the header, then e, n, p and q big-endian.
Bytes pemToPrivateBlob(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) return {};
  BIGNUM *n = nullptr, *e = nullptr, *p = nullptr, *q = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  Bytes blob;
  putLe32(blob, 0x32415352);
  putLe32(blob, static_cast<DWORD>(BN_num_bits(n)));
  for (BIGNUM* bn : {e, n, p, q}) putLe32(blob, static_cast<DWORD>(BN_num_bytes(bn)));
  for (BIGNUM* bn : {e, n, p, q}) {
    const std::size_t at = blob.size();
    blob.resize(at + static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, blob.data() + at);
    BN_clear_free(bn);
  }
  EVP_PKEY_free(pkey);
  return blob;
}

const unsigned char kHash[16] = {0x02, 0x03, 0x05, 0x06, 0x08};

// The signature test's signing (PKCS#1, MD5, the fixed 16-byte hash),
// verified by openssl over the exported public blob.
TEST_F(StoreTest, OpensslVerifiesAPkcs1Md5SignatureOfTheStore) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  const std::string pem = home() + "/public.pem", sig = home() + "/sig.bin", hash = home() + "/hash.bin";
  publicBlobToPem(exportBlob(key, BCRYPT_RSAPUBLIC_BLOB), pem);
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  Bytes signature(512, 0);
  DWORD size = 0;
  ASSERT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 512, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  signature.resize(size);
  writeFile(sig, signature);
  writeFile(hash, Bytes(kHash, kHash + 16));
  const std::vector<std::string> verify = {"pkeyutl", "-verify", "-pubin", "-inkey", pem, "-in", hash,
                                           "-sigfile", sig, "-pkeyopt", "digest:md5"};
  const Ran good = openssl(verify);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output, "Signature Verified Successfully\n");
  // The same check fails for a signature with one bit changed.
  signature[10] ^= 1;
  writeFile(sig, signature);
  const Ran bad = openssl(verify);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("Signature Verification Failure\n"), std::string::npos) << bad.output;
  NCryptFreeObject(key);
}

// The encryption test's padding (OAEP, MD5, 16-byte zero label): openssl
// encrypts with the exported public key; the store decrypts.
TEST_F(StoreTest, TheStoreDecryptsWhatOpensslEncryptsWithOaepMd5AndALabel) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  const std::string pem = home() + "/public.pem", in = home() + "/plain.bin", out = home() + "/cipher.bin";
  publicBlobToPem(exportBlob(key, BCRYPT_RSAPUBLIC_BLOB), pem);
  writeFile(in, Bytes{'1', '2', '3', '4', 'T', 'E', 'S', 'T', '6', '7', '8', '9'});
  const Ran ran = openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", in, "-out", out, "-pkeyopt",
                           "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:md5", "-pkeyopt", "rsa_mgf1_md:md5",
                           "-pkeyopt", "rsa_oaep_label:" + std::string(32, '0')});
  ASSERT_EQ(ran.status, 0) << ran.output;
  Bytes cipher = readFile(out);
  ASSERT_EQ(cipher.size(), 256u);
  unsigned char label[16] = {0};
  BCRYPT_OAEP_PADDING_INFO oaep{L"MD5", label, 16};
  unsigned char plain[256] = {0};
  DWORD size = 0;
  ASSERT_EQ(NCryptDecrypt(key, cipher.data(), 256, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), size), "1234TEST6789");
  // Without the label the padding does not check out.
  BCRYPT_OAEP_PADDING_INFO noLabel{L"MD5", nullptr, 0};
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, &noLabel, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), NTE_BAD_DATA);
  NCryptFreeObject(key);
}

// A key openssl generated, imported as a private blob, signs what openssl
// verifies with its own key file.
TEST_F(StoreTest, AKeyFromOpensslGenpkeySignsWhatOpensslVerifies) {
  const std::string pem = home() + "/key.pem", sig = home() + "/sig.bin", hash = home() + "/hash.bin";
  const Ran generated = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem});
  ASSERT_EQ(generated.status, 0) << generated.output;
  Bytes blob = pemToPrivateBlob(pem);
  ASSERT_EQ(blob.size(), 539u);
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptImportKey(provider(), 0, BCRYPT_RSAPRIVATE_BLOB, nullptr, &key, blob.data(),
                            static_cast<DWORD>(blob.size()), 0),
            ERROR_SUCCESS);
  Bytes digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 7);
  BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
  Bytes signature(256);
  DWORD size = 0;
  ASSERT_EQ(NCryptSignHash(key, &sha256, digest.data(), 32, signature.data(), 256, &size, NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  writeFile(sig, signature);
  writeFile(hash, digest);
  const Ran verified = openssl(
      {"pkeyutl", "-verify", "-inkey", pem, "-in", hash, "-sigfile", sig, "-pkeyopt", "digest:sha256"});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "Signature Verified Successfully\n");
  NCryptFreeObject(key);
}

}  // namespace
