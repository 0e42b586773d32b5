// The seam's functions served by the scripted fake.
#include "fake_keystore.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "call_timing.h"

namespace fake {
namespace {

// The fake's lock, outside the class so that reset can assign a fresh one.
std::mutex& fakeLock() {
  // A std::mutex can be neither copied nor moved, so as a member it would take away the assignment
  // that reset relies on. It is not recursive: a member function that holds it must not call
  // another one that locks.
  static std::mutex lock;
  return lock;
}

}  // namespace

// Assigning a new object also restores the counters, keepCalls_ and the handle numbering, so
// handle values start at 0x1000 again and can repeat those from before the reset. It frees the
// buffers still handed out and destroys the recorded calls, so pointers and references to either
// dangle afterwards.
void FakeKeystore::reset() {
  std::lock_guard<std::mutex> guard(fakeLock());
  *this = FakeKeystore();
}

void FakeKeystore::script(const std::string& function, Reply reply) { queues_[function].push_back(std::move(reply)); }

// Fields other than the status keep the defaults of Reply. With status 0, for example, a function
// with an output buffer writes no bytes and reports length 0, and an opening function hands out a
// fresh handle.
void FakeKeystore::scriptStatus(const std::string& function, SECURITY_STATUS status) {
  Reply reply;
  reply.status = status;
  script(function, std::move(reply));
}

// The default is not used up: pick returns a copy of it each time. A successful default for
// NCryptEnumKeys therefore replaces the built-in end of the enumeration, and a caller that loops
// until NTE_NO_MORE_ITEMS would not stop.
void FakeKeystore::setDefault(const std::string& function, Reply reply) { defaults_[function] = std::move(reply); }

std::vector<std::string> FakeKeystore::functions() const {
  std::lock_guard<std::mutex> guard(fakeLock());
  std::vector<std::string> names;
  for (const Call& call : calls_) names.push_back(call.function);
  return names;
}

// The result holds copies, so it stays valid after reset. Calls made while keepCalls_ was false
// are missing here, though callCount includes them.
std::vector<Call> FakeKeystore::callsOf(const std::string& function) const {
  std::lock_guard<std::mutex> guard(fakeLock());
  std::vector<Call> selected;
  for (const Call& call : calls_) {
    if (call.function == function) selected.push_back(call);
  }
  return selected;
}

std::size_t FakeKeystore::callCount(const std::string& function) const {
  std::lock_guard<std::mutex> guard(fakeLock());
  // A lookup with find works on a const map and adds no entry for a function that was not called.
  auto count = counts_.find(function);
  return count == counts_.end() ? 0 : count->second;
}

// The caller fills in the returned record after the lock is released. That works because adding at
// the end of a deque leaves references to its elements valid, and each call writes to its own
// record.
Call& FakeKeystore::record(const std::string& function) {
  std::lock_guard<std::mutex> guard(fakeLock());
  ++counts_[function];
  if (!keepCalls_) {
    // With recording off, each thread reuses one record, so concurrent calls do not share it. The
    // reference is good until the same thread's next call of record.
    thread_local Call scratch;
    // Clearing the record keeps arguments of the previous call, such as text2 or the padding
    // fields, from showing up in this one.
    scratch = Call();
    scratch.function = function;
    return scratch;
  }
  calls_.emplace_back();
  calls_.back().function = function;
  return calls_.back();
}

// Call this once the arguments are in the record, because a CallResponder reads them from there.
// The reply is chosen first, since its own fields decide what is reported to the keystore side.
Reply FakeKeystore::next(const Call& call) {
  Reply reply = pick(call);
  if (reply.reached) keystore::noteProviderReached();
  if (reply.providerCall) keystore::noteProviderCall(*reply.providerCall);
  return reply;
}

// The first source that applies wins: the CallResponder, the Responder, the function's queue, its
// default, and last a plain Reply. While a responder is set, queued replies stay unused.
Reply FakeKeystore::pick(const Call& call) {
  if (callResponder_) return callResponder_(call);
  const std::string& function = call.function;
  if (responder_) return responder_(function);
  // The lock is taken only after both responders have had their turn. A responder may thus call a
  // locking member such as callCount without deadlocking, and slow responders do not hold up other
  // threads.
  std::lock_guard<std::mutex> guard(fakeLock());
  auto queue = queues_.find(function);
  // A queue that has been used up stays in the map as an empty vector, so finding the entry is not
  // enough.
  if (queue != queues_.end() && !queue->second.empty()) {
    // The reply has to be moved out before the erase, which destroys the front element.
    Reply reply = std::move(queue->second.front());
    queue->second.erase(queue->second.begin());
    return reply;
  }
  auto fallback = defaults_.find(function);
  if (fallback != defaults_.end()) return fallback->second;
  Reply reply;
  // Without a script a key enumeration is at its end at once.
  if (function == "NCryptEnumKeys") reply.status = NTE_NO_MORE_ITEMS;
  return reply;
}

// Fresh handles count up from 0x1000, so the first two are 0x1000 and 0x1001; a scripted handle
// does not advance the counter. Live handles form a set, so a value scripted twice is one live
// handle and one release clears it.
std::uintptr_t FakeKeystore::handOutHandle(const Reply& reply) {
  std::lock_guard<std::mutex> guard(fakeLock());
  const std::uintptr_t handle = reply.handle ? *reply.handle : nextHandle_++;
  handles_.insert(handle);
  return handle;
}

// Returns true only for a live handle. After deleteHandle(h), the first release of h returns false
// without counting as bad, because it removes h from deleted_; a second one finds h in neither set
// and raises badReleases_ to 1.
bool FakeKeystore::releaseHandle(std::uintptr_t handle) {
  std::lock_guard<std::mutex> guard(fakeLock());
  if (handles_.erase(handle) != 0) return true;
  if (deleted_.erase(handle) == 0) ++badReleases_;
  return false;
}

void FakeKeystore::deleteHandle(std::uintptr_t handle) {
  std::lock_guard<std::mutex> guard(fakeLock());
  // Only a live handle moves to deleted_. An unknown one is ignored here, so that its later
  // release still counts as a bad one.
  if (handles_.erase(handle) != 0) deleted_.insert(handle);
}

void* FakeKeystore::handOutBuffer(std::vector<unsigned char> bytes) {
  std::lock_guard<std::mutex> guard(fakeLock());
  // An empty vector may have a null data pointer, and two such buffers would share one key in the
  // map. One byte gives even an empty list an address of its own.
  if (bytes.empty()) bytes.resize(1);
  void* pointer = bytes.data();
  // Moving a vector passes on its heap block, so the pointer taken above stays valid as both the
  // key and the address of the bytes in the map.
  buffers_.emplace(pointer, std::move(bytes));
  return pointer;
}

// Erasing the entry also frees the memory. The match is by exact start address, so null, a pointer
// into the middle of a block and a second return of the same block all count as bad frees.
bool FakeKeystore::takeBackBuffer(void* buffer) {
  std::lock_guard<std::mutex> guard(fakeLock());
  if (buffers_.erase(buffer) != 0) return true;
  ++badFrees_;
  return false;
}

FakeKeystore& store() {
  static FakeKeystore instance;
  return instance;
}

}  // namespace fake

