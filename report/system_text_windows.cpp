// Windows: the system's message table, as FormatMessageW or FormatMessageA
// gives it, depending on where the text is going.
//
// The texts are written to wide standard output. When that is a console, the
// console shows wide text whatever its code page, so the text comes from
// FormatMessageW as the system holds it. When it is redirected, the stream
// writes bytes, and the text comes from FormatMessageA, in the ANSI code page:
// each byte becomes the character of the same value, which the byte stream
// writes back as that byte, so a file gets exactly the bytes FormatMessageA
// gave.
#include "console_windows.h"
#include "system_text.h"

namespace varnok {
namespace {

// No insert arguments are passed, so insert sequences (the "%1" of "%1 is not
// a valid Win32 application.") are left in the text as they stand: without
// FORMAT_MESSAGE_IGNORE_INSERTS the function would look for arguments in a
// list that does not exist.
constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

bool wideText(std::int32_t status, std::wstring& text) {
  wchar_t buffer[kSystemTextSize];
  const DWORD written = FormatMessageW(kFlags, /*lpSource=*/nullptr, static_cast<DWORD>(status), /*dwLanguageId=*/0,
                                       buffer, static_cast<DWORD>(kSystemTextSize), /*Arguments=*/nullptr);
  if (written == 0) return false;
  text.assign(buffer, written);
  return true;
}

bool ansiText(std::int32_t status, std::wstring& text) {
  char buffer[kSystemTextSize];
  const DWORD written = FormatMessageA(kFlags, /*lpSource=*/nullptr, static_cast<DWORD>(status), /*dwLanguageId=*/0,
                                       buffer, static_cast<DWORD>(kSystemTextSize), /*Arguments=*/nullptr);
  if (written == 0) return false;
  text.clear();
  for (DWORD i = 0; i < written; ++i) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(buffer[i])));
  return true;
}

}  // namespace

bool lookupSystemText(std::int32_t status, std::wstring& text) {
  return console::wideOutReachesConsole() ? wideText(status, text) : ansiText(status, text);
}

}  // namespace varnok
