// disk_store.h: the key files of the Linux software key store.
//
// One file per key in one directory. The store knows nothing of OpenSSL: a
// key's material is opaque bytes here (PKCS#8 DER for private keys). Key names
// compare without regard to case; the file keeps the name as it was given.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "keystore.h"

namespace keystore::soft {

// StoredKey is what one key file holds. The material is wiped when the object
// goes away.
struct StoredKey {
  StoredKey() = default;
  StoredKey(const StoredKey&) = default;
  StoredKey& operator=(const StoredKey&) = default;
  ~StoredKey();

  std::wstring name;       // as the creator gave it
  std::wstring algorithm;  // "RSA", "DH", "ECDH_P256", ...
  // Properties persisted with the key, by property name, as raw bytes.
  std::map<std::wstring, std::vector<unsigned char>> properties;
  std::vector<unsigned char> material;
};

// StoredKeyEntry is one line of a listing.
struct StoredKeyEntry {
  std::wstring name;
  std::wstring algorithm;
};

// DiskStore is one store directory. Its functions return ERROR_SUCCESS or a
// status, never throw, and never touch anything outside the directory.
class DiskStore {
 public:
  // locate finds the store directory: $XDG_DATA_HOME/varnok/keys, or
  // $HOME/.local/share/varnok/keys when XDG_DATA_HOME is unset or empty.
  // Fails with NTE_INTERNAL_ERROR when neither variable gives a path.
  static SECURITY_STATUS locate(std::string& directory);

  explicit DiskStore(std::string directory) : directory_(std::move(directory)) {}
  const std::string& directory() const { return directory_; }

  // prepare creates the directory (and missing parents, 0700) and checks it:
  // a directory that another user owns, that others can write, or that is not
  // a directory fails with NTE_PERM (NTE_INTERNAL_ERROR when it cannot be
  // made or read).
  SECURITY_STATUS prepare();

  // create writes a new key file atomically. A key of that name (in any case)
  // gives NTE_EXISTS unless overwrite is set; of two racing creators exactly
  // one wins. A write that fails leaves nothing behind and reports
  // NTE_INTERNAL_ERROR (NTE_NO_MEMORY for a full disk).
  SECURITY_STATUS create(const StoredKey& key, bool overwrite);
  // load reads a key by name: NTE_BAD_KEYSET when none is stored, NTE_BAD_DATA
  // when its file is not a whole key file.
  SECURITY_STATUS load(const std::wstring& name, StoredKey& key);
  // update rewrites an existing key atomically (persisted properties):
  // NTE_BAD_KEYSET when none is stored.
  SECURITY_STATUS update(const StoredKey& key);
  // remove deletes a key by name: NTE_BAD_KEYSET when none is stored.
  SECURITY_STATUS remove(const std::wstring& name);
  // list gives every whole key file's name and algorithm; files that are not
  // whole keys, temporary files and anything else in the directory are
  // skipped.
  SECURITY_STATUS list(std::vector<StoredKeyEntry>& entries);

 private:
  std::string directory_;
};

}  // namespace keystore::soft