namespace keystore {
namespace {

using fake::Call;
using fake::Reply;

// The record gets its own copy, since the caller's string may be gone by the time a test looks at
// it. Null becomes nullopt and so stays distinct from an empty string.
std::optional<std::wstring> text(LPCWSTR s) {
  if (s == nullptr) return std::nullopt;
  return std::wstring(s);
}

// A null pointer gives no bytes whatever n says. A non-null one must be readable for n bytes.
std::vector<unsigned char> bytes(const unsigned char* p, DWORD n) {
  if (p == nullptr) return {};
  return std::vector<unsigned char>(p, p + n);
}

// A list of records followed by the strings they point to, in one block.
template <typename Record>
void* packList(std::vector<Record> records, const std::vector<std::vector<std::wstring>>& strings,
               const std::vector<std::vector<bool>>& present,
               const std::vector<std::vector<wchar_t* Record::*>>& fields) {
  // The size is worked out in advance so that one buffer, and one free, covers the records and
  // their text. For one key record with the strings "k" and "RSA" it is sizeof(Record) plus 2 + 4
  // characters, terminators included. An absent string arrives as an empty one and still reserves
  // a terminator.
  std::size_t size = sizeof(Record) * records.size();
  for (const auto& group : strings) {
    for (const std::wstring& s : group) size += (s.size() + 1) * sizeof(wchar_t);
  }
  void* pointer = fake::store().handOutBuffer(std::vector<unsigned char>(size));
  auto* out = static_cast<Record*>(pointer);
  // The text starts right behind the last record. That offset is a multiple of the record's size,
  // which keeps the wchar_t data aligned.
  auto* text = reinterpret_cast<wchar_t*>(static_cast<unsigned char*>(pointer) + sizeof(Record) * records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // This copy carries over the members that are not strings, such as an algorithm's class and
    // operations; the loop below then sets the string pointers.
    out[i] = records[i];
    for (std::size_t f = 0; f < fields[i].size(); ++f) {
      // An absent string becomes a null pointer and takes no space in the text, whereas a present
      // but empty one points to a terminator.
      if (!present[i][f]) {
        out[i].*fields[i][f] = nullptr;
        continue;
      }
      const std::wstring& s = strings[i][f];
      std::wmemcpy(text, s.c_str(), s.size() + 1);
      out[i].*fields[i][f] = text;
      text += s.size() + 1;
    }
  }
  return pointer;
}

// writeOutput copies a reply's output into the caller's buffer (a null buffer
// is a size query) and reports the length.
void writeOutput(const Reply& reply, PBYTE output, DWORD outputSize, DWORD* result) {
  // An empty reply copies nothing (memcpy from an empty vector's null data is
  // undefined even for 0 bytes).
  if (reply.status == 0 && output != nullptr && !reply.output.empty()) {
    // A buffer that is too small gets a prefix, and the status stays as scripted: with 256 bytes
    // of output and a buffer of 100, 100 bytes are copied and the length reported is still 256
    // unless resultLength says otherwise.
    std::memcpy(output, reply.output.data(), std::min<std::size_t>(reply.output.size(), outputSize));
  }
  // This runs whatever the status is. The memory behind output must really extend to outputSize
  // plus pastEnd.size() bytes, so the test has to pass a size smaller than what it allocated.
  if (output != nullptr && !reply.pastEnd.empty()) {
    std::memcpy(output + outputSize, reply.pastEnd.data(), reply.pastEnd.size());
  }
  // A size query also arrives here, with a null output and status 0, and gets just the length. On
  // a failure without an explicit resultLength the caller's variable keeps its old value.
  if (result != nullptr && (reply.status == 0 || reply.resultLength)) {
    *result = reply.resultLength ? *reply.resultLength : static_cast<DWORD>(reply.output.size());
  }
}

// The padding argument is untyped, so the flags alone decide which structure is read, and the
// first matching test wins. With none of the three flags, just the pointer and whether it is null
// are recorded and the memory behind it is not touched.
void readPadding(Call& call, void* padding, DWORD flags) {
  call.paddingPointer = padding;
  call.paddingNull = padding == nullptr;
  if (padding == nullptr) return;
  if (flags & NCRYPT_PAD_OAEP_FLAG) {
    const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(padding);
    call.paddingAlgorithm = text(oaep->pszAlgId);
    call.paddingLabel = bytes(oaep->pbLabel, oaep->cbLabel);
    // The length is stored as the caller gave it, so a null label with a non-zero length remains
    // visible although paddingLabel is empty.
    call.paddingLabelLength = oaep->cbLabel;
    call.paddingLabelNull = oaep->pbLabel == nullptr;
  } else if (flags & NCRYPT_PAD_PSS_FLAG) {
    const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding);
    call.paddingAlgorithm = text(pss->pszAlgId);
    call.paddingSalt = pss->cbSalt;
  } else if (flags & NCRYPT_PAD_PKCS1_FLAG) {
    call.paddingAlgorithm = text(static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding)->pszAlgId);
  }
}

