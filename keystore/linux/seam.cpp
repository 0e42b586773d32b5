// Linux: the seam's functions, served by the backends of the registry.
//
// Each function times itself, checks its handles first (a handle that is not
// live, or not of the kind the argument takes, gives NTE_INVALID_HANDLE and
// nothing else happens), then its flags and arguments, then hands the work to
// the backend object behind the handle. Output buffers follow the platform: a
// null buffer asks for the size, a buffer too small gives NTE_BUFFER_TOO_SMALL
// (with the size needed in *pcbResult). No function lets an exception out:
// running out of memory anywhere below answers NTE_NO_MEMORY, anything else
// NTE_INTERNAL_ERROR.
//
// Many threads may call at once. The seam's lock guards its tables alone: it
// is held to look a handle up, to add or release one and to hand out or take
// back a buffer, never while a backend works; each backend serves calls in
// parallel itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "algorithms.h"
#include "backend.h"
#include "bits.h"
#include "blobs.h"
#include "deciding_call.h"
#include "call_timing.h"
#include "host_work.h"
#include "keystore.h"
#include "padding.h"
#include "pin_callback.h"
#include "provider_answer.h"
#include "registry.h"
#include "secret_bytes.h"
#include "tables.h"

namespace keystore {
namespace {

using backend::Key;
using common::Algorithm;
using common::Family;
using KeyPtr = std::shared_ptr<Key>;
using ProviderPtr = std::shared_ptr<backend::Provider>;

constexpr DWORD kKnownOperations = NCRYPT_CIPHER_OPERATION | NCRYPT_HASH_OPERATION |
                                   NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SECRET_AGREEMENT_OPERATION |
                                   NCRYPT_SIGNATURE_OPERATION;
constexpr DWORD kMaxLegacyKeySpec = 2;  // AT_KEYEXCHANGE 1, AT_SIGNATURE 2
constexpr ULONG kBufferVersion = 0;     // NCRYPTBUFFER_VERSION

// State is everything the seam keeps in this process.
struct State {
  std::mutex lock;
  linux_seam::HandleTable handles;
  linux_seam::BufferTable buffers;
};

State& state() {
  static State instance;
  return instance;
}

// locked runs f on the tables under the seam's lock.
template <typename F>
decltype(auto) locked(F f) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return f(s);
}

ProviderPtr providerOf(NCRYPT_HANDLE handle) {
  return locked([handle](State& s) { return s.handles.provider(handle); });
}

KeyPtr keyOf(NCRYPT_HANDLE handle) {
  return locked([handle](State& s) { return s.handles.key(handle); });
}

// objectOf finds a key, or else a provider, behind a handle.
void objectOf(NCRYPT_HANDLE handle, KeyPtr& key, ProviderPtr& provider) {
  locked([&](State& s) {
    key = s.handles.key(handle);
    if (!key) provider = s.handles.provider(handle);
  });
}

// addKey hands out a handle for a key. The caller keeps its own owner, so
// that a key the table could not take is destroyed outside the lock.
NCRYPT_KEY_HANDLE addKey(const KeyPtr& key) {
  return locked([&key](State& s) { return s.handles.addKey(key); });
}

// allocate hands out a zeroed block of the buffer table: null when memory
// runs out.
void* allocate(std::size_t size) {
  return locked([size](State& s) { return s.buffers.allocate(size); });
}

// release frees a handle of any kind: false when it is not live. Its object
// is let go of outside the lock, since a backend may do work to destroy it.
bool release(NCRYPT_HANDLE handle) {
  std::shared_ptr<void> object = locked([handle](State& s) { return s.handles.release(handle); });
  return object != nullptr;
}

// countKeys keeps the count of keys made and not deleted that a supervisor
// reads (base/supervision.h): a key is made by its finalization or its
// import, and goes by its deletion.
void countKeys(const char* function) {
  if (std::strcmp(function, "NCryptFinalizeKey") == 0 || std::strcmp(function, "NCryptImportKey") == 0) {
    base::supervision::keyMade();
  } else if (std::strcmp(function, "NCryptDeleteKey") == 0) {
    base::supervision::keyDeleted();
  }
}

// reach notes, for a backend that is the provider itself, that the call
// reached the provider: what the seam answers from here on is its answer.
template <typename Object>
void reach(const Object& object) {
  if (object.answersItself()) noteProviderReached();
}

// forbids tells whether the key's usage forbids an operation, where the
// seam is the one to say: the key's usage is the provider's to enforce. The
// built-in store is the provider, and its seam checks it; a token's key
// carries its usage in its attributes (CKA_SIGN, CKA_DECRYPT, CKA_DERIVE),
// so the token is asked and its refusal is the answer.
bool forbids(const Key& key, DWORD usage) { return key.answersItself() && (key.keyUsage() & usage) == 0; }

// A call with NCRYPT_SILENT_FLAG asks nobody (pin_callback.h): each function
// that takes flags marks its call so, and a provider opened so asks nobody
// for any of its calls.

// serve runs one seam function: timed, and with every exception of the
// layers below turned into a status.
// The deciding call a backend notes is kept only when the call fails with
// the status it decided (deciding_call.h), before the timer tells the call.
template <typename Body>
SECURITY_STATUS serve(const char* function, Body body) {
  // What a backend does on the host in a provider's place is noted per
  // call: a status line after the call reads what that call did.
  hostWorkSlot() = 0;
  CallTimer timer(function);
  DecidingCall& deciding = decidingCallSlot();
  deciding = DecidingCall{};
  SECURITY_STATUS status;
  try {
    status = body();
    if (status == ERROR_SUCCESS) countKeys(function);
  } catch (const std::bad_alloc&) {
    status = NTE_NO_MEMORY;
  } catch (...) {
    status = NTE_INTERNAL_ERROR;
  }
  if (status == ERROR_SUCCESS || deciding.status != status) {
    deciding = DecidingCall{};
  } else {
    deciding.seamFunction = function;
  }
  return status;
}

// answerSize answers a size query (null output) or a buffer too small, and
// tells whether the caller's buffer takes the size: true means "go on".
bool answerSize(std::size_t size, PBYTE output, DWORD outputSize, DWORD* pcbResult, SECURITY_STATUS& status) {
  if (size > std::numeric_limits<DWORD>::max()) {
    status = NTE_INTERNAL_ERROR;
    return false;
  }
  *pcbResult = static_cast<DWORD>(size);
  status = output == nullptr ? ERROR_SUCCESS : NTE_BUFFER_TOO_SMALL;
  return output != nullptr && outputSize >= size;
}

// copyOut answers an output buffer: the size always, the bytes when they fit.
SECURITY_STATUS copyOut(const unsigned char* data, std::size_t size, PBYTE output, DWORD outputSize,
                        DWORD* pcbResult) {
  SECURITY_STATUS status = ERROR_SUCCESS;
  if (!answerSize(size, output, outputSize, pcbResult, status)) return status;
  if (size != 0) std::memcpy(output, data, size);
  return ERROR_SUCCESS;
}

// modulusSize is the size in bytes of an RSA key's modulus.
std::size_t modulusSize(const Key& key) { return base::bytesForBits(key.length()); }

// curveSize is the size in bytes of one coordinate of a curve key.
std::size_t curveSize(const Algorithm& algorithm) { return base::bytesForBits(algorithm.defaultLength); }

// signatureSize is the size of a signature of the key: the modulus size for
// RSA, twice the curve size for ECDSA.
std::size_t signatureSize(const Key& key) {
  return key.algorithm().family == Family::Rsa ? modulusSize(key) : 2 * curveSize(key.algorithm());
}

// keyNameOf reads the key name of an import's parameter list: none is an
// ephemeral key. The name buffer must be a NUL-terminated wide string that
// fills it exactly.
SECURITY_STATUS keyNameOf(const NCryptBufferDesc* list, bool& named, std::wstring& name) {
  named = false;
  if (list == nullptr) return ERROR_SUCCESS;
  if (list->ulVersion != kBufferVersion || (list->cBuffers != 0 && list->pBuffers == nullptr)) {
    return NTE_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    const NCryptBuffer& buffer = list->pBuffers[i];
    if (buffer.BufferType != NCRYPTBUFFER_PKCS_KEY_NAME) return NTE_NOT_SUPPORTED;
    const std::size_t count = buffer.cbBuffer / sizeof(wchar_t);
    if (named || buffer.pvBuffer == nullptr || buffer.cbBuffer % sizeof(wchar_t) != 0 || count < 2) {
      return NTE_INVALID_PARAMETER;
    }
    const auto* text = static_cast<const wchar_t*>(buffer.pvBuffer);
    if (text[count - 1] != 0 || std::wcslen(text) != count - 1) return NTE_INVALID_PARAMETER;
    name.assign(text, count - 1);
    named = true;
  }
  return ERROR_SUCCESS;
}

// signaturePadding checks that a key can sign or verify (finalized, of a
// signature family) and picks the padding from the flags: RSA takes PKCS#1 or
// PSS, ECDSA none.
SECURITY_STATUS signaturePadding(const Key& key, DWORD flags, DWORD& padding) {
  if (!key.finalized()) return NTE_BAD_KEY_STATE;
  const Family family = key.algorithm().family;
  if (family != Family::Rsa && family != Family::Ecdsa) return NTE_BAD_ALGID;
  padding = 0;
  if (family == Family::Rsa) return common::paddingOf(flags, common::kRsaSignaturePaddings, padding);
  return (flags & common::kAllPaddings) != 0 ? NTE_BAD_FLAGS : ERROR_SUCCESS;
}

// readPadding reads the padding record of a signing or verification: ECDSA
// reads none.
SECURITY_STATUS readPadding(const Key& key, DWORD padding, const void* info, DWORD hashSize,
                            common::SignaturePadding& out) {
  if (key.algorithm().family != Family::Rsa) {
    out = common::SignaturePadding{};
    return ERROR_SUCCESS;
  }
  return common::readSignaturePadding(padding, info, hashSize, out);
}

}  // namespace

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                           DWORD dwFlags) {
  return serve("NCryptEnumStorageProviders", [&]() -> SECURITY_STATUS {
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (pdwProviderCount == nullptr || ppProviderList == nullptr) return NTE_INVALID_PARAMETER;
    std::vector<backend::ProviderEntry> entries;
    for (const auto& b : linux_seam::backends()) {
      const SECURITY_STATUS status = b->providers(entries);
      if (status != ERROR_SUCCESS) return status;
    }
    // One block holds the records and their strings, so that one
    // NCryptFreeBuffer gives it all back.
    std::size_t size = sizeof(NCryptProviderName) * entries.size();
    for (const auto& e : entries) size += (e.name.size() + e.comment.size() + 2) * sizeof(wchar_t);
    auto* block = static_cast<unsigned char*>(allocate(size));
    if (block == nullptr) return NTE_NO_MEMORY;
    auto* records = reinterpret_cast<NCryptProviderName*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + sizeof(NCryptProviderName) * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (auto [source, target] : {std::pair{&entries[i].name, &records[i].pszName},
                                    std::pair{&entries[i].comment, &records[i].pszComment}}) {
        std::wmemcpy(text, source->c_str(), source->size() + 1);
        *target = text;
        text += source->size() + 1;
      }
    }
    *pdwProviderCount = static_cast<DWORD>(entries.size());
    *ppProviderList = records;
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  return serve("NCryptOpenStorageProvider", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (phProvider == nullptr || pszProviderName == nullptr) return NTE_INVALID_PARAMETER;
    // A provider's name may be a URI that carries a PIN, so the seam's copy
    // of it is wiped once the backends are done with it.
    std::wstring name(pszProviderName);
    struct Wipe {
      std::wstring& text;
      ~Wipe() { base::secureZero(text.data(), text.size() * sizeof(wchar_t)); }
    } wipe{name};
    for (const auto& b : linux_seam::backends()) {
      ProviderPtr provider;
      const SECURITY_STATUS status = b->open(name, provider);
      if (status == NTE_NOT_FOUND) continue;
      if (status != ERROR_SUCCESS) return status;
      *phProvider = locked([&provider](State& s) { return s.handles.addProvider(provider); });
      return ERROR_SUCCESS;
    }
    return NTE_NOT_FOUND;
  });
}

SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags) {
  return serve("NCryptIsAlgSupported", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const ProviderPtr provider = providerOf(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (pszAlgId == nullptr) return NTE_INVALID_PARAMETER;
    // What the provider lists is what it supports: one answer for both.
    const Algorithm* algorithm = common::findAlgorithm(pszAlgId);
    if (algorithm == nullptr) return NTE_NOT_SUPPORTED;
    std::vector<const Algorithm*> offered;
    const SECURITY_STATUS status = provider->algorithms(offered);
    if (status != ERROR_SUCCESS) return status;
    return std::find(offered.begin(), offered.end(), algorithm) != offered.end() ? ERROR_SUCCESS : NTE_NOT_SUPPORTED;
  });
}

SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
  return serve("NCryptEnumAlgorithms", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const ProviderPtr provider = providerOf(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (pdwAlgCount == nullptr || ppAlgList == nullptr || (dwAlgOperations & ~kKnownOperations) != 0) {
      return NTE_INVALID_PARAMETER;
    }
    std::vector<const Algorithm*> offered;
    const SECURITY_STATUS status = provider->algorithms(offered);
    if (status != ERROR_SUCCESS) return status;
    std::vector<const Algorithm*> chosen;
    std::size_t size = 0;
    for (const Algorithm* a : offered) {
      if (dwAlgOperations != 0 && (a->operations & dwAlgOperations) == 0) continue;
      chosen.push_back(a);
      size += sizeof(NCryptAlgorithmName) + (std::wcslen(a->name) + 1) * sizeof(wchar_t);
    }
    // An empty list is a block too, so that the caller's NCryptFreeBuffer of
    // it succeeds.
    auto* block = static_cast<unsigned char*>(allocate(size));
    if (block == nullptr) return NTE_NO_MEMORY;
    auto* records = reinterpret_cast<NCryptAlgorithmName*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + sizeof(NCryptAlgorithmName) * chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const std::size_t length = std::wcslen(chosen[i]->name) + 1;
      std::wmemcpy(text, chosen[i]->name, length);
      records[i] = NCryptAlgorithmName{text, chosen[i]->interfaceClass, chosen[i]->operations, 0};
      text += length;
    }
    *pdwAlgCount = static_cast<DWORD>(chosen.size());
    *ppAlgList = records;
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               void** ppEnumState, DWORD dwFlags) {
  return serve("NCryptEnumKeys", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const ProviderPtr provider = providerOf(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (pszScope != nullptr || ppKeyName == nullptr || ppEnumState == nullptr) return NTE_INVALID_PARAMETER;
    if ((dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0) return NTE_NOT_SUPPORTED;  // no machine keys here

    std::unique_ptr<linux_seam::EnumState> fresh;
    if (*ppEnumState == nullptr) {
      // The first call takes the snapshot that every later call walks.
      fresh = std::make_unique<linux_seam::EnumState>();
      fresh->provider = hProvider;
      const SECURITY_STATUS status = provider->listKeys(fresh->entries);
      if (status != ERROR_SUCCESS) return status;
      // An empty provider hands out no state, so a caller that stops at the
      // first NTE_NO_MORE_ITEMS has nothing to give back.
      if (fresh->entries.empty()) return NTE_NO_MORE_ITEMS;
    }
    // The state is a table entry: it is walked under the lock, so that no
    // other thread's release of it can pull it away meanwhile.
    return locked([&](State& s) -> SECURITY_STATUS {
      linux_seam::EnumState* enumeration = fresh.get();
      if (!fresh) {
        enumeration = s.buffers.enumState(*ppEnumState);
        if (enumeration == nullptr || enumeration->provider != hProvider) return NTE_INVALID_PARAMETER;
      }
      if (enumeration->next >= enumeration->entries.size()) return NTE_NO_MORE_ITEMS;

      const backend::KeyEntry& entry = enumeration->entries[enumeration->next];
      const std::size_t nameLength = entry.name.size() + 1;
      const std::size_t algorithmLength = entry.algorithm.size() + 1;
      auto* block = static_cast<unsigned char*>(
          s.buffers.allocate(sizeof(NCryptKeyName) + (nameLength + algorithmLength) * sizeof(wchar_t)));
      if (block == nullptr) return NTE_NO_MEMORY;
      if (fresh) {
        try {
          *ppEnumState = s.buffers.addEnumState(std::move(fresh));
        } catch (...) {
          s.buffers.release(block);
          throw;
        }
      }
      auto* record = reinterpret_cast<NCryptKeyName*>(block);
      auto* name = reinterpret_cast<wchar_t*>(block + sizeof(NCryptKeyName));
      auto* algorithm = name + nameLength;
      std::wmemcpy(name, entry.name.c_str(), nameLength);
      std::wmemcpy(algorithm, entry.algorithm.c_str(), algorithmLength);
      *record = NCryptKeyName{name, algorithm, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0};
      ++enumeration->next;
      *ppKeyName = record;
      return ERROR_SUCCESS;
    });
  });
}

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags) {
  return serve("NCryptCreatePersistedKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const ProviderPtr provider = providerOf(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_MACHINE_KEY_FLAG)) != 0) {
      return NTE_BAD_FLAGS;
    }
    if (phKey == nullptr || pszAlgId == nullptr || dwLegacyKeySpec > kMaxLegacyKeySpec ||
        (pszKeyName != nullptr && *pszKeyName == 0)) {
      return NTE_INVALID_PARAMETER;
    }
    if ((dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0) return NTE_NOT_SUPPORTED;
    const Algorithm* algorithm = common::findAlgorithm(pszAlgId);
    if (algorithm == nullptr) return NTE_NOT_SUPPORTED;
    const std::wstring name(pszKeyName != nullptr ? pszKeyName : L"");
    std::unique_ptr<Key> key;
    const SECURITY_STATUS status = provider->createKey(*algorithm, pszKeyName != nullptr ? &name : nullptr,
                                                       (dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) != 0, key);
    if (status != ERROR_SUCCESS) return status;
    *phKey = addKey(std::move(key));
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags) {
  return serve("NCryptOpenKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const ProviderPtr provider = providerOf(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (phKey == nullptr || pszKeyName == nullptr || dwLegacyKeySpec > kMaxLegacyKeySpec) {
      return NTE_INVALID_PARAMETER;
    }
    if ((dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0) return NTE_NOT_SUPPORTED;
    if (*pszKeyName == 0) return NTE_BAD_KEYSET;
    std::unique_ptr<Key> key;
    const SECURITY_STATUS status = provider->openKey(pszKeyName, key);
    if (status != ERROR_SUCCESS) return status;
    *phKey = addKey(std::move(key));
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags) {
  return serve("NCryptSetProperty", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    KeyPtr key;
    ProviderPtr provider;
    objectOf(hObject, key, provider);
    if (!key && !provider) return NTE_INVALID_HANDLE;
    if (pszProperty == nullptr) return NTE_INVALID_PARAMETER;
    if (provider) return provider->setProperty(pszProperty, pbInput, cbInput, dwFlags);
    return key->setProperty(pszProperty, pbInput, cbInput, dwFlags);
  });
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags) {
  return serve("NCryptGetProperty", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    KeyPtr key;
    ProviderPtr provider;
    objectOf(hObject, key, provider);
    if (!key && !provider) return NTE_INVALID_HANDLE;
    if (pszProperty == nullptr || pcbResult == nullptr) return NTE_INVALID_PARAMETER;
    std::vector<unsigned char> value;
    const SECURITY_STATUS status = provider ? provider->getProperty(pszProperty, dwFlags, value)
                                                       : key->getProperty(pszProperty, dwFlags, value);
    if (status != ERROR_SUCCESS) return status;
    return copyOut(value.data(), value.size(), pbOutput, cbOutput, pcbResult);
  });
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  return serve("NCryptFinalizeKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    // Finalizing twice is refused as the platform refuses it.
    if (!key || key->finalized()) return NTE_INVALID_HANDLE;
    // Every key is checked as it is made, so skipping the validation
    // changes nothing.
    if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_NO_KEY_VALIDATION)) != 0) return NTE_BAD_FLAGS;
    return key->finalize();
  });
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  return serve("NCryptDeleteKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    const SECURITY_STATUS status = key->remove();
    if (status != ERROR_SUCCESS) return status;  // the handle stays live
    // As on the platform, a successful deletion frees the handle.
    release(hKey);
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* /*pParameterList: used by no blob type here*/, PBYTE pbOutput,
                                DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  return serve("NCryptExportKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    reach(*key);
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (pszBlobType == nullptr || pcbResult == nullptr) return NTE_INVALID_PARAMETER;
    if (hExportKey != 0) return NTE_NOT_SUPPORTED;  // no wrapped export
    if (!key->finalized()) return NTE_BAD_KEY_STATE;
    common::BlobType type;
    if (!common::findBlobType(pszBlobType, type)) return NTE_NOT_SUPPORTED;
    const Algorithm& algorithm = key->algorithm();
    const bool familyFits = type == common::BlobType::EccPublic || type == common::BlobType::EccPrivate
                                ? algorithm.curve != nullptr
                            : type == common::BlobType::DhPublic ? algorithm.family == Family::Dh
                                                                 : algorithm.family == Family::Rsa;
    if (!familyFits) return NTE_BAD_TYPE;
    const bool wantPrivate = common::isPrivateBlob(type);
    common::SecretBytes blob;
    SECURITY_STATUS status = ERROR_SUCCESS;
    common::SecretBytes point;
    if (type == common::BlobType::EccPublic && key->curvePoint(point, status)) {
      if (status != ERROR_SUCCESS) return status;
      status = common::eccPublicBlob(algorithm, point.data(), point.size(), blob);
      if (status != ERROR_SUCCESS) return status;
      return copyOut(blob.data(), blob.size(), pbOutput, cbOutput, pcbResult);
    }
    common::PkeyPtr pkey;
    status = key->exportKey(wantPrivate, pkey);
    if (status != ERROR_SUCCESS) return status;
    status = common::exportBlob(pkey.get(), algorithm, wantPrivate, type, blob);
    if (status != ERROR_SUCCESS) return status;
    return copyOut(blob.data(), blob.size(), pbOutput, cbOutput, pcbResult);
  });
}

SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, NCRYPT_KEY_HANDLE* phKey, PBYTE pbData,
                                DWORD cbData, DWORD dwFlags) {
  return serve("NCryptImportKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const ProviderPtr provider = providerOf(hProvider);
    if (!provider) return NTE_INVALID_HANDLE;
    reach(*provider);
    if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG)) != 0) {
      return NTE_BAD_FLAGS;
    }
    if (pszBlobType == nullptr || phKey == nullptr || pbData == nullptr) return NTE_INVALID_PARAMETER;
    if (hImportKey != 0) return NTE_NOT_SUPPORTED;  // no wrapped import
    common::BlobType type;
    if (!common::findBlobType(pszBlobType, type)) return NTE_NOT_SUPPORTED;
    bool named = false;
    std::wstring name;
    SECURITY_STATUS status = keyNameOf(pParameterList, named, name);
    if (status != ERROR_SUCCESS) return status;

    const Algorithm* algorithm = nullptr;
    const bool overwrite = (dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;
    const bool finalize = (dwFlags & NCRYPT_DO_NOT_FINALIZE_FLAG) == 0;
    std::unique_ptr<Key> key;
    // The built-in store's numbers are checked here, as its own; a provider
    // elsewhere gets them as the blob gave them, to judge them itself, and
    // a public point as its bytes.
    const bool checkNumbers = provider->answersItself();
    if (!checkNumbers && type == common::BlobType::EccPublic) {
      common::SecretBytes point;
      status = common::eccPublicPoint(pbData, cbData, algorithm, point);
      if (status != ERROR_SUCCESS) return status;
      status = provider->importPoint(*algorithm, std::move(point), named ? &name : nullptr, overwrite, finalize, key);
      if (status != ERROR_SUCCESS) return status;
      *phKey = addKey(std::move(key));
      return ERROR_SUCCESS;
    }
    common::PkeyPtr pkey;
    bool hasPrivate = false;
    status = common::importBlob(type, pbData, cbData, algorithm, pkey, hasPrivate, checkNumbers);
    if (status != ERROR_SUCCESS) return status;
    status = provider->importKey(*algorithm, std::move(pkey), hasPrivate, named ? &name : nullptr, overwrite,
                                 finalize, key);
    if (status != ERROR_SUCCESS) return status;
    *phKey = addKey(std::move(key));
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  return serve("NCryptEncrypt", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    reach(*key);
    if ((dwFlags & ~(common::kCipherPaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (pcbResult == nullptr || (pbInput == nullptr && cbInput != 0)) return NTE_INVALID_PARAMETER;
    if (!key->finalized()) return NTE_BAD_KEY_STATE;
    if (key->algorithm().family != Family::Rsa) return NTE_BAD_ALGID;
    DWORD scheme = 0;
    SECURITY_STATUS status = common::paddingOf(dwFlags, common::kCipherPaddings, scheme);
    if (status != ERROR_SUCCESS) return status;
    const std::size_t size = modulusSize(*key);
    if (!answerSize(size, pbOutput, cbOutput, pcbResult, status)) return status;
    common::CipherPadding padding;
    status = common::readCipherPadding(scheme, pPaddingInfo, padding);
    if (status != ERROR_SUCCESS) return status;
    if (cbInput > common::maxPlaintextSize(padding, size)) return NTE_INVALID_PARAMETER;
    static const unsigned char kNothing = 0;
    common::SecretBytes ciphertext;
    status = key->encrypt(padding, pbInput != nullptr ? pbInput : &kNothing, cbInput, ciphertext);
    if (status != ERROR_SUCCESS) return status;
    return copyOut(ciphertext.data(), ciphertext.size(), pbOutput, cbOutput, pcbResult);
  });
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  return serve("NCryptDecrypt", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    reach(*key);
    if ((dwFlags & ~(common::kCipherPaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (pcbResult == nullptr || pbInput == nullptr) return NTE_INVALID_PARAMETER;
    if (!key->finalized()) return NTE_BAD_KEY_STATE;
    if (key->algorithm().family != Family::Rsa) return NTE_BAD_ALGID;
    if (!key->hasPrivate()) return NTE_BAD_KEY;
    if (forbids(*key, NCRYPT_ALLOW_DECRYPT_FLAG)) return NTE_PERM;
    DWORD scheme = 0;
    SECURITY_STATUS status = common::paddingOf(dwFlags, common::kCipherPaddings, scheme);
    if (status != ERROR_SUCCESS) return status;
    common::CipherPadding padding;
    status = common::readCipherPadding(scheme, pPaddingInfo, padding);
    if (status != ERROR_SUCCESS) return status;
    // The built-in store takes only a ciphertext of the modulus's size; a
    // provider elsewhere gets any length, to judge it itself.
    if (key->answersItself() && cbInput != modulusSize(*key)) return NTE_INVALID_PARAMETER;
    // The plaintext's size is known only once decrypted, so a size query
    // decrypts too and answers the exact size.
    common::SecretBytes plaintext;
    status = key->decrypt(padding, pbInput, cbInput, plaintext);
    if (status != ERROR_SUCCESS) return status;
    return copyOut(plaintext.data(), plaintext.size(), pbOutput, cbOutput, pcbResult);
  });
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                               PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  return serve("NCryptSignHash", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    reach(*key);
    if ((dwFlags & ~(common::kRsaSignaturePaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (pcbResult == nullptr || pbHashValue == nullptr || cbHashValue == 0) return NTE_INVALID_PARAMETER;
    DWORD scheme = 0;
    SECURITY_STATUS status = signaturePadding(*key, dwFlags, scheme);
    if (status != ERROR_SUCCESS) return status;
    if (!key->hasPrivate()) return NTE_BAD_KEY;
    if (forbids(*key, NCRYPT_ALLOW_SIGNING_FLAG)) return NTE_PERM;
    if (!answerSize(signatureSize(*key), pbSignature, cbSignature, pcbResult, status)) return status;
    common::SignaturePadding padding;
    status = readPadding(*key, scheme, pPaddingInfo, cbHashValue, padding);
    if (status != ERROR_SUCCESS) return status;
    std::vector<unsigned char> signature;
    status = key->sign(padding, pbHashValue, cbHashValue, signature);
    if (status != ERROR_SUCCESS) return status;
    return copyOut(signature.data(), signature.size(), pbSignature, cbSignature, pcbResult);
  });
}

SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                      DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags) {
  return serve("NCryptVerifySignature", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const KeyPtr key = keyOf(hKey);
    if (!key) return NTE_INVALID_HANDLE;
    reach(*key);
    if ((dwFlags & ~(common::kRsaSignaturePaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (pbHashValue == nullptr || cbHashValue == 0 || (pbSignature == nullptr && cbSignature != 0)) {
      return NTE_INVALID_PARAMETER;
    }
    DWORD scheme = 0;
    SECURITY_STATUS status = signaturePadding(*key, dwFlags, scheme);
    if (status != ERROR_SUCCESS) return status;
    common::SignaturePadding padding;
    status = readPadding(*key, scheme, pPaddingInfo, cbHashValue, padding);
    if (status != ERROR_SUCCESS) return status;
    // The built-in store refuses a signature not of the key's size; a
    // provider elsewhere gets any length, to judge it itself.
    if (key->answersItself() && cbSignature != signatureSize(*key)) return NTE_BAD_SIGNATURE;
    return key->verify(padding, pbHashValue, cbHashValue, pbSignature, cbSignature);
  });
}

SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                      NCRYPT_SECRET_HANDLE* phAgreedSecret, DWORD dwFlags) {
  return serve("NCryptSecretAgreement", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    KeyPtr privateKey, publicKey;
    locked([&](State& s) {
      privateKey = s.handles.key(hPrivKey);
      publicKey = s.handles.key(hPubKey);
    });
    if (!privateKey || !publicKey) return NTE_INVALID_HANDLE;
    reach(*privateKey);
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (phAgreedSecret == nullptr) return NTE_INVALID_PARAMETER;
    if (!privateKey->finalized() || !publicKey->finalized()) return NTE_BAD_KEY_STATE;
    const Family family = privateKey->algorithm().family;
    if ((family != Family::Dh && family != Family::Ecdh) || publicKey->algorithm().family != family) {
      return NTE_BAD_ALGID;
    }
    if (&privateKey->algorithm() != &publicKey->algorithm()) return NTE_INVALID_PARAMETER;
    if (!privateKey->hasPrivate()) return NTE_BAD_KEY;
    if (forbids(*privateKey, NCRYPT_ALLOW_KEY_AGREEMENT_FLAG)) return NTE_PERM;
    std::unique_ptr<backend::Secret> secret;
    SECURITY_STATUS status = privateKey->agree(*publicKey, secret);
    if (status != ERROR_SUCCESS) return status;
    const std::shared_ptr<backend::Secret> owner(std::move(secret));
    *phAgreedSecret = locked([&owner](State& s) { return s.handles.addSecret(owner); });
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
                                NCryptBufferDesc* /*pParameterList: the raw secret takes none*/, PBYTE pbDerivedKey,
                                DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags) {
  return serve("NCryptDeriveKey", [&]() -> SECURITY_STATUS {
    const SilentCall silent((dwFlags & NCRYPT_SILENT_FLAG) != 0);
    const std::shared_ptr<backend::Secret> secret =
        locked([hSharedSecret](State& s) { return s.handles.secret(hSharedSecret); });
    if (!secret) return NTE_INVALID_HANDLE;
    reach(*secret);
    if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (pwszKDF == nullptr || pcbResult == nullptr) return NTE_INVALID_PARAMETER;
    // Only the raw secret is derived here; the hashing KDFs are not.
    if (std::wcscmp(pwszKDF, BCRYPT_KDF_RAW_SECRET) != 0) return NTE_NOT_SUPPORTED;
    common::SecretBytes value;
    const SECURITY_STATUS status = secret->rawSecret(value);
    if (status != ERROR_SUCCESS) return status;
    // The platform gives the raw secret little-endian.
    std::reverse(value.begin(), value.end());
    // A buffer smaller than the secret takes its first bytes, as the
    // platform's derivations do: no NTE_BUFFER_TOO_SMALL here.
    if (pbDerivedKey != nullptr && cbDerivedKey < value.size()) value.resize(cbDerivedKey);
    return copyOut(value.data(), value.size(), pbDerivedKey, cbDerivedKey, pcbResult);
  });
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  return serve("NCryptFreeObject", [&]() -> SECURITY_STATUS {
    return release(hObject) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
  });
}

SECURITY_STATUS NCryptFreeBuffer(void* pvInput) {
  return serve("NCryptFreeBuffer", [&]() -> SECURITY_STATUS {
    if (pvInput == nullptr) return NTE_INVALID_PARAMETER;
    return locked([pvInput](State& s) { return s.buffers.release(pvInput); }) ? ERROR_SUCCESS
                                                                              : NTE_INVALID_PARAMETER;
  });
}

}  // namespace keystore
