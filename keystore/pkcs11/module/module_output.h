// module_output.h: what a module writes to the standard streams while the
// bridge calls into it, told with the call it came in.
//
// Under a supervisor (base/supervision.h) descriptors 1 and 2 of the
// process are a pipe, which nothing points elsewhere, and the program's own
// lines go to the supervisor by a channel of their own: whatever a module
// writes, on whatever thread, lands in the pipe whole, and no write of it
// fails. Each call into a module is published on the supervisor's page as
// the call under way (OutputCapture), and as it ends it drains the pipe:
// what was there was written during the call, and is the call's (the C
// streams are flushed first, so that a module's stdio output is caught
// too). What a module writes while no call into it is under way (a thread
// of its own, its loading) is drained where the bridge begins an operation
// or a call alone (OutputHold, and a capture outside a hold), and told as
// written between calls; within an operation it goes with the call that
// ends next. The caller hands each part on with deliverModuleOutput, to the
// trace and to the module message sink (module_messages.h). A part keeps
// at most kMaxModuleMessage bytes; what is beyond is drained all the same,
// and counted.
//
// Without a supervisor nothing is drained: what a module writes reaches the
// process's standard streams.
#pragma once

#include <cstdint>
#include <string>

#include "supervision.h"

namespace keystore::pkcs11 {

struct ModuleIdentity;

class OutputCapture {
 public:
  // A call of function into module, published for its lifetime.
  OutputCapture(ModuleIdentity& module, const char* function);
  ~OutputCapture();  // finishes, dropping the text, if finish was not called
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // finish ends the capture and gives the call's part of what was written
  // (truncated: there was more than kMaxModuleMessage bytes; dropped() says
  // how many more).
  void finish(std::string& text, bool& truncated);
  std::uint64_t dropped() const { return dropped_; }

 private:
  ModuleIdentity& module_;
  const char* function_;
  bool finished_ = false;
  unsigned forksBefore_;  // the forks the process had made when the call began
  std::uint64_t dropped_ = 0;
  base::supervision::ModuleCall published_;
};

class OutputHold {
 public:
  // For an operation's calls into module.
  explicit OutputHold(ModuleIdentity& module);
  ~OutputHold();
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;
};

// deliverModuleOutput hands what a module wrote during function (null:
// between calls) on: to the trace, and to the installed sink; dropped
// counts the bytes beyond the part.
void deliverModuleOutput(ModuleIdentity& module, const char* function, const std::string& text, bool truncated,
                         std::uint64_t dropped = 0);

// publishedNameOf gives the id under which the module's name is published.
std::uint32_t publishedNameOf(ModuleIdentity& module);

// drainModuleOutput takes what is in the pipe now (nothing without a
// supervisor): at most kMaxModuleMessage bytes of it into text, the rest
// counted in dropped.
void drainModuleOutput(std::string& text, std::uint64_t& dropped);

}  // namespace keystore::pkcs11
