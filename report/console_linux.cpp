// Linux: the wide streams are our own, over the narrow streams' buffers. A C
// stream's orientation is fixed by its first use, and in the C locale a wide
// character above 127 would put std::wcout into a failed state, so the
// runtime's wide streams are never used.
#include <cerrno>
#include <cstring>
#include <iostream>

#include "console.h"

namespace varnok::console {

std::string failedWriteText() { return errno != 0 ? std::strerror(errno) : ""; }

std::ostream& narrowOut() { return std::cout; }
std::ostream& narrowErr() { return std::cerr; }

std::wostream& wideOut() {
  static Utf8StreamBuf buffer(std::cout.rdbuf());
  static std::wostream stream(&buffer);
  return stream;
}

std::wostream& wideErr() {
  static Utf8StreamBuf buffer(std::cerr.rdbuf());
  static std::wostream stream(&buffer);
  return stream;
}

}  // namespace varnok::console
