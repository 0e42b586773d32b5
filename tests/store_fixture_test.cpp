// Key files written by an earlier version of the store (tests/fixtures/
// store_v1, see its README) still list, open with the same numbers and
// properties, and delete.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"

namespace {

namespace fs = std::filesystem;
using namespace keystore;
using store_testing::Bytes;
using store_testing::StoreTest;

const fs::path kFixture = fs::path(VARNOK_FIXTURES) / "store_v1";

Bytes readBlob(const std::string& name) {
  std::ifstream in(kFixture / "blobs" / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What each fixture key must show: opened under another spelling of its name,
// it exports the blob recorded when it was written.
struct FixtureKey {
  const wchar_t* name;
  const wchar_t* otherSpelling;
  const wchar_t* algorithm;
  const wchar_t* blobType;  // null: no export to compare
  const char* blob;
};

const FixtureKey kKeys[] = {
    {L"Fixture RSA", L"FIXTURE rsa", L"RSA", BCRYPT_RSAFULLPRIVATE_BLOB, "rsa.rsafullprivate"},
    {L"Fixture P-256", L"fixture p-256", L"ECDSA_P256", BCRYPT_ECCPRIVATE_BLOB, "p256.eccprivate"},
    {L"Fixture DH", L"FIXTURE DH", L"DH", nullptr, nullptr},
    {L"Fixture public RSA", L"fixture PUBLIC rsa", L"RSA", BCRYPT_RSAPUBLIC_BLOB, "rsa.rsapublic"},
    {L"\u00c4RGER \u041a\u043b\u044e\u0447", L"\u00e4rger \u043a\u043b\u044e\u0447", L"ECDSA_P384",
     BCRYPT_ECCPRIVATE_BLOB, "non_ascii_name.eccprivate"},
    // Named under the legacy rule (ASCII letters folded only): found all the
    // same, under any spelling.
    {L"\u00d6L \u03a9mega", L"\u00f6l \u03c9MEGA", L"ECDH_P256", BCRYPT_ECCPRIVATE_BLOB, "legacy_name.eccprivate"},
};

class FixtureTest : public StoreTest {
 protected:
  FixtureTest() {
    fs::create_directories(directory());
    fs::permissions(home() + "/data", fs::perms::owner_all);
    fs::permissions(home() + "/data/varnok", fs::perms::owner_all);
    fs::permissions(directory(), fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(kFixture / "keys")) {
      const fs::path target = fs::path(directory()) / entry.path().filename();
      fs::copy_file(entry.path(), target);
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  std::string directory() const { return home() + "/data/varnok/keys"; }

};

TEST_F(FixtureTest, KeysOfTheFirstFormatListOpenAndDelete) {
  std::vector<std::wstring> expected;
  for (const FixtureKey& k : kKeys) expected.push_back(std::wstring(k.name) + L" (" + k.algorithm + L")");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listKeys(), expected);

  for (const FixtureKey& k : kKeys) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(k.name)));
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptOpenKey(provider(), &key, k.otherSpelling, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(wideProperty(key, NCRYPT_NAME_PROPERTY), k.name);
    EXPECT_EQ(wideProperty(key, NCRYPT_ALGORITHM_PROPERTY), k.algorithm);
    if (k.blobType != nullptr) {
      EXPECT_EQ(exportBlob(key, k.blobType), readBlob(k.blob));
    }
    ASSERT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
    NCRYPT_KEY_HANDLE again = 0;
    EXPECT_EQ(NCryptOpenKey(provider(), &again, k.name, 0, 0), NTE_BAD_KEYSET);
  }
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{});
}

// The properties that were persisted with the keys, and what only the key's
// numbers give.
TEST_F(FixtureTest, PropertiesAndNumbersOfTheFirstFormat) {
  NCRYPT_KEY_HANDLE rsa = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &rsa, L"Fixture RSA", 0, 0), ERROR_SUCCESS);
  SECURITY_STATUS status = NTE_FAIL;
  EXPECT_EQ(dwordProperty(rsa, NCRYPT_VERSION_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 0x00030033u);
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(dwordProperty(rsa, NCRYPT_LENGTH_PROPERTY, 0, &status), 2048u);
  EXPECT_EQ(dwordProperty(rsa, NCRYPT_EXPORT_POLICY_PROPERTY, 0, &status),
            NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  // A property persisted now rewrites the file in the current version, with
  // the same key in it.
  const fs::path rsaFile = fs::path(directory()) / "d1457a9d164bcbccd17f5baec45849b66edd95fa3deb7ec9ca449a818dde1f54.key";
  ASSERT_EQ(store_testing::setDword(rsa, NCRYPT_VERSION_PROPERTY, 0x00040000, NCRYPT_PERSIST_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(rsa), ERROR_SUCCESS);
  std::ifstream rewritten(rsaFile, std::ios::binary);
  char header[12] = {};
  rewritten.read(header, sizeof header);
  EXPECT_EQ(std::string(header, 12), std::string("VARNOKKF\x02\0\0\0", 12));
  ASSERT_EQ(NCryptOpenKey(provider(), &rsa, L"Fixture RSA", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(dwordProperty(rsa, NCRYPT_VERSION_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 0x00040000u);
  EXPECT_EQ(exportBlob(rsa, BCRYPT_RSAFULLPRIVATE_BLOB), readBlob("rsa.rsafullprivate"));
  EXPECT_EQ(NCryptFreeObject(rsa), ERROR_SUCCESS);

  NCRYPT_KEY_HANDLE dh = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &dh, L"Fixture DH", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(dwordProperty(dh, NCRYPT_LENGTH_PROPERTY, 0, &status), 2048u);
  DWORD size = 0;
  ASSERT_EQ(NCryptGetProperty(dh, NCRYPT_DH_PARAMETERS_PROPERTY, nullptr, 0, &size, 0), ERROR_SUCCESS);
  Bytes parameters(size);
  ASSERT_EQ(NCryptGetProperty(dh, NCRYPT_DH_PARAMETERS_PROPERTY, parameters.data(), size, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(parameters, readBlob("dh.dhparameters"));
  // The private half is there: the key agrees with itself.
  NCRYPT_SECRET_HANDLE secret = 0;
  EXPECT_EQ(NCryptSecretAgreement(dh, dh, &secret, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(dh), ERROR_SUCCESS);

  // The key named under the legacy rule opens under the spelling that found
  // it before, and then moves to its current name, under which any spelling
  // finds it.
  const char kLegacyFile[] = "92e81f7fbe3a885565e22aabc84f270714a3a43593fba5dded0a57f565cc022d.key";
  const char kCurrentFile[] = "443ad8b4f1bcfee8bfa77c7046269bdf2959e92f5f96e6ced3ed3d4db910e439.key";
  ASSERT_TRUE(fs::exists(fs::path(directory()) / kLegacyFile));
  NCRYPT_KEY_HANDLE legacy = 0;
  EXPECT_EQ(NCryptOpenKey(provider(), &legacy, L"\u00d6L \u03a9MEGA", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(legacy), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(fs::path(directory()) / kLegacyFile));
  EXPECT_TRUE(fs::exists(fs::path(directory()) / kCurrentFile));
  EXPECT_EQ(NCryptOpenKey(provider(), &legacy, L"\u00f6l \u03c9mega", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(exportBlob(legacy, BCRYPT_ECCPRIVATE_BLOB), readBlob("legacy_name.eccprivate"));
  EXPECT_EQ(NCryptFreeObject(legacy), ERROR_SUCCESS);

  NCRYPT_KEY_HANDLE pub = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &pub, L"Fixture public RSA", 0, 0), ERROR_SUCCESS);
  const unsigned char hash[32] = {1};
  unsigned char signature[256];
  EXPECT_EQ(NCryptSignHash(pub, nullptr, const_cast<PBYTE>(hash), 32, signature, sizeof signature, &size,
                           NCRYPT_PAD_PSS_FLAG),
            NTE_BAD_KEY);  // a public key alone signs nothing
  EXPECT_EQ(NCryptFreeObject(pub), ERROR_SUCCESS);
}

}  // namespace
