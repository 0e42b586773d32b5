// Known answers of PKCS#1 through the seam: a fixed RSA key, imported as a
// private blob, must give the expected MD5 signature over the signature
// test's hash value, and decrypt fixed ciphertexts to the encryption test's
// plaintext. PKCS#1 v1.5 is deterministic, so each answer is exact.
//
// No expected value here comes from OpenSSL: tests/known_answer_vectors.py
// made them once with Python's own big integers (pow(m, d, n) and
// pow(m, e, n)), the padding laid out by hand after RFC 8017 and Python's
// built-in MD5 for OAEP's mask; its output is pinned below as hexadecimal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::kSignatureTestHash;
using store_testing::StoreTest;

// The key: two 512-bit primes from a seeded Miller-Rabin search, e = 65537,
// as an "RSAPRIVATEBLOB" (header, then e, n, p and q big-endian).
const char kPrivateBlob[] =
    "525341320004000003000000800000004000000040000000010001c47be23341"
    "719523bc27cc9f23d59bfae59654caea3c30beb15bf62a34aeab8e64de69b273"
    "913a6ff436d14b7cceb7d6df08fe5e9aee7e8a9d6a933427889af65c75e7c4c9"
    "d7f58d633fa58296c24108f819ebf54069841d63deb1216691e2ea0dc9d3e1af"
    "df8620cff4cbbccebec149c6585866b9afa4566eef2b45def0a1b3fba3f794e6"
    "1715307a6e9710d8d0fb5afa5eb0642a801a9b581bf32c155428aef9cc901648"
    "614b52a27e7883982d1f3c154e682fe90cd8259b463c32cf351fc9c7e34ba3b9"
    "c8452569dcba39af8ce28cafab17e05a33467b9aafdc6ff10fa19741bd3dd156"
    "057ecea4e433d446443e2a5a15e7b0f9be22d07c31e3a9ba02cb9b";

// s = EM^d mod n, EM = 00 01 FF..FF 00 || DigestInfo(MD5) || hash value.
const char kMd5Signature[] =
    "58a1f6732d51a6e2dca5af47fb3d5cfed60f8db2155f1ca0e3a98bcc522828e7"
    "e3a40ef3a5179adc3c411a072a0e980e402de557b7d0676a0cf20898b84755a3"
    "04b2ce6ced6eccf2d86388924156c9478b0bd85f55b8ae46b330993aa30d0c33"
    "51e2f0f21f5f7daa202ca0095ea64df2f9b339e194c46ad3e0888037a3ee2ce1";

// c = EM^e mod n, EM = 00 02 PS 00 || "1234TEST6789", PS fixed nonzero bytes.
const char kPkcs1Ciphertext[] =
    "09b0ede162e3a83ab0ad62fefa5ad2581cece015c57a7bd86f9186fa44ab4be4"
    "524a8af36053177d9efb50e63bb182fb3e94eed4669048c749f790fa4e87d64e"
    "7222bd59723d533a3e5f07501526c56dde1cdbe55018396aa4b6ec828a5111e1"
    "fb9c64b461d12f1f7c6e9312db65481b3feb94da62a5ee51879b9f7081d7e9bd";

// OAEP with MD5 (hash and MGF1) and the 16-byte zero label of the encryption
// test, a fixed seed, over "1234TEST6789".
const char kOaepMd5Ciphertext[] =
    "6ada3f88b6059c421d72a283712d84bc1ce19876b45c9fb991f3496966141a95"
    "af044f6b77dfa3b73bbf59d6c8847caba858805fce501d4261b476070d909171"
    "d3c447563b3a6b1309aa2115a028dd50fc78b173572fec20870123eb0ae037e5"
    "cbb4ed175974ce1df6e727932736e6b2fa59204f43ab9eaa4fa658aea8560713";

// The DigestInfo prefix of MD5 (RFC 8017, 9.2, note 1).
const unsigned char kMd5DigestInfo[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

Bytes fromHex(const char* hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes bytes;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
    bytes.push_back(static_cast<unsigned char>(nibble(p[0]) << 4 | nibble(p[1])));
  }
  return bytes;
}

