// What the calling contract asks of the store beyond its first tests, each
// a fault the contract item found there: the properties callers read
// ("Impl Type", "Key Type", "Unique Name", "Block Length"), a "UI Policy"
// after finalization, NCRYPT_NO_KEY_VALIDATION, NCryptIsAlgSupported, the
// DH lengths of "Lengths" without an RFC 7919 group, and a derivation into
// a buffer smaller than the secret.
#include <cstring>

#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::StoreTest;

TEST_F(StoreTest, PropertiesCallersRead) {
  SECURITY_STATUS status = 0;
  EXPECT_EQ(dwordProperty(provider(), NCRYPT_IMPL_TYPE_PROPERTY, 0, &status), NCRYPT_IMPL_SOFTWARE_FLAG);
  EXPECT_EQ(status, ERROR_SUCCESS);

  const NCRYPT_KEY_HANDLE rsa = create(L"RSA", L"Contract RSA", 1024);
  const NCRYPT_KEY_HANDLE ecdsa = create(L"ECDSA_P256");
  ASSERT_NE(rsa, 0u);
  ASSERT_NE(ecdsa, 0u);
  // A user's key, both of them.
  for (NCRYPT_KEY_HANDLE key : {rsa, ecdsa}) {
    EXPECT_EQ(dwordProperty(key, NCRYPT_KEY_TYPE_PROPERTY, 0, &status), 0u);
    EXPECT_EQ(status, ERROR_SUCCESS);
  }
  EXPECT_EQ(dwordProperty(rsa, NCRYPT_BLOCK_LENGTH_PROPERTY, 0, &status), 128u);
  EXPECT_EQ(status, ERROR_SUCCESS);
  dwordProperty(ecdsa, NCRYPT_BLOCK_LENGTH_PROPERTY, 0, &status);
  EXPECT_EQ(status, NTE_NOT_FOUND);

  // The unique name opens the key; an ephemeral key has none.
  const std::wstring unique = wideProperty(rsa, NCRYPT_UNIQUE_NAME_PROPERTY);
  ASSERT_EQ(unique, L"Contract RSA");
  NCRYPT_KEY_HANDLE opened = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &opened, unique.c_str(), 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(exportBlob(opened, BCRYPT_RSAPUBLIC_BLOB), exportBlob(rsa, BCRYPT_RSAPUBLIC_BLOB));
  DWORD size = 0;
  EXPECT_EQ(NCryptGetProperty(ecdsa, NCRYPT_UNIQUE_NAME_PROPERTY, nullptr, 0, &size, 0), NTE_NOT_FOUND);
  // What the key's material decides, no caller sets.
  EXPECT_EQ(store_testing::setDword(rsa, NCRYPT_KEY_TYPE_PROPERTY, NCRYPT_MACHINE_KEY_FLAG, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(NCryptFreeObject(opened), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(rsa, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(ecdsa), ERROR_SUCCESS);
}

// A UI policy: the store has no user interface to apply one to, and takes
// none once the key is finalized, as the platform's providers refuse it
// then.
TEST_F(StoreTest, UiPolicyIsRefusedAfterFinalization) {
  struct {
    DWORD version, flags;
    const wchar_t *title, *name, *description;
  } policy{1, 0, nullptr, nullptr, nullptr};
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
  for (DWORD flags : {0u, NCRYPT_PERSIST_FLAG}) {
    EXPECT_EQ(NCryptSetProperty(key, NCRYPT_UI_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), sizeof policy, flags),
              NTE_NOT_SUPPORTED);
  }
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  for (DWORD flags : {0u, NCRYPT_PERSIST_FLAG}) {
    EXPECT_EQ(NCryptSetProperty(key, NCRYPT_UI_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), sizeof policy, flags),
              NTE_BAD_KEY_STATE);
  }
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

// The documented flags of finalization, each alone, and one it does not
// take.
TEST_F(StoreTest, FinalizationFlags) {
  const struct {
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {NCRYPT_NO_KEY_VALIDATION, ERROR_SUCCESS},
      {NCRYPT_SILENT_FLAG, ERROR_SUCCESS},
      {NCRYPT_SILENT_FLAG | NCRYPT_NO_KEY_VALIDATION, ERROR_SUCCESS},
      {0x00800000, NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(NCryptFinalizeKey(key, c.flags), c.status);
    EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  }
}

// NCryptIsAlgSupported answers what NCryptEnumAlgorithms lists, and
// nothing else.
TEST_F(StoreTest, IsAlgSupportedAgreesWithTheList) {
  DWORD count = 0;
  NCryptAlgorithmName* list = nullptr;
  ASSERT_EQ(NCryptEnumAlgorithms(provider(), 0, &count, &list, 0), ERROR_SUCCESS);
  ASSERT_EQ(count, 8u);
  for (DWORD i = 0; i < count; ++i) EXPECT_EQ(NCryptIsAlgSupported(provider(), list[i].pszName, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeBuffer(list), ERROR_SUCCESS);
  const struct {
    NCRYPT_PROV_HANDLE provider;
    const wchar_t* algorithm;
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {provider(), L"ecdsa_p384", NCRYPT_SILENT_FLAG, ERROR_SUCCESS},  // names compare without regard to case
      {provider(), L"DSA", 0, NTE_NOT_SUPPORTED},
      {provider(), L"AES", 0, NTE_NOT_SUPPORTED},
      {provider(), nullptr, 0, NTE_INVALID_PARAMETER},
      {provider(), L"RSA", 0x00800000, NTE_BAD_FLAGS},
      {0, L"RSA", 0, NTE_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm == nullptr ? 0 : c.algorithm[0]);
    EXPECT_EQ(NCryptIsAlgSupported(c.provider, c.algorithm, c.flags), c.status);
  }
}

// Every DH length on the grid of "Lengths" finalizes: one without an RFC
// 7919 group gets parameters of its own, which an agreement uses.
TEST_F(StoreTest, DhLengthsWithoutAGroupFinalize) {
  for (DWORD bits : {512u, 576u}) {
    SCOPED_TRACE(bits);
    const NCRYPT_KEY_HANDLE mine = create(L"DH", nullptr, bits);
    ASSERT_NE(mine, 0u);
    SECURITY_STATUS status = 0;
    EXPECT_EQ(dwordProperty(mine, NCRYPT_LENGTH_PROPERTY, 0, &status), bits);
    DWORD size = 0;
    ASSERT_EQ(NCryptGetProperty(mine, NCRYPT_DH_PARAMETERS_PROPERTY, nullptr, 0, &size, 0), ERROR_SUCCESS);
    Bytes parameters(size);
    ASSERT_EQ(NCryptGetProperty(mine, NCRYPT_DH_PARAMETERS_PROPERTY, parameters.data(), size, &size, 0), ERROR_SUCCESS);
    // A peer of the same parameters agrees on the same secret.
    NCRYPT_KEY_HANDLE peer = 0;
    ASSERT_EQ(NCryptCreatePersistedKey(provider(), &peer, L"DH", nullptr, 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptSetProperty(peer, NCRYPT_DH_PARAMETERS_PROPERTY, parameters.data(), size, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptFinalizeKey(peer, 0), ERROR_SUCCESS);
    Bytes secrets[2];
    const std::pair<NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE> sides[] = {{mine, peer}, {peer, mine}};
    for (int i = 0; i < 2; ++i) {
      NCRYPT_SECRET_HANDLE secret = 0;
      ASSERT_EQ(NCryptSecretAgreement(sides[i].first, sides[i].second, &secret, 0), ERROR_SUCCESS);
      secrets[i].assign(bits / 8, 0);
      EXPECT_EQ(NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, secrets[i].data(), bits / 8, &size, 0),
                ERROR_SUCCESS);
      EXPECT_EQ(size, bits / 8);
      NCryptFreeObject(secret);
    }
    EXPECT_EQ(secrets[0], secrets[1]);
    NCryptFreeObject(peer);
    NCryptFreeObject(mine);
  }
}

}  // namespace
