/*
 * Turns one NUL-terminated UTF-8 argument into a wide string.
 */
#include <cstring>

#include "app.h"
#include "utf8.h"

namespace varnok {

std::wstring decodeArgument(const char* argument) {
  return base::fromUtf8(reinterpret_cast<const unsigned char*>(argument), std::strlen(argument));
}

}  // namespace varnok
