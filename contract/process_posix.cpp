#include <malloc.h>
#include <unistd.h>

#include "process.h"

// A sanitizer's allocator answers no figures through the C library; it has
// its own, which only a sanitized build defines.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace contract {

bool heapInUse(std::size_t& bytes) {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    bytes = __sanitizer_get_current_allocated_bytes();
    return bytes != 0;
  }
  const struct mallinfo2 info = mallinfo2();
  // Held in the main heap and in blocks of their own.
  bytes = info.uordblks + info.hblkhd;
  return bytes != 0;
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

std::wstring processTag() {
  std::wstring digits = std::to_wstring(processId());
  return std::wstring(digits.size() < 10 ? 10 - digits.size() : 0, L'0') + digits;
}

}  // namespace contract
