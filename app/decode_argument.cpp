#include <cstdint>

#include "app.h"

namespace varnok {

std::wstring decodeArgument(const char* argument) {
  std::wstring wide;
  const auto* p = reinterpret_cast<const unsigned char*>(argument);
  while (*p != 0) {
    const unsigned char lead = *p;
    std::uint32_t cp = 0;
    int continuation = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      wide.push_back(static_cast<wchar_t>(lead));
      ++p;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu, continuation = 1, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu, continuation = 2, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u, continuation = 3, minimum = 0x10000;
    } else {
      wide.push_back(L'\xFFFD');
      ++p;
      continue;
    }
    int taken = 0;
    while (taken < continuation && (p[1 + taken] & 0xC0u) == 0x80u) {
      cp = (cp << 6) | (p[1 + taken] & 0x3Fu);
      ++taken;
    }
    if (taken < continuation) {
      // A sequence cut short becomes one U+FFFD; decoding resumes at the byte
      // that cut it.
      wide.push_back(L'\xFFFD');
      p += 1 + taken;
      continue;
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // An overlong form, a surrogate or a value above U+10FFFF: the lead byte
      // is replaced, and so is each continuation byte after it.
      wide.push_back(L'\xFFFD');
      ++p;
      continue;
    }
    if (sizeof(wchar_t) == 2 && cp >= 0x10000u) {
      // A 16-bit wchar_t (Windows) holds a code point above U+FFFF as a
      // UTF-16 surrogate pair.
      wide.push_back(static_cast<wchar_t>(0xD800u + ((cp - 0x10000u) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00u + ((cp - 0x10000u) & 0x3FFu)));
    } else {
      wide.push_back(static_cast<wchar_t>(cp));
    }
    p += 1 + continuation;
  }
  return wide;
}

}  // namespace varnok
