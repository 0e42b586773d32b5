// module_messages.h: what the key stores' own modules have to say.
//
// On Linux the PKCS#11 modules run inside the process, and some write to
// standard output or standard error themselves (the TPM token's module does,
// at length, when it finds no TPM). While the bridge calls into a module,
// what the process writes to those two streams is held back, so that it
// never lands in the middle of the program's own output, and handed to the
// installed sink instead, one message per call. A module whose
// initialization fails, and one whose slot list cannot be read (told once),
// are told to the sink too. Without a sink, all are
// dropped. The Windows platform's providers run elsewhere; nothing is told
// there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace keystore {

struct ModuleMessage {
  enum class Kind {
    Output,            // text the module wrote during a call, or between calls
    InitializeFailed,  // the module's C_Initialize failed; it is left out
    SlotListFailed,    // the module's slot list cannot be read; its tokens are left out
    LeftOut            // the module was left out for what text says ("its function list has no C_Sign")
  };
  Kind kind = Kind::Output;
  const char* module = "";    // the module's name (its .module file's, else its file name)
  const char* function = "";  // the PKCS#11 function during which it came ("C_Initialize")
  // Output: the bytes written (both streams in the order written, at most
  // kMaxModuleMessage of them), not NUL-terminated.
  const char* text = nullptr;
  std::size_t size = 0;
  bool truncated = false;  // the module wrote more than was kept
  std::uint64_t dropped = 0;  // how many bytes more
  bool betweenCalls = false;  // written while no call into the module was under way
  // ofOpenProvider: the module serves a provider that is open (a token of
  // it is the provider under test), as opposed to one merely listed.
  bool ofOpenProvider = false;
  // InitializeFailed, SlotListFailed: the status of the failure, and the
  // module's own return value's name ("CKR_GENERAL_ERROR"); for a slot
  // list, finding is what was wrong with an answer given as CKR_OK (null
  // when its return value decided).
  std::int32_t status = 0;
  const char* returnValue = "";
  const char* finding = nullptr;
};

// kMaxModuleMessage: a call's output beyond this many bytes is dropped (and
// the message marked truncated), so that a module that writes without end
// costs bounded memory.
constexpr std::size_t kMaxModuleMessage = 65536;

using ModuleMessageSink = void (*)(const ModuleMessage& message);

inline std::atomic<ModuleMessageSink>& moduleMessageSinkSlot() {
  static std::atomic<ModuleMessageSink> sink{nullptr};
  return sink;
}

// setModuleMessageSink installs a sink (null removes it) and returns the one
// it replaces. The sink is called on the thread of the seam call, after the
// module's call has returned and the streams are the program's again, so it
// may write to them; it must not call the seam.
inline ModuleMessageSink setModuleMessageSink(ModuleMessageSink sink) {
  return moduleMessageSinkSlot().exchange(sink);
}

}  // namespace keystore
