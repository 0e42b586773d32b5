// calls.h: the seam's functions as the contract item calls them: each call
// is marked for the watchdog (watchdog.h) and goes to the provider as given,
// and the functions that ever answered are noted.
#pragma once

#include <set>
#include <string>

#include "keystore.h"
#include "provider_answer.h"
#include "watchdog.h"

namespace contract::watched {

// answering holds the functions that answered a call of the item with
// success (or, for NCryptEnumKeys, with the end of its list): the functions
// the provider does. Only the item's work thread uses it.
inline std::set<std::string>& answering() {
  // A local static inside an inline function gives one set for the whole program, made on first
  // use. Nothing here takes a lock around it or removes a name from it.
  static std::set<std::string> functions;
  return functions;
}

// answers tells whether the provider ever answered the function.
inline bool answers(const char* function) { return answering().count(function) != 0; }

// lastAnswer is what the provider's own code noted (provider_answer.h)
// during the item's last call: whether the call reached it, and which of
// its own calls (a token's PKCS#11 function) decided.
inline keystore::ProviderAnswer& lastAnswer() {
  // One record, overwritten by each watched call. A check that wants to name the deciding call
  // must be judged before the next watched call, even before one that just frees a handle or
  // buffer.
  static keystore::ProviderAnswer answer;
  return answer;
}

// decidedBy names the provider's own call that decided the last call, as
// " (C_SignInit: CKR_KEY_FUNCTION_NOT_PERMITTED)"; empty where the provider
// has no calls of its own to name.
std::string decidedBy(keystore::SECURITY_STATUS status);

// Runs after the provider has returned, because the provider's call is evaluated as this
// function's argument. It hands the status back unchanged, so the wrappers stay transparent to
// their callers.
inline keystore::SECURITY_STATUS noted(const char* function, keystore::SECURITY_STATUS status) {
  // Other failures are not counted: a function that has so far returned nothing but
  // NTE_NOT_SUPPORTED or NTE_BAD_FLAGS stays out of the set. A successful size query with a null
  // output buffer does count.
  if (status == ERROR_SUCCESS || status == NTE_NO_MORE_ITEMS) answering().insert(function);
  // Taken on success as well as failure, so the record matches the call just made and not an
  // earlier one that failed.
  lastAnswer() = keystore::takeProviderAnswer();
  return status;
}

// Calling marks one call for the watchdog and starts the provider's notes
// afresh.
struct Calling {
  // As a member it lives exactly as long as the Calling object, which each wrapper holds as a
  // named local. An unnamed temporary would end before the provider was even called.
  WatchedCall watch;
  // The taken answer is dropped on purpose: notes left over from before this call would otherwise
  // be credited to it. The mark is set first, since members are initialised before the
  // constructor's body runs.
  explicit Calling(const char* function) : watch(function) { keystore::takeProviderAnswer(); }
};

using keystore::DWORD;
using keystore::LPCWSTR;
using keystore::NCRYPT_HANDLE;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using keystore::NCryptAlgorithmName;
using keystore::NCryptBufferDesc;
using keystore::NCryptKeyName;
using keystore::PBYTE;
using keystore::SECURITY_STATUS;
using keystore::ULONG;

// The pattern of all the wrappers below: Calling is built, the provider's function runs as an
// argument of noted, noted files the outcome, and the mark ends on return. The function's name is
// given twice, and both must match the real one, since answers looks it up by that text.
inline SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                                                 DWORD dwFlags) {
  Calling watch("NCryptOpenStorageProvider");
  // The keystore:: qualifier is essential: inside this namespace the bare name is the wrapper
  // itself, which would call itself without end.
  return noted("NCryptOpenStorageProvider", keystore::NCryptOpenStorageProvider(phProvider, pszProviderName, dwFlags));
}
inline SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags) {
  Calling watch("NCryptIsAlgSupported");
  // An algorithm reported as NTE_NOT_SUPPORTED does not mark this function as answering; one
  // supported algorithm is enough to do so.
  return noted("NCryptIsAlgSupported", keystore::NCryptIsAlgSupported(hProvider, pszAlgId, dwFlags));
}
inline SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                            NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
  Calling watch("NCryptEnumAlgorithms");
  return noted("NCryptEnumAlgorithms", keystore::NCryptEnumAlgorithms(hProvider, dwAlgOperations, pdwAlgCount, ppAlgList, dwFlags));
}
inline SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                                      void** ppEnumState, DWORD dwFlags) {
  Calling watch("NCryptEnumKeys");
  // Reaching the end of the list, NTE_NO_MORE_ITEMS, counts as an answer, so a provider that holds
  // no keys is still known to have this function.
  return noted("NCryptEnumKeys", keystore::NCryptEnumKeys(hProvider, pszScope, ppKeyName, ppEnumState, dwFlags));
}
inline SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                                LPCWSTR pszAlgId, LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,
                                                DWORD dwFlags) {
  Calling watch("NCryptCreatePersistedKey");
  return noted("NCryptCreatePersistedKey", keystore::NCryptCreatePersistedKey(hProvider, phKey, pszAlgId, pszKeyName, dwLegacyKeySpec, dwFlags));
}
inline SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                                     DWORD dwLegacyKeySpec, DWORD dwFlags) {
  Calling watch("NCryptOpenKey");
  return noted("NCryptOpenKey", keystore::NCryptOpenKey(hProvider, phKey, pszKeyName, dwLegacyKeySpec, dwFlags));
}
inline SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                         DWORD dwFlags) {
  Calling watch("NCryptSetProperty");
  return noted("NCryptSetProperty", keystore::NCryptSetProperty(hObject, pszProperty, pbInput, cbInput, dwFlags));
}
inline SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                         DWORD* pcbResult, DWORD dwFlags) {
  Calling watch("NCryptGetProperty");
  // Reading a property usually takes two of these calls, a size query and then the value;
  // lastAnswer then describes the second one.
  return noted("NCryptGetProperty", keystore::NCryptGetProperty(hObject, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags));
}
inline SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  Calling watch("NCryptFinalizeKey");
  return noted("NCryptFinalizeKey", keystore::NCryptFinalizeKey(hKey, dwFlags));
}
inline SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  Calling watch("NCryptDeleteKey");
  return noted("NCryptDeleteKey", keystore::NCryptDeleteKey(hKey, dwFlags));
}
inline SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                       NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput,
                                       DWORD* pcbResult, DWORD dwFlags) {
  Calling watch("NCryptExportKey");
  // Callers such as exportBlob pass a null buffer first to learn the size, then call again with
  // room for the blob.
  return noted("NCryptExportKey", keystore::NCryptExportKey(hKey, hExportKey, pszBlobType, pParameterList, pbOutput, cbOutput, pcbResult,
                                   dwFlags));
}
inline SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                       NCryptBufferDesc* pParameterList, NCRYPT_KEY_HANDLE* phKey, PBYTE pbData,
                                       DWORD cbData, DWORD dwFlags) {
  Calling watch("NCryptImportKey");
  return noted("NCryptImportKey", keystore::NCryptImportKey(hProvider, hImportKey, pszBlobType, pParameterList, phKey, pbData, cbData,
                                   dwFlags));
}
inline SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                                     PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  Calling watch("NCryptEncrypt");
  return noted("NCryptEncrypt", keystore::NCryptEncrypt(hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags));
}
inline SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                                     PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  Calling watch("NCryptDecrypt");
  return noted("NCryptDecrypt", keystore::NCryptDecrypt(hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags));
}
inline SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                      PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  Calling watch("NCryptSignHash");
  return noted("NCryptSignHash", keystore::NCryptSignHash(hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, pcbResult,
                                  dwFlags));
}
inline SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                             DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags) {
  Calling watch("NCryptVerifySignature");
  // A signature found bad is a failure status, so it leaves the set alone; a signature that
  // verifies puts the function in it.
  return noted("NCryptVerifySignature", keystore::NCryptVerifySignature(hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature,
                                         dwFlags));
}
inline SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                             NCRYPT_SECRET_HANDLE* phAgreedSecret, DWORD dwFlags) {
  Calling watch("NCryptSecretAgreement");
  // The private key's handle comes first and the public key's second. Both have the same type, so
  // the compiler will not notice if they are swapped.
  return noted("NCryptSecretAgreement", keystore::NCryptSecretAgreement(hPrivKey, hPubKey, phAgreedSecret, dwFlags));
}
inline SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
                                       NCryptBufferDesc* pParameterList, PBYTE pbDerivedKey, DWORD cbDerivedKey,
                                       DWORD* pcbResult, ULONG dwFlags) {
  Calling watch("NCryptDeriveKey");
  return noted("NCryptDeriveKey", keystore::NCryptDeriveKey(hSharedSecret, pwszKDF, pParameterList, pbDerivedKey, cbDerivedKey, pcbResult,
                                   dwFlags));
}
inline SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  Calling watch("NCryptFreeObject");
  // Freeing replaces lastAnswer too, so a verdict on an earlier call has to be written before its
  // handle is released.
  return noted("NCryptFreeObject", keystore::NCryptFreeObject(hObject));
}
inline SECURITY_STATUS NCryptFreeBuffer(void* pvInput) {
  Calling watch("NCryptFreeBuffer");
  // Used for enumeration records and for the enumeration state alike. After listKeys has freed
  // something, lastAnswer belongs to that free and not to the enumeration.
  return noted("NCryptFreeBuffer", keystore::NCryptFreeBuffer(pvInput));
}

}  // namespace contract::watched
