// tables.h: the handle table and the table of buffers of the Linux seam.
//
// Handles are entries of the handle table, never pointers: a value is looked
// up, and a value the table did not hand out, one already released, or one of
// another kind finds nothing. Values are never reused. Buffers handed out
// (lists, key records, enumeration states) are recorded so that
// NCryptFreeBuffer gives back only what the seam handed out.
//
// The tables do no locking of their own: the seam takes its lock around
// every use of them, and only around that. A lookup hands out a shared
// owner, so that the backend's object stays alive while a call works on it
// outside the lock, even if another thread releases the handle meanwhile;
// the last owner destroys it, outside the lock too.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "keystore.h"

namespace keystore::linux_seam {

// EnumState is the state of one NCryptEnumKeys enumeration: the snapshot of
// the provider's keys taken at its first call, and the next entry to hand
// out.
struct EnumState {
  NCRYPT_PROV_HANDLE provider = 0;
  std::vector<backend::KeyEntry> entries;
  std::size_t next = 0;
};

class HandleTable {
 public:
  NCRYPT_HANDLE addProvider(std::shared_ptr<backend::Provider> provider);
  NCRYPT_HANDLE addKey(std::shared_ptr<backend::Key> key);
  NCRYPT_HANDLE addSecret(std::shared_ptr<backend::Secret> secret);

  // Each lookup gives null for a handle that is not live or not of its kind.
  std::shared_ptr<backend::Provider> provider(NCRYPT_HANDLE handle) const;
  std::shared_ptr<backend::Key> key(NCRYPT_HANDLE handle) const;
  std::shared_ptr<backend::Secret> secret(NCRYPT_HANDLE handle) const;

  // release frees a live handle of any kind and hands its object over, for
  // the caller to let go of outside the lock: null when it is not live.
  std::shared_ptr<void> release(NCRYPT_HANDLE handle);

 private:
  enum class Kind { Provider, Key, Secret };
  struct Entry {
    Kind kind;
    std::shared_ptr<backend::Provider> provider;
    std::shared_ptr<backend::Key> key;
    std::shared_ptr<backend::Secret> secret;
  };
  NCRYPT_HANDLE add(Entry entry);

  std::unordered_map<NCRYPT_HANDLE, Entry> entries_;
  NCRYPT_HANDLE next_ = 0x10000;
};

class BufferTable {
 public:
  // allocate hands out a zeroed block of at least one byte: null when memory
  // runs out.
  void* allocate(std::size_t size);
  void* addEnumState(std::unique_ptr<EnumState> state);
  // enumState finds a live enumeration state: null for anything else.
  EnumState* enumState(void* buffer) const;
  // release gives back a block or state the table handed out: false for any
  // other pointer, which is left alone.
  bool release(void* buffer);

 private:
  struct Entry {
    bool isBlock;
    std::unique_ptr<EnumState> state;
  };
  std::unordered_map<void*, Entry> entries_;
};

}  // namespace keystore::linux_seam
