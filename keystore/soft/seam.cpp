// Linux: the seam's functions served by the software key store.
//
// Each function takes the store's lock, checks its handles first (a handle
// that is not live, or not of the kind the argument takes, gives
// NTE_INVALID_HANDLE and nothing else happens), then its flags and
// arguments, then does the work. Output buffers follow the platform: a null
// buffer asks for the size, a buffer too small gives NTE_BUFFER_TOO_SMALL
// (with the size needed in *pcbResult).
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "blobs.h"
#include "call_timing.h"
#include "keystore.h"
#include "operations.h"
#include "store.h"

namespace keystore {
namespace {

using soft::Algorithm;
using soft::Family;
using soft::Key;
using soft::theStore;

// Used where no padding is allowed at all: signaturePadding refuses an ECDSA call that carries any
// of these bits. The RSA calls define their own narrower kPaddings sets, because encryption takes
// no PSS and signing takes neither OAEP nor the unpadded form.
constexpr DWORD kPaddingFlags = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG |
                                NCRYPT_PAD_PSS_FLAG;
// The operation bits a caller may filter by in NCryptEnumAlgorithms. A bit outside this mask is an
// invalid parameter there, not a filter that matches nothing.
constexpr DWORD kKnownOperations = NCRYPT_CIPHER_OPERATION | NCRYPT_HASH_OPERATION |
                                   NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SECRET_AGREEMENT_OPERATION |
                                   NCRYPT_SIGNATURE_OPERATION;
constexpr DWORD kMaxLegacyKeySpec = 2;  // AT_KEYEXCHANGE 1, AT_SIGNATURE 2
constexpr ULONG kBufferVersion = 0;     // NCRYPTBUFFER_VERSION

// answerSize answers a size query (null output) or a buffer too small, and
// tells whether the caller's buffer takes the size: true means "go on".
bool answerSize(std::size_t size, PBYTE output, DWORD outputSize, DWORD* pcbResult, SECURITY_STATUS& status) {
  // The platform reports sizes as a DWORD, so a larger size is refused here before the cast below
  // could cut it short.
  if (size > std::numeric_limits<DWORD>::max()) {
    status = NTE_INTERNAL_ERROR;
    return false;
  }
  *pcbResult = static_cast<DWORD>(size);
  // Read status only when the function returns false. With a non-null buffer it is set to
  // NTE_BUFFER_TOO_SMALL even if the buffer is large enough, so a caller that goes on must assign
  // its own status afterwards. For a size of 256, a null buffer gives ERROR_SUCCESS and false, a
  // buffer of 128 gives NTE_BUFFER_TOO_SMALL and false, and one of 256 gives true.
  status = output == nullptr ? ERROR_SUCCESS : NTE_BUFFER_TOO_SMALL;
  return output != nullptr && outputSize >= size;
}

// copyOut answers an output buffer: the size always, the bytes when they fit.
SECURITY_STATUS copyOut(const unsigned char* data, std::size_t size, PBYTE output, DWORD outputSize,
                        DWORD* pcbResult) {
  SECURITY_STATUS status = ERROR_SUCCESS;
  if (!answerSize(size, output, outputSize, pcbResult, status)) return status;
  // An empty result may come from an empty vector whose data() is null, and memcpy must not be
  // given a null pointer even for zero bytes.
  if (size != 0) std::memcpy(output, data, size);
  return ERROR_SUCCESS;
}

// nameExists: the disk store holds a key of that name, whole or not. A file
// that does not read as a key still holds its name.
SECURITY_STATUS nameExists(soft::DiskStore& disk, const std::wstring& name, bool& exists) {
  // The whole entry is loaded just to learn whether it is there; its contents are dropped on
  // return.
  soft::StoredKey stored;
  const SECURITY_STATUS status = disk.load(name, stored);
  exists = status == ERROR_SUCCESS || status == NTE_BAD_DATA;
  // The condition groups as (exists or NTE_BAD_KEYSET), then the choice. A missing key is thus a
  // successful answer with exists false, while another failure, such as an unreadable store, is
  // passed on so that it is not taken for a free name.
  return exists || status == NTE_BAD_KEYSET ? ERROR_SUCCESS : status;
}

// persist writes a key that is being finalized to the disk store, with
// NTE_EXISTS for a name already stored unless the key may overwrite.
SECURITY_STATUS persist(Key& key) {
  // Both callers, NCryptFinalizeKey and NCryptImportKey, hold the store's lock, call this only for
  // a named key that already has its pair, and set finalized themselves once it succeeds.
  soft::DiskStore* disk = nullptr;
  SECURITY_STATUS status = key.provider->store(disk);
  if (status != ERROR_SUCCESS) return status;
  soft::StoredKey stored;
  status = soft::toStored(key, stored);
  if (status != ERROR_SUCCESS) return status;
  // This is the check that decides whether the name is free. The earlier nameExists calls only
  // give the caller an early answer, and another process may take the name after them.
  status = disk->create(stored, key.overwrite);
  // Marks that this handle has a file on the disk. NCryptDeleteKey removes a file only when this
  // is set, so it must stay false after a failed write.
  if (status == ERROR_SUCCESS) key.stored = true;
  return status;
}

// keyNameOf reads the key name of an import's parameter list: none is an
// ephemeral key. The name buffer must be a NUL-terminated wide string that
// fills it exactly.
SECURITY_STATUS keyNameOf(const NCryptBufferDesc* list, bool& named, std::wstring& name) {
  named = false;
  if (list == nullptr) return ERROR_SUCCESS;
  // A list of zero buffers may have a null pBuffers and simply leaves the key unnamed; a null
  // array with a non-zero count is refused before the loop reads it.
  if (list->ulVersion != kBufferVersion || (list->cBuffers != 0 && list->pBuffers == nullptr)) {
    return NTE_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < list->cBuffers; ++i) {
    const NCryptBuffer& buffer = list->pBuffers[i];
    // An entry of another type fails the import instead of being skipped, so the caller is not
    // left believing that a parameter took effect.
    if (buffer.BufferType != NCRYPTBUFFER_PKCS_KEY_NAME) return NTE_NOT_SUPPORTED;
    const std::size_t count = buffer.cbBuffer / sizeof(wchar_t);
    // Testing named here refuses a second name entry. A count below 2 would be an empty name,
    // since one character is the terminator, and a byte size that is not a whole number of wide
    // characters is refused too.
    if (named || buffer.pvBuffer == nullptr || buffer.cbBuffer % sizeof(wchar_t) != 0 || count < 2) {
      return NTE_INVALID_PARAMETER;
    }
    const auto* text = static_cast<const wchar_t*>(buffer.pvBuffer);
    // The last character is tested first, so wcslen is sure to stop inside the buffer. The length
    // test then refuses a NUL in the middle: for "ab" with its terminator, count is 3 and wcslen
    // 2, which passes; for 'a', NUL, 'b', NUL, count is 4 but wcslen is 1, not 3.
    if (text[count - 1] != 0 || std::wcslen(text) != count - 1) return NTE_INVALID_PARAMETER;
    name.assign(text, count - 1);
    named = true;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Works in two passes over the provider table: the first adds up the block size, the second fills
// in the records and copies the strings behind them. Both passes must count the same strings and
// terminators, or the copies would run past the block.
SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                           DWORD dwFlags) {
  // The timer is built before the guard and so destroyed after it, which makes its lifetime span
  // the wait for the lock as well as the work. The other entry points keep the same order.
  CallTimer timer("NCryptEnumStorageProviders");
  // The lock is a plain std::mutex and is held until return. An entry point must therefore not
  // call another one, as a second lock on the same thread would not be granted.
  std::lock_guard<std::mutex> guard(theStore().lock);
  // The silent flag is accepted and has no further effect in this function; a flag outside the
  // mask is refused.
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (pdwProviderCount == nullptr || ppProviderList == nullptr) return NTE_INVALID_PARAMETER;
  // One block holds the records and their strings, so that one
  // NCryptFreeBuffer gives it all back.
  const std::size_t count = static_cast<std::size_t>(soft::providersEnd() - soft::providersBegin());
  std::size_t size = sizeof(NCryptProviderName) * count;
  for (auto* p = soft::providersBegin(); p != soft::providersEnd(); ++p) {
    // The 2 stands for the two terminators. A name of 2 characters and a comment of 1 take 2 + 1 +
    // 2 = 5 wide characters.
    size += (std::wcslen(p->name) + std::wcslen(p->comment) + 2) * sizeof(wchar_t);
  }
  auto* block = static_cast<unsigned char*>(theStore().buffers.allocate(size));
  if (block == nullptr) return NTE_NO_MEMORY;
  auto* records = reinterpret_cast<NCryptProviderName*>(block);
  // The strings start right after the last record. The records come first because they hold
  // pointers and need the stricter alignment.
  auto* text = reinterpret_cast<wchar_t*>(block + sizeof(NCryptProviderName) * count);
  for (std::size_t i = 0; i < count; ++i) {
    const soft::ProviderInfo& p = soft::providersBegin()[i];
    // Runs twice for each record, first for the name and then for the comment. The target is the
    // address of the record's own pointer field, so one loop body can copy either string and set
    // the field that goes with it.
    for (auto [source, target] : {std::pair{p.name, &records[i].pszName}, {p.comment, &records[i].pszComment}}) {
      const std::size_t length = std::wcslen(source) + 1;
      std::wmemcpy(text, source, length);
      *target = text;
      text += length;
    }
  }
  *pdwProviderCount = static_cast<DWORD>(count);
  *ppProviderList = records;
  return ERROR_SUCCESS;
}

// Each successful call makes a new ProviderState and a new handle, even for a provider that is
// already open, so each handle is freed on its own.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  CallTimer timer("NCryptOpenStorageProvider");
  std::lock_guard<std::mutex> guard(theStore().lock);
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (phProvider == nullptr || pszProviderName == nullptr) return NTE_INVALID_PARAMETER;
  for (auto* p = soft::providersBegin(); p != soft::providersEnd(); ++p) {
    // Provider names match without regard to case. If none in the table matches, the loop ends and
    // the answer is NTE_NOT_FOUND.
    if (soft::equalsIgnoringCase(p->name, pszProviderName)) {
      *phProvider = theStore().handles.addProvider(std::make_shared<soft::ProviderState>(*p));
      return ERROR_SUCCESS;
    }
  }
  return NTE_NOT_FOUND;
}

// Collects the matching algorithms first, since the number of records must be known before the
// strings can be placed behind them, and then fills one block that the caller gives back with
// NCryptFreeBuffer.
SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
  CallTimer timer("NCryptEnumAlgorithms");
  std::lock_guard<std::mutex> guard(theStore().lock);
  if (!theStore().handles.provider(hProvider)) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (pdwAlgCount == nullptr || ppAlgList == nullptr || (dwAlgOperations & ~kKnownOperations) != 0) {
    return NTE_INVALID_PARAMETER;
  }
  std::vector<const Algorithm*> chosen;
  std::size_t size = 0;
  for (auto* a = soft::algorithmsBegin(); a != soft::algorithmsEnd(); ++a) {
    // A filter of 0 lists everything. Otherwise one shared bit is enough: asking for signature and
    // secret agreement together lists algorithms that do either, not only those that do both.
    if (dwAlgOperations != 0 && (a->operations & dwAlgOperations) == 0) continue;
    chosen.push_back(a);
    // Counts the record and the string with its terminator, matching what the second loop writes.
    size += sizeof(NCryptAlgorithmName) + (std::wcslen(a->name) + 1) * sizeof(wchar_t);
  }
  // An empty list is a block too, so that the caller's NCryptFreeBuffer of
  // it succeeds.
  auto* block = static_cast<unsigned char*>(theStore().buffers.allocate(size));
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
}

// Gives one key a call. The first call, with a null *ppEnumState, lists the disk store into an
// EnumState; later calls look that state up and move its position on. Keys stored or removed in
// between do not change a walk under way.
SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               void** ppEnumState, DWORD dwFlags) {
  CallTimer timer("NCryptEnumKeys");
  std::lock_guard<std::mutex> guard(theStore().lock);
  soft::Store& store = theStore();
  const std::shared_ptr<soft::ProviderState> provider = store.handles.provider(hProvider);
  if (!provider) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG)) != 0) return NTE_BAD_FLAGS;
  if (pszScope != nullptr || ppKeyName == nullptr || ppEnumState == nullptr) return NTE_INVALID_PARAMETER;
  // The machine flag passes the flag check above so that it gets its own answer,
  // NTE_NOT_SUPPORTED, after the arguments are checked, instead of NTE_BAD_FLAGS.
  if ((dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0) return NTE_NOT_SUPPORTED;  // no machine store here

  soft::EnumState* state = nullptr;
  // Owns a new state until the call has succeeded. On an early return it is destroyed here, and
  // the caller's *ppEnumState stays null.
  std::unique_ptr<soft::EnumState> fresh;
  if (*ppEnumState == nullptr) {
    // The first call takes the snapshot that every later call walks.
    soft::DiskStore* disk = nullptr;
    SECURITY_STATUS status = provider->store(disk);
    if (status != ERROR_SUCCESS) return status;
    fresh = std::make_unique<soft::EnumState>();
    fresh->provider = hProvider;
    status = disk->list(fresh->entries);
    if (status != ERROR_SUCCESS) return status;
    // An empty store hands out no state, so a caller that stops at the first
    // NTE_NO_MORE_ITEMS has nothing to give back.
    if (fresh->entries.empty()) return NTE_NO_MORE_ITEMS;
    state = fresh.get();
  } else {
    state = store.buffers.enumState(*ppEnumState);
    // The state remembers the provider handle it was started with. Going on with another handle is
    // refused, even if that one is open on the same provider.
    if (state == nullptr || state->provider != hProvider) return NTE_INVALID_PARAMETER;
  }
  // The end of the walk leaves the state in place, so a further call gives the same answer until
  // the caller frees the state.
  if (state->next >= state->entries.size()) return NTE_NO_MORE_ITEMS;

  // This is a reference into the state's own list, so the state must outlive the copies made
  // below.
  const soft::StoredKeyEntry& entry = state->entries[state->next];
  // Both lengths include the terminator. The name therefore ends exactly where the algorithm
  // string begins, and each copy brings its own NUL along.
  const std::size_t nameLength = entry.name.size() + 1;
  const std::size_t algorithmLength = entry.algorithm.size() + 1;
  auto* block = static_cast<unsigned char*>(
      store.buffers.allocate(sizeof(NCryptKeyName) + (nameLength + algorithmLength) * sizeof(wchar_t)));
  if (block == nullptr) return NTE_NO_MEMORY;
  auto* record = reinterpret_cast<NCryptKeyName*>(block);
  auto* name = reinterpret_cast<wchar_t*>(block + sizeof(NCryptKeyName));
  auto* algorithm = name + nameLength;
  std::wmemcpy(name, entry.name.c_str(), nameLength);
  std::wmemcpy(algorithm, entry.algorithm.c_str(), algorithmLength);
  *record = NCryptKeyName{name, algorithm, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0};
  // The position moves only after the block has been allocated. If the call fails with
  // NTE_NO_MEMORY in the middle of a walk, the next call gives the same key and none is skipped.
  ++state->next;
  // Ownership of a new state passes to the buffer pool, where the next call finds it through the
  // pointer handed out here. This comes after the last step that can return an error.
  if (fresh) *ppEnumState = store.buffers.addEnumState(std::move(fresh));
  *ppKeyName = record;
  return ERROR_SUCCESS;
}

