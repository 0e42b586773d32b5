// keystore.h: the one seam through which every key storage call passes.
//
// The functions keep the platform library's names and argument order, so that
// a line written against this header reads like, and means the same as, a
// call of the platform's ncrypt library. On Windows the types are the
// platform's own and the functions forward to ncrypt (keystore/windows/). On
// Linux the types are declared here from the platform's public documentation
// and the functions are served by our software key store (keystore/soft/).
//
// The platform's headers define status codes and flags as macros, so calling
// code spells them unqualified (NTE_NO_MORE_ITEMS, NCRYPT_PAD_OAEP_FLAG); on
// Linux this header provides the same unqualified names.
#pragma once

#include <cstdint>
#include <cwchar>

#if defined(_WIN32)

#include "windows_api.h"
#include <ncrypt.h>

namespace keystore {
using ::SECURITY_STATUS;
using ::DWORD;
using ::ULONG;
using ::PBYTE;
using ::LPCWSTR;
using ::NCRYPT_HANDLE;
using ::NCRYPT_PROV_HANDLE;
using ::NCRYPT_KEY_HANDLE;
using ::NCRYPT_SECRET_HANDLE;
using ::NCryptProviderName;
using ::NCryptAlgorithmName;
using ::NCryptKeyName;
using ::BCRYPT_OAEP_PADDING_INFO;
using ::BCRYPT_PKCS1_PADDING_INFO;
using ::BCRYPT_PSS_PADDING_INFO;
using ::NCryptBuffer;
using ::NCryptBufferDesc;
}  // namespace keystore

// The raw secret of an agreement, named from Windows 8.1 on; the headers
// declare it only for builds that target such a version.
#ifndef BCRYPT_KDF_RAW_SECRET
#define BCRYPT_KDF_RAW_SECRET L"TRUNCATE"
#endif
#ifndef NCRYPT_IMPL_TYPE_PROPERTY
#define NCRYPT_IMPL_TYPE_PROPERTY L"Impl Type"
#endif
#ifndef NCRYPT_IMPL_HARDWARE_FLAG
#define NCRYPT_IMPL_HARDWARE_FLAG 0x00000001
#endif
#ifndef NCRYPT_IMPL_SOFTWARE_FLAG
#define NCRYPT_IMPL_SOFTWARE_FLAG 0x00000002
#endif

// The legacy key specs are the older API's (wincrypt.h), which the lean
// platform headers leave out.
#ifndef AT_KEYEXCHANGE
#define AT_KEYEXCHANGE 1
#endif
#ifndef AT_SIGNATURE
#define AT_SIGNATURE 2
#endif

#else  // Linux: our own declarations.

namespace keystore {

using SECURITY_STATUS = std::int32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using PBYTE = unsigned char*;
using LPCWSTR = const wchar_t*;

// Handles are pointer-sized unsigned integers; 0 means none.
using NCRYPT_HANDLE = std::uintptr_t;
using NCRYPT_PROV_HANDLE = std::uintptr_t;
using NCRYPT_KEY_HANDLE = std::uintptr_t;
using NCRYPT_SECRET_HANDLE = std::uintptr_t;

struct NCryptProviderName {
  wchar_t* pszName;
  wchar_t* pszComment;
};

struct NCryptAlgorithmName {
  wchar_t* pszName;
  DWORD dwClass;
  DWORD dwAlgOperations;
  DWORD dwFlags;
};

struct NCryptKeyName {
  wchar_t* pszName;
  wchar_t* pszAlgid;
  DWORD dwLegacyKeySpec;
  DWORD dwFlags;
};

struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId;
  unsigned char* pbLabel;
  ULONG cbLabel;
};

struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
};

struct BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  ULONG cbSalt;
};

struct NCryptBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};

struct NCryptBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  NCryptBuffer* pBuffers;
};

}  // namespace keystore

#define KEYSTORE_STATUS_(v) (static_cast<keystore::SECURITY_STATUS>(static_cast<std::uint32_t>(v)))

#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#define NTE_BAD_KEY KEYSTORE_STATUS_(0x80090003u)
#define NTE_BAD_LEN KEYSTORE_STATUS_(0x80090004u)
#define NTE_BAD_DATA KEYSTORE_STATUS_(0x80090005u)
#define NTE_BAD_SIGNATURE KEYSTORE_STATUS_(0x80090006u)
#define NTE_BAD_ALGID KEYSTORE_STATUS_(0x80090008u)
#define NTE_BAD_FLAGS KEYSTORE_STATUS_(0x80090009u)
#define NTE_BAD_TYPE KEYSTORE_STATUS_(0x8009000Au)
#define NTE_BAD_KEY_STATE KEYSTORE_STATUS_(0x8009000Bu)
#define NTE_NO_MEMORY KEYSTORE_STATUS_(0x8009000Eu)
#define NTE_EXISTS KEYSTORE_STATUS_(0x8009000Fu)
#define NTE_PERM KEYSTORE_STATUS_(0x80090010u)
#define NTE_NOT_FOUND KEYSTORE_STATUS_(0x80090011u)
#define NTE_BAD_KEYSET KEYSTORE_STATUS_(0x80090016u)
#define NTE_FAIL KEYSTORE_STATUS_(0x80090020u)
#define NTE_INVALID_HANDLE KEYSTORE_STATUS_(0x80090026u)
#define NTE_INVALID_PARAMETER KEYSTORE_STATUS_(0x80090027u)
#define NTE_BUFFER_TOO_SMALL KEYSTORE_STATUS_(0x80090028u)
#define NTE_NOT_SUPPORTED KEYSTORE_STATUS_(0x80090029u)
#define NTE_NO_MORE_ITEMS KEYSTORE_STATUS_(0x8009002Au)
#define NTE_INTERNAL_ERROR KEYSTORE_STATUS_(0x8009002Du)
#define NTE_SILENT_CONTEXT KEYSTORE_STATUS_(0x80090022u)

