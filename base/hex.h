// hex.h: hexadecimal digits, read and written by one rule.
#pragma once

#include <cstdint>

namespace base {

// hexDigitValue gives the value of one hexadecimal digit (0-9, a-f, A-F) of
// any character type: -1 for any other character.
template <typename Char>
constexpr int hexDigitValue(Char c) {
  const auto code = static_cast<std::uint32_t>(c);
  if (code >= '0' && code <= '9') return static_cast<int>(code - '0');
  if (code >= 'a' && code <= 'f') return static_cast<int>(code - 'a' + 10);
  if (code >= 'A' && code <= 'F') return static_cast<int>(code - 'A' + 10);
  return -1;
}

// hexDigit gives the digit of a value from 0 to 15, in upper or lower case.
constexpr char hexDigit(unsigned value, bool upper) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xFu];
}

// appendHex appends each byte of [begin, end) as two digits to out, a
// container of any character type.
template <typename Out, typename Iterator>
void appendHex(Iterator begin, Iterator end, bool upper, Out& out) {
  for (; begin != end; ++begin) {
    const auto byte = static_cast<unsigned char>(*begin);
    out.push_back(static_cast<typename Out::value_type>(hexDigit(byte >> 4, upper)));
    out.push_back(static_cast<typename Out::value_type>(hexDigit(byte & 0xFu, upper)));
  }
}

}  // namespace base
