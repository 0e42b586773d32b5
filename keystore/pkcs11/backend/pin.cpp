#include "backend/pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "percent.h"

namespace keystore::pkcs11 {
namespace {

constexpr std::size_t kMaxPinFile = 4096;

// fileUriPath gives the local path of a file: URI (RFC 8089): false for
// another host or a broken percent sequence.
bool fileUriPath(const std::string& uri, std::string& path) {
  std::string rest = uri.substr(5);  // after "file:"
  if (rest.compare(0, 2, "//") == 0) {
    const std::size_t slash = rest.find('/', 2);
    const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && host != "localhost") return false;
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  path.clear();
  if (!base::percentDecode(rest.data(), rest.size(), path)) return false;
  return !path.empty() && path[0] == '/';
}

void dropLineBreak(base::SecretBytes& pin) {
  if (!pin.empty() && pin.back() == '\n') pin.pop_back();
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
}

}  // namespace

SECURITY_STATUS readPinSource(const std::string& source, base::SecretBytes& pin) {
  std::string path = source;
  if (source.compare(0, 5, "file:") == 0 && !fileUriPath(source, path)) return NTE_INVALID_PARAMETER;
  // A NUL would end the path early: "/p%00x" names no file "/p".
  if (path.empty() || path[0] == '|' || path.find('\0') != std::string::npos) return NTE_INVALID_PARAMETER;
  // Not blocking: a FIFO or a device named as the source must not hang the
  // run; it is refused below as no regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return NTE_INVALID_PARAMETER;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxPinFile)) {
    close(fd);
    return NTE_INVALID_PARAMETER;
  }
  pin.assign(kMaxPinFile + 1, 0);
  std::size_t size = 0;
  while (size < pin.size()) {
    const ssize_t got = read(fd, pin.data() + size, pin.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      pin.clear();
      return NTE_INVALID_PARAMETER;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  if (size > kMaxPinFile) {
    pin.clear();
    return NTE_INVALID_PARAMETER;
  }
  pin.resize(size);
  dropLineBreak(pin);
  return pin.empty() ? NTE_INVALID_PARAMETER : ERROR_SUCCESS;
}

}  // namespace keystore::pkcs11