// Padding.
#define NCRYPT_NO_PADDING_FLAG 0x00000001u
#define NCRYPT_PAD_PKCS1_FLAG 0x00000002u
#define NCRYPT_PAD_OAEP_FLAG 0x00000004u
#define NCRYPT_PAD_PSS_FLAG 0x00000008u

// Keys.
#define NCRYPT_MACHINE_KEY_FLAG 0x00000020u
#define NCRYPT_SILENT_FLAG 0x00000040u
#define NCRYPT_OVERWRITE_KEY_FLAG 0x00000080u
#define NCRYPT_DO_NOT_FINALIZE_FLAG 0x00000400u
#define NCRYPT_NO_KEY_VALIDATION 0x00000008u  // NCryptFinalizeKey

// Legacy key specs of NCryptOpenKey and NCryptCreatePersistedKey.
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

// Properties.
#define NCRYPT_PERSIST_ONLY_FLAG 0x40000000u
#define NCRYPT_PERSIST_FLAG 0x80000000u

// Export policy.
#define NCRYPT_ALLOW_EXPORT_FLAG 0x00000001u
#define NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG 0x00000002u
#define NCRYPT_ALLOW_ARCHIVING_FLAG 0x00000004u
#define NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG 0x00000008u

// Key usage.
#define NCRYPT_ALLOW_DECRYPT_FLAG 0x00000001u
#define NCRYPT_ALLOW_SIGNING_FLAG 0x00000002u
#define NCRYPT_ALLOW_KEY_AGREEMENT_FLAG 0x00000004u
#define NCRYPT_ALLOW_ALL_USAGES 0x00FFFFFFu

// Operation classes, for NCryptEnumAlgorithms (0 means all).
#define NCRYPT_CIPHER_OPERATION 0x00000001u
#define NCRYPT_HASH_OPERATION 0x00000002u
#define NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION 0x00000004u
#define NCRYPT_SECRET_AGREEMENT_OPERATION 0x00000008u
#define NCRYPT_SIGNATURE_OPERATION 0x00000010u

// dwClass of an algorithm record.
#define NCRYPT_CIPHER_INTERFACE 0x00000001u
#define NCRYPT_HASH_INTERFACE 0x00000002u
#define NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE 0x00000003u
#define NCRYPT_SECRET_AGREEMENT_INTERFACE 0x00000004u
#define NCRYPT_SIGNATURE_INTERFACE 0x00000005u

// Parameter buffer types.
#define NCRYPTBUFFER_PKCS_KEY_NAME 45u

// Provider, property and blob names.
#define MS_KEY_STORAGE_PROVIDER L"Microsoft Software Key Storage Provider"
#define NCRYPT_ALGORITHM_PROPERTY L"Algorithm Name"
#define NCRYPT_ALGORITHM_GROUP_PROPERTY L"Algorithm Group"
#define NCRYPT_LENGTH_PROPERTY L"Length"
#define NCRYPT_LENGTHS_PROPERTY L"Lengths"
#define NCRYPT_BLOCK_LENGTH_PROPERTY L"Block Length"
#define NCRYPT_EXPORT_POLICY_PROPERTY L"Export Policy"
#define NCRYPT_KEY_USAGE_PROPERTY L"Key Usage"
#define NCRYPT_NAME_PROPERTY L"Name"
#define NCRYPT_UNIQUE_NAME_PROPERTY L"Unique Name"
#define NCRYPT_VERSION_PROPERTY L"Version"
#define NCRYPT_DH_PARAMETERS_PROPERTY L"DHParameters"
#define NCRYPT_PROVIDER_HANDLE_PROPERTY L"Provider Handle"
#define NCRYPT_KEY_TYPE_PROPERTY L"Key Type"
#define NCRYPT_IMPL_TYPE_PROPERTY L"Impl Type"
#define NCRYPT_MAX_NAME_LENGTH_PROPERTY L"Max Name Length"
#define NCRYPT_UI_POLICY_PROPERTY L"UI Policy"
#define NCRYPT_PIN_PROPERTY L"SmartCardPin"
#define NCRYPT_SECURE_PIN_PROPERTY L"SmartCardSecurePin"
#define NCRYPT_READER_PROPERTY L"SmartCardReader"