// Only describes the key: the algorithm, its default length, the name and the overwrite choice. No
// key pair is made and nothing is written until NCryptFinalizeKey. A null name makes a key that is
// never written to the disk, while an empty name is an invalid parameter.
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags) {
  CallTimer timer("NCryptCreatePersistedKey");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const std::shared_ptr<soft::ProviderState> provider = theStore().handles.provider(hProvider);
  if (!provider) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_MACHINE_KEY_FLAG)) != 0) {
    return NTE_BAD_FLAGS;
  }
  // The legacy key spec is only checked for its range, 0 to 2; its value is not kept in the key.
  if (phKey == nullptr || pszAlgId == nullptr || dwLegacyKeySpec > kMaxLegacyKeySpec ||
      (pszKeyName != nullptr && *pszKeyName == 0)) {
    return NTE_INVALID_PARAMETER;
  }
  if ((dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0) return NTE_NOT_SUPPORTED;
  const Algorithm* algorithm = soft::findAlgorithm(pszAlgId);
  if (algorithm == nullptr) return NTE_NOT_SUPPORTED;

  auto key = std::make_unique<Key>();
  key->algorithm = algorithm;
  // The key shares ownership of the provider's state, so it can still reach the disk store after
  // the caller has freed the provider handle.
  key->provider = provider;
  key->length = algorithm->defaultLength;
  // Kept for later, because the file is written at finalization, where persist hands this choice
  // to the disk store.
  key->overwrite = (dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;
  if (pszKeyName != nullptr) {
    key->named = true;
    key->name = pszKeyName;
    soft::DiskStore* disk = nullptr;
    SECURITY_STATUS status = provider->store(disk);
    if (status != ERROR_SUCCESS) return status;
    // Checked here so that the caller learns it before setting properties;
    // finalization checks again, since another process may store the name
    // in between.
    if (!key->overwrite) {
      bool exists = false;
      status = nameExists(*disk, key->name, exists);
      if (status != ERROR_SUCCESS) return status;
      if (exists) return NTE_EXISTS;
    }
  }
  *phKey = theStore().handles.addKey(std::move(key));
  return ERROR_SUCCESS;
}

// Loads the stored record, turns it into a live key and only then makes a handle, so a failure
// leaves *phKey untouched.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags) {
  CallTimer timer("NCryptOpenKey");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const std::shared_ptr<soft::ProviderState> provider = theStore().handles.provider(hProvider);
  if (!provider) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG)) != 0) return NTE_BAD_FLAGS;
  if (phKey == nullptr || pszKeyName == nullptr || dwLegacyKeySpec > kMaxLegacyKeySpec) {
    return NTE_INVALID_PARAMETER;
  }
  if ((dwFlags & NCRYPT_MACHINE_KEY_FLAG) != 0) return NTE_NOT_SUPPORTED;
  // An empty name is answered as a key that does not exist, unlike in NCryptCreatePersistedKey,
  // where it is an invalid parameter. A null name is an invalid parameter in this function.
  if (*pszKeyName == 0) return NTE_BAD_KEYSET;
  soft::DiskStore* disk = nullptr;
  SECURITY_STATUS status = provider->store(disk);
  if (status != ERROR_SUCCESS) return status;
  soft::StoredKey stored;
  status = disk->load(pszKeyName, stored);
  if (status != ERROR_SUCCESS) return status;
  auto key = std::make_unique<Key>();
  status = soft::fromStored(stored, *key);
  if (status != ERROR_SUCCESS) return status;
  key->provider = provider;
  *phKey = theStore().handles.addKey(std::move(key));
  return ERROR_SUCCESS;
}

