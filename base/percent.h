// percent.h: the one percent decoding (RFC 3986 "%XX") of the program.
#pragma once

#include <cstddef>

#include "hex.h"

namespace base {

// percentDecode decodes size characters of text, each "%XX" to the byte of
// value XX and every other character to its own value, appending the bytes
// to out (any container of bytes or characters). It returns false for a "%"
// that two hexadecimal digits do not follow; out then holds what came
// before it.
template <typename Char, typename Out>
bool percentDecode(const Char* text, std::size_t size, Out& out) {
  using Value = typename Out::value_type;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] != static_cast<Char>('%')) {
      out.push_back(static_cast<Value>(text[i]));
      continue;
    }
    if (size - i < 3) return false;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<Value>(high * 16 + low));
    i += 2;
  }
  return true;
}

// percentEncode appends size bytes to out (a container of any character
// type): RFC 3986's unreserved characters (letters, digits, "-", ".", "_",
// "~") as they are, every other byte as "%XX" in upper case.
template <typename Out>
void percentEncode(const char* bytes, std::size_t size, Out& out) {
  using Value = typename Out::value_type;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<Value>(c));
      continue;
    }
    out.push_back(static_cast<Value>('%'));
    out.push_back(static_cast<Value>(hexDigit(c >> 4, true)));
    out.push_back(static_cast<Value>(hexDigit(c & 0xFu, true)));
  }
}

}  // namespace base
