// store.h: the state of the software key store in this process: the
// provider registry, the handle table and the table of buffers handed out.
//
// Handles are entries of the handle table, never pointers: a value is looked
// up, and a value the table did not hand out, one already released, or one of
// another kind finds nothing. Values are never reused. Buffers handed out
// (lists, key records, enumeration states) are recorded so that
// NCryptFreeBuffer gives back only what the store handed out.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "disk_store.h"
#include "key.h"
#include "keystore.h"
#include "openssl_util.h"

namespace keystore::soft {

// ProviderInfo is one entry of the provider registry.
struct ProviderInfo {
  const wchar_t* name;
  const wchar_t* comment;
  DWORD version;  // major version in the high 16 bits, minor in the low 16
};

const ProviderInfo* providersBegin();
const ProviderInfo* providersEnd();

// ProviderState is an open provider. Keys opened through it hold it too, so
// that a key outlives the release of its provider handle.
struct ProviderState {
  explicit ProviderState(const ProviderInfo& i) : info(&i) {}
  const ProviderInfo* info;
  // store finds and checks the store directory at the first use and keeps it
  // for later calls. Fails with the disk store's status (NTE_PERM for a
  // directory another user owns or others can write); a later call tries
  // again.
  SECURITY_STATUS store(DiskStore*& disk);

 private:
  std::unique_ptr<DiskStore> disk_;
};

// Secret is an agreed secret value; it is wiped when released.
struct Secret {
  SecretBytes value;
};

// EnumState is the state of one NCryptEnumKeys enumeration: the snapshot of
// the store taken at its first call, and the next entry to hand out.
struct EnumState {
  NCRYPT_PROV_HANDLE provider = 0;
  std::vector<StoredKeyEntry> entries;
  std::size_t next = 0;
};

class HandleTable {
 public:
  NCRYPT_HANDLE addProvider(std::shared_ptr<ProviderState> provider);
  NCRYPT_HANDLE addKey(std::unique_ptr<Key> key);
  NCRYPT_HANDLE addSecret(std::unique_ptr<Secret> secret);

  // Each lookup gives null for a handle that is not live or not of its kind.
  std::shared_ptr<ProviderState> provider(NCRYPT_HANDLE handle) const;
  Key* key(NCRYPT_HANDLE handle) const;
  Secret* secret(NCRYPT_HANDLE handle) const;

  // release frees a live handle of any kind: false when it is not live.
  bool release(NCRYPT_HANDLE handle);

 private:
  enum class Kind { Provider, Key, Secret };
  struct Entry {
    Kind kind;
    std::shared_ptr<ProviderState> provider;
    std::unique_ptr<Key> key;
    std::unique_ptr<Secret> secret;
  };
  NCRYPT_HANDLE add(Entry entry);

  std::unordered_map<NCRYPT_HANDLE, Entry> entries_;
  NCRYPT_HANDLE next_ = 0x10000;
};

class BufferTable {
 public:
  // allocate hands out a block of at least one byte: null when memory runs
  // out.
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

// Store is the one instance of the store's state. Every seam function holds
// its lock for the whole call.
struct Store {
  std::mutex lock;
  HandleTable handles;
  BufferTable buffers;
};

Store& theStore();

// Properties (properties.cpp). Each gives the value's bytes, or the status.
SECURITY_STATUS getProviderProperty(const ProviderState& provider, const wchar_t* name, DWORD flags,
                                    std::vector<unsigned char>& value);
SECURITY_STATUS setProviderProperty(const wchar_t* name, DWORD flags);
SECURITY_STATUS getKeyProperty(const Key& key, const wchar_t* name, DWORD flags,
                               std::vector<unsigned char>& value);
SECURITY_STATUS setKeyProperty(Key& key, const wchar_t* name, const unsigned char* data, DWORD size,
                               DWORD flags);

// wideBytes is a NUL-terminated wide string as property bytes.
std::vector<unsigned char> wideBytes(const wchar_t* text);

}  // namespace keystore::soft