// Takes either a key or a provider handle. The key lookup goes first, and the provider lookup is
// made only when it finds nothing; a handle of another kind, such as an agreed secret, gives
// NTE_INVALID_HANDLE.
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags) {
  CallTimer timer("NCryptSetProperty");
  std::lock_guard<std::mutex> guard(theStore().lock);
  Key* key = theStore().handles.key(hObject);
  const bool isProvider = key == nullptr && theStore().handles.provider(hObject) != nullptr;
  if (key == nullptr && !isProvider) return NTE_INVALID_HANDLE;
  if (pszProperty == nullptr) return NTE_INVALID_PARAMETER;
  // The caller's data is not passed on for a provider; only the property's name and the flags
  // decide the answer.
  if (isProvider) return soft::setProviderProperty(pszProperty, dwFlags);
  return soft::setKeyProperty(*key, pszProperty, pbInput, cbInput, dwFlags);
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptGetProperty");
  std::lock_guard<std::mutex> guard(theStore().lock);
  Key* key = theStore().handles.key(hObject);
  const std::shared_ptr<soft::ProviderState> provider =
      key == nullptr ? theStore().handles.provider(hObject) : nullptr;
  if (key == nullptr && !provider) return NTE_INVALID_HANDLE;
  if (pszProperty == nullptr || pcbResult == nullptr) return NTE_INVALID_PARAMETER;
  std::vector<unsigned char> value;
  // Past the handle check exactly one of provider and key is set, so each branch dereferences the
  // one that is there. The value is built in full even for a size query, and copyOut then decides
  // what the caller gets.
  const SECURITY_STATUS status = provider ? soft::getProviderProperty(*provider, pszProperty, dwFlags, value)
                                          : soft::getKeyProperty(*key, pszProperty, dwFlags, value);
  if (status != ERROR_SUCCESS) return status;
  return copyOut(value.data(), value.size(), pbOutput, cbOutput, pcbResult);
}

