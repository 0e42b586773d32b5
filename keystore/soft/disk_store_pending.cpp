// Until the key files are in place, every persisted key operation answers
// NTE_NOT_SUPPORTED; ephemeral keys work in full.
#include <openssl/crypto.h>

#include "disk_store.h"

namespace keystore::soft {

StoredKey::~StoredKey() {
  if (!material.empty()) OPENSSL_cleanse(material.data(), material.size());
}

SECURITY_STATUS DiskStore::locate(std::string&) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS DiskStore::prepare() { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS DiskStore::create(const StoredKey&, bool) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS DiskStore::load(const std::wstring&, StoredKey&) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS DiskStore::update(const StoredKey&) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS DiskStore::remove(const std::wstring&) { return NTE_NOT_SUPPORTED; }
SECURITY_STATUS DiskStore::list(std::vector<StoredKeyEntry>&) { return NTE_NOT_SUPPORTED; }

}  // namespace keystore::soft