// On failure the caller's variable is left alone. With a null pointer no handle is created either,
// so liveHandles does not count one that nobody could release.
SECURITY_STATUS handOut(const Reply& reply, std::uintptr_t* handle) {
  if (reply.status == 0 && handle != nullptr) *handle = fake::store().handOutHandle(reply);
  return reply.status;
}

}  // namespace

SECURITY_STATUS NCryptEnumStorageProviders(DWORD* pdwProviderCount, NCryptProviderName** ppProviderList,
                                           DWORD dwFlags) {
  // The timer is declared first so that its scope spans the whole call, including the time a
  // responder takes.
  CallTimer timer("NCryptEnumStorageProviders");
  Call& call = fake::store().record("NCryptEnumStorageProviders");
  call.flags = dwFlags;
  call.resultPointerNull = pdwProviderCount == nullptr;
  const Reply reply = fake::store().next(call);
  // When neither condition holds, both out parameters keep the values the caller put there.
  if (reply.status == 0 || reply.listOnFailure) {
    std::vector<NCryptProviderName> records(reply.providers.size());
    // These three tables run parallel to records: row i belongs to provider i, with the name in
    // column 0 and the comment in column 1. Each loop pass must add a row to all of them, because
    // packList indexes them together.
    std::vector<std::vector<std::wstring>> strings;
    std::vector<std::vector<bool>> present;
    std::vector<std::vector<wchar_t* NCryptProviderName::*>> fields;
    for (const fake::ProviderEntry& p : reply.providers) {
      strings.push_back({p.name.value_or(L""), p.comment.value_or(L"")});
      present.push_back({p.name.has_value(), p.comment.has_value()});
      fields.push_back({&NCryptProviderName::pszName, &NCryptProviderName::pszComment});
    }
    *ppProviderList =
        reply.nullList ? nullptr : static_cast<NCryptProviderName*>(packList(records, strings, present, fields));
    *pdwProviderCount = reply.count ? *reply.count : static_cast<DWORD>(reply.providers.size());
  }
  return reply.status;
}

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  CallTimer timer("NCryptOpenStorageProvider");
  Call& call = fake::store().record("NCryptOpenStorageProvider");
  call.text = text(pszProviderName);
  call.flags = dwFlags;
  return handOut(fake::store().next(call), phProvider);
}

