// A token's key through the seam in this process: stored by its label with
// its persisted property, listed and opened again; and interoperating with
// the OpenSSL command line: a signature the token makes verifies with
// `openssl pkeyutl` from the exported public blob, and a ciphertext OpenSSL
// makes from that blob decrypts on the token, both with the paddings of the
// program's own tests (PKCS#1 with MD5; OAEP with MD5 and a 16-byte label,
// which no token does itself).
//
// A process loads a module once, with the environment it has then, so each
// token kind has one test, which sets the environment before the seam's
// first call.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop_support.h"
#include "keystore.h"
#include "token_support.h"

namespace {

using namespace keystore;
using testing_support::Bytes;
using testing_support::Ran;

const unsigned char kHash[16] = {0x02, 0x03, 0x05, 0x06, 0x08};

class TokenInteropTest : public ::testing::TestWithParam<const char*> {
 protected:
  TokenInteropTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnok-interop-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    tokens_ = std::make_unique<tokens::Tokens>(directory_ + "/tokens", std::vector<std::string>{GetParam()});
    for (const std::string& entry : tokens_->environment()) {
      const std::size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    setenv("VARNOK_PKCS11_REGISTRY", (directory_ + "/no-registry").c_str(), 1);
  }
  ~TokenInteropTest() override {
    tokens_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string directory_;
  std::unique_ptr<tokens::Tokens> tokens_;
};

TEST_P(TokenInteropTest, AStoredKeyOpensAgainAndServesOpenssl) {
  const std::string token = GetParam();
  const std::wstring uri = [&] {
    const std::string text = tokens_->uri(token, "pin-source=" + tokens_->pinFile(token));
    return std::wstring(text.begin(), text.end());
  }();
  NCRYPT_PROV_HANDLE provider = 0;
  ASSERT_EQ(NCryptOpenStorageProvider(&provider, uri.c_str(), 0), ERROR_SUCCESS);
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider, &key, L"RSA", L"INTEROP_RSA", 0, 0), ERROR_SUCCESS);
  DWORD version = 0x00030033;
  ASSERT_EQ(NCryptSetProperty(key, L"Version", reinterpret_cast<PBYTE>(&version), 4, NCRYPT_PERSIST_ONLY_FLAG),
            ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);