// "Impl Type" of a provider.
#define NCRYPT_IMPL_HARDWARE_FLAG 0x00000001u
#define NCRYPT_IMPL_SOFTWARE_FLAG 0x00000002u
#define NCRYPT_IMPL_REMOVABLE_FLAG 0x00000008u
#define NCRYPT_IMPL_HARDWARE_RNG_FLAG 0x00000010u

#define BCRYPT_RSAPUBLIC_BLOB L"RSAPUBLICBLOB"
#define BCRYPT_RSAPRIVATE_BLOB L"RSAPRIVATEBLOB"
#define BCRYPT_RSAFULLPRIVATE_BLOB L"RSAFULLPRIVATEBLOB"
#define BCRYPT_ECCPUBLIC_BLOB L"ECCPUBLICBLOB"
#define BCRYPT_ECCPRIVATE_BLOB L"ECCPRIVATEBLOB"
#define BCRYPT_DH_PUBLIC_BLOB L"DHPUBLICBLOB"

// Key derivation functions of NCryptDeriveKey.
#define BCRYPT_KDF_HASH L"HASH"
#define BCRYPT_KDF_HMAC L"HMAC"
#define BCRYPT_KDF_TLS_PRF L"TLS_PRF"
#define BCRYPT_KDF_SP80056A_CONCAT L"SP800_56A_CONCAT"
#define BCRYPT_KDF_RAW_SECRET L"TRUNCATE"

#endif  // platform

namespace keystore {

// The platform's functions, argument for argument. Each returns 0 on success
// or the provider's status; none throws.

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount,
                                           NCryptProviderName** ppProviderList,
                                           DWORD dwFlags);
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider,
                                          LPCWSTR pszProviderName,
                                          DWORD dwFlags);
// NCryptIsAlgSupported tells whether the provider supports an algorithm:
// ERROR_SUCCESS or NTE_NOT_SUPPORTED.
SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags);
SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider,
                                     DWORD dwAlgOperations,
                                     DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList,
                                     DWORD dwFlags);
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider,
                               LPCWSTR pszScope,
                               NCryptKeyName** ppKeyName,
                               void** ppEnumState,
                               DWORD dwFlags);
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider,
                                         NCRYPT_KEY_HANDLE* phKey,
                                         LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName,
                                         DWORD dwLegacyKeySpec,
                                         DWORD dwFlags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider,
                              NCRYPT_KEY_HANDLE* phKey,
                              LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec,
                              DWORD dwFlags);
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject,
                                  LPCWSTR pszProperty,
                                  PBYTE pbInput,
                                  DWORD cbInput,
                                  DWORD dwFlags);
SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject,
                                  LPCWSTR pszProperty,
                                  PBYTE pbOutput,
                                  DWORD cbOutput,
                                  DWORD* pcbResult,
                                  DWORD dwFlags);
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey,
                                NCRYPT_KEY_HANDLE hExportKey,
                                LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList,
                                PBYTE pbOutput,
                                DWORD cbOutput,
                                DWORD* pcbResult,
                                DWORD dwFlags);
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider,
                                NCRYPT_KEY_HANDLE hImportKey,
                                LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList,
                                NCRYPT_KEY_HANDLE* phKey,
                                PBYTE pbData,
                                DWORD cbData,
                                DWORD dwFlags);
SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey,
                              PBYTE pbInput,
                              DWORD cbInput,
                              void* pPaddingInfo,
                              PBYTE pbOutput,
                              DWORD cbOutput,
                              DWORD* pcbResult,
                              DWORD dwFlags);
SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey,
                              PBYTE pbInput,
                              DWORD cbInput,
                              void* pPaddingInfo,
                              PBYTE pbOutput,
                              DWORD cbOutput,
                              DWORD* pcbResult,
                              DWORD dwFlags);
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey,
                               void* pPaddingInfo,
                               PBYTE pbHashValue,
                               DWORD cbHashValue,
                               PBYTE pbSignature,
                               DWORD cbSignature,
                               DWORD* pcbResult,
                               DWORD dwFlags);
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey,
                                      void* pPaddingInfo,
                                      PBYTE pbHashValue,
                                      DWORD cbHashValue,
                                      PBYTE pbSignature,
                                      DWORD cbSignature,
                                      DWORD dwFlags);
SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE hPrivKey,
                                      NCRYPT_KEY_HANDLE hPubKey,
                                      NCRYPT_SECRET_HANDLE* phAgreedSecret,
                                      DWORD dwFlags);
// NCryptDeriveKey derives key material from an agreed secret. With
// BCRYPT_KDF_RAW_SECRET it gives the raw secret (for ECDH the shared point's
// x-coordinate, for DH the shared value, each in the size of the field)
// little-endian, as the platform does.
SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE hSharedSecret,
                                LPCWSTR pwszKDF,
                                NCryptBufferDesc* pParameterList,
                                PBYTE pbDerivedKey,
                                DWORD cbDerivedKey,
                                DWORD* pcbResult,
                                ULONG dwFlags);
// NCryptFreeObject releases a provider, key or secret handle. A handle that a
// successful NCryptDeleteKey already freed answers NTE_INVALID_HANDLE.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);
SECURITY_STATUS NCryptFreeBuffer(void* pvInput);

}  // namespace keystore
