// Windows: thin forwarders to the platform's ncrypt library. Each opens a
// CallTimer first, so an observer times the platform call and nothing more;
// the cryptographic calls note that they reached the provider
// (provider_answer.h).
#include <cstring>

#include "call_timing.h"
#include "freed_handles.h"
#include "keystore.h"
#include "provider_answer.h"

namespace keystore {
namespace {

// The one table shared by the forwarders that hand out, delete and free handles. As a
// function-local static it is built at the first use, and C++ makes that safe when several threads
// arrive together.
FreedHandles& freedHandles() {
  static FreedHandles handles;
  return handles;
}

// stubbedByWine: the platform library is Wine's own ncrypt.dll, which (to
// version 8 at least) exports NCryptEnumStorageProviders,
// NCryptSecretAgreement and NCryptDeriveKey as stubs: calling one ends the
// process ("unimplemented function"). There the forwarders answer
// NTE_NOT_SUPPORTED without the call, so that a run that needs them (the
// provider listing, the prompt, an agreement) ends normally. Wine marks its builtin libraries with a
// signature right after the DOS header; no library of Windows has it, and
// neither has a stand-in of ours.
bool stubbedByWine() {
  // The test runs once and its answer, either way, is kept for the life of the process.
  static const bool stubbed = [] {
    static const char kSignature[] = "Wine builtin DLL";
    // GetModuleHandleW neither loads the library nor takes a reference, so there is nothing to
    // release. If the library is not loaded, the answer is false and the forwarders make their
    // calls as usual.
    const HMODULE library = GetModuleHandleW(L"ncrypt.dll");
    // A module handle is the address at which the image is mapped. The DOS header takes its first
    // 0x40 (64) bytes, so the signature is looked for at offset 64. The "- 1" leaves out the
    // literal's terminating zero: 16 characters are compared.
    return library != nullptr &&
           std::memcmp(reinterpret_cast<const char*>(library) + 0x40, kSignature, sizeof kSignature - 1) == 0;
  }();
  return stubbed;
}

// Passes the platform's status through unchanged and, on success, reports the new handle to the
// table that NCryptDeleteKey fills and NCryptFreeObject consults. The handle comes by pointer
// because its value exists only once the platform call has returned. After a failure it is not
// read, since the platform may not have written it.
SECURITY_STATUS handOut(SECURITY_STATUS status, const std::uintptr_t* handle) {
  if (status == ERROR_SUCCESS && handle != nullptr) freedHandles().handedOut(*handle);
  return status;
}

}  // namespace

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                           DWORD dwFlags) {
  CallTimer timer("NCryptEnumStorageProviders");
  // The refusal leaves the count and the list pointer untouched, so a caller must look at the
  // status before using either.
  if (stubbedByWine()) return NTE_NOT_SUPPORTED;
  // The leading :: picks the platform's function. Without it, lookup would start with the function
  // of the same name in this namespace, which is the forwarder itself.
  return ::NCryptEnumStorageProviders(pdwProviderCount, ppProviderList, dwFlags);
}

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  CallTimer timer("NCryptOpenStorageProvider");
  // The platform call is an argument of handOut, so it is complete, and *phProvider written,
  // before handOut reads the handle.
  return handOut(::NCryptOpenStorageProvider(phProvider, pszProviderName, dwFlags), phProvider);
}

SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags) {
  CallTimer timer("NCryptIsAlgSupported");
  return ::NCryptIsAlgSupported(hProvider, pszAlgId, dwFlags);
}

SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
  CallTimer timer("NCryptEnumAlgorithms");
  return ::NCryptEnumAlgorithms(hProvider, dwAlgOperations, pdwAlgCount, ppAlgList, dwFlags);
}

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               void** ppEnumState, DWORD dwFlags) {
  CallTimer timer("NCryptEnumKeys");
  // The enumeration state belongs to the platform and passes through unread. The caller gives back
  // both it and the key record through NCryptFreeBuffer.
  return ::NCryptEnumKeys(hProvider, pszScope, ppKeyName, ppEnumState, dwFlags);
}

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags) {
  CallTimer timer("NCryptCreatePersistedKey");
  // A created key's handle is reported even though the key is not finalized yet, because it can
  // already be deleted or freed.
  return handOut(::NCryptCreatePersistedKey(hProvider, phKey, pszAlgId, pszKeyName, dwLegacyKeySpec, dwFlags), phKey);
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags) {
  CallTimer timer("NCryptOpenKey");
  return handOut(::NCryptOpenKey(hProvider, phKey, pszKeyName, dwLegacyKeySpec, dwFlags), phKey);
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags) {
  CallTimer timer("NCryptSetProperty");
  return ::NCryptSetProperty(hObject, pszProperty, pbInput, cbInput, dwFlags);
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptGetProperty");
  return ::NCryptGetProperty(hObject, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  CallTimer timer("NCryptFinalizeKey");
  return ::NCryptFinalizeKey(hKey, dwFlags);
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  CallTimer timer("NCryptDeleteKey");
  // The status is held in a local because the table must be updated between the call and the
  // return. After a failed deletion the handle is still live and must not be remembered:
  // NCryptFreeObject would then refuse it and the key object would never be released.
  const SECURITY_STATUS status = ::NCryptDeleteKey(hKey, dwFlags);
  // A successful deletion freed the handle; the caller's release is ours.
  if (status == ERROR_SUCCESS) freedHandles().remember(hKey);
  return status;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                DWORD dwFlags) {
  CallTimer timer("NCryptExportKey");
  // The note is made before the call, so it stands whatever status the provider returns.
  noteProviderReached();
  return ::NCryptExportKey(hKey, hExportKey, pszBlobType, pParameterList, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, NCRYPT_KEY_HANDLE* phKey, PBYTE pbData,
                                DWORD cbData, DWORD dwFlags) {
  CallTimer timer("NCryptImportKey");
  noteProviderReached();
  // An import also yields a live key handle, so it is reported just as a created or opened one is.
  return handOut(
      ::NCryptImportKey(hProvider, hImportKey, pszBlobType, pParameterList, phKey, pbData, cbData, dwFlags), phKey);
}

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptEncrypt");
  // A call with a null output buffer, which only asks for the size, is noted as well: the
  // forwarder does not tell it from a real encryption.
  noteProviderReached();
  return ::NCryptEncrypt(hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptDecrypt");
  noteProviderReached();
  return ::NCryptDecrypt(hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                               PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptSignHash");
  noteProviderReached();
  return ::NCryptSignHash(hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                      DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags) {
  CallTimer timer("NCryptVerifySignature");
  noteProviderReached();
  // A signature that does not match comes back as an ordinary failure status and is passed on as
  // it is.
  return ::NCryptVerifySignature(hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, dwFlags);
}

SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                      NCRYPT_SECRET_HANDLE* phAgreedSecret, DWORD dwFlags) {
  CallTimer timer("NCryptSecretAgreement");
  // This test has to stay ahead of noteProviderReached: a call refused here never gets to the
  // provider and must not be noted as if it had. The timer is already open, so the refused call
  // still has one.
  if (stubbedByWine()) return NTE_NOT_SUPPORTED;
  noteProviderReached();
  // Agreed secrets are released through NCryptFreeObject like keys and providers, so their handles
  // go through handOut too.
  return handOut(::NCryptSecretAgreement(hPrivKey, hPubKey, phAgreedSecret, dwFlags), phAgreedSecret);
}

SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF, NCryptBufferDesc* pParameterList,
                                PBYTE pbDerivedKey, DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags) {
  CallTimer timer("NCryptDeriveKey");
  // Same order as in NCryptSecretAgreement: refuse first, note second.
  if (stubbedByWine()) return NTE_NOT_SUPPORTED;
  noteProviderReached();
  return ::NCryptDeriveKey(hSharedSecret, pwszKDF, pParameterList, pbDerivedKey, cbDerivedKey, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  CallTimer timer("NCryptFreeObject");
  // A handle that a successful NCryptDeleteKey has freed is answered here, without the platform
  // seeing the dead value. For example, deleting key h and then freeing h gives NTE_INVALID_HANDLE
  // from this line, while a handle that was never deleted goes on to the platform.
  if (freedHandles().takeFreed(hObject)) return NTE_INVALID_HANDLE;
  return ::NCryptFreeObject(hObject);
}

SECURITY_STATUS NCryptFreeBuffer(void* pvInput) {
  CallTimer timer("NCryptFreeBuffer");
  // Buffers are not tracked as handles are: the pointer goes straight to the platform, which
  // allocated it.
  return ::NCryptFreeBuffer(pvInput);
}

}  // namespace keystore
