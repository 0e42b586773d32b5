/*
 * Measures the process's private memory and gives its id, as a number and as padded text.
 */
#include "windows_api.h"

#include <psapi.h>

#include "process.h"

namespace contract {

bool heapInUse(std::size_t& bytes) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The size in cb tells the call that the buffer is the longer structure, which has PrivateUsage.
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
    return false;
  }
  bytes = counters.PrivateUsage;
  return bytes != 0;
}

unsigned long processId() { return GetCurrentProcessId(); }

std::wstring processTag() {
  std::wstring digits = std::to_wstring(processId());
  return std::wstring(digits.size() < 10 ? 10 - digits.size() : 0, L'0') + digits;
}

}  // namespace contract