// Makes the pair if the key has none, writes a named key to the disk, and marks the key finalized
// last. A failure on the way leaves it unfinalized, so the caller can correct the cause and call
// again on the same handle.
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  CallTimer timer("NCryptFinalizeKey");
  std::lock_guard<std::mutex> guard(theStore().lock);
  Key* key = theStore().handles.key(hKey);
  // Finalizing twice is refused as the platform refuses it.
  if (key == nullptr || key->finalized) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  const bool generated = !key->pkey;  // an import left unfinalized has its pair
  if (generated) {
    const SECURITY_STATUS status = soft::generateKeyPair(*key);
    if (status != ERROR_SUCCESS) return status;
  }
  if (key->named) {
    const SECURITY_STATUS status = persist(*key);
    if (status != ERROR_SUCCESS) {
      // Drops a pair made by this call, so that a retry finds the key without one and generates
      // again. An imported pair is kept, because it could not be made a second time.
      if (generated) key->pkey.reset();
      return status;
    }
  }
  key->finalized = true;
  return ERROR_SUCCESS;
}

// For a key with no file on the disk this only frees the handle. For a stored key the file goes
// first and the handle after it.
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  CallTimer timer("NCryptDeleteKey");
  std::lock_guard<std::mutex> guard(theStore().lock);
  Key* key = theStore().handles.key(hKey);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  // Only a key this handle stored or opened is removed from the disk; a named
  // key not yet finalized owns no file, even if another key has its name.
  if (key->stored) {
    soft::DiskStore* disk = nullptr;
    SECURITY_STATUS status = key->provider->store(disk);
    // Runs only if the store was found, so that the one test below covers both failures. After
    // release the key pointer must not be used, which is why the name is read here.
    if (status == ERROR_SUCCESS) status = disk->remove(key->name);
    if (status != ERROR_SUCCESS) return status;  // the handle stays live
  }
  // As on the platform, a successful deletion frees the handle.
  theStore().handles.release(hKey);
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* /*pParameterList: used by no blob type of this store*/,
                                PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptExportKey");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const Key* key = theStore().handles.key(hKey);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (pszBlobType == nullptr || pcbResult == nullptr) return NTE_INVALID_PARAMETER;
  if (hExportKey != 0) return NTE_NOT_SUPPORTED;  // no wrapped export
  // A key not yet finalized may have no pair at all, so it is refused before its pkey is used.
  if (!key->finalized) return NTE_BAD_KEY_STATE;
  soft::BlobType type;
  if (!soft::findBlobType(pszBlobType, type)) return NTE_NOT_SUPPORTED;
  // The two ECC blob types need an algorithm with a curve, and the remaining types need RSA.
  // Testing the curve instead of one family lets signing and agreement keys on a curve share these
  // blob types.
  const bool familyFits = type == soft::BlobType::EccPublic || type == soft::BlobType::EccPrivate
                              ? key->algorithm->curve != nullptr
                              : key->algorithm->family == Family::Rsa;
  if (!familyFits) return NTE_BAD_TYPE;
  // Private blobs need the plaintext export policy on the key, and a size query is refused in the
  // same way. Public blobs skip this test.
  if (soft::isPrivateBlob(type) && (key->exportPolicy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) == 0) {
    return NTE_NOT_SUPPORTED;
  }
  soft::SecretBytes blob;
  // The blob is built even when the caller asks only for its size, so the size reported is that of
  // the real blob.
  const SECURITY_STATUS status = soft::exportBlob(key->pkey.get(), *key->algorithm, key->hasPrivate, type, blob);
  if (status != ERROR_SUCCESS) return status;
  return copyOut(blob.data(), blob.size(), pbOutput, cbOutput, pcbResult);
}

