/*
 * Offers the software store as a single provider and makes, opens, imports and lists its keys. The
 * backend hands out a SoftProvider, which opens its DiskStore on the first call that needs it and
 * reuses it afterwards. Keys take a shared reference to their provider, so provider and store live
 * as long as any key does. The methods that give out a key fill a local one first and assign the
 * out parameter last, so a failure leaves the caller's pointer as it was.
 */
#include "provider.h"

#include "ascii_case.h"
#include "key.h"

namespace keystore::soft {

const wchar_t kProviderName[] = MS_KEY_STORAGE_PROVIDER;
const wchar_t kProviderComment[] = L"Software key store of Varnok on OpenSSL 3";

namespace {

class SoftBackend : public backend::Backend {
 public:
  SECURITY_STATUS providers(std::vector<backend::ProviderEntry>& entries) override {
    entries.push_back(backend::ProviderEntry{kProviderName, kProviderComment});
    return ERROR_SUCCESS;
  }
  SECURITY_STATUS open(const std::wstring& name, std::shared_ptr<backend::Provider>& provider) override {
    if (!base::equalsIgnoringAsciiCase(name.c_str(), kProviderName)) return NTE_NOT_FOUND;
    // The provider must be owned by a shared_ptr, because its keys call for shared_from_this. Each
    // opening gets a provider, and so a DiskStore, of its own.
    provider = std::make_shared<SoftProvider>();
    return ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<backend::Backend> makeBackend() { return std::make_unique<SoftBackend>(); }

// Gives the provider's DiskStore, opening it if need be; the lock keeps two threads from both
// doing so. The pointer is borrowed and valid while the provider lives.
SECURITY_STATUS SoftProvider::store(DiskStore*& disk) {
  std::lock_guard<std::mutex> guard(storeLock_);
  if (!disk_) {
    std::string directory;
    SECURITY_STATUS status = DiskStore::locate(directory);
    if (status != ERROR_SUCCESS) return status;
    auto made = std::make_unique<DiskStore>(directory);
    status = made->prepare();
    if (status != ERROR_SUCCESS) return status;
    // Kept only after prepare has succeeded, so a failed attempt leaves disk_ empty and the next
    // call tries again from the start.
    disk_ = std::move(made);
  }
  disk = disk_.get();
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::nameExists(const std::wstring& name, bool& exists) {
  DiskStore* disk = nullptr;
  SECURITY_STATUS status = store(disk);
  if (status != ERROR_SUCCESS) return status;
  return disk->stored(name, exists);
}

SECURITY_STATUS SoftProvider::algorithms(std::vector<const backend::Algorithm*>& offered) {
  for (const backend::Algorithm* a = common::algorithmsBegin(); a != common::algorithmsEnd(); ++a) {
    offered.push_back(a);
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::listKeys(std::vector<backend::KeyEntry>& entries) {
  DiskStore* disk = nullptr;
  SECURITY_STATUS status = store(disk);
  if (status != ERROR_SUCCESS) return status;
  std::vector<StoredKeyEntry> stored;
  status = disk->list(stored);
  if (status != ERROR_SUCCESS) return status;
  entries.reserve(stored.size());
  for (StoredKeyEntry& entry : stored) {
    entries.push_back(backend::KeyEntry{std::move(entry.name), std::move(entry.algorithm)});
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::createKey(const backend::Algorithm& algorithm, const std::wstring* name,
                                        bool overwrite, std::unique_ptr<backend::Key>& out) {
  auto key = std::make_unique<Key>();
  // The key keeps the address, so the algorithm must outlive it.
  key->algorithm_ = &algorithm;
  key->provider = shared_from_this();
  key->length_ = algorithm.defaultLength;
  key->overwrite = overwrite;
  if (name != nullptr) {
    key->named = true;
    key->name = *name;
    // Checked here so that the caller learns it before setting properties;
    // finalization checks again, since another process may store the name
    // in between.
    DiskStore* disk = nullptr;
    // The store is opened even when overwriting, so an unusable one is reported now and not at
    // finalization.
    SECURITY_STATUS status = store(disk);
    if (status != ERROR_SUCCESS) return status;
    if (!overwrite) {
      bool exists = false;
      status = nameExists(key->name, exists);
      if (status != ERROR_SUCCESS) return status;
      if (exists) return NTE_EXISTS;
    }
  }
  out = std::move(key);
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::openKey(const std::wstring& name, std::unique_ptr<backend::Key>& out) {
  DiskStore* disk = nullptr;
  SECURITY_STATUS status = store(disk);
  if (status != ERROR_SUCCESS) return status;
  StoredKey stored;
  status = disk->load(name, stored);
  if (status != ERROR_SUCCESS) return status;
  auto key = std::make_unique<Key>();
  // The record is moved from, so stored must not be read after this.
  status = fromStored(std::move(stored), *key);
  if (status != ERROR_SUCCESS) return status;
  key->provider = shared_from_this();
  out = std::move(key);
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::importKey(const backend::Algorithm& algorithm, backend::PkeyPtr pkey,
                                        bool hasPrivate, const std::wstring* name, bool overwrite, bool finalize,
                                        std::unique_ptr<backend::Key>& out) {
  auto key = std::make_unique<Key>();
  key->algorithm_ = &algorithm;
  // Must come before the move below, which leaves the parameter null. An imported key takes its
  // length from the key itself, not from the algorithm's default.
  key->length_ = static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get()));
  key->pkey = std::move(pkey);
  key->hasPrivate_ = hasPrivate;
  key->provider = shared_from_this();
  key->named = name != nullptr;
  if (name != nullptr) key->name = *name;
  key->overwrite = overwrite;
  if (!finalize) {
    // A key left open for more settings is not written yet; as in createKey, this is an early look
    // for a taken name.
    if (key->named && !overwrite) {
      bool exists = false;
      const SECURITY_STATUS status = nameExists(key->name, exists);
      if (status != ERROR_SUCCESS) return status;
      if (exists) return NTE_EXISTS;
    }
  } else {
    if (key->named) {
      // An import finalized at once goes to disk here, while an unnamed key stays in memory.
      // finalized_ is set only after the write has succeeded.
      const SECURITY_STATUS status = key->persist();
      if (status != ERROR_SUCCESS) return status;
    }
    key->finalized_ = true;
  }
  out = std::move(key);
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
