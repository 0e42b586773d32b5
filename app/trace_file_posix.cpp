// POSIX: the trace's file is written with write(2), no stdio buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trace_file.h"
#include "utf8.h"
#include "write_all.h"

namespace varnok::trace_file {
namespace {

int gFile = -1;
std::string gFailure;

}  // namespace

bool open(const std::wstring& path, std::string& why) {
  const std::string name = base::toUtf8(path);
  // O_CLOEXEC keeps the descriptor out of programs this process executes, and O_NOCTTY keeps a
  // terminal given as the path from becoming the controlling one.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // The old file is closed only after the new one has opened, so a failed open leaves it in use.
  if (gFile >= 0) ::close(gFile);
  gFile = fd;
  return true;
}

void write(const char* text, std::size_t size) {
  if (gFile < 0 || !gFailure.empty()) return;
  if (base::writeAll(gFile, text, size)) return;
  // A non-empty gFailure is also what stops later writes, so an errno of 0 still needs a text.
  gFailure = errno != 0 ? std::strerror(errno) : "nothing was written";
}

const std::string& failure() { return gFailure; }

}  // namespace varnok::trace_file
