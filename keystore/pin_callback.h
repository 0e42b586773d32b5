// pin_callback.h: how a key store asks the user for a PIN. The key store
// does no console I/O of its own: the application installs a callback, as
// p11-kit's PIN sources and OpenSSL's passphrase callbacks work.
//
// On Linux a PKCS#11 token that needs a login and was given no PIN asks
// through it (once per token and run). The Windows platform asks with its
// own user interface and never calls it.
#pragma once

#include <atomic>
#include <cstddef>

namespace keystore {

enum class PinPrompt {
  Enter,     // ask for the PIN and read it
  OnReader,  // tell the user to enter it on the token's own reader (PIN pad)
};

// PinCallback is asked for the PIN of the token named tokenName (the
// provider's name, as outside text: it may hold control characters).
// For PinPrompt::Enter it writes the PIN, at most capacity bytes, to pin,
// sets *size, and answers true only when the user entered a whole PIN (a line
// ended with Enter); false when there is no one to ask, the input ended
// before the line did, the user entered nothing, or a stop of the run was
// requested while it waited. For PinPrompt::OnReader it tells the user and
// answers true; pin is then null. It is called on the thread of the seam
// call that needs the login; the time it takes is not the call's
// (call_timing.h).
using PinCallback = bool (*)(PinPrompt prompt, const wchar_t* tokenName, unsigned char* pin, std::size_t capacity,
                             std::size_t* size);

// pinCallbackSlot is the one installed callback (null: nobody is asked).
inline std::atomic<PinCallback>& pinCallbackSlot() {
  static std::atomic<PinCallback> callback{nullptr};
  return callback;
}

// silentCallSlot tells whether the calling thread's seam call came with
// NCRYPT_SILENT_FLAG, or reached a provider opened with it: a key store then
// asks nobody, and a call that would need the user answers
// NTE_SILENT_CONTEXT.
inline bool& silentCallSlot() {
  thread_local bool silent = false;
  return silent;
}

// SilentCall marks the calling thread's seam call as silent, when it is, for
// its lifetime.
class SilentCall {
 public:
  explicit SilentCall(bool silent) : previous_(silentCallSlot()) { silentCallSlot() = previous_ || silent; }
  ~SilentCall() { silentCallSlot() = previous_; }
  SilentCall(const SilentCall&) = delete;
  SilentCall& operator=(const SilentCall&) = delete;

 private:
  bool previous_;
};

// setPinCallback installs a callback (null removes it) and returns the one it
// replaces.
inline PinCallback setPinCallback(PinCallback callback) { return pinCallbackSlot().exchange(callback); }

}  // namespace keystore
