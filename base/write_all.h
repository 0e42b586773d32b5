// write_all.h: writing a whole buffer to a file descriptor (POSIX).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace base {

// writeAll writes size bytes to fd, again after an interruption by a signal
// (EINTR) and after a short write, until all are written: false when a write
// fails (errno tells why) or writes nothing.
inline bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace base
