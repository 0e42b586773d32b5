// system_text.h: the system's message text for a status code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok {

// kSystemTextSize bounds a system text, its terminator included: a longer text
// counts as none.
constexpr std::size_t kSystemTextSize = 256;

// lookupSystemText sets text to the system's text for status and returns true;
// it returns false, leaving text unspecified, when there is no text or it does
// not fit into kSystemTextSize characters. On Windows the texts come from the
// system's message table and may end with a line break; on Linux from a table
// of our own.
bool lookupSystemText(std::int32_t status, std::wstring& text);

}  // namespace varnok