class KnownAnswerTest : public StoreTest {
 protected:
  KnownAnswerTest() {
    Bytes blob = fromHex(kPrivateBlob);
    EXPECT_EQ(blob.size(), 283u);
    EXPECT_EQ(NCryptImportKey(provider(), /*hImportKey=*/0, BCRYPT_RSAPRIVATE_BLOB, /*pParameterList=*/nullptr, &key_,
                              blob.data(), static_cast<DWORD>(blob.size()), /*dwFlags=*/0),
              ERROR_SUCCESS);
  }
  ~KnownAnswerTest() override {
    if (key_ != 0) NCryptFreeObject(key_);
  }

  NCRYPT_KEY_HANDLE key_ = 0;
};

// The signature test's call: PKCS#1 padding naming MD5 over the fixed hash.
TEST_F(KnownAnswerTest, Md5SignatureOfTheFixedHash) {
  ASSERT_NE(key_, 0u);
  EXPECT_EQ(store_testing::signTestHash(key_), fromHex(kMd5Signature));
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};

  Bytes expected = fromHex(kMd5Signature);
  EXPECT_EQ(NCryptVerifySignature(key_, &md5, const_cast<PBYTE>(kSignatureTestHash), 16, expected.data(),
                                  static_cast<DWORD>(expected.size()), NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  expected[64] ^= 0x10;
  EXPECT_EQ(NCryptVerifySignature(key_, &md5, const_cast<PBYTE>(kSignatureTestHash), 16, expected.data(),
                                  static_cast<DWORD>(expected.size()), NCRYPT_PAD_PKCS1_FLAG),
            NTE_BAD_SIGNATURE);
}

// The raw public operation (no padding) on the expected signature gives the
// encoded message back: 00 01, FF bytes, 00, MD5's DigestInfo, the hash value.
TEST_F(KnownAnswerTest, TheSignatureHoldsMd5sDigestInfo) {
  ASSERT_NE(key_, 0u);
  Bytes signature = fromHex(kMd5Signature);
  Bytes message(128, 0);
  DWORD size = 0;
  ASSERT_EQ(NCryptEncrypt(key_, signature.data(), static_cast<DWORD>(signature.size()), /*pPaddingInfo=*/nullptr,
                          message.data(), 128, &size, NCRYPT_NO_PADDING_FLAG),
            ERROR_SUCCESS);
  ASSERT_EQ(size, 128u);
  Bytes expected = {0x00, 0x01};
  expected.insert(expected.end(), 128 - 3 - sizeof kMd5DigestInfo - sizeof kSignatureTestHash, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), kMd5DigestInfo, kMd5DigestInfo + sizeof kMd5DigestInfo);
  expected.insert(expected.end(), kSignatureTestHash, kSignatureTestHash + sizeof kSignatureTestHash);
  EXPECT_EQ(message, expected);
}

// Fixed ciphertexts decrypt to the encryption test's plaintext, with PKCS#1
// v1.5 padding and with the encryption test's own OAEP padding.
TEST_F(KnownAnswerTest, FixedCiphertextsDecryptToTheKnownText) {
  ASSERT_NE(key_, 0u);
  Bytes pkcs1 = fromHex(kPkcs1Ciphertext);
  unsigned char plain[128] = {0};
  DWORD size = 0;
  ASSERT_EQ(NCryptDecrypt(key_, pkcs1.data(), static_cast<DWORD>(pkcs1.size()), /*pPaddingInfo=*/nullptr, plain, 128,
                          &size, NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain), size), "1234TEST6789");

  Bytes oaep = fromHex(kOaepMd5Ciphertext);
  unsigned char label[16] = {0};
  BCRYPT_OAEP_PADDING_INFO md5{L"MD5", label, sizeof label};
  size = 0;
  ASSERT_EQ(NCryptDecrypt(key_, oaep.data(), static_cast<DWORD>(oaep.size()), &md5, plain, 128, &size,
                          NCRYPT_PAD_OAEP_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain), size), "1234TEST6789");
}

}  // namespace
