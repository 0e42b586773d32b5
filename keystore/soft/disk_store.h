// disk_store.h: the key files of the Linux software key store.
//
// One file per key in one directory; key_name.h says how a name becomes a
// file name, key_file.h what a file holds. The store knows nothing of
// OpenSSL: a key's material is opaque bytes here. Key names compare without
// regard to case; the file keeps the name as it was given.
//
// What the functions promise:
// - A write is atomic: a temporary file in the store directory, written and
//   flushed, is put in place, then the directory is flushed. Until the
//   directory flush succeeds the operation has not succeeded: if it fails,
//   the change is undone before the status is returned (a new key's file is
//   taken off its name again, an overwritten or updated key's old file is
//   put back). So a creation either succeeds and the key is durable, or
//   fails and the name is as free as before.
// - A removal is the same the other way round: the key file is moved off
//   its name to a temporary name, the directory is flushed, and only then is
//   the file deleted. If the flush fails, the file is put back under its
//   name (unless another key took the name meanwhile, which makes the
//   removal stand): a removal that fails leaves the key stored and opening.
// - An entry under a key's file name that is not that key's whole key file
//   (a torn or corrupt file, a symbolic link, a FIFO, a directory, another
//   key's file copied there) is damaged: it is no key, is never listed, and
//   does not hold the name. Creating a key of that name moves the entry
//   into the subdirectory "damaged" of the store directory, as
//   <file name>.<UTC time>-<8 hex digits>, never deleting it; then the
//   creation goes on. Nothing else moves or deletes a damaged entry.
// - Statuses: see statusOfErrno (disk_io.h) for failed system calls;
//   NTE_PERM also for a store directory that is refused (below).
#pragma once

#include <string>
#include <vector>

#include "key_file.h"
#include "keystore.h"

namespace keystore::soft {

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
  // $HOME/.local/share/varnok/keys when XDG_DATA_HOME is unset, empty or
  // relative. Fails with NTE_NOT_FOUND when neither variable gives a path:
  // the store has no place.
  static SECURITY_STATUS locate(std::string& directory);

  explicit DiskStore(std::string directory) : directory_(std::move(directory)) {}
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;
  const std::string& directory() const { return directory_; }

  // prepare creates the directory (and missing parents, 0700) and checks it:
  // a directory that another user owns, that others can write, that is a
  // symbolic link or not a directory (or has a parent that is none) is
  // refused with NTE_PERM. One that cannot be made or opened gives the
  // status of the failure (NTE_PERM where the system denies access), and an
  // empty path NTE_NOT_FOUND. The directory checked stays open for the
  // store's lifetime: a key is then read from it (load, stored) with no
  // call to open or check it again, the fewest system calls a read takes.
  // A name not found there is looked for again by the path, so that a
  // store directory removed and made anew meanwhile is the one read; writes
  // and listings open it by its path each time.
  SECURITY_STATUS prepare();

  // create writes a new key file. A key of that name (in any case) gives
  // NTE_EXISTS unless overwrite is set; of two racing creators exactly one
  // wins. A damaged entry under the name is moved aside first.
  SECURITY_STATUS create(const StoredKey& key, bool overwrite);
  // load reads a key by name: NTE_BAD_KEYSET when none is stored,
  // NTE_BAD_DATA when the entry under its name is damaged.
  SECURITY_STATUS load(const std::wstring& name, StoredKey& key);
  // stored tells whether a key of that name is stored (a damaged entry under
  // the name does not count: a creation moves it aside).
  SECURITY_STATUS stored(const std::wstring& name, bool& isStored);
  // update rewrites an existing key (persisted properties): NTE_BAD_KEYSET
  // when none is stored.
  SECURITY_STATUS update(const StoredKey& key);
  // remove deletes a key by name: NTE_BAD_KEYSET when none is stored (a
  // damaged entry is left where it is).
  SECURITY_STATUS remove(const std::wstring& name);
  // list gives the name and algorithm of every key stored. Entries that are
  // not whole keys (damaged entries, temporary files, anything else in the
  // directory) are left out; any failure to read the directory or a key
  // file is the listing's status, never a key left out.
  SECURITY_STATUS list(std::vector<StoredKeyEntry>& entries);

 private:
  std::string directory_;
  int kept_ = -1;  // the directory prepare checked, or -1
};

}  // namespace keystore::soft
