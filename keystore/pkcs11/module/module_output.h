// module_output.h: what a module writes to the standard streams while the
// bridge calls into it, held back from the program's own output.
//
// While a call into a module is under way on any thread, file descriptors 1
// and 2 both point at one anonymous file, the sink (both streams in the
// order written); the C streams are flushed as a call begins and ends, so a
// module's stdio output is caught too. The program writes its own lines to
// copies of the two descriptors that nothing points elsewhere
// (program_streams.h), so they never land in the sink, whatever thread
// writes them. Calls on many threads share the sink: the first to begin
// points the descriptors at it, the last to end points them back, and no
// lock is held during a call. Each call, as it ends, takes what was written
// since the last call took its part, if it was under way all that time (so
// that what it takes came while it ran; else a call that began earlier
// takes it when it ends). Alone, a call takes exactly what was written
// during it. The caller hands that on with deliverModuleOutput, to the trace
// and to the module message sink (module_messages.h). When the anonymous
// file cannot be made, nothing is held back.
//
// Pointing the two descriptors at the sink and back costs four system
// calls. An OutputHold keeps them pointed there for its lifetime, so that
// the calls made within it (a search and the readings of what it found, an
// operation's start and its data) switch them once between them; those
// calls, and holds that begin or end while another is under way, take no
// lock unless they find written text to take, so that threads working at
// once do not wait for each other. What is
// written within a hold while no call is under way (by a thread of the
// module's own) is taken by the next call that ends, and what is left when
// the last hold or call ends is handed on as written after the last call
// that took its part. The module message sink hears of the calls a thread
// made within its holds when its last hold ends (the trace at once). In a build with a sanitizer, its reports go to the
// program's standard error, never into the sink.
#pragma once

#include <sys/types.h>

#include <string>

namespace keystore::pkcs11 {

struct ModuleIdentity;

class OutputCapture {
 public:
  // A call of function into module.
  OutputCapture(ModuleIdentity& module, const char* function);
  ~OutputCapture();  // finishes, dropping the text, if finish was not called
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // finish ends the capture and gives the call's part of what was written
  // (at most kMaxModuleMessage bytes; truncated when there was more, or
  // when overlapping calls filled the sink's room).
  void finish(std::string& text, bool& truncated);

  // StreamStates is what the last capture to end gives back to the C
  // streams.
  struct StreamStates {
    bool stdoutGood = true, stderrGood = true;
  };

 private:
  ModuleIdentity& module_;
  const char* function_;
  bool joined_ = false;     // counted among the calls under way
  bool alongside_ = false;  // within a hold of this thread, which keeps the descriptors on the sink
  off_t start_ = 0;         // what of the sink is this call's to take: from here on
};

class OutputHold {
 public:
  // For calls into module.
  explicit OutputHold(ModuleIdentity& module);
  ~OutputHold();
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;

 private:
  ModuleIdentity& module_;
  bool joined_ = false;  // counted among the holds and calls under way
};

// deliverModuleOutput hands what a module wrote during function on: to the
// trace, and to the installed sink.
void deliverModuleOutput(ModuleIdentity& module, const char* function, const std::string& text, bool truncated);

}  // namespace keystore::pkcs11
