#include <cstring>

#include "app.h"
#include "utf8.h"

namespace varnok {

std::wstring decodeArgument(const char* argument) {
  // Ill-formed bytes are kept (utf8.h): an argument may name a file whose
  // name is not UTF-8.
  return base::fromUtf8(reinterpret_cast<const unsigned char*>(argument), std::strlen(argument), /*keepBytes=*/true);
}

}  // namespace varnok
