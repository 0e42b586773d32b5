// Windows: the trace's file is written with WriteFile, no buffer of ours.
#include <windows.h>

#include "trace_file.h"

namespace varnok::trace_file {
namespace {

HANDLE gFile = INVALID_HANDLE_VALUE;
std::string gFailure;

// The system's text ends with a period and a line break, which are cut so that the reason fits
// inside a sentence: "Access is denied.\r\n" becomes "Access is denied". A code without a text
// gives size 0 and so "error N".
std::string reasonOf(DWORD error) {
  char text[512];
  const DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                    text, sizeof text, nullptr);
  std::string reason(text, size);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return reason.empty() ? "error " + std::to_string(error) : reason;
}

}  // namespace

bool open(const std::wstring& path, std::string& why) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = reasonOf(GetLastError());
    return false;
  }
  if (gFile != INVALID_HANDLE_VALUE) CloseHandle(gFile);
  gFile = file;
  return true;
}

void write(const char* text, std::size_t size) {
  while (gFile != INVALID_HANDLE_VALUE && gFailure.empty() && size > 0) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so a larger size goes in chunks of at most 256 MiB: 600 MiB
    // takes writes of 256, 256 and 88.
    const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    // Zero bytes written counts as a failure too, since size would not shrink and the loop would
    // not end.
    if (!WriteFile(gFile, text, chunk, &written, nullptr) || written == 0) {
      const DWORD error = GetLastError();
      gFailure = error != 0 ? reasonOf(error) : "nothing was written";
      return;
    }
    text += written;
    size -= written;
  }
}

const std::string& failure() { return gFailure; }

}  // namespace varnok::trace_file
