#include <malloc.h>
#include <unistd.h>

#include "process.h"

namespace contract {

bool heapInUse(std::size_t& bytes) {
  const struct mallinfo2 info = mallinfo2();
  // Held in the main heap and in blocks of their own; a sanitizer's
  // allocator answers zeros.
  bytes = info.uordblks + info.hblkhd;
  return bytes != 0;
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

}  // namespace contract
