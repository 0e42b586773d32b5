/*
 * Keeps two maps, one from handle numbers to backend objects and one from addresses to buffers,
 * and acts only on keys it finds there. Objects enter through one private step that numbers them,
 * and leave through a release that passes ownership to the caller. Buffers are either plain
 * blocks, freed by hand, or enumeration states, which their entry owns.
 */
#include "tables.h"

#include <cstdlib>

namespace keystore::linux_seam {

// The first handle is 0x10000, the next 0x10001. The counter moves only after the insertion, so
// one that throws uses up no value.
NCRYPT_HANDLE HandleTable::add(Entry entry) {
  const NCRYPT_HANDLE handle = next_;
  entries_.emplace(handle, std::move(entry));
  ++next_;
  return handle;
}

NCRYPT_HANDLE HandleTable::addProvider(std::shared_ptr<backend::Provider> provider) {
  return add(Entry{Kind::Provider, std::move(provider), nullptr, nullptr});
}

NCRYPT_HANDLE HandleTable::addKey(std::shared_ptr<backend::Key> key) {
  return add(Entry{Kind::Key, nullptr, std::move(key), nullptr});
}

NCRYPT_HANDLE HandleTable::addSecret(std::shared_ptr<backend::Secret> secret) {
  return add(Entry{Kind::Secret, nullptr, nullptr, std::move(secret)});
}

std::shared_ptr<backend::Provider> HandleTable::provider(NCRYPT_HANDLE handle) const {
  const auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == Kind::Provider ? it->second.provider : nullptr;
}

std::shared_ptr<backend::Key> HandleTable::key(NCRYPT_HANDLE handle) const {
  const auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == Kind::Key ? it->second.key : nullptr;
}

std::shared_ptr<backend::Secret> HandleTable::secret(NCRYPT_HANDLE handle) const {
  const auto it = entries_.find(handle);
  return it != entries_.end() && it->second.kind == Kind::Secret ? it->second.secret : nullptr;
}

std::shared_ptr<void> HandleTable::release(NCRYPT_HANDLE handle) {
  const auto it = entries_.find(handle);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  // The object is moved out before the erase, which would otherwise drop the table's reference
  // here and perhaps run the destructor.
  std::shared_ptr<void> object;
  switch (entry.kind) {
    case Kind::Provider: object = std::move(entry.provider); break;
    case Kind::Key: object = std::move(entry.key); break;
    case Kind::Secret: object = std::move(entry.secret); break;
  }
  entries_.erase(it);
  return object;
}

void* BufferTable::allocate(std::size_t size) {
  // calloc may answer null for zero bytes, which would look like exhausted memory.
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) return nullptr;
  try {
    entries_.emplace(block, Entry{true, nullptr});
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void* BufferTable::addEnumState(std::unique_ptr<EnumState> state) {
  // The address is read before the move empties the pointer; the state itself stays where it is.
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
  // A state needs no free: erasing its entry destroys it.
  if (it->second.isBlock) std::free(buffer);
  entries_.erase(it);
  return true;
}

}  // namespace keystore::linux_seam