// Reads the optional name, then the blob, which supplies the algorithm, the pair and whether it
// has a private part. The key is then either finalized at once, and stored if named, or left open
// for NCryptFinalizeKey. The handle is made last, so a failure destroys the half-built key and
// leaves *phKey untouched.
SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, NCRYPT_KEY_HANDLE* phKey, PBYTE pbData,
                                DWORD cbData, DWORD dwFlags) {
  CallTimer timer("NCryptImportKey");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const std::shared_ptr<soft::ProviderState> provider = theStore().handles.provider(hProvider);
  if (!provider) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG)) != 0) {
    return NTE_BAD_FLAGS;
  }
  if (pszBlobType == nullptr || phKey == nullptr || pbData == nullptr) return NTE_INVALID_PARAMETER;
  if (hImportKey != 0) return NTE_NOT_SUPPORTED;  // no wrapped import
  soft::BlobType type;
  if (!soft::findBlobType(pszBlobType, type)) return NTE_NOT_SUPPORTED;
  bool named = false;
  std::wstring name;
  SECURITY_STATUS status = keyNameOf(pParameterList, named, name);
  if (status != ERROR_SUCCESS) return status;

  auto key = std::make_unique<Key>();
  status = soft::importBlob(type, pbData, cbData, key->algorithm, key->pkey, key->hasPrivate);
  if (status != ERROR_SUCCESS) return status;
  key->provider = provider;
  // The length is taken from the imported pair itself, not from the algorithm's default as for a
  // new key.
  key->length = static_cast<DWORD>(EVP_PKEY_get_bits(key->pkey.get()));
  key->named = named;
  key->name = name;
  key->overwrite = (dwFlags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;
  // The unfinalized key already holds its pair, so NCryptFinalizeKey will not generate one over
  // it. It only stores the key, if named, and marks it finalized.
  if ((dwFlags & NCRYPT_DO_NOT_FINALIZE_FLAG) != 0) {
    // Gives an early NTE_EXISTS, as for a new key. In the other branch persist makes that check
    // itself while storing.
    if (named && !key->overwrite) {
      soft::DiskStore* disk = nullptr;
      status = provider->store(disk);
      bool exists = false;
      if (status == ERROR_SUCCESS) status = nameExists(*disk, name, exists);
      if (status != ERROR_SUCCESS) return status;
      if (exists) return NTE_EXISTS;
    }
  } else {
    if (named) {
      status = persist(*key);
      if (status != ERROR_SUCCESS) return status;
    }
    key->finalized = true;
  }
  *phKey = theStore().handles.addKey(std::move(key));
  return ERROR_SUCCESS;
}

