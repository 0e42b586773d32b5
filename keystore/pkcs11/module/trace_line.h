// trace_line.h: the lines of the PKCS#11 trace (call_trace.h): one per call into
// a module, written in two parts so that a crash during the call leaves its
// start.
//
//   C_Sign(session=1, data=51 bytes, signature=256 bytes) = CKR_OK, signature=256 bytes  [1.234 ms]
//
// Nothing is built or written while no trace writer is installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "module/p11.h"

namespace keystore::pkcs11 {

class TraceLine {
 public:
  explicit TraceLine(const char* function);
  TraceLine(const TraceLine&) = delete;
  TraceLine& operator=(const TraceLine&) = delete;

  // on: a trace is being written, so the arguments are worth describing.
  bool on() const { return on_; }

  // The arguments, in call order, and (after the call) what it gave back.
  TraceLine& text(const char* name, const std::string& value);
  TraceLine& number(const char* name, CK_ULONG value);
  TraceLine& handle(const char* name, CK_ULONG value);
  TraceLine& bytes(const char* name, CK_ULONG size);
  TraceLine& flag(const char* name, bool value);
  TraceLine& mechanism(const CK_MECHANISM* mechanism);
  // attributes gives a template's types and value lengths, never a value.
  TraceLine& attributes(const char* name, const CK_ATTRIBUTE* attributes, CK_ULONG count);

  // begin writes the call's start; end its result and duration.
  void begin();
  void end(CK_RV rv);

 private:
  void add(const char* name, const std::string& value);

  bool on_;
  bool begun_ = false;
  std::string arguments_;
  std::string results_;
  const char* function_;
  std::chrono::steady_clock::time_point start_{};
};

// traceNote writes one line of its own ("p11-kit loads the registry").
void traceNote(const std::string& line);

// traceModuleOutput writes what a module wrote during a call of function
// (null: between calls), each of its lines marked as the module's.
void traceModuleOutput(const std::string& module, const char* function, const std::string& text, bool truncated,
                       std::uint64_t dropped = 0);

}  // namespace keystore::pkcs11
