// system_text.h: the system's message text for a status code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnok {

constexpr std::size_t kSystemTextSize = 256;

// lookupSystemText fills buffer with the NUL-terminated narrow text that the
// system holds for status and returns true; it returns false, leaving the
// buffer's content unspecified, when there is no text or it does not fit into
// kSystemTextSize bytes. On Windows the texts come from the system's message
// table (and may end with a line break); on Linux from a table of our own.
bool lookupSystemText(std::int32_t status, char (&buffer)[kSystemTextSize]);

}  // namespace varnok
