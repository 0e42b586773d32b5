// ncrypt_dying: a stand-in for the platform's ncrypt.dll that ends, hangs
// or breaks the process in NCryptSignHash, for the supervisor's tests under
// Wine (tests/wine_supervisor.sh). It has one provider, "Dying KSP", which
// opens, makes and finalizes a key, and opens and deletes one by its name;
// VARNOK_DYING_WAY says what NCryptSignHash does:
//   exit    writes one line to standard error, then exit(0)
//   abort   writes an assertion's message, then abort()
//   crash   writes through a null pointer
//   hang    never returns (a minute at most)
// Every other function answers NTE_NOT_SUPPORTED.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keystore.h"

namespace {

wchar_t kName[] = L"Dying KSP";
wchar_t kComment[] = L"";
NCryptProviderName kProviders[] = {{kName, kComment}};

constexpr NCRYPT_PROV_HANDLE kProvider = 0x51;
constexpr NCRYPT_KEY_HANDLE kKey = 0x52;

bool wayIs(const char* way) {
  const char* given = std::getenv("VARNOK_DYING_WAY");
  return given != nullptr && std::strcmp(given, way) == 0;
}

}  // namespace

extern "C" {

SECURITY_STATUS WINAPI NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                                  DWORD) {
  *pdwProviderCount = 1;
  *ppProviderList = kProviders;
  return ERROR_SUCCESS;
}
SECURITY_STATUS WINAPI NCryptFreeBuffer(PVOID) { return ERROR_SUCCESS; }
SECURITY_STATUS WINAPI NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR name, DWORD) {
  if (name == nullptr || std::wcscmp(name, kName) != 0) return NTE_BAD_KEYSET;
  *phProvider = kProvider;
  return ERROR_SUCCESS;
}
SECURITY_STATUS WINAPI NCryptFreeObject(NCRYPT_HANDLE) { return ERROR_SUCCESS; }
SECURITY_STATUS WINAPI NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* phKey, LPCWSTR, LPCWSTR, DWORD,
                                                DWORD) {
  *phKey = kKey;
  return ERROR_SUCCESS;
}
SECURITY_STATUS WINAPI NCryptOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE* phKey, LPCWSTR name, DWORD, DWORD) {
  if (name == nullptr || std::wcscmp(name, L"TEST_RSA") != 0) return NTE_BAD_KEYSET;
  *phKey = kKey;
  return ERROR_SUCCESS;
}
SECURITY_STATUS WINAPI NCryptFinalizeKey(NCRYPT_KEY_HANDLE, DWORD) { return ERROR_SUCCESS; }
SECURITY_STATUS WINAPI NCryptDeleteKey(NCRYPT_KEY_HANDLE, DWORD) { return ERROR_SUCCESS; }
SECURITY_STATUS WINAPI NCryptSignHash(NCRYPT_KEY_HANDLE, VOID*, PBYTE, DWORD, PBYTE, DWORD, DWORD*, DWORD) {
  if (wayIs("exit")) {
    std::fprintf(stderr, "dying ncrypt: exit(0) in NCryptSignHash\n");
    std::fflush(stderr);
    std::exit(0);
  }
  if (wayIs("abort")) {
    std::fprintf(stderr, "ncrypt_dying.cpp:70: NCryptSignHash: Assertion `key' failed.\n");
    std::fflush(stderr);
    std::abort();
  }
  if (wayIs("crash")) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (wayIs("hang")) Sleep(60000);
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*,
                                       NCRYPT_KEY_HANDLE*, PBYTE, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptSecretAgreement(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptIsAlgSupported(NCRYPT_PROV_HANDLE, LPCWSTR, DWORD) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS WINAPI NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE, DWORD, DWORD*, NCryptAlgorithmName**, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptEnumKeys(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName**, PVOID*, DWORD) {
  return NTE_NO_MORE_ITEMS;
}
SECURITY_STATUS WINAPI NCryptSetProperty(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) { return ERROR_SUCCESS; }
SECURITY_STATUS WINAPI NCryptGetProperty(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptExportKey(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*, PBYTE, DWORD,
                                       DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptEncrypt(NCRYPT_KEY_HANDLE, PBYTE, DWORD, VOID*, PBYTE, DWORD, DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptDecrypt(NCRYPT_KEY_HANDLE, PBYTE, DWORD, VOID*, PBYTE, DWORD, DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptVerifySignature(NCRYPT_KEY_HANDLE, VOID*, PBYTE, DWORD, PBYTE, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptDeriveKey(NCRYPT_SECRET_HANDLE, LPCWSTR, NCryptBufferDesc*, PBYTE, DWORD, DWORD*, ULONG) {
  return NTE_NOT_SUPPORTED;
}

}  // extern "C"