SECURITY_STATUS NCryptIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags) {
  CallTimer timer("NCryptIsAlgSupported");
  Call& call = fake::store().record("NCryptIsAlgSupported");
  call.handle = hProvider;
  call.text = text(pszAlgId);
  call.flags = dwFlags;
  return fake::store().next(call).status;
}

SECURITY_STATUS NCryptEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations, DWORD* pdwAlgCount,
                                     NCryptAlgorithmName** ppAlgList, DWORD dwFlags) {
  CallTimer timer("NCryptEnumAlgorithms");
  Call& call = fake::store().record("NCryptEnumAlgorithms");
  call.handle = hProvider;
  call.operations = dwAlgOperations;
  call.flags = dwFlags;
  call.resultPointerNull = pdwAlgCount == nullptr;
  const Reply reply = fake::store().next(call);
  if (reply.status == 0 || reply.listOnFailure) {
    std::vector<NCryptAlgorithmName> records;
    std::vector<std::vector<std::wstring>> strings;
    std::vector<std::vector<bool>> present;
    std::vector<std::vector<wchar_t* NCryptAlgorithmName::*>> fields;
    for (const fake::AlgorithmEntry& a : reply.algorithms) {
      // The null name is a placeholder that packList replaces; class and operations are already
      // final here.
      records.push_back(NCryptAlgorithmName{nullptr, a.algClass, a.operations, 0});
      strings.push_back({a.name.value_or(L"")});
      present.push_back({a.name.has_value()});
      fields.push_back({&NCryptAlgorithmName::pszName});
    }
    *ppAlgList =
        reply.nullList ? nullptr : static_cast<NCryptAlgorithmName*>(packList(records, strings, present, fields));
    *pdwAlgCount = reply.count ? *reply.count : static_cast<DWORD>(reply.algorithms.size());
  }
  return reply.status;
}

