// POSIX: the atomic write of a report file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report_files.h"
#include "write_all.h"

namespace varnok {
namespace {

bool fail(std::string& error, const std::string& temp) {
  error = std::strerror(errno);
  if (!temp.empty()) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return false;
}

}  // namespace

bool writeFileAtomically(const std::wstring& widePath, const std::string& bytes, std::string& error) {
  // The arguments were decoded from bytes, and a byte that was not UTF-8 is
  // U+FFFD now: encoding the name again would write to another file.
  if (widePath.find(L'\xFFFD') != std::wstring::npos) {
    error = "the file name is not valid UTF-8";
    return false;
  }
  const std::string path = toUtf8(widePath);
  const std::string::size_type slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return fail(error, "");
  }

  // A hidden name beside the target, so that the rename never crosses a
  // file system and a listing of the directory does not show it.
  std::string temp = directory + "/." + base + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(error, "");
  // mkstemp creates the file 0600; a report gets the modes of any new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) {
    ::close(fd);
    return fail(error, temp);
  }
  if (!base::writeAll(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    return fail(error, temp);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail(error, temp);
  }
  if (::close(fd) != 0) return fail(error, temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(error, temp);
  // The rename itself reaches the disk with the directory.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace varnok
