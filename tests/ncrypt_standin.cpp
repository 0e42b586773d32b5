// ncrypt_standin: a stand-in for the platform's ncrypt.dll, for the console
// cases of tests/wine_smoke.sh only.
//
// Wine's own library opens every provider name and has no provider
// enumeration, so Varnok.exe never echoes a provider name against it. This
// one lists one provider, kName, whose name holds characters above U+007F,
// and refuses to open any provider, so that the name reaches wide standard
// output (the listing) and wide standard error (the open failure). Every
// other function answers NTE_NOT_SUPPORTED. The smoke test puts it beside a
// copy of Varnok.exe and has Wine prefer it (WINEDLLOVERRIDES=ncrypt=n).
#include "keystore.h"

namespace {

// "Café € KSP": é is in Latin-1 and in the console code pages; € is in
// neither Latin-1 nor code page 437.
wchar_t kName[] = L"Caf\u00e9 \u20ac KSP";
wchar_t kComment[] = L"";
NCryptProviderName kProviders[] = {{kName, kComment}};

}  // namespace

extern "C" {

SECURITY_STATUS WINAPI NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                                  DWORD) {
  *pdwProviderCount = 1;
  *ppProviderList = kProviders;
  return ERROR_SUCCESS;
}
SECURITY_STATUS WINAPI NCryptFreeBuffer(PVOID) { return ERROR_SUCCESS; }  // the list is static
SECURITY_STATUS WINAPI NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE*, LPCWSTR, DWORD) { return NTE_BAD_KEYSET; }

SECURITY_STATUS WINAPI NCryptFreeObject(NCRYPT_HANDLE) { return NTE_INVALID_HANDLE; }
SECURITY_STATUS WINAPI NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD,
                                                DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptImportKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE, LPCWSTR, NCryptBufferDesc*,
                                       NCRYPT_KEY_HANDLE*, PBYTE, DWORD, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptSecretAgreement(NCRYPT_KEY_HANDLE, NCRYPT_KEY_HANDLE, NCRYPT_SECRET_HANDLE*, DWORD) {
  return NTE_NOT_SUPPORTED;
}
SECURITY_STATUS WINAPI NCryptDeleteKey(NCRYPT_KEY_HANDLE, DWORD) { return NTE_NOT_SUPPORTED; }
#include "ncrypt_unsupported.inc"

}  // extern "C"
