// control_characters.h: the one rule for characters that may not reach a
// terminal as they are. Text from outside (provider and key names, token
// labels, ciphertext bytes) shows each C0 and C1 control character and DEL
// as ".", so that no name can drive the terminal.
#pragma once

#include <cstdint>

namespace base {

// isControlCharacter: U+0000 to U+001F, U+007F and U+0080 to U+009F.
constexpr bool isControlCharacter(std::uint32_t code) { return code < 0x20u || (code >= 0x7Fu && code <= 0x9Fu); }

// shownCharacter gives a character as it may be shown: "." for a control
// character, the character itself otherwise.
template <typename Char>
constexpr Char shownCharacter(Char c) {
  return isControlCharacter(static_cast<std::uint32_t>(c)) ? static_cast<Char>('.') : c;
}

}  // namespace base
