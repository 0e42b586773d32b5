// deciding_call.h: the provider's own call that decided a seam call's
// failure, for a caller that must say whose answer a status is.
//
// A PKCS#11 token answers the seam through calls of its module (C_Decrypt,
// ...). When a seam call fails because of what one of them answered (its
// return value, or an answer given as CKR_OK that cannot be true), the
// backend notes that call here, on the calling thread; the seam keeps the
// note only when the seam call returns the status the note decided, and
// clears it at the start of every seam call. So after a seam call the note
// is the deciding call of that call's failure, or empty. The built-in store
// and the platform's library never write it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace keystore {

struct DecidingCall {
  const char* seamFunction = nullptr;  // the seam call it decided ("NCryptDecrypt")
  const char* function = nullptr;      // the provider's call ("C_Decrypt"); null: none decided
  unsigned long returnValue = 0;       // what that call returned
  const char* returnValueName = nullptr;  // its name ("CKR_GENERAL_ERROR"); null for a value without one
  // finding says what was wrong with an answer the call gave as success
  // ("a result of the wrong length"); null when its return value decided.
  const char* finding = nullptr;
  std::int32_t status = 0;  // the status it decided
  bool told = false;        // a caller has shown it already
};

// decidingCallSlot is the calling thread's note. Every string it points at
// is static.
inline DecidingCall& decidingCallSlot() {
  thread_local DecidingCall call;
  return call;
}

// decides: the note tells why a status line of label and status failed: the
// line reports a call of the noted seam function (its label is the
// function's name, alone or followed by "("), with the status the note
// decided.
inline bool decides(const DecidingCall& call, const char* label, std::int32_t status) {
  if (call.function == nullptr || call.seamFunction == nullptr || status == 0 || call.status != status) return false;
  const std::size_t length = std::strlen(call.seamFunction);
  return std::strncmp(label, call.seamFunction, length) == 0 && (label[length] == '\0' || label[length] == '(');
}

// decidingReturnValueText is the return value by its name, else in
// hexadecimal ("0x80000001").
inline std::string decidingReturnValueText(const DecidingCall& call) {
  if (call.returnValueName != nullptr) return call.returnValueName;
  char text[24];
  std::snprintf(text, sizeof text, "0x%lx", call.returnValue);
  return text;
}

// decidingCallText is the note as a status line's reason shows it:
// "C_Decrypt: CKR_GENERAL_ERROR", or "C_Sign: CKR_OK, a result of the wrong
// length".
inline std::string decidingCallText(const DecidingCall& call) {
  std::string text = std::string(call.function) + ": " + decidingReturnValueText(call);
  if (call.finding != nullptr) text += std::string(", ") + call.finding;
  return text;
}

}  // namespace keystore
