// disk_store.cpp: opening the store directory and placing key files in it.
//
// Every operation opens the directory itself (O_NOFOLLOW) and checks the open
// descriptor, then works relative to it, so the checked directory is the one
// used even when the path changes meanwhile.
//
// Placing: a new key's temporary file is linked to the key's file name
// (link(2) is exclusive, so of two racing creators one wins); an overwrite or
// an update exchanges the temporary file with the key file (renameat2 with
// RENAME_EXCHANGE, atomic; emulated with a link and two renames where the
// file system lacks it), which leaves the old entry under the temporary name
// until the directory flush has decided. Every undo checks the identity of
// what it touches, so that it never takes away another process's file.
#include "disk_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "disk_io.h"
#include "key_name.h"
#include "store_directory.h"

namespace keystore::soft {
namespace {

using fault::Point;

constexpr char kDamagedDirectory[] = "damaged";
// kAttempts bounds the retries of a placement that other processes keep
// racing (each retry sees a name taken, then free again).
constexpr int kAttempts = 8;

// makeDirectories creates path and its missing parents, each 0700; one that
// exists is left as it is (the store directory is checked after).
bool makeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

// exchange swaps the entries a and b of dirFd: 0, or the errno (ENOENT when
// either is missing). Where the file system has no RENAME_EXCHANGE, a link
// of b and two renames give the same result, though not in one step (and
// only for a regular file at b).
int exchange(int dirFd, const char* a, const char* b) {
  if (::renameat2(dirFd, a, dirFd, b, RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  const std::string keep = tempName();
  if (::linkat(dirFd, b, dirFd, keep.c_str(), 0) != 0) return errno;
  if (::renameat(dirFd, a, dirFd, b) != 0) {
    const int error = errno;
    ::unlinkat(dirFd, keep.c_str(), 0);
    return error;
  }
  return ::renameat(dirFd, keep.c_str(), dirFd, a) == 0 ? 0 : errno;
}

// touch sets the times of the entry path of dirFd to now, before it is moved
// to a temporary name: a listing removes temporary files by their age, and a
// key file's age is that of its contents.
void touch(int dirFd, const char* path) { ::utimensat(dirFd, path, nullptr, AT_SYMLINK_NOFOLLOW); }

// asideName: <file name>.<UTC time>-<8 hex digits>.
std::string asideName(const std::string& fileName) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string random = tempName();
  return fileName + "." + stamp + "-" + random.substr(random.size() - 8);
}

// moveAside moves the damaged entry path of dirFd, found as id under the key
// file name fileName, into the store's damaged/ directory. When what it
// moved turns out to be another entry (one put there since it was read), it
// puts that back. An entry that is gone meanwhile is no failure.
SECURITY_STATUS moveAside(int dirFd, const std::string& path, const std::string& fileName, const EntryId& id) {
  if (::mkdirat(dirFd, kDamagedDirectory, 0700) != 0 && errno != EEXIST) return statusOfErrno(errno);
  UniqueFd damaged(::openat(dirFd, kDamagedDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!damaged.valid()) return errno == ELOOP || errno == ENOTDIR ? NTE_PERM : statusOfErrno(errno);
  const std::string aside = asideName(fileName);
  const int error = failsAt(Point::MoveAside) ? errno
                                               : renameNoReplace(dirFd, path.c_str(), damaged.get(), aside.c_str());
  if (error == ENOENT) return ERROR_SUCCESS;
  if (error != 0) return statusOfErrno(error);
  EntryId moved;
  if (entryIdOf(damaged.get(), aside.c_str(), moved) && moved != id) {
    renameNoReplace(damaged.get(), aside.c_str(), dirFd, path.c_str());
  }
  ::fsync(damaged.get());  // the entry is safe under either name
  return ERROR_SUCCESS;
}

// FileNames are the names a key's file may have: under the current rule,
// and under the legacy rule where that differs.
struct FileNames {
  std::string current;
  std::string legacy;  // empty when the same as current
};

SECURITY_STATUS fileNamesOf(const std::wstring& name, FileNames& names) {
  if (!keyFileName(name, NameRule::Current, names.current) ||
      !keyFileName(name, NameRule::AsciiOnly, names.legacy)) {
    return NTE_INTERNAL_ERROR;
  }
  if (names.legacy == names.current) names.legacy.clear();
  return ERROR_SUCCESS;
}

// LookUp is what the store holds for one name: the entry under its current
// file name and the one under its legacy file name. The key is the whole key
// under the current name, else the one under the legacy name.
struct LookUp {
  FileNames names;
  Entry current;
  Entry legacy;

  Entry* key() {
    if (current.state == EntryState::Key) return &current;
    if (legacy.state == EntryState::Key) return &legacy;
    return nullptr;
  }
};

SECURITY_STATUS lookUp(int dirFd, const std::wstring& name, bool full, LookUp& found) {
  SECURITY_STATUS status = fileNamesOf(name, found.names);
  if (status != ERROR_SUCCESS) return status;
  status = readEntry(dirFd, found.names.current.c_str(), found.names.current, full, found.current);
  if (status != ERROR_SUCCESS || found.names.legacy.empty()) return status;
  status = readEntry(dirFd, found.names.legacy.c_str(), found.names.legacy, full, found.legacy);
  // A legacy file is the key only when it names it under the legacy rule;
  // the current rule would have given the other name.
  if (status == ERROR_SUCCESS && found.legacy.state == EntryState::Key && !found.legacy.legacy) {
    found.legacy.state = EntryState::Damaged;
  }
  return status;
}

// undoLink takes the file id, which this write linked to fileName, off the
// name again and flushes the directory, as far as the disk lets it.
void undoLink(int dirFd, const std::string& fileName, const EntryId& id) {
  EntryId there;
  if (entryIdOf(dirFd, fileName.c_str(), there) && there == id) ::unlinkat(dirFd, fileName.c_str(), 0);
  flushDirectory(dirFd);
}

// placeNew links the written temporary file to fileName, which must hold no
// key: NTE_EXISTS when one is there (or keeps coming back), the status of a
// failure otherwise. A damaged entry there is moved aside. Once linked, the
// directory is flushed; if that fails, the link is undone.
SECURITY_STATUS placeNew(int dirFd, const TempFile& temp, const std::string& fileName) {
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts) return NTE_EXISTS;
    if (!failsAt(Point::Place) && ::linkat(dirFd, temp.name().c_str(), dirFd, fileName.c_str(), 0) == 0) break;
    if (errno != EEXIST) return statusOfErrno(errno);
    Entry there;
    SECURITY_STATUS status = readEntry(dirFd, fileName.c_str(), fileName, /*full=*/false, there);
    if (status != ERROR_SUCCESS) return status;
    if (there.state == EntryState::Key) return NTE_EXISTS;
    if (there.state == EntryState::Damaged) {
      status = moveAside(dirFd, fileName, fileName, there.id);
      if (status != ERROR_SUCCESS) return status;
    }
  }
  const SECURITY_STATUS flushed = flushDirectory(dirFd);
  if (flushed != ERROR_SUCCESS) {
    undoLink(dirFd, fileName, temp.id());
    return flushed;
  }
  return ERROR_SUCCESS;
}

enum class IfMissing { Create, Refuse };

// placeOver exchanges the written temporary file with the entry at fileName.
// With IfMissing::Create a missing entry makes it a new key (placeNew), with
// Refuse it is NTE_BAD_KEYSET. Once exchanged, the directory is flushed; if
// that fails, the exchange is undone. Then the displaced entry, under the
// temporary name now, is deleted when it was a whole key (it is the key
// being replaced) and moved aside when it was damaged.
SECURITY_STATUS placeOver(int dirFd, TempFile& temp, const std::string& fileName, IfMissing missing) {
  touch(dirFd, fileName.c_str());
  const int error = failsAt(Point::Place) ? errno : exchange(dirFd, temp.name().c_str(), fileName.c_str());
  if (error == ENOENT) {
    return missing == IfMissing::Create ? placeNew(dirFd, temp, fileName) : NTE_BAD_KEYSET;
  }
  if (error != 0) return statusOfErrno(error);
  const SECURITY_STATUS flushed = flushDirectory(dirFd);
  if (flushed != ERROR_SUCCESS) {
    EntryId there;
    if (entryIdOf(dirFd, fileName.c_str(), there) && there == temp.id()) {
      exchange(dirFd, temp.name().c_str(), fileName.c_str());
      flushDirectory(dirFd);
    }
    return flushed;
  }
  Entry displaced;
  if (readEntry(dirFd, temp.name().c_str(), fileName, /*full=*/false, displaced) == ERROR_SUCCESS &&
      displaced.state == EntryState::Damaged &&
      moveAside(dirFd, temp.name(), fileName, displaced.id) == ERROR_SUCCESS) {
    temp.giveUp();
  }
  return ERROR_SUCCESS;
}

// putBack gives the key file that a removal moved to away its name again,
// unless another key has taken the name meanwhile: 0 when it is back, EEXIST
// when the name is taken, or the errno of the failure. A link comes first
// (exclusive on every file system); where it fails (a file system without
// hard links, a file at its link limit) a rename without replacing, which
// needs no second link, puts the file back.
int putBack(int dirFd, const std::string& away, const std::string& fileName) {
  if (!failsAt(Point::Restore) && ::linkat(dirFd, away.c_str(), dirFd, fileName.c_str(), 0) == 0) {
    ::unlinkat(dirFd, away.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  if (failsAt(Point::Restore)) return errno;
  return renameNoReplace(dirFd, away.c_str(), dirFd, fileName.c_str());
}

// takeAway removes the key file fileName, found as id: it is renamed to a
// temporary name, the directory is flushed, and only then is it deleted. If
// the flush fails it is put back (putBack), and the flush's status returned;
// if another key has taken the name meanwhile, the removal stands.
// NTE_BAD_KEYSET when the file is gone, or another one is in its place.
SECURITY_STATUS takeAway(int dirFd, const std::string& fileName, const EntryId& id) {
  const std::string away = tempName();
  touch(dirFd, fileName.c_str());
  const int error = failsAt(Point::RemoveKey) ? errno
                                               : renameNoReplace(dirFd, fileName.c_str(), dirFd, away.c_str());
  if (error == ENOENT) return NTE_BAD_KEYSET;
  if (error != 0) return statusOfErrno(error);
  EntryId moved;
  if (!entryIdOf(dirFd, away.c_str(), moved) || moved != id) {
    renameNoReplace(dirFd, away.c_str(), dirFd, fileName.c_str());
    return NTE_BAD_KEYSET;
  }
  const SECURITY_STATUS flushed = flushDirectory(dirFd);
  if (flushed != ERROR_SUCCESS) {
    const int restored = putBack(dirFd, away, fileName);
    // The disk refuses every way back: the key waits under the temporary
    // name, and the removal fails.
    if (restored != 0 && restored != EEXIST) return flushed;
    if (restored == EEXIST) ::unlinkat(dirFd, away.c_str(), 0);
    flushDirectory(dirFd);
    // Put back, the key is stored as before. Not put back because another
    // key holds the name now, this one is gone: the removal stands.
    return restored == 0 ? flushed : ERROR_SUCCESS;
  }
  failsAt(Point::Finished);
  ::unlinkat(dirFd, away.c_str(), 0);
  return ERROR_SUCCESS;
}

// removeLegacyCopy deletes the key's file under its legacy name once the key
// has a whole file under its current name (an overwrite or update of a key
// written under the legacy rule). A failure leaves the legacy file, which the
// current one hides from listings and reads.
void removeLegacyCopy(int dirFd, const LookUp& found) {
  if (found.legacy.state != EntryState::Key) return;
  EntryId there;
  if (entryIdOf(dirFd, found.names.legacy.c_str(), there) && there == found.legacy.id &&
      ::unlinkat(dirFd, found.names.legacy.c_str(), 0) == 0) {
    flushDirectory(dirFd);
  }
}

enum class Placement { Exclusive, Replace, ReplaceExisting };

// writeKey writes key into the directory as placement says: Exclusive fails
// with NTE_EXISTS when the name holds a key, Replace replaces or creates,
// ReplaceExisting fails with NTE_BAD_KEYSET when the name holds no key.
SECURITY_STATUS writeKey(int dirFd, const StoredKey& key, Placement placement) {
  if (!storable(key.name)) return NTE_INVALID_PARAMETER;
  LookUp found;
  SECURITY_STATUS status = lookUp(dirFd, key.name, /*full=*/false, found);
  if (status != ERROR_SUCCESS) return status;
  // Early answers save a write; the placement below decides for real.
  if (placement == Placement::Exclusive && found.key() != nullptr) return NTE_EXISTS;
  if (placement == Placement::ReplaceExisting && found.key() == nullptr) return NTE_BAD_KEYSET;

  base::SecretBytes bytes;
  status = serialiseKeyFile(key, bytes);
  if (status != ERROR_SUCCESS) return status;
  TempFile temp(dirFd);
  status = temp.write(bytes);
  if (status != ERROR_SUCCESS) return status;

  const std::string& fileName = found.names.current;
  if (placement == Placement::Replace && found.current.state == EntryState::Damaged) {
    // Moved aside as it is, times included, before anything is put in its
    // place; placeOver would touch it first.
    status = moveAside(dirFd, fileName, fileName, found.current.id);
    if (status != ERROR_SUCCESS) return status;
  }
  if (placement == Placement::Exclusive ||
      (placement == Placement::ReplaceExisting && found.current.state != EntryState::Key)) {
    // A key found under its legacy name only gets its current name here.
    status = placeNew(dirFd, temp, fileName);
  } else {
    status = placeOver(dirFd, temp, fileName,
                       placement == Placement::Replace ? IfMissing::Create : IfMissing::Refuse);
  }
  if (status != ERROR_SUCCESS) return status;
  failsAt(Point::Finished);
  if (placement != Placement::Exclusive) removeLegacyCopy(dirFd, found);
  return ERROR_SUCCESS;
}

// openExistingKeyStore opens the store directory for an operation on a key
// that must be stored already: NTE_BAD_KEYSET when the name cannot be a stored
// key's or there is no store yet.
SECURITY_STATUS openExistingKeyStore(const std::string& directory, const std::wstring& name, UniqueFd& dir) {
  if (!storable(name)) return NTE_BAD_KEYSET;
  const SECURITY_STATUS opened = openStore(directory, Missing::Report, dir);
  if (opened != ERROR_SUCCESS) return opened;
  return dir.valid() ? ERROR_SUCCESS : NTE_BAD_KEYSET;
}

}  // namespace

SECURITY_STATUS openStore(const std::string& directory, Missing missing, UniqueFd& out) {
  out.reset();
  if (directory.empty()) return NTE_NOT_FOUND;
  if (missing == Missing::Create && !makeDirectories(directory)) {
    return errno == ENOTDIR ? NTE_PERM : statusOfErrno(errno);
  }
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    switch (errno) {
      case ENOENT:
        return missing == Missing::Report ? ERROR_SUCCESS : NTE_FAIL;
      case ELOOP:    // the store directory is a symbolic link
      case ENOTDIR:  // it, or a parent, is not a directory
        return NTE_PERM;
      default:
        return statusOfErrno(errno);
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return statusOfErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return NTE_PERM;
  }
  out = std::move(fd);
  return ERROR_SUCCESS;
}

SECURITY_STATUS DiskStore::locate(std::string& directory) {
  return guarded([&] {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
      directory = std::string(data) + "/varnok/keys";
      return ERROR_SUCCESS;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
      directory = std::string(home) + "/.local/share/varnok/keys";
      return ERROR_SUCCESS;
    }
    return NTE_NOT_FOUND;
  });
}

DiskStore::~DiskStore() {
  if (kept_ >= 0) ::close(kept_);
}

SECURITY_STATUS DiskStore::prepare() {
  return guarded([&] {
    UniqueFd dir;
    const SECURITY_STATUS status = openStore(directory_, Missing::Create, dir);
    if (status == ERROR_SUCCESS && kept_ < 0) kept_ = dir.release();
    return status;
  });
}

SECURITY_STATUS DiskStore::create(const StoredKey& key, bool overwrite) {
  return guarded([&] {
    if (!storable(key.name)) return NTE_INVALID_PARAMETER;
    UniqueFd dir;
    const SECURITY_STATUS opened = openStore(directory_, Missing::Create, dir);
    if (opened != ERROR_SUCCESS) return opened;
    return writeKey(dir.get(), key, overwrite ? Placement::Replace : Placement::Exclusive);
  });
}

SECURITY_STATUS DiskStore::load(const std::wstring& name, StoredKey& key) {
  return guarded([&] {
    const auto loadIn = [&](int dirFd) {
      LookUp found;
      const SECURITY_STATUS status = lookUp(dirFd, name, /*full=*/true, found);
      if (status != ERROR_SUCCESS) return status;
      Entry* entry = found.key();
      if (entry == nullptr) return found.current.state == EntryState::Damaged ? NTE_BAD_DATA : NTE_BAD_KEYSET;
      if (entry == &found.legacy && found.current.state == EntryState::Absent) {
        moveToCurrentName(dirFd, found.names.legacy, found.names.current, found.legacy.id);
      }
      key = std::move(entry->key);
      return ERROR_SUCCESS;
    };
    if (!storable(name)) return NTE_BAD_KEYSET;
    if (kept_ >= 0) {
      const SECURITY_STATUS status = loadIn(kept_);
      if (status != NTE_BAD_KEYSET) return status;
    }
    UniqueFd dir;
    const SECURITY_STATUS status = openExistingKeyStore(directory_, name, dir);
    if (status != ERROR_SUCCESS) return status;
    return loadIn(dir.get());
  });
}

SECURITY_STATUS DiskStore::stored(const std::wstring& name, bool& isStored) {
  return guarded([&] {
    const auto lookIn = [&](int dirFd) {
      LookUp found;
      const SECURITY_STATUS status = lookUp(dirFd, name, /*full=*/false, found);
      isStored = status == ERROR_SUCCESS && found.key() != nullptr;
      return status;
    };
    isStored = false;
    if (!storable(name)) return ERROR_SUCCESS;
    if (kept_ >= 0) {
      const SECURITY_STATUS status = lookIn(kept_);
      if (status != ERROR_SUCCESS || isStored) return status;
    }
    UniqueFd dir;
    SECURITY_STATUS status = openExistingKeyStore(directory_, name, dir);
    if (status == NTE_BAD_KEYSET) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    return lookIn(dir.get());
  });
}

SECURITY_STATUS DiskStore::update(const StoredKey& key) {
  return guarded([&] {
    UniqueFd dir;
    const SECURITY_STATUS opened = openExistingKeyStore(directory_, key.name, dir);
    if (opened != ERROR_SUCCESS) return opened;
    return writeKey(dir.get(), key, Placement::ReplaceExisting);
  });
}

SECURITY_STATUS DiskStore::remove(const std::wstring& name) {
  return guarded([&] {
    UniqueFd dir;
    SECURITY_STATUS status = openExistingKeyStore(directory_, name, dir);
    if (status != ERROR_SUCCESS) return status;
    LookUp found;
    status = lookUp(dir.get(), name, /*full=*/false, found);
    if (status != ERROR_SUCCESS) return status;
    if (found.key() == nullptr) return NTE_BAD_KEYSET;
    // Both files when both hold the key (an earlier legacy cleanup failed):
    // the key is gone only when neither is left.
    if (found.current.state == EntryState::Key) {
      status = takeAway(dir.get(), found.names.current, found.current.id);
      if (status != ERROR_SUCCESS) return status;
    }
    if (found.legacy.state == EntryState::Key) {
      status = takeAway(dir.get(), found.names.legacy, found.legacy.id);
      if (status == NTE_BAD_KEYSET && found.current.state == EntryState::Key) status = ERROR_SUCCESS;
    }
    return status;
  });
}

}  // namespace keystore::soft
