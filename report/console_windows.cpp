// Windows: the narrow streams are the runtime's own; the wide streams are our
// own std::wostreams (WideStreamBuf, console_windows.h).
//
// The runtime's std::wcout converts each wide character through the C
// locale, which the program never changes. A character above U+00FF has no
// byte there: the conversion fails, the stream turns bad and drops the rest of
// that write, its line end included, and everything after it. (Seen under
// Wine 8.0 with mingw-w64's runtime: L"A\u20ACB" writes "A" and then nothing.)
// Clearing the state after each write would still lose the rest of the line.
//
// A standard stream that is a console gets wide text through WriteConsoleW:
// bytes would be read in the console's code page (the OEM one, 437 or 850 in
// the West), which shows the Latin-1 byte of "é" as "Θ". A redirected stream
// (a file, a pipe) gets bytes, one per character: U+0000 to U+00FF the byte of
// the same value, anything else '?'. They go through the narrow stream's
// buffer of the moment, so wide and narrow lines keep their order, and the C
// runtime still turns "\n" into "\r\n". The narrow streams carry the
// program's own ASCII messages and are bytes either way.
#include "console_windows.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "console.h"
#include "terminal.h"

namespace varnok::console {
namespace {

// The runtime's buffers of the narrow standard streams, as the program
// started with them. <iostream> makes the streams before this file's statics.
std::streambuf* const kRuntimeOut = std::cout.rdbuf();
std::streambuf* const kRuntimeErr = std::cerr.rdbuf();

// WriteConsoleW takes at most some 64 KB at once on older systems; a longer
// write goes in pieces, none of which splits a surrogate pair.
constexpr std::streamsize kConsoleChunk = 8192;

WideStreamBuf& wideOutBuffer() {
  static WideStreamBuf buffer(std::cout, kRuntimeOut, GetStdHandle(STD_OUTPUT_HANDLE));
  return buffer;
}

WideStreamBuf& wideErrBuffer() {
  static WideStreamBuf buffer(std::cerr, kRuntimeErr, GetStdHandle(STD_ERROR_HANDLE));
  return buffer;
}

}  // namespace

bool isConsole(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

WideStreamBuf::WideStreamBuf(std::ostream& narrow, std::streambuf* own, HANDLE handle)
    : narrow_(narrow), own_(own), console_(isConsole(handle) ? handle : nullptr) {}

bool WideStreamBuf::reachesConsole() const { return console_ != nullptr && narrow_.rdbuf() == own_; }

WideStreamBuf::int_type WideStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char_type c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize WideStreamBuf::xsputn(const char_type* s, std::streamsize n) {
  const bool written = reachesConsole() ? writeConsole(s, n) : writeBytes(s, n);
  return written ? n : 0;
}

int WideStreamBuf::sync() {
  if (reachesConsole()) return 0;  // WriteConsoleW keeps nothing back
  std::streambuf* target = narrow_.rdbuf();
  return target == nullptr ? -1 : target->pubsync();
}

bool WideStreamBuf::writeConsole(const char_type* s, std::streamsize n) {
  narrow_.flush();
  while (n > 0) {
    std::streamsize piece = std::min(n, kConsoleChunk);
    if (piece < n && s[piece - 1] >= 0xD800 && s[piece - 1] <= 0xDBFF) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console_, s, static_cast<DWORD>(piece), &written, /*lpReserved=*/nullptr) || written == 0) {
      return false;
    }
    s += written;
    n -= static_cast<std::streamsize>(written);
  }
  return true;
}

bool WideStreamBuf::writeBytes(const char_type* s, std::streamsize n) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(n));
  for (std::streamsize i = 0; i < n; ++i) {
    const auto code = static_cast<std::uint32_t>(static_cast<std::uint16_t>(s[i]));
    if (code <= 0xFFu) {
      bytes.push_back(static_cast<char>(static_cast<unsigned char>(code)));
      continue;
    }
    // A surrogate pair is one code point, shown as one '?'.
    if (code >= 0xD800u && code <= 0xDBFFu && i + 1 < n) {
      const auto low = static_cast<std::uint32_t>(static_cast<std::uint16_t>(s[i + 1]));
      if (low >= 0xDC00u && low <= 0xDFFFu) ++i;
    }
    bytes.push_back('?');
  }
  std::streambuf* target = narrow_.rdbuf();
  if (target == nullptr) return false;
  const auto size = static_cast<std::streamsize>(bytes.size());
  return target->sputn(bytes.data(), size) == size;
}

std::string failedWriteText() {
  const DWORD error = GetLastError();
  if (error == 0) return "";
  char buffer[256];
  const DWORD written =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, /*lpSource=*/nullptr, error,
                     /*dwLanguageId=*/0, buffer, static_cast<DWORD>(sizeof buffer), /*Arguments=*/nullptr);
  std::string text(buffer, written);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Standard error's lines are ASCII; a text in another code page is not.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return text;
}

bool ownStandardErrorIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

unsigned ownStandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

bool wideOutReachesConsole() { return wideOut().rdbuf() == &wideOutBuffer() && wideOutBuffer().reachesConsole(); }

std::ostream& narrowOut() { return std::cout; }
std::ostream& narrowErr() { return std::cerr; }

std::wostream& wideOut() {
  static std::wostream stream(&wideOutBuffer());
  return stream;
}

std::wostream& wideErr() {
  static std::wostream stream(&wideErrBuffer());
  return stream;
}

}  // namespace varnok::console