SECURITY_STATUS NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                               void** ppEnumState, DWORD dwFlags) {
  CallTimer timer("NCryptEnumKeys");
  Call& call = fake::store().record("NCryptEnumKeys");
  call.handle = hProvider;
  call.text = text(pszScope);
  call.flags = dwFlags;
  // This must be read before the next step, which may replace a null state with a new one.
  call.enumStateNull = ppEnumState == nullptr || *ppEnumState == nullptr;
  // Like the platform, the first call hands out an enumeration state.
  if (ppEnumState != nullptr && *ppEnumState == nullptr) *ppEnumState = fake::store().handOutBuffer({0});
  // Stored after the state is handed out and before the reply is chosen, so the first call's
  // record, and a CallResponder, already see the new state. That state is a tracked buffer which
  // the caller owes back through NCryptFreeBuffer, even if this call reports no keys.
  if (ppEnumState != nullptr) call.enumState = *ppEnumState;
  const Reply reply = fake::store().next(call);
  // Each successful call yields a single key, packed as its own buffer. With nullList, *ppKeyName
  // is left untouched, unlike the list enumerations, which write a null pointer.
  if ((reply.status == 0 || reply.listOnFailure) && !reply.nullList) {
    std::vector<NCryptKeyName> records(1, NCryptKeyName{nullptr, nullptr, 0, 0});
    *ppKeyName = static_cast<NCryptKeyName*>(
        packList(records, {{reply.keyName.value_or(L""), reply.keyAlgorithm.value_or(L"")}},
                 {{reply.keyName.has_value(), reply.keyAlgorithm.has_value()}},
                 {{&NCryptKeyName::pszName, &NCryptKeyName::pszAlgid}}));
  }
  return reply.status;
}

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags) {
  CallTimer timer("NCryptCreatePersistedKey");
  Call& call = fake::store().record("NCryptCreatePersistedKey");
  call.handle = hProvider;
  call.text = text(pszAlgId);
  // A null key name, as used for an unnamed key, is recorded as nullopt.
  call.text2 = text(pszKeyName);
  call.legacyKeySpec = dwLegacyKeySpec;
  call.flags = dwFlags;
  return handOut(fake::store().next(call), phKey);
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeySpec, DWORD dwFlags) {
  CallTimer timer("NCryptOpenKey");
  Call& call = fake::store().record("NCryptOpenKey");
  call.handle = hProvider;
  call.text = text(pszKeyName);
  call.legacyKeySpec = dwLegacyKeySpec;
  call.flags = dwFlags;
  return handOut(fake::store().next(call), phKey);
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags) {
  CallTimer timer("NCryptSetProperty");
  Call& call = fake::store().record("NCryptSetProperty");
  call.handle = hObject;
  call.text = text(pszProperty);
  // The bytes are copied at the time of the call, so the record does not change if the caller
  // later wipes or reuses its buffer.
  call.input = bytes(pbInput, cbInput);
  call.inputPointer = pbInput;
  call.inputLength = cbInput;
  call.flags = dwFlags;
  return fake::store().next(call).status;
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptGetProperty");
  Call& call = fake::store().record("NCryptGetProperty");
  call.handle = hObject;
  call.text = text(pszProperty);
  call.outputPointer = pbOutput;
  call.outputNull = pbOutput == nullptr;
  call.outputSize = cbOutput;
  // What the output buffer held when the call was made.
  call.input = bytes(pbOutput, cbOutput);
  call.resultPointerNull = pcbResult == nullptr;
  call.flags = dwFlags;
  // The buffer's earlier contents have to be in the record by now, because writeOutput may
  // overwrite them.
  const Reply reply = fake::store().next(call);
  writeOutput(reply, pbOutput, cbOutput, pcbResult);
  return reply.status;
}

