#include "disk_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "key_name.h"
#include "write_all.h"

namespace keystore::soft {

namespace fault {
namespace {
std::atomic<Hook> installedHook{nullptr};
}  // namespace
void setFaultHook(Hook hook) { installedHook.store(hook); }
}  // namespace fault

bool failsAt(fault::Point point) {
  const fault::Hook hook = fault::installedHook.load();
  const int error = hook != nullptr ? hook(point) : 0;
  if (error == 0) return false;
  errno = error;
  return true;
}

namespace {

// sizeof counts the closing NUL: 6 for these 5 characters, hence the minus one in isTempName.
constexpr char kTempPrefix[] = ".tmp-";

// readOpenFile reads the regular file fd, of expected bytes by fstat, into
// out: one byte more is asked for, so that a file that grew meanwhile shows
// as a size mismatch instead of being cut to a plausible length. A read
// that gives fewer bytes than asked, the file's whole size, is at the end
// of the regular file: no read more is made to hear so.
bool readOpenFile(int fd, std::size_t expected, base::SecretBytes& out) {
  out.resize(expected + 1);
  std::size_t got = 0;
  while (got < expected + 1) {
    const ssize_t n = ::read(fd, out.data() + got, expected + 1 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == expected) break;
  }
  out.resize(got);
  return true;
}

// belongsUnder: the key file of name is fileName under a rule; legacy tells
// which rule.
SECURITY_STATUS belongsUnder(const std::wstring& name, const std::string& fileName, bool& belongs, bool& legacy) {
  std::string expected;
  // The current rule is tried first, so legacy is set only for a name that the old rule alone
  // accounts for.
  if (!keyFileName(name, NameRule::Current, expected)) return NTE_INTERNAL_ERROR;
  legacy = false;
  belongs = expected == fileName;
  if (belongs) return ERROR_SUCCESS;
  if (!keyFileName(name, NameRule::AsciiOnly, expected)) return NTE_INTERNAL_ERROR;
  legacy = belongs = expected == fileName;
  return ERROR_SUCCESS;
}

}  // namespace

// The descriptor held so far is closed first, so fd must not be that same one.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

SECURITY_STATUS statusOfErrno(int error) {
  switch (error) {
    case ENOMEM:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EMFILE:
    case ENFILE:
      return NTE_NO_MEMORY;
    case EACCES:
    case EPERM:
    case EROFS:
      return NTE_PERM;
    default:
      return NTE_FAIL;
  }
}

SECURITY_STATUS flushDirectory(int dirFd) {
  if (failsAt(fault::Point::FlushDirectory) || ::fsync(dirFd) != 0) return statusOfErrno(errno);
  return ERROR_SUCCESS;
}

bool entryIdOf(int dirFd, const char* path, EntryId& id) {
  struct stat st {};
  if (::fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  id = EntryId{st.st_dev, st.st_ino};
  return true;
}

SECURITY_STATUS readEntry(int dirFd, const char* path, const std::string& fileName, bool full, Entry& entry) {
  entry.state = EntryState::Absent;
  entry.legacy = false;
  // O_NONBLOCK: a FIFO in place of a key file must not hang the reader.
  UniqueFd fd;
  if (!failsAt(fault::Point::ReadKeyFile)) {
    fd.reset(::openat(dirFd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  }
  if (!fd.valid()) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    if (errno == ELOOP || errno == ENXIO) {  // a symbolic link, a socket
      if (!entryIdOf(dirFd, path, entry.id)) return errno == ENOENT ? ERROR_SUCCESS : statusOfErrno(errno);
      entry.state = EntryState::Damaged;
      return ERROR_SUCCESS;
    }
    return statusOfErrno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return statusOfErrno(errno);
  entry.id = EntryId{st.st_dev, st.st_ino};
  entry.state = EntryState::Damaged;
  // A file that another user owns, or that others can write, may not be
  // ours: it is no key, whatever the directory's rights are now.
  static const uid_t kUser = ::geteuid();
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileSize ||
      st.st_uid != kUser || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return ERROR_SUCCESS;
  }
  base::SecretBytes bytes;
  if (!readOpenFile(fd.get(), static_cast<std::size_t>(st.st_size), bytes)) return statusOfErrno(errno);
  const SECURITY_STATUS parsed = parseKeyFile(bytes.data(), bytes.size(), full, entry.key);
  if (parsed == NTE_BAD_DATA) return ERROR_SUCCESS;
  if (parsed != ERROR_SUCCESS) return parsed;
  bool belongs = false;
  const SECURITY_STATUS checked = belongsUnder(entry.key.name, fileName, belongs, entry.legacy);
  if (checked != ERROR_SUCCESS) return checked;
  if (belongs) entry.state = EntryState::Key;
  return ERROR_SUCCESS;
}

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the kernel or the file system does not offer the flag; any other errno is
  // the answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  EntryId there;
  if (entryIdOf(toDir, to, there)) return EEXIST;
  return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

void moveToCurrentName(int dirFd, const std::string& legacyName, const std::string& currentName, const EntryId& id) {
  EntryId there;
  // The legacy name may have been given to another file since it was read; that file is left where
  // it is.
  if (!entryIdOf(dirFd, legacyName.c_str(), there) || there != id) return;
  if (renameNoReplace(dirFd, legacyName.c_str(), dirFd, currentName.c_str()) == 0) flushDirectory(dirFd);
}

std::string tempName() {
  static std::atomic<unsigned> counter{0};
  std::uint64_t r = 0;
  // When random bytes are not to be had at once, process id and counter stand in: process 1234
  // (hex 4d2) with counter 1 gives ".tmp-000004d200000001".
  if (::getrandom(&r, sizeof(r), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(r))) {
    r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  char text[sizeof(kTempPrefix) + 16];
  std::snprintf(text, sizeof(text), "%s%016llx", kTempPrefix, static_cast<unsigned long long>(r));
  return text;
}

bool isTempName(const char* name) { return std::strncmp(name, kTempPrefix, sizeof(kTempPrefix) - 1) == 0; }

TempFile::~TempFile() {
  if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
}

SECURITY_STATUS TempFile::write(const base::SecretBytes& bytes) {
  UniqueFd fd;
  // Only a name already taken is worth another try, up to 16 in all; any other error ends the loop
  // with its errno intact. The name is recorded as soon as the file exists, so the destructor
  // removes it if a later step fails.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    std::string candidate = tempName();
    if (failsAt(fault::Point::CreateTemp)) break;
    fd.reset(::openat(dirFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) name_ = std::move(candidate);
    else if (errno != EEXIST) break;
  }
  if (!fd.valid()) return statusOfErrno(errno);
  struct stat st {};
  // The mode asked of openat is narrowed by the umask; the key file is
  // exactly 0600 whatever the umask.
  if (failsAt(fault::Point::WriteTemp) || ::fchmod(fd.get(), 0600) != 0 ||
      !base::writeAll(fd.get(), bytes.data(), bytes.size()) || ::fstat(fd.get(), &st) != 0) {
    return statusOfErrno(errno);
  }
  id_ = EntryId{st.st_dev, st.st_ino};
  if (failsAt(fault::Point::FlushTemp) || ::fsync(fd.get()) != 0) return statusOfErrno(errno);
  // Released before closing, so that UniqueFd does not close the same number again, and checked
  // because close can report a write error.
  if (::close(fd.release()) != 0) return statusOfErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace keystore::soft
