// The Windows seam (keystore/windows/forward.cpp) against a stand-in for the
// platform library: this executable defines the ncrypt functions itself and
// does not link ncrypt. What is checked is the release-after-deletion guard:
// on the platform a successful NCryptDeleteKey frees the key handle, so the
// caller's later NCryptFreeObject of it must not reach the library.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"

namespace {

// Library is the stand-in's state: the live handles, the next value it hands
// out (a freed value may be handed out again), scripted statuses and the
// releases that reached it.
struct Library {
  std::set<std::uintptr_t> live;
  std::uintptr_t next = 0x100;
  SECURITY_STATUS deleteStatus = ERROR_SUCCESS;
  SECURITY_STATUS handOutStatus = ERROR_SUCCESS;
  std::vector<std::uintptr_t> releases;

  SECURITY_STATUS handOut(std::uintptr_t* handle) {
    *handle = next;  // also on failure: an out value must not be trusted then
    if (handOutStatus != ERROR_SUCCESS) return handOutStatus;
    live.insert(next);
    return ERROR_SUCCESS;
  }
};

Library library;

}  // namespace

extern "C" {

SECURITY_STATUS WINAPI NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR, DWORD) {
  return library.handOut(phProvider);
}
SECURITY_STATUS WINAPI NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* phKey, LPCWSTR, LPCWSTR, DWORD,
                                                DWORD) {
  return library.handOut(phKey);
}
SECURITY_STATUS WINAPI NCryptOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* phKey, LPCWSTR, DWORD, DWORD) {
  return library.handOut(phKey);
}
SECURITY_STATUS WINAPI NCryptImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*,
                                       NCRYPT_KEY_HANDLE* phKey, PBYTE, DWORD, DWORD) {
  return library.handOut(phKey);
}
SECURITY_STATUS WINAPI NCryptSecretAgreement(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE* phSecret,
                                             DWORD) {
  return library.handOut(phSecret);
}
SECURITY_STATUS WINAPI NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD) {
  if (library.live.count(hKey) == 0) return NTE_INVALID_HANDLE;
  if (library.deleteStatus == ERROR_SUCCESS) library.live.erase(hKey);  // deletion frees the handle
  return library.deleteStatus;
}
SECURITY_STATUS WINAPI NCryptFreeObject(NCRYPT_HANDLE hObject) {
  library.releases.push_back(hObject);
  return library.live.erase(hObject) != 0 ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

// The rest of the library: not part of the guard.
SECURITY_STATUS WINAPI NCryptEnumStorageProviders(DWORD*, NCryptProviderName**, DWORD) { return NTE_NOT_SUPPORTED; }
#include "ncrypt_unsupported.inc"
SECURITY_STATUS WINAPI NCryptFreeBuffer(PVOID) { return NTE_NOT_SUPPORTED; }

}  // extern "C"

namespace {

using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;

class WindowsSeamTest : public ::testing::Test {
 protected:
  WindowsSeamTest() {
    library = Library();
    EXPECT_EQ(keystore::NCryptOpenStorageProvider(&provider, L"KSP", 0), ERROR_SUCCESS);
    library.next = 0x200;
  }

  // createAndDelete makes a key, deletes it with the library answering
  // deleteStatus, and returns the key's handle.
  NCRYPT_KEY_HANDLE createAndDelete(SECURITY_STATUS deleteStatus) {
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(keystore::NCryptCreatePersistedKey(provider, &key, L"RSA", L"TEST_RSA", 0, 0), ERROR_SUCCESS);
    library.deleteStatus = deleteStatus;
    EXPECT_EQ(keystore::NCryptDeleteKey(key, 0), deleteStatus);
    library.deleteStatus = ERROR_SUCCESS;
    return key;
  }

  NCRYPT_PROV_HANDLE provider = 0;
};

TEST_F(WindowsSeamTest, ReleaseAfterASuccessfulDeletionNeverReachesTheLibrary) {
  const NCRYPT_KEY_HANDLE key = createAndDelete(ERROR_SUCCESS);
  EXPECT_EQ(keystore::NCryptFreeObject(key), NTE_INVALID_HANDLE);
  EXPECT_TRUE(library.releases.empty());
  // The provider handle, never deleted, is released by the library.
  EXPECT_EQ(keystore::NCryptFreeObject(provider), ERROR_SUCCESS);
  EXPECT_EQ(library.releases, std::vector<std::uintptr_t>{provider});
}

// A refused deletion (Wine answers NTE_NOT_SUPPORTED) leaves the handle live:
// its release is the library's, and frees it.
TEST_F(WindowsSeamTest, ReleaseAfterARefusedDeletionIsForwarded) {
  const NCRYPT_KEY_HANDLE key = createAndDelete(NTE_NOT_SUPPORTED);
  EXPECT_EQ(keystore::NCryptFreeObject(key), ERROR_SUCCESS);
  EXPECT_EQ(library.releases, std::vector<std::uintptr_t>{key});
  EXPECT_EQ(library.live.count(key), 0u);
}

// The library may hand out a freed value again, through any function that
// makes a handle; that new object's release must reach the library.
TEST_F(WindowsSeamTest, AValueHandedOutAgainIsReleasedByTheLibrary) {
  const std::vector<std::pair<const char*, std::function<SECURITY_STATUS(std::uintptr_t*)>>> makers = {
      {"NCryptCreatePersistedKey",
       [&](std::uintptr_t* h) { return keystore::NCryptCreatePersistedKey(provider, h, L"RSA", L"K", 0, 0); }},
      {"NCryptOpenKey", [&](std::uintptr_t* h) { return keystore::NCryptOpenKey(provider, h, L"K", 0, 0); }},
      {"NCryptImportKey",
       [&](std::uintptr_t* h) {
         return keystore::NCryptImportKey(provider, 0, L"RSAPUBLICBLOB", nullptr, h, nullptr, 0, 0);
       }},
      {"NCryptSecretAgreement", [&](std::uintptr_t* h) { return keystore::NCryptSecretAgreement(1, 1, h, 0); }},
      {"NCryptOpenStorageProvider",
       [&](std::uintptr_t* h) { return keystore::NCryptOpenStorageProvider(h, L"KSP", 0); }},
  };
  for (const auto& [name, make] : makers) {
    library.releases.clear();
    const NCRYPT_KEY_HANDLE key = createAndDelete(ERROR_SUCCESS);
    library.next = key;
    std::uintptr_t again = 0;
    ASSERT_EQ(make(&again), ERROR_SUCCESS) << name;
    ASSERT_EQ(again, key) << name;
    EXPECT_EQ(keystore::NCryptFreeObject(again), ERROR_SUCCESS) << name;
    EXPECT_EQ(library.releases, std::vector<std::uintptr_t>{key}) << name;
    library.next = key + 0x10;
  }
}

// A call that fails hands out nothing, whatever it left in its out value:
// the freed handle stays answered by the seam.
TEST_F(WindowsSeamTest, AFailedCallThatWritesTheFreedValueHandsNothingOut) {
  const NCRYPT_KEY_HANDLE key = createAndDelete(ERROR_SUCCESS);
  library.next = key;
  library.handOutStatus = NTE_NOT_SUPPORTED;
  NCRYPT_KEY_HANDLE other = 0;
  EXPECT_EQ(keystore::NCryptOpenKey(provider, &other, L"TEST_RSA", 0, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(keystore::NCryptFreeObject(key), NTE_INVALID_HANDLE);
  EXPECT_TRUE(library.releases.empty());
}

}  // namespace
