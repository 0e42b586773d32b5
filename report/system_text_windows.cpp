// Windows: the system's message table, exactly as FormatMessageA gives it.
#include <windows.h>

#include "system_text.h"

namespace varnok {

bool lookupSystemText(std::int32_t status, char (&buffer)[kSystemTextSize]) {
  const DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, /*lpSource=*/nullptr,
                                       static_cast<DWORD>(status), /*dwLanguageId=*/0, buffer,
                                       static_cast<DWORD>(kSystemTextSize), /*Arguments=*/nullptr);
  return written != 0;
}

}  // namespace varnok
