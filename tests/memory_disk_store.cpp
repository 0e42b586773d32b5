// memory_disk_store.cpp: a DiskStore kept in memory, for the store tests
// until the key files are in place. One map per store directory, so that
// tests with directories of their own do not meet. Linked only into tests.
#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <map>

#include <openssl/crypto.h>

#include "disk_store.h"

namespace keystore::soft {
namespace {

// Gives the form of a name that serves as map key, so names differing only in case meet: "MyKey"
// and "MYKEY" both become "mykey".
std::wstring folded(const std::wstring& name) {
  std::wstring out = name;
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

// Built at the first call and kept until exit, so every DiskStore with the same directory_ sees
// the same keys.
std::map<std::string, std::map<std::wstring, StoredKey>>& directories() {
  static std::map<std::string, std::map<std::wstring, StoredKey>> all;
  return all;
}

}  // namespace

StoredKey::~StoredKey() {
  // Wipes the bytes before the vector frees them; OPENSSL_cleanse, unlike a plain memset, is not
  // optimised away.
  if (!material.empty()) OPENSSL_cleanse(material.data(), material.size());
}

SECURITY_STATUS DiskStore::locate(std::string& directory) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset. With only HOME=/home/u the result is
  // /home/u/.local/share/varnok/keys; with neither, directory stays untouched.
  if (xdg != nullptr && *xdg != 0) {
    directory = std::string(xdg) + "/varnok/keys";
  } else if (home != nullptr && *home != 0) {
    directory = std::string(home) + "/.local/share/varnok/keys";
  } else {
    return NTE_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS DiskStore::prepare() { return ERROR_SUCCESS; }

SECURITY_STATUS DiskStore::create(const StoredKey& key, bool overwrite) {
  // operator[] adds an empty map for a new directory, so prepare() has nothing to do.
  auto& keys = directories()[directory_];
  const std::wstring k = folded(key.name);
  if (!overwrite && keys.count(k) != 0) return NTE_EXISTS;
  keys[k] = key;
  return ERROR_SUCCESS;
}

SECURITY_STATUS DiskStore::load(const std::wstring& name, StoredKey& key) {
  auto& keys = directories()[directory_];
  const auto it = keys.find(folded(name));
  if (it == keys.end()) return NTE_BAD_KEYSET;
  // Hands out a copy: changes to it reach the store only through update() or an overwriting
  // create().
  key = it->second;
  return ERROR_SUCCESS;
}

SECURITY_STATUS DiskStore::update(const StoredKey& key) {
  auto& keys = directories()[directory_];
  const auto it = keys.find(folded(key.name));
  if (it == keys.end()) return NTE_BAD_KEYSET;
  it->second = key;
  return ERROR_SUCCESS;
}

SECURITY_STATUS DiskStore::remove(const std::wstring& name) {
  return directories()[directory_].erase(folded(name)) != 0 ? ERROR_SUCCESS : NTE_BAD_KEYSET;
}

SECURITY_STATUS DiskStore::list(std::vector<StoredKeyEntry>& entries) {
  entries.clear();
  // Sorted by folded name, but shown in the spelling last stored.
  for (const auto& [k, key] : directories()[directory_]) entries.push_back({key.name, key.algorithm});
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
