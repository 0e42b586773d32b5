// Windows: the system's message table, exactly as FormatMessageA gives it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "system_text.h"

namespace varnok {

bool lookupSystemText(std::int32_t status, std::wstring& text) {
  // No insert arguments are passed, so insert sequences (the "%1" of "%1 is
  // not a valid Win32 application.") are left in the text as they stand:
  // without FORMAT_MESSAGE_IGNORE_INSERTS the function would look for
  // arguments in a list that does not exist.
  char buffer[kSystemTextSize];
  const DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                       /*lpSource=*/nullptr, static_cast<DWORD>(status), /*dwLanguageId=*/0, buffer,
                                       static_cast<DWORD>(kSystemTextSize), /*Arguments=*/nullptr);
  if (written == 0) return false;
  // Each byte becomes the character of the same value, so that the byte
  // stream writes the text's bytes unchanged.
  text.clear();
  for (DWORD i = 0; i < written; ++i) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(buffer[i])));
  return true;
}

}  // namespace varnok
