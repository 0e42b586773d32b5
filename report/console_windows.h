// console_windows.h: how the Windows wide streams reach the screen: through
// the console's own wide-character interface when a standard stream is a
// console, as bytes when it is redirected. Windows only; used by the console
// streams, the system texts and their tests.
#pragma once

#include "windows_api.h"

#include <ostream>
#include <streambuf>

namespace varnok::console {

// isConsole tells whether handle is a console screen buffer: one for which the
// console answers GetConsoleMode. A pipe, a file, the NUL device (a character
// device, but no console), 0 and INVALID_HANDLE_VALUE are not.
bool isConsole(HANDLE handle);

// WideStreamBuf is a wide stream buffer without a buffer of its own, over a
// narrow stream.
//
// When handle is a console and the narrow stream still has the buffer own
// (nothing in the program redirected it), every write goes to the console
// whole through WriteConsoleW, after the narrow stream is flushed so that
// earlier narrow lines stay ahead: the console shows every character,
// whatever its code page.
//
// Otherwise every wide character becomes one byte on the narrow stream's
// buffer of the moment: U+0000 to U+00FF the byte of the same value, which is
// what the runtime's own conversion gives for them, anything else '?', one
// per code point. Writes fail only when the console or that buffer does.
class WideStreamBuf : public std::wstreambuf {
 public:
  WideStreamBuf(std::ostream& narrow, std::streambuf* own, HANDLE handle);

  // reachesConsole tells whether a write now goes through WriteConsoleW.
  bool reachesConsole() const;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;

 private:
  bool writeConsole(const char_type* s, std::streamsize n);
  bool writeBytes(const char_type* s, std::streamsize n);

  std::ostream& narrow_;
  std::streambuf* own_;
  HANDLE console_;  // nullptr when the handle is no console
};

// wideOutReachesConsole tells whether wideOut() writes through the console
// now: its own buffer is in place and reaches the console.
bool wideOutReachesConsole();

}  // namespace varnok::console
