// ascii_case.h: comparison of wide strings without regard to the case of
// ASCII letters.
//
// This is the rule of the platform's _wcsicmp in the C locale, which the
// program never changes: A to Z match a to z, and every other character
// matches only itself. Options, provider names and algorithm names all
// compare this way.
#pragma once

namespace base {

// lowerAscii maps A to Z onto a to z and leaves every other character alone.
constexpr wchar_t lowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// equalsIgnoringAsciiCase compares two NUL-terminated wide strings.
inline bool equalsIgnoringAsciiCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  }
  return *a == *b;
}

}  // namespace base