// The handle is recorded but not checked against the live ones; the reply alone decides the
// result.
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  CallTimer timer("NCryptFinalizeKey");
  Call& call = fake::store().record("NCryptFinalizeKey");
  call.handle = hKey;
  call.flags = dwFlags;
  return fake::store().next(call).status;
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  CallTimer timer("NCryptDeleteKey");
  Call& call = fake::store().record("NCryptDeleteKey");
  call.handle = hKey;
  call.flags = dwFlags;
  const Reply reply = fake::store().next(call);
  // As on the platform, a successful deletion frees the handle; the seam then
  // answers the caller's release of it with NTE_INVALID_HANDLE.
  if (reply.status == 0) fake::store().deleteHandle(hKey);
  // After a failed deletion the handle is still live, and the caller still has to release it.
  return reply.status;
}

SECURITY_STATUS NCryptExportKey(NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                DWORD dwFlags) {
  CallTimer timer("NCryptExportKey");
  Call& call = fake::store().record("NCryptExportKey");
  call.handle = hKey;
  call.handle2 = hExportKey;
  call.text = text(pszBlobType);
  call.parameterListNull = pParameterList == nullptr;
  call.outputPointer = pbOutput;
  call.outputNull = pbOutput == nullptr;
  call.outputSize = cbOutput;
  call.resultPointerNull = pcbResult == nullptr;
  call.flags = dwFlags;
  // A size query and the call that fetches the data each take a reply of their own. A test that
  // uses the queue scripts two for this pattern, or sets one default that serves both.
  const Reply reply = fake::store().next(call);
  writeOutput(reply, pbOutput, cbOutput, pcbResult);
  return reply.status;
}

SECURITY_STATUS NCryptImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                NCryptBufferDesc* pParameterList, NCRYPT_KEY_HANDLE* phKey, PBYTE pbData,
                                DWORD cbData, DWORD dwFlags) {
  CallTimer timer("NCryptImportKey");
  Call& call = fake::store().record("NCryptImportKey");
  call.handle = hProvider;
  call.handle2 = hImportKey;
  call.text = text(pszBlobType);
  call.parameterListNull = pParameterList == nullptr;
  // The order of the tests protects the access to pBuffers[0]. A list with several buffers, or
  // with one of another type, leaves text2 at nullopt. The name is read up to its terminator, not
  // by the buffer's length field.
  if (pParameterList != nullptr && pParameterList->cBuffers == 1 &&
      pParameterList->pBuffers[0].BufferType == NCRYPTBUFFER_PKCS_KEY_NAME) {
    call.text2 = text(static_cast<LPCWSTR>(pParameterList->pBuffers[0].pvBuffer));
  }
  call.input = bytes(pbData, cbData);
  call.inputPointer = pbData;
  call.inputLength = cbData;
  call.flags = dwFlags;
  return handOut(fake::store().next(call), phKey);
}

