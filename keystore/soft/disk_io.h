// disk_io.h: the file work of the key files: descriptors, the statuses of
// failed system calls, reading a key file entry, temporary files, and the
// test-only fault points (disk_fault.h).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <utility>

#include "disk_fault.h"
#include "key_file.h"
#include "keystore.h"
#include "secret_bytes.h"

namespace keystore::soft {

// UniqueFd owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// statusOfErrno is the store's status for a system call that failed with
// error, one per kind of fault:
//   NTE_NO_MEMORY  memory, disk space, a quota, a file size limit or file
//                  descriptors ran out (ENOMEM, ENOSPC, EDQUOT, EFBIG,
//                  EMFILE, ENFILE): the same call may work later
//   NTE_PERM       the system refused access (EACCES, EPERM, EROFS)
//   NTE_FAIL       anything else: the disk or the file system failed (EIO,
//                  ...)
SECURITY_STATUS statusOfErrno(int error);

// failsAt: a test's hook (disk_fault.h) makes the call at point fail; errno
// is then set to what the hook answered. Always false while no hook is
// installed, which the program never does.
bool failsAt(fault::Point point);

// flushDirectory makes the entries of a directory durable: the status of the
// failed fsync(2), or ERROR_SUCCESS.
SECURITY_STATUS flushDirectory(int dirFd);

// EntryId tells one directory entry's file from another's.
struct EntryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const EntryId& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const EntryId& other) const { return !(*this == other); }
};

// entryIdOf gives the identity of the entry path of dirFd itself (a symbolic
// link is not followed): false when there is none.
bool entryIdOf(int dirFd, const char* path, EntryId& id);

enum class EntryState {
  Absent,   // no entry of that name
  Key,      // a whole key file that belongs under the name asked for
  Damaged,  // anything else: not a regular file (a symbolic link, a FIFO, a
            // directory), a file that is not a whole key file (torn,
            // corrupt), or a whole key file of another key
};

// Entry is what readEntry found.
struct Entry {
  EntryState state = EntryState::Absent;
  EntryId id;       // set unless Absent
  bool legacy = false;  // a Key named under NameRule::AsciiOnly
  StoredKey key;    // a Key's contents (the properties and material only
                    // when read in full)
};

// readEntry reads the entry path of dirFd as the key file named fileName
// (path is fileName itself, or a temporary name that an entry was moved to).
// A whole key file belongs under fileName when its name's file name is
// fileName under the current rule, or under the legacy rule where that
// differs. Never blocks on a FIFO. Fails only when the entry cannot be read:
// statusOfErrno of the failure (NTE_NO_MEMORY also when a buffer cannot be
// had), NTE_INTERNAL_ERROR when hashing fails. A damaged entry is no failure.
SECURITY_STATUS readEntry(int dirFd, const char* path, const std::string& fileName, bool full, Entry& entry);

// renameNoReplace renames without replacing an entry at the target: 0, or
// the errno (EEXIST when the target exists). A file system without
// RENAME_NOREPLACE gets a plain rename after a look.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// moveToCurrentName gives a key file found under its legacy name (id) its
// name under the current rule, unless that name is taken, so that every
// spelling of the key's name finds it from then on. Best effort: a store
// that cannot be written keeps the legacy name, under which the key is still
// found.
void moveToCurrentName(int dirFd, const std::string& legacyName, const std::string& currentName, const EntryId& id);

// tempName makes a fresh temporary name of the store: ".tmp-" and 16 random
// hex digits. It never matches a key file name.
std::string tempName();

// isTempName: the name has the temporary files' prefix.
bool isTempName(const char* name);

// TempFile is a temporary file of the store directory, removed when the
// object goes away unless it was given up.
class TempFile {
 public:
  explicit TempFile(int dirFd) : dirFd_(dirFd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // write creates the file (0600 whatever the umask), writes bytes, flushes
  // it to disk and closes it: the status of the failure, if any, and then
  // nothing is left behind.
  SECURITY_STATUS write(const base::SecretBytes& bytes);
  const std::string& name() const { return name_; }
  const EntryId& id() const { return id_; }
  // giveUp: the name is another entry's now (renamed away or exchanged);
  // nothing is removed.
  void giveUp() { name_.clear(); }

 private:
  int dirFd_;
  std::string name_;
  EntryId id_;
};

}  // namespace keystore::soft