// Needs only the public part, so neither hasPrivate nor the key's usage is checked here, unlike in
// NCryptDecrypt.
SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptEncrypt");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const Key* key = theStore().handles.key(hKey);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  constexpr DWORD kPaddings = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG;
  if ((dwFlags & ~(kPaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
  if (pcbResult == nullptr || (pbInput == nullptr && cbInput != 0)) return NTE_INVALID_PARAMETER;
  if (!key->finalized) return NTE_BAD_KEY_STATE;
  if (key->algorithm->family != Family::Rsa) return NTE_BAD_ALGID;
  DWORD padding = 0;
  // Comes before the size is answered, so a size query with padding flags that paddingOf refuses
  // fails as well.
  SECURITY_STATUS status = soft::paddingOf(dwFlags, kPaddings, padding);
  if (status != ERROR_SUCCESS) return status;
  // An RSA ciphertext is as long as the modulus, so the size is known without encrypting: 256
  // bytes for a 2048-bit key. A size query or a short buffer ends just below without doing that
  // work.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key->pkey.get()));
  if (!answerSize(size, pbOutput, cbOutput, pcbResult, status)) return status;
  soft::SecretBytes ciphertext;
  // An empty message may come with a null pointer. This byte gives rsaEncrypt a valid address to
  // go with the length 0, and it is not read as part of the message.
  static const unsigned char kNothing = 0;
  status = soft::rsaEncrypt(key->pkey.get(), padding, pPaddingInfo, pbInput != nullptr ? pbInput : &kNothing,
                            cbInput, ciphertext);
  if (status != ERROR_SUCCESS) return status;
  return copyOut(ciphertext.data(), ciphertext.size(), pbOutput, cbOutput, pcbResult);
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptDecrypt");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const Key* key = theStore().handles.key(hKey);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  constexpr DWORD kPaddings = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG;
  if ((dwFlags & ~(kPaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
  if (pcbResult == nullptr || pbInput == nullptr) return NTE_INVALID_PARAMETER;
  if (!key->finalized) return NTE_BAD_KEY_STATE;
  if (key->algorithm->family != Family::Rsa) return NTE_BAD_ALGID;
  // A key imported from a public blob stops here. The usage test after it answers NTE_PERM for a
  // key that has its private part but is not allowed to decrypt.
  if (!key->hasPrivate) return NTE_BAD_KEY;
  if ((key->keyUsage & NCRYPT_ALLOW_DECRYPT_FLAG) == 0) return NTE_PERM;
  DWORD padding = 0;
  SECURITY_STATUS status = soft::paddingOf(dwFlags, kPaddings, padding);
  if (status != ERROR_SUCCESS) return status;
  // The plaintext's size is known only once decrypted, so a size query
  // decrypts too and answers the exact size.
  soft::SecretBytes plaintext;
  status = soft::rsaDecrypt(key->pkey.get(), padding, pPaddingInfo, pbInput, cbInput, plaintext);
  if (status != ERROR_SUCCESS) return status;
  // The output buffer is judged only now, so a buffer that is too small costs a full decryption,
  // and the retry costs another.
  return copyOut(plaintext.data(), plaintext.size(), pbOutput, cbOutput, pcbResult);
}

namespace {

// signaturePadding checks that a key can sign or verify (finalized, of a
// signature family) and picks the padding from the flags: RSA takes PKCS#1 or
// PSS, ECDSA none.
SECURITY_STATUS signaturePadding(const Key& key, DWORD flags, DWORD& padding) {
  // Tested first, so that callers can use the key's pair once this function has succeeded.
  if (!key.finalized) return NTE_BAD_KEY_STATE;
  const Family family = key.algorithm->family;
  if (family != Family::Rsa && family != Family::Ecdsa) return NTE_BAD_ALGID;
  padding = 0;
  if (family == Family::Rsa) return soft::paddingOf(flags, NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG, padding);
  return (flags & kPaddingFlags) != 0 ? NTE_BAD_FLAGS : ERROR_SUCCESS;
}

}  // namespace

// The private part and the usage are checked before the size is answered, so a caller whose key
// may not sign learns it from the size query, not only from the real call.
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                               PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptSignHash");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const Key* key = theStore().handles.key(hKey);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  constexpr DWORD kPaddings = NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG;
  if ((dwFlags & ~(kPaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
  if (pcbResult == nullptr || pbHashValue == nullptr || cbHashValue == 0) return NTE_INVALID_PARAMETER;
  DWORD padding = 0;
  const SECURITY_STATUS usable = signaturePadding(*key, dwFlags, padding);
  if (usable != ERROR_SUCCESS) return usable;
  const Algorithm& algorithm = *key->algorithm;
  if (!key->hasPrivate) return NTE_BAD_KEY;
  if ((key->keyUsage & NCRYPT_ALLOW_SIGNING_FLAG) == 0) return NTE_PERM;
  const std::size_t size = soft::signatureSize(key->pkey.get(), algorithm);
  SECURITY_STATUS status = ERROR_SUCCESS;
  // A size query ends here without signing. Past this point status may hold NTE_BUFFER_TOO_SMALL
  // even though the buffer fits; the result of signHash replaces it.
  if (!answerSize(size, pbSignature, cbSignature, pcbResult, status)) return status;
  std::vector<unsigned char> signature;
  status = soft::signHash(key->pkey.get(), algorithm, padding, pPaddingInfo, pbHashValue, cbHashValue, signature);
  if (status != ERROR_SUCCESS) return status;
  return copyOut(signature.data(), signature.size(), pbSignature, cbSignature, pcbResult);
}

// Uses only the public part, so a key without a private part will do and the usage flags are not
// consulted. The result of verifySignature is returned as it stands.
SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                      DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags) {
  CallTimer timer("NCryptVerifySignature");
  std::lock_guard<std::mutex> guard(theStore().lock);
  const Key* key = theStore().handles.key(hKey);
  if (key == nullptr) return NTE_INVALID_HANDLE;
  constexpr DWORD kPaddings = NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG;
  if ((dwFlags & ~(kPaddings | NCRYPT_SILENT_FLAG)) != 0) return NTE_BAD_FLAGS;
  if (pbHashValue == nullptr || cbHashValue == 0 || (pbSignature == nullptr && cbSignature != 0)) {
    return NTE_INVALID_PARAMETER;
  }
  DWORD padding = 0;
  const SECURITY_STATUS usable = signaturePadding(*key, dwFlags, padding);
  if (usable != ERROR_SUCCESS) return usable;
  const Algorithm& algorithm = *key->algorithm;
  // Stands in for a null signature of length 0, which then goes through verification like any
  // other signature instead of being refused as a bad argument.
  static const unsigned char kNothing = 0;
  return soft::verifySignature(key->pkey.get(), algorithm, padding, pPaddingInfo, pbHashValue, cbHashValue,
                               pbSignature != nullptr ? pbSignature : &kNothing, cbSignature);
}

SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                      NCRYPT_SECRET_HANDLE* phAgreedSecret, DWORD dwFlags) {
  CallTimer timer("NCryptSecretAgreement");
  std::lock_guard<std::mutex> guard(theStore().lock);
  // Both handles are resolved before either is judged. They may name the same key, since nothing
  // below needs them to differ.
  const Key* privateKey = theStore().handles.key(hPrivKey);
  const Key* publicKey = theStore().handles.key(hPubKey);
  if (privateKey == nullptr || publicKey == nullptr) return NTE_INVALID_HANDLE;
  if ((dwFlags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (phAgreedSecret == nullptr) return NTE_INVALID_PARAMETER;
  if (!privateKey->finalized || !publicKey->finalized) return NTE_BAD_KEY_STATE;
  const Family family = privateKey->algorithm->family;
  // Keys of different families, or of a family that does no agreement, give NTE_BAD_ALGID. Two
  // different algorithms within one family get past this and give NTE_INVALID_PARAMETER below.
  if ((family != Family::Dh && family != Family::Ecdh) || publicKey->algorithm->family != family) {
    return NTE_BAD_ALGID;
  }
  // Compares addresses, not contents: keys of the same algorithm are expected to point at the same
  // algorithm entry.
  if (privateKey->algorithm != publicKey->algorithm) return NTE_INVALID_PARAMETER;
  if (!privateKey->hasPrivate) return NTE_BAD_KEY;
  if ((privateKey->keyUsage & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG) == 0) return NTE_PERM;
  // Owned here until the agreement succeeds, so a failure frees the secret and leaves
  // *phAgreedSecret untouched.
  auto secret = std::make_unique<soft::Secret>();
  const SECURITY_STATUS status =
      soft::agree(privateKey->pkey.get(), publicKey->pkey.get(), family == Family::Dh, secret->value);
  if (status != ERROR_SUCCESS) return status;
  *phAgreedSecret = theStore().handles.addSecret(std::move(secret));
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  CallTimer timer("NCryptFreeObject");
  std::lock_guard<std::mutex> guard(theStore().lock);
  // Serves provider, key and secret handles alike. Freeing a key's handle leaves its file on the
  // disk, and a key that was not finalized is lost without having been stored.
  return theStore().handles.release(hObject) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

SECURITY_STATUS NCryptFreeBuffer(void* pvInput) {
  CallTimer timer("NCryptFreeBuffer");
  std::lock_guard<std::mutex> guard(theStore().lock);
  if (pvInput == nullptr) return NTE_INVALID_PARAMETER;
  // Only a pointer that the pool knows is released; otherwise the answer is NTE_INVALID_PARAMETER.
  // Records and strings handed out in one block go together, so the caller must pass the start of
  // the block, not a string inside it.
  return theStore().buffers.release(pvInput) ? ERROR_SUCCESS : NTE_INVALID_PARAMETER;
}

}  // namespace keystore
