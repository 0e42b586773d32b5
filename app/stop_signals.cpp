// The parts of the stop that are the same on every platform: the exit
// status and the line of a run cut short.
#include "console.h"
#include "stop_request.h"
#include "stop_signals.h"

namespace varnok {

int cutShortExitStatus(int reason) { return reason == base::kOutputFailed ? 2 : 128 + reason; }

std::string cutShortText(int reason) {
  const char kCutShort[] = "; the run was cut short.";
  if (reason != base::kOutputFailed) return "Interrupted by " + stopSignalName(reason) + kCutShort;
  std::string text = "Standard output cannot be written";
  if (const std::string& why = console::standardOutputError(); !why.empty()) text += " (" + why + ")";
  return text + kCutShort;
}

}  // namespace varnok
