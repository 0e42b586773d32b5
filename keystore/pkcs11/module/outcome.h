// outcome.h: what decided a step of the bridge's work with a module: the
// PKCS#11 call whose answer it was, the value that call returned, and, where
// the call returned CKR_OK, what in its answer decided all the same (a count
// beyond its room, a flag of the token's). The layers below the backend
// speak Outcomes and return values only; the backend alone turns them into
// statuses (backend/status.h).
#pragma once

#include "module/p11.h"

namespace keystore::pkcs11 {

// Finding is what the bridge found in an answer, beyond its return value.
enum class Finding : unsigned char {
  None,
  // The answer cannot be true: the module's fault.
  CountBeyondRoom,   // more items than the room the call was given
  CountBeyondBound,  // more items than the bridge takes (bounds.h)
  SizeBeyondBound,   // a length beyond what the bridge takes (bounds.h)
  ValueStillGrows,   // a value that wants more room again, read at the size it named
  LengthBeyondRoom,  // a length beyond the room the call was given
  WrongLength,       // a result of a length the call cannot give
  WrongValue,        // a value missing or not of the kind the call gives
  NotTheKey,         // a key value that cannot be the key's (a point off its curve, a modulus too short)
  NotAsked,          // an object that is not what the search asked for
  UndefinedFlags,    // token flags that PKCS#11 does not define
  // What the token's state, as a call answered, says.
  PinLocked,    // the user PIN is locked, or one wrong try from it
  PinNotSet,    // the user PIN was never set
  NotLoggedIn,  // the token needs a login and has none
  UserNeeded,   // the login needs the user, and the call may ask nobody (NCRYPT_SILENT_FLAG)
  // The process is ending: the module may no longer serve.
  Exiting,
};

struct Outcome {
  CK_RV rv = CKR_OK;
  // The call whose answer decided; null when no call did (the bridge's own
  // decision).
  const char* function = nullptr;
  Finding finding = Finding::None;

  bool ok() const { return rv == CKR_OK && finding == Finding::None; }

  // of is the answer of a call; found an answer it gave as CKR_OK in which
  // the bridge found what decides.
  static Outcome of(const char* function, CK_RV rv) { return Outcome{rv, function, Finding::None}; }
  static Outcome found(const char* function, Finding finding) { return Outcome{CKR_OK, function, finding}; }
};

}  // namespace keystore::pkcs11
