/*
 * Holds the live objects behind the handles and buffers given to callers. Adding something records
 * it in a map, later calls find it there by handle or address, and a release erases the entry and
 * with it what the entry owns. The tables take no lock themselves, so a caller must hold the lock
 * of the one Store while using a table or a pointer borrowed from it.
 */
#include "store.h"

#include <cstdlib>
#include <iterator>

namespace keystore::soft {
namespace {

// The registry: the providers this machine offers. One entry serves the
// platform's standard name for its software provider, so that programs
// written for the platform find it.
const ProviderInfo kProviders[] = {
    {MS_KEY_STORAGE_PROVIDER, L"Software key store of Varnok on OpenSSL 3", 0x00010000},
};

}  // namespace

const ProviderInfo* providersBegin() { return std::begin(kProviders); }
const ProviderInfo* providersEnd() { return std::end(kProviders); }

SECURITY_STATUS ProviderState::store(DiskStore*& disk) {
  // disk_ is set only after prepare succeeds, so a failed first use leaves it null. The pointer
  // given out stays owned by this ProviderState.
  if (!disk_) {
    std::string directory;
    SECURITY_STATUS status = DiskStore::locate(directory);
    if (status != ERROR_SUCCESS) return status;
    auto made = std::make_unique<DiskStore>(directory);
    status = made->prepare();
    if (status != ERROR_SUCCESS) return status;
    disk_ = std::move(made);
  }
  disk = disk_.get();
  return ERROR_SUCCESS;
}

NCRYPT_HANDLE HandleTable::add(Entry entry) {
  // All kinds share the counter: a provider may get 0x10000 and its first key 0x10001.
  const NCRYPT_HANDLE handle = next_++;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

NCRYPT_HANDLE HandleTable::addProvider(std::shared_ptr<ProviderState> provider) {
  return add(Entry{Kind::Provider, std::move(provider), nullptr, nullptr});
}

NCRYPT_HANDLE HandleTable::addKey(std::unique_ptr<Key> key) {
  return add(Entry{Kind::Key, nullptr, std::move(key), nullptr});
}

NCRYPT_HANDLE HandleTable::addSecret(std::unique_ptr<Secret> secret) {
  return add(Entry{Kind::Secret, nullptr, nullptr, std::move(secret)});
}

// The caller gets a share of the provider; key and secret below lend pointers that end with the
// entry.
std::shared_ptr<ProviderState> HandleTable::provider(NCRYPT_HANDLE handle) const {
  const auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == Kind::Provider ? it->second.provider : nullptr;
}

Key* HandleTable::key(NCRYPT_HANDLE handle) const {
  const auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == Kind::Key ? it->second.key.get() : nullptr;
}

Secret* HandleTable::secret(NCRYPT_HANDLE handle) const {
  const auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == Kind::Secret ? it->second.secret.get() : nullptr;
}

bool HandleTable::release(NCRYPT_HANDLE handle) { return entries_.erase(handle) != 0; }

void* BufferTable::allocate(std::size_t size) {
  // calloc may answer null for zero bytes, which would look like exhausted memory.
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) return nullptr;
  try {
    // If emplace throws, no entry owns the block yet, so it is freed below.
    entries_.emplace(block, Entry{true, nullptr});
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void* BufferTable::addEnumState(std::unique_ptr<EnumState> state) {
  // Taken before the move, which leaves state null.
  void* key = state.get();
  entries_.emplace(key, Entry{false, std::move(state)});
  return key;
}

EnumState* BufferTable::enumState(void* buffer) const {
  const auto it = entries_.find(buffer);
  return it != entries_.end() && !it->second.isBlock ? it->second.state.get() : nullptr;
}

bool BufferTable::release(void* buffer) {
  const auto it = entries_.find(buffer);
  if (it == entries_.end()) return false;
  // An enumeration state is destroyed by its unique_ptr at the erase instead.
  if (it->second.isBlock) std::free(buffer);
  entries_.erase(it);
  return true;
}

Store& theStore() {
  static Store store;
  return store;
}

std::vector<unsigned char> wideBytes(const wchar_t* text) {
  // The terminator counts: L"ab" gives three characters.
  const std::size_t length = std::char_traits<wchar_t>::length(text) + 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  return std::vector<unsigned char>(bytes, bytes + length * sizeof(wchar_t));
}

}  // namespace keystore::soft