namespace {

// The shared body of encryption, decryption and signing. The function argument is the name under
// which the call is recorded and its replies are looked up, so it must match the name used in the
// scripts.
SECURITY_STATUS crypt(const char* function, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                      PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  Call& call = fake::store().record(function);
  call.handle = hKey;
  // The copy is made before writeOutput runs, so the record keeps the original input even when the
  // caller works in place with one buffer for input and output.
  call.input = bytes(pbInput, cbInput);
  call.inputPointer = pbInput;
  call.inputLength = cbInput;
  readPadding(call, pPaddingInfo, dwFlags);
  call.outputPointer = pbOutput;
  call.outputNull = pbOutput == nullptr;
  call.outputSize = cbOutput;
  call.resultPointerNull = pcbResult == nullptr;
  call.flags = dwFlags;
  const Reply reply = fake::store().next(call);
  writeOutput(reply, pbOutput, cbOutput, pcbResult);
  return reply.status;
}

}  // namespace

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptEncrypt");
  return crypt("NCryptEncrypt", hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptDecrypt");
  return crypt("NCryptDecrypt", hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                               PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  CallTimer timer("NCryptSignHash");
  // The seam's order differs here: padding comes before the hash. The hash is passed on as the
  // input and the signature buffer as the output.
  return crypt("NCryptSignHash", hKey, pbHashValue, cbHashValue, pPaddingInfo, pbSignature, cbSignature, pcbResult,
               dwFlags);
}

SECURITY_STATUS NCryptVerifySignature(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                      DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags) {
  CallTimer timer("NCryptVerifySignature");
  Call& call = fake::store().record("NCryptVerifySignature");
  call.handle = hKey;
  readPadding(call, pPaddingInfo, dwFlags);
  call.input = bytes(pbHashValue, cbHashValue);
  call.inputPointer = pbHashValue;
  call.inputLength = cbHashValue;
  call.signature = bytes(pbSignature, cbSignature);
  call.signaturePointer = pbSignature;
  call.signatureLength = cbSignature;
  call.flags = dwFlags;
  // No signature is computed or compared. The verdict is the scripted status, so a test of a bad
  // signature has to script the failure.
  return fake::store().next(call).status;
}

SECURITY_STATUS NCryptSecretAgreement(NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                      NCRYPT_SECRET_HANDLE* phAgreedSecret, DWORD dwFlags) {
  CallTimer timer("NCryptSecretAgreement");
  Call& call = fake::store().record("NCryptSecretAgreement");
  call.handle = hPrivKey;
  call.handle2 = hPubKey;
  call.flags = dwFlags;
  // The secret's handle goes into the same set as provider and key handles, so it counts in
  // liveHandles until NCryptFreeObject releases it.
  return handOut(fake::store().next(call), phAgreedSecret);
}

SECURITY_STATUS NCryptDeriveKey(NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF, NCryptBufferDesc* pParameterList,
                                PBYTE pbDerivedKey, DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags) {
  CallTimer timer("NCryptDeriveKey");
  Call& call = fake::store().record("NCryptDeriveKey");
  call.handle = hSharedSecret;
  call.text = text(pwszKDF);
  call.parameterListNull = pParameterList == nullptr;
  call.outputPointer = pbDerivedKey;
  call.outputNull = pbDerivedKey == nullptr;
  call.outputSize = cbDerivedKey;
  call.resultPointerNull = pcbResult == nullptr;
  call.flags = dwFlags;
  // Deriving does not use up the secret: its handle stays live, and further calls may name it
  // again.
  const Reply reply = fake::store().next(call);
  writeOutput(reply, pbDerivedKey, cbDerivedKey, pcbResult);
  return reply.status;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  CallTimer timer("NCryptFreeObject");
  Call& call = fake::store().record("NCryptFreeObject");
  call.handle = hObject;
  const Reply reply = fake::store().next(call);
  // The handle is given up even when the reply is a failure, so a scripted error here does not
  // leave it counted as live.
  const bool live = fake::store().releaseHandle(hObject);
  if (reply.status != 0) return reply.status;
  // With default replies, releasing a fresh handle twice gives ERROR_SUCCESS and then
  // NTE_INVALID_HANDLE, with badReleases at 1. A scripted failure takes precedence over both
  // answers.
  return live ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

SECURITY_STATUS NCryptFreeBuffer(void* pvInput) {
  CallTimer timer("NCryptFreeBuffer");
  Call& call = fake::store().record("NCryptFreeBuffer");
  call.freedPointer = pvInput;
  const Reply reply = fake::store().next(call);
  // As with handles, a scripted failure does not stop the return: the memory is freed here and
  // must not be read afterwards. The recorded freedPointer then serves for comparison only.
  const bool known = fake::store().takeBackBuffer(pvInput);
  if (reply.status != 0) return reply.status;
  return known ? ERROR_SUCCESS : NTE_INVALID_PARAMETER;
}

}  // namespace keystore
