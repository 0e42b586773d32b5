// Windows: the system's message table, exactly as FormatMessageA gives it.
#include <windows.h>

#include "system_text.h"

namespace varnok {

bool lookupSystemText(std::int32_t status, char (&buffer)[kSystemTextSize]) {
  // No insert arguments are passed, so insert sequences (the "%1" of "%1 is
  // not a valid Win32 application.") are left in the text as they stand:
  // without FORMAT_MESSAGE_IGNORE_INSERTS the function would look for
  // arguments in a list that does not exist.
  const DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       /*lpSource=*/nullptr, static_cast<DWORD>(status), /*dwLanguageId=*/0, buffer,
                                       static_cast<DWORD>(kSystemTextSize), /*Arguments=*/nullptr);
  return written != 0;
}

}  // namespace varnok
