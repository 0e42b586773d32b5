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
using store_testing::kSignatureTestHash;
using store_testing::StoreTest;

using testing_support::le32;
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

// The signature test's signing (PKCS#1, MD5, the fixed 16-byte hash),
// verified by openssl over the exported public blob.
TEST_F(StoreTest, OpensslVerifiesAPkcs1Md5SignatureOfTheStore) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  const std::string pem = home() + "/public.pem";
  publicBlobToPem(exportBlob(key, BCRYPT_RSAPUBLIC_BLOB), pem);
  Bytes signature = store_testing::signTestHash(key);
  ASSERT_FALSE(signature.empty());
  const Bytes hash(kSignatureTestHash, kSignatureTestHash + 16);
  const Ran good = testing_support::opensslVerifiesMd5(home(), pem, hash, signature);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output, "Signature Verified Successfully\n");
  // The same check fails for a signature with one bit changed.
  signature[10] ^= 1;
  const Ran bad = testing_support::opensslVerifiesMd5(home(), pem, hash, signature);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("Signature Verification Failure\n"), std::string::npos) << bad.output;
  NCryptFreeObject(key);
}

// The encryption test's padding (OAEP, MD5, 16-byte zero label): openssl
// encrypts with the exported public key; the store decrypts.
TEST_F(StoreTest, TheStoreDecryptsWhatOpensslEncryptsWithOaepMd5AndALabel) {
  const NCRYPT_KEY_HANDLE key = rsa2048();
  const std::string pem = home() + "/public.pem";
  publicBlobToPem(exportBlob(key, BCRYPT_RSAPUBLIC_BLOB), pem);
  Bytes cipher = testing_support::opensslEncryptsOaepMd5(home(), pem);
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

// --- ECC blobs against the OpenSSL command line ------------------------------
//
// The store's ECC blobs (magic, cbKey, then X, Y and d big-endian) are read
// here by hand into SEC1 keys (RFC 5915), DER laid out byte by byte, for
// openssl to check; and keys that openssl made are read by hand into blobs for
// the store. No OpenSSL library call takes part.

// Der builds DER by hand: a tag, its length (short or long form) and content.
Bytes der(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// DerReader walks DER by hand: one element at a time, its tag checked.
class DerReader {
 public:
  explicit DerReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  // next gives the content of the next element, which must carry tag; empty
  // with a test failure recorded otherwise.
  Bytes next(unsigned char tag) {
    if (at_ + 2 > bytes_.size() || bytes_[at_] != tag) {
      ADD_FAILURE() << "no DER element of tag " << int(tag) << " at " << at_;
      at_ = bytes_.size();
      return {};
    }
    std::size_t length = bytes_[at_ + 1];
    at_ += 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      length = 0;
      for (std::size_t i = 0; i < count && at_ < bytes_.size(); ++i) length = length << 8 | bytes_[at_++];
    }
    if (at_ + length > bytes_.size()) {
      ADD_FAILURE() << "DER element runs past the end";
      at_ = bytes_.size();
      return {};
    }
    Bytes content(bytes_.begin() + at_, bytes_.begin() + at_ + length);
    at_ += length;
    return content;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// The curves, with the DER of their object identifiers and the blob magics.
struct Curve {
  const char* name;           // as openssl names it
  const wchar_t* ecdsa;       // the algorithm names of the store
  const wchar_t* ecdh;
  std::size_t cbKey;
  Bytes oid;                  // OBJECT IDENTIFIER content
  DWORD ecdsaPublic, ecdsaPrivate, ecdhPublic, ecdhPrivate;
};

const Curve kCurves[] = {
    {"prime256v1", L"ECDSA_P256", L"ECDH_P256", 32, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07},  // 1.2.840.10045.3.1.7
     0x31534345, 0x32534345, 0x314B4345, 0x324B4345},
    {"secp384r1", L"ECDSA_P384", L"ECDH_P384", 48, {0x2B, 0x81, 0x04, 0x00, 0x22},  // 1.3.132.0.34
     0x33534345, 0x34534345, 0x334B4345, 0x344B4345},
    {"secp521r1", L"ECDSA_P521", L"ECDH_P521", 66, {0x2B, 0x81, 0x04, 0x00, 0x23},  // 1.3.132.0.35
     0x35534345, 0x36534345, 0x354B4345, 0x364B4345},
};

const Bytes kEcPublicKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};  // 1.2.840.10045.2.1

// sec1 is an ECPrivateKey: version 1, d, the curve, and the point 04 || X || Y
// unless it is left out (openssl then derives it from d).
Bytes sec1(const Curve& curve, const Bytes& d, const Bytes& point) {
  Bytes body = joined({der(0x02, {0x01}), der(0x04, d), der(0xA0, der(0x06, curve.oid))});
  if (!point.empty()) body = joined({body, der(0xA1, der(0x03, joined({{0x00}, point})))});
  return der(0x30, body);
}

// spki is the SubjectPublicKeyInfo of the point 04 || X || Y.
Bytes spki(const Curve& curve, const Bytes& point) {
  return der(0x30, joined({der(0x30, joined({der(0x06, kEcPublicKeyOid), der(0x06, curve.oid)})),
                           der(0x03, joined({{0x00}, point}))}));
}

Bytes range(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// The blobs of keys the store made, for each curve and both algorithms: their
// headers are the platform's, the public blob's point is the private blob's,
// openssl finds (X, Y, d) a valid key and derives the same point from d.
TEST_F(StoreTest, OpensslReadsTheStoresEccBlobs) {
  const std::string full = home() + "/full.der", bare = home() + "/bare.der", pub = home() + "/pub.der";
  for (const Curve& curve : kCurves) {
    for (const bool ecdsa : {true, false}) {
      SCOPED_TRACE(std::string(curve.name) + (ecdsa ? " ECDSA" : " ECDH"));
      const NCRYPT_KEY_HANDLE key =
          create(ecdsa ? curve.ecdsa : curve.ecdh, nullptr, 0, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
      const Bytes publicBlob = exportBlob(key, BCRYPT_ECCPUBLIC_BLOB);
      const Bytes privateBlob = exportBlob(key, BCRYPT_ECCPRIVATE_BLOB);
      NCryptFreeObject(key);
      const std::size_t n = curve.cbKey;
      ASSERT_EQ(publicBlob.size(), 8 + 2 * n);
      ASSERT_EQ(privateBlob.size(), 8 + 3 * n);
      EXPECT_EQ(le32(publicBlob, 0), ecdsa ? curve.ecdsaPublic : curve.ecdhPublic);
      EXPECT_EQ(le32(privateBlob, 0), ecdsa ? curve.ecdsaPrivate : curve.ecdhPrivate);
      EXPECT_EQ(le32(publicBlob, 4), n);
      EXPECT_EQ(le32(privateBlob, 4), n);
      EXPECT_EQ(range(privateBlob, 8, 2 * n), range(publicBlob, 8, 2 * n));
      const Bytes point = joined({{0x04}, range(publicBlob, 8, 2 * n)});
      const Bytes d = range(privateBlob, 8 + 2 * n, n);

      writeFile(full, sec1(curve, d, joined({{0x04}, range(privateBlob, 8, 2 * n)})));
      const Ran checked = openssl({"pkey", "-inform", "DER", "-in", full, "-check", "-noout"});
      EXPECT_EQ(checked.status, 0) << checked.output;
      EXPECT_EQ(checked.output, "Key is valid\n");

      writeFile(bare, sec1(curve, d, {}));
      const Ran derived = openssl({"pkey", "-inform", "DER", "-in", bare, "-pubout", "-outform", "DER", "-out", pub});
      ASSERT_EQ(derived.status, 0) << derived.output;
      EXPECT_EQ(readFile(pub), spki(curve, point));
    }
  }
}

// signatureDer turns the store's r || s into the DER that openssl reads: a
// SEQUENCE of two INTEGERs, each without leading zeros and with a zero byte
// before a high bit.
Bytes signatureDer(const Bytes& rs) {
  const std::size_t half = rs.size() / 2;
  auto integer = [](Bytes value) {
    while (value.size() > 1 && value[0] == 0 && (value[1] & 0x80) == 0) value.erase(value.begin());
    if (value[0] & 0x80) value.insert(value.begin(), 0x00);
    return der(0x02, value);
  };
  return der(0x30, joined({integer(range(rs, 0, half)), integer(range(rs, half, half))}));
}

// Keys openssl made, read by hand from their SEC1 DER into private blobs: the
// store takes them (it checks that d gives the point), gives back the same
// public numbers, and its ECDSA signatures verify with openssl's own key file.
TEST_F(StoreTest, TheStoreReadsEccKeysThatOpensslMade) {
  const std::string keyFile = home() + "/key.der", hash = home() + "/hash.bin", sig = home() + "/sig.der";
  Bytes digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(0xA0 + i);
  writeFile(hash, digest);
  for (const Curve& curve : kCurves) {
    SCOPED_TRACE(curve.name);
    const Ran made = openssl({"ecparam", "-name", curve.name, "-genkey", "-noout", "-outform", "DER", "-out", keyFile});
    ASSERT_EQ(made.status, 0) << made.output;
    DerReader outer(readFile(keyFile));
    DerReader key(outer.next(0x30));
    EXPECT_EQ(key.next(0x02), Bytes{0x01});
    Bytes d = key.next(0x04);
    ASSERT_LE(d.size(), curve.cbKey);
    d.insert(d.begin(), curve.cbKey - d.size(), 0x00);
    EXPECT_EQ(DerReader(key.next(0xA0)).next(0x06), curve.oid);
    const Bytes bits = DerReader(key.next(0xA1)).next(0x03);
    ASSERT_EQ(bits.size(), 2 + 2 * curve.cbKey);
    ASSERT_EQ(bits[0], 0x00);
    ASSERT_EQ(bits[1], 0x04);  // uncompressed
    const Bytes xy = range(bits, 2, 2 * curve.cbKey);

    for (const bool ecdsa : {true, false}) {
      SCOPED_TRACE(ecdsa ? "ECDSA" : "ECDH");
      Bytes blob;
      putLe32(blob, ecdsa ? curve.ecdsaPrivate : curve.ecdhPrivate);
      putLe32(blob, static_cast<DWORD>(curve.cbKey));
      blob = joined({blob, xy, d});
      NCRYPT_KEY_HANDLE imported = 0;
      ASSERT_EQ(NCryptImportKey(provider(), 0, BCRYPT_ECCPRIVATE_BLOB, nullptr, &imported, blob.data(),
                                static_cast<DWORD>(blob.size()), 0),
                ERROR_SUCCESS);
      const Bytes publicBlob = exportBlob(imported, BCRYPT_ECCPUBLIC_BLOB);
      ASSERT_EQ(publicBlob.size(), 8 + 2 * curve.cbKey);
      EXPECT_EQ(le32(publicBlob, 0), ecdsa ? curve.ecdsaPublic : curve.ecdhPublic);
      EXPECT_EQ(range(publicBlob, 8, 2 * curve.cbKey), xy);
      if (ecdsa) {
        Bytes rs(2 * curve.cbKey);
        DWORD size = 0;
        ASSERT_EQ(NCryptSignHash(imported, nullptr, digest.data(), static_cast<DWORD>(digest.size()), rs.data(),
                                 static_cast<DWORD>(rs.size()), &size, 0),
                  ERROR_SUCCESS);
        ASSERT_EQ(size, rs.size());
        writeFile(sig, signatureDer(rs));
        const Ran verified = openssl({"pkeyutl", "-verify", "-keyform", "DER", "-inkey", keyFile, "-in", hash,
                                      "-sigfile", sig});
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_EQ(verified.output, "Signature Verified Successfully\n");
      }
      NCryptFreeObject(imported);
    }
  }
}

}  // namespace
