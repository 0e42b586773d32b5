// Windows: the runtime's own streams.
#include <iostream>

#include "console.h"

namespace varnok::console {

std::ostream& narrowOut() { return std::cout; }
std::ostream& narrowErr() { return std::cerr; }
std::wostream& wideOut() { return std::wcout; }
std::wostream& wideErr() { return std::wcerr; }

}  // namespace varnok::console
