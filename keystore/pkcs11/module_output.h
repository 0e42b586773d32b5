// module_output.h: what a module writes to the standard streams while the
// bridge calls into it, held back from the program's own output.
//
// For the duration of an OutputCapture, file descriptors 1 and 2 both point
// at one anonymous file (both streams in the order written); the C streams
// are flushed before and after, so a module's stdio output is caught too.
// finish puts the program's streams back and gives what was written; the
// caller hands it on with deliverModuleOutput, to the trace and to the module
// message sink (module_messages.h). A capture within a capture on the same
// thread does nothing; one on another thread waits for the first to end.
// When the anonymous file cannot be made, nothing is held back.
#pragma once

#include <string>

namespace keystore::pkcs11 {

struct Module;

class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();  // finishes, dropping the text, if finish was not called
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // finish ends the capture and gives what was written (at most
  // kMaxModuleMessage bytes; truncated when there was more).
  void finish(std::string& text, bool& truncated);

 // StreamStates is what a capture gives back to the program's streams.
  struct StreamStates {
    bool stdoutGood = true, stderrGood = true, coutGood = true, cerrGood = true;
  };

 private:

  bool held_ = false;    // the lock is held
  bool active_ = false;  // the streams point at the sink
  int saved_[2] = {-1, -1};
  StreamStates states_;
};

// deliverModuleOutput hands what a module wrote during function on: to the
// trace, and to the installed sink.
void deliverModuleOutput(Module& module, const char* function, const std::string& text, bool truncated);

}  // namespace keystore::pkcs11
