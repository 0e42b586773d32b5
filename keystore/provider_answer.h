// provider_answer.h: whether a seam call reached the provider's own code,
// and which of the provider's calls gave the answer, for a caller that must
// tell the provider's verdicts from the host's.
//
// A seam call may be answered before the provider is asked (an argument the
// seam or a bridge refuses), or by the provider. The code that calls into
// the provider notes each of its calls on the calling thread: the platform's
// forwarders and the built-in store note that they were reached; the
// PKCS#11 bridge notes each function of the module it calls, with its return
// value. A caller that judges the provider (the conformance vectors) takes
// the notes after each seam call. The notes are the calling thread's own and
// cost no lock; nothing else reads them.
#pragma once

#include <cstdint>
#include <string>

namespace keystore {

// ProviderCall is one call the provider answered: a function of its own
// interface (a PKCS#11 function) with its return value, whether that value
// says nothing about the input (the device is gone or failed, the session
// was lost, memory ran out), and how to name the value (looked up only by
// whoever shows it).
struct ProviderCall {
  const char* function = nullptr;
  unsigned long code = 0;
  bool fault = false;
  const char* (*codeName)(unsigned long code) = nullptr;
};

// ProviderAnswer is what the notes since the last take say.
struct ProviderAnswer {
  bool reached = false;     // the provider's own code ran
  std::uint32_t calls = 0;  // the provider's own calls noted
  // The first of them that failed (none: its function is null), and the
  // last. A call that failed decides a failed seam call (what follows it
  // ends the operation or tries another way); the last decides one that
  // succeeded.
  ProviderCall firstFailure, last;
  // What the provider refused that no other way was tried for (the host
  // doing no work in its place: host_work.h), as text: "CKM_RSA_PKCS_OAEP
  // (...) refused by the token"; empty when nothing was.
  std::string refused;

  const ProviderCall& deciding(bool failed) const {
    return failed && firstFailure.function != nullptr ? firstFailure : last;
  }
};

// providerAnswerSlot is the calling thread's notes since it last took them.
inline ProviderAnswer& providerAnswerSlot() {
  thread_local ProviderAnswer answer;
  return answer;
}

// noteProviderReached notes that the provider's own code ran for the call
// under way, with no calls of an interface of its own to name.
inline void noteProviderReached() { providerAnswerSlot().reached = true; }

// noteProviderCall notes one call of the provider's own interface; code 0
// is success.
inline void noteProviderCall(const ProviderCall& call) {
  ProviderAnswer& answer = providerAnswerSlot();
  answer.reached = true;
  ++answer.calls;
  if (call.code != 0 && answer.firstFailure.function == nullptr) answer.firstFailure = call;
  answer.last = call;
}

// noteProviderRefusal notes what the provider refused, for a call answered
// as not supported because of it.
inline void noteProviderRefusal(std::string text) { providerAnswerSlot().refused = std::move(text); }

// takeProviderAnswer gives the notes made since the last take, and clears
// them.
inline ProviderAnswer takeProviderAnswer() {
  ProviderAnswer answer = std::move(providerAnswerSlot());
  providerAnswerSlot() = ProviderAnswer();
  return answer;
}

}  // namespace keystore
