// Windows: the platform's providers ask for a PIN with the platform's own
// user interface; the program installs no prompt.
#include "pin_prompt.h"

namespace varnok {

void installPinPrompt() {}

}  // namespace varnok
