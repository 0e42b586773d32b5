// Windows: the atomic write of a report file.
#include "windows_api.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "report_files.h"
#include "system_text.h"

namespace varnok {
namespace {

// fail gives the reason for the Windows error code and removes the
// temporary file, if one was made.
bool fail(std::string& error, const std::wstring& temp, DWORD code) {
  std::wstring text;
  if (lookupSystemText(static_cast<std::int32_t>(code), text)) {
    // The reason is narrow text: a character beyond one byte shows as '?'.
    error.clear();
    for (wchar_t c : text) error.push_back(static_cast<std::uint32_t>(c) <= 0xFFu ? static_cast<char>(c) : '?');
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r' || error.back() == '.')) error.pop_back();
  } else {
    error = "Windows error " + std::to_string(code);
  }
  if (!temp.empty()) DeleteFileW(temp.c_str());
  return false;
}

}  // namespace

bool writeFileAtomically(const std::wstring& path, const std::string& bytes, std::string& error) {
  // Beside the target, so that the move never crosses a volume; a name that
  // a killed run left behind is passed over.
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return fail(error, L"", GetLastError());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, 1u << 30);
    DWORD n = 0;
    if (!WriteFile(file, bytes.data() + written, static_cast<DWORD>(chunk), &n, /*lpOverlapped=*/nullptr) || n == 0) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return fail(error, temp, code);
    }
    written += n;
  }
  if (!FlushFileBuffers(file)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return fail(error, temp, code);
  }
  CloseHandle(file);
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(error, temp, GetLastError());
  }
  return true;
}

}  // namespace varnok
