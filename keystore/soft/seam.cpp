// Linux: the seam's functions served by the software key store.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <string>

#include "keystore.h"

namespace keystore {
namespace {

struct Provider {
  const wchar_t* name;
  const wchar_t* comment;
};

// The registry: the providers this machine offers.
const Provider kProviders[] = {
    {MS_KEY_STORAGE_PROVIDER, L"Software key store of Varnok on OpenSSL 3"},
};

struct HandleTable {
  std::uintptr_t next = 1;
  std::map<std::uintptr_t, const Provider*> providers;
};

HandleTable& handles() {
  static HandleTable table;
  return table;
}

}  // namespace

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                           DWORD dwFlags) {
  if (pdwProviderCount == nullptr || ppProviderList == nullptr) return NTE_INVALID_PARAMETER;
  if (dwFlags != 0) return NTE_BAD_FLAGS;
  // One allocation holds the records and their strings, so that one
  // NCryptFreeBuffer gives it all back.
  std::size_t size = sizeof(NCryptProviderName) * std::size(kProviders);
  for (const Provider& p : kProviders) size += (std::wcslen(p.name) + std::wcslen(p.comment) + 2) * sizeof(wchar_t);
  auto* block = static_cast<unsigned char*>(std::malloc(size));
  if (block == nullptr) return NTE_NO_MEMORY;
  auto* records = reinterpret_cast<NCryptProviderName*>(block);
  auto* text = reinterpret_cast<wchar_t*>(block + sizeof(NCryptProviderName) * std::size(kProviders));
  for (std::size_t i = 0; i < std::size(kProviders); ++i) {
    const std::size_t nameLength = std::wcslen(kProviders[i].name) + 1;
    std::wmemcpy(text, kProviders[i].name, nameLength);
    records[i].pszName = text;
    text += nameLength;
    const std::size_t commentLength = std::wcslen(kProviders[i].comment) + 1;
    std::wmemcpy(text, kProviders[i].comment, commentLength);
    records[i].pszComment = text;
    text += commentLength;
  }
  *pdwProviderCount = static_cast<DWORD>(std::size(kProviders));
  *ppProviderList = records;
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  if (phProvider == nullptr || pszProviderName == nullptr) return NTE_INVALID_PARAMETER;
  if (dwFlags & ~(NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
  for (const Provider& p : kProviders) {
    if (std::wcscmp(p.name, pszProviderName) == 0) {
      const std::uintptr_t handle = handles().next++;
      handles().providers[handle] = &p;
      *phProvider = handle;
      return ERROR_SUCCESS;
    }
  }
  return NTE_NOT_FOUND;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  return handles().providers.erase(hObject) != 0 ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

SECURITY_STATUS NCryptFreeBuffer(void* pvInput) {
  if (pvInput == nullptr) return NTE_INVALID_PARAMETER;
  std::free(pvInput);
  return ERROR_SUCCESS;
}

// Served by the store's key operations once they are in place.
SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE, DWORD, DWORD*, NCryptAlgorithmName**, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE, LPCWSTR, NCryptKeyName**, void**, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE, LPCWSTR, PBYTE, DWORD, DWORD*, DWORD) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE, DWORD) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE, DWORD) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*, PBYTE, DWORD, DWORD*,
                                DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*, NCRYPT_KEY_HANDLE*,
                                PBYTE, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE, PBYTE, DWORD, void*, PBYTE, DWORD, DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE, PBYTE, DWORD, void*, PBYTE, DWORD, DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE, void*, PBYTE, DWORD, PBYTE, DWORD, DWORD*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE, void*, PBYTE, DWORD, PBYTE, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*, DWORD) {
  return NTE_NOT_SUPPORTED;
}

}  // namespace keystore
