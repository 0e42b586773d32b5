// pin_prompt.h: how the front end asks the user for a token's PIN, the one
// console I/O that the key store needs and does not do itself
// (keystore/pin_callback.h).
#pragma once

namespace varnok {

// installPinPrompt installs the program's PIN callback. On Linux it asks on
// the controlling terminal (/dev/tty), never on standard input, and only when
// there is one: "PIN for NAME: " with echo off, NAME shown with control
// characters as "."; the PIN is used only when its line ends with Enter, so
// input that ends early (Ctrl-D, a closed terminal) and a line left empty
// give no PIN. A stop request (base/stop_request.h) ends the wait with no
// PIN, and a signal that ends the process gives the terminal its settings
// back first. For a token with its own PIN pad it writes "Enter the PIN of
// NAME on the token's own reader." there. On Windows the platform asks
// itself, and nothing is installed.
void installPinPrompt();

}  // namespace varnok