  // The key is stored by its label: a pair and the data object of its
  // persisted property, listed, opened again with its property.
  std::vector<std::string> objects = tokens_->objects(token);
  std::sort(objects.begin(), objects.end());
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].rfind("Data object", 0), 0u) << objects[0];
  EXPECT_EQ(objects[1].rfind("Private Key Object; RSA", 0), 0u) << objects[1];
  EXPECT_EQ(objects[2].rfind("Public Key Object; RSA 2048 bits", 0), 0u) << objects[2];
  NCryptKeyName* listed = nullptr;
  void* state = nullptr;
  ASSERT_EQ(NCryptEnumKeys(provider, nullptr, &listed, &state, 0), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(listed->pszName) + L" (" + listed->pszAlgid + L")", L"INTEROP_RSA (RSA)");
  NCryptFreeBuffer(listed);
  EXPECT_EQ(NCryptEnumKeys(provider, nullptr, &listed, &state, 0), NTE_NO_MORE_ITEMS);
  NCryptFreeBuffer(state);
  ASSERT_EQ(NCryptOpenKey(provider, &key, L"INTEROP_RSA", 0, 0), ERROR_SUCCESS);
  version = 0;
  DWORD size = 0;
  EXPECT_EQ(NCryptGetProperty(key, L"Version", reinterpret_cast<PBYTE>(&version), 4, &size, NCRYPT_PERSIST_ONLY_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(version, 0x00030033u);

  Bytes blob(1024);
  ASSERT_EQ(NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(), 1024, &size, 0), ERROR_SUCCESS);
  blob.resize(size);
  const Bytes rsaBlob = blob;
  blob.assign(1024, 0);
  const std::string pem = directory_ + "/public.pem";
  testing_support::publicBlobToPem(rsaBlob, pem);

  // Signed on the token, verified by openssl; one bit changed, refused.
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  Bytes signature(512);
  ASSERT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 512, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  signature.resize(size);
  EXPECT_EQ(size, 256u);
  const Bytes hash(kHash, kHash + 16);
  const Ran good = testing_support::opensslVerifiesMd5(directory_, pem, hash, signature);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output, "Signature Verified Successfully\n");
  signature[10] ^= 1;
  EXPECT_NE(testing_support::opensslVerifiesMd5(directory_, pem, hash, signature).status, 0);
  EXPECT_EQ(NCryptVerifySignature(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 256,
                                  NCRYPT_PAD_PKCS1_FLAG),
            NTE_BAD_SIGNATURE);
  // No number below the modulus is a signature, nor a value to encrypt
  // unpadded: refused before the token sees them (the TPM simulator stops
  // taking commands after a raw operation on one).
  Bytes allOnes(256, 0xFF);
  EXPECT_EQ(NCryptVerifySignature(key, &md5, const_cast<PBYTE>(kHash), 16, allOnes.data(), 256,
                                  NCRYPT_PAD_PKCS1_FLAG),
            NTE_BAD_SIGNATURE);
  Bytes raw(256);
  EXPECT_EQ(NCryptEncrypt(key, allOnes.data(), 256, nullptr, raw.data(), 256, &size, NCRYPT_NO_PADDING_FLAG),
            NTE_BAD_DATA);

  // Encrypted by openssl, decrypted on the token.
  Bytes cipher = testing_support::opensslEncryptsOaepMd5(directory_, pem);
  ASSERT_EQ(cipher.size(), 256u);
  unsigned char label[16] = {0};
  BCRYPT_OAEP_PADDING_INFO oaep{L"MD5", label, 16};
  unsigned char plain[256] = {0};
  ASSERT_EQ(NCryptDecrypt(key, cipher.data(), 256, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), size), "1234TEST6789");
  // Without the label the padding does not check out, and the token takes
  // the next decryption all the same.
  BCRYPT_OAEP_PADDING_INFO noLabel{L"MD5", nullptr, 0};
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, &noLabel, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), NTE_BAD_DATA);
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), ERROR_SUCCESS);
  // Nor is it a ciphertext.
  EXPECT_EQ(NCryptDecrypt(key, allOnes.data(), 256, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), NTE_BAD_DATA);
  // A decryption the token itself refuses (no PKCS#1 padding in it) leaves
  // the TPM token's session busy; the next decryption succeeds all the same.
  EXPECT_NE(NCryptDecrypt(key, cipher.data(), 256, nullptr, plain, 256, &size, NCRYPT_PAD_PKCS1_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, &oaep, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), size), "1234TEST6789");

  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  EXPECT_EQ(tokens_->objects(token), std::vector<std::string>{});

  // ECDSA: r and s as the platform gives them, verified by openssl; the key
  // has no name, so nothing of it stays once its handle is released.
  NCRYPT_KEY_HANDLE ecdsa = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider, &ecdsa, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(ecdsa, 0), ERROR_SUCCESS);
  Bytes digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(3 * i + 1);
  Bytes rs(64);
  ASSERT_EQ(NCryptSignHash(ecdsa, nullptr, digest.data(), 32, rs.data(), 64, &size, 0), ERROR_SUCCESS);
  ASSERT_EQ(size, 64u);
  EXPECT_EQ(NCryptVerifySignature(ecdsa, nullptr, digest.data(), 32, rs.data(), 64, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptExportKey(ecdsa, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob.data(), 1024, &size, 0), ERROR_SUCCESS);
  blob.resize(size);
  const std::string ecPem = directory_ + "/ec.pem", derFile = directory_ + "/ec.sig", digestFile = directory_ + "/digest";
  testing_support::eccPublicBlobToPem(blob, "P-256", ecPem);
  testing_support::writeFile(derFile, testing_support::derOfRs(rs));
  testing_support::writeFile(digestFile, digest);
  const Ran ecVerified = testing_support::openssl(
      {"pkeyutl", "-verify", "-pubin", "-inkey", ecPem, "-in", digestFile, "-sigfile", derFile});
  EXPECT_EQ(ecVerified.output, "Signature Verified Successfully\n");
  rs[63] ^= 1;
  EXPECT_EQ(NCryptVerifySignature(ecdsa, nullptr, digest.data(), 32, rs.data(), 64, 0), NTE_BAD_SIGNATURE);
  // SoftHSM2 holds it as session objects, which no other process sees; the
  // TPM token refuses those, so it is a pair of token objects until then.
  EXPECT_EQ(tokens_->objects(token).size(), token == "tpm" ? 2u : 0u);
  EXPECT_EQ(NCryptFreeObject(ecdsa), ERROR_SUCCESS);
  EXPECT_EQ(tokens_->objects(token), std::vector<std::string>{});

  // ECDH, where the token has it: agreed with the generator point, imported
  // as the peer, a key's raw secret is its own public x-coordinate; two keys
  // agree on one secret.
  if (token == "softhsm") {
    NCRYPT_KEY_HANDLE ecdh = 0, other = 0, generator = 0;
    ASSERT_EQ(NCryptCreatePersistedKey(provider, &ecdh, L"ECDH_P256", nullptr, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptFinalizeKey(ecdh, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptCreatePersistedKey(provider, &other, L"ECDH_P256", nullptr, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptFinalizeKey(other, 0), ERROR_SUCCESS);
    Bytes point = {0x45, 0x43, 0x4B, 0x31, 32, 0, 0, 0};  // ECDH P-256 public
    point.insert(point.end(), testing_support::kP256Generator, testing_support::kP256Generator + 64);
    ASSERT_EQ(NCryptImportKey(provider, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, &generator, point.data(),
                              static_cast<DWORD>(point.size()), 0),
              ERROR_SUCCESS);
    blob.assign(1024, 0);
    ASSERT_EQ(NCryptExportKey(ecdh, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob.data(), 1024, &size, 0), ERROR_SUCCESS);
    NCRYPT_SECRET_HANDLE secret = 0;
    ASSERT_EQ(NCryptSecretAgreement(ecdh, generator, &secret, 0), ERROR_SUCCESS);
    EXPECT_EQ(testing_support::rawSecretOf(secret), Bytes(blob.begin() + 8, blob.begin() + 40));
    EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
    NCRYPT_SECRET_HANDLE mine = 0, theirs = 0;
    ASSERT_EQ(NCryptSecretAgreement(ecdh, other, &mine, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptSecretAgreement(other, ecdh, &theirs, 0), ERROR_SUCCESS);
    const Bytes agreed = testing_support::rawSecretOf(mine);
    EXPECT_EQ(agreed.size(), 32u);
    EXPECT_EQ(agreed, testing_support::rawSecretOf(theirs));
    for (NCRYPT_HANDLE h : {mine, theirs, ecdh, other, generator}) EXPECT_EQ(NCryptFreeObject(h), ERROR_SUCCESS);

    // A DH public key, the peer of an agreement: stored under a name, it is
    // a DH public key object of the token, opens again with the numbers it
    // was given, and serves as the peer as the key it came from does.
    NCRYPT_KEY_HANDLE dh = 0, stored = 0, opened = 0;
    ASSERT_EQ(NCryptCreatePersistedKey(provider, &dh, L"DH", nullptr, 0, 0), ERROR_SUCCESS);
    DWORD bits = 2048;
    ASSERT_EQ(NCryptSetProperty(dh, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&bits), sizeof bits, 0),
              ERROR_SUCCESS);
    ASSERT_EQ(NCryptFinalizeKey(dh, 0), ERROR_SUCCESS);
    blob.assign(2048, 0);
    ASSERT_EQ(NCryptExportKey(dh, 0, BCRYPT_DH_PUBLIC_BLOB, nullptr, blob.data(), 2048, &size, 0), ERROR_SUCCESS);
    blob.resize(size);
    wchar_t name[] = L"INTEROP_DH";
    NCryptBuffer named{sizeof name, NCRYPTBUFFER_PKCS_KEY_NAME, name};
    NCryptBufferDesc parameters{0, 1, &named};
    ASSERT_EQ(NCryptImportKey(provider, 0, BCRYPT_DH_PUBLIC_BLOB, &parameters, &stored, blob.data(),
                              static_cast<DWORD>(blob.size()), 0),
              ERROR_SUCCESS);
    // pkcs11-tool has no name of its own for CKK_DH (2).
    EXPECT_EQ(tokens_->objects(token), std::vector<std::string>{"Public Key Object; unknown key algorithm 2"});
    ASSERT_EQ(NCryptOpenKey(provider, &opened, L"INTEROP_DH", 0, 0), ERROR_SUCCESS);
    Bytes again(2048);
    ASSERT_EQ(NCryptExportKey(opened, 0, BCRYPT_DH_PUBLIC_BLOB, nullptr, again.data(), 2048, &size, 0), ERROR_SUCCESS);
    again.resize(size);
    EXPECT_EQ(again, blob);
    NCRYPT_SECRET_HANDLE withItself = 0, withStored = 0;
    ASSERT_EQ(NCryptSecretAgreement(dh, dh, &withItself, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptSecretAgreement(dh, opened, &withStored, 0), ERROR_SUCCESS);
    const Bytes dhAgreed = testing_support::rawSecretOf(withItself);
    EXPECT_EQ(dhAgreed.size(), 256u);
    EXPECT_EQ(dhAgreed, testing_support::rawSecretOf(withStored));
    EXPECT_EQ(NCryptDeleteKey(opened, 0), ERROR_SUCCESS);
    for (NCRYPT_HANDLE h : {withItself, withStored, dh, stored}) EXPECT_EQ(NCryptFreeObject(h), ERROR_SUCCESS);
  }

  EXPECT_EQ(NCryptFreeObject(provider), ERROR_SUCCESS);
  EXPECT_EQ(tokens_->objects(token), std::vector<std::string>{});

  // A caller that never releases its handles: the process still ends
  // cleanly (nothing calls into the module after its own exit handlers).
  // SoftHSM2's session objects go with the process; the TPM token's
  // stand-ins would stay, so it is not asked.
  if (token == "softhsm") {
    ASSERT_EQ(NCryptOpenStorageProvider(&provider, uri.c_str(), 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptCreatePersistedKey(provider, &ecdsa, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptFinalizeKey(ecdsa, 0), ERROR_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenInteropTest, ::testing::Values("softhsm", "tpm"));

}  // namespace
