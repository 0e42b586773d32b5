// probes.h: the calls of the contract item that may crash a provider (a
// freed handle, a handle of the wrong kind), and how they run where a crash
// costs only the call: in a child process, bounded like every call.
//
// On Linux the child is a fork of the item's process, which makes the one
// call with handles the item prepared before. On Windows a handle means
// nothing in another process, so the child is the program itself, run
// again with a hidden argument (probeArgument), which opens the provider by
// its name, makes and frees what the calls need, and makes them. Either
// child reports each answer through a pipe as it comes; a child that dies
// or outlasts the bound is the provider's fault, blamed on the call under
// way, and the calls after it run in a new child.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "keystore.h"

namespace contract {

enum class Strike : int {
  FreedKeyProperty = 1,  // NCryptGetProperty on a key handle released with NCryptFreeObject
  FreedKeyRelease,       // NCryptFreeObject of it once more
  DeletedKeyProperty,    // NCryptGetProperty on a key handle that NCryptDeleteKey freed
  ProviderAsKey,         // NCryptSignHash with the provider's handle
  KeyAsProvider,         // NCryptEnumKeys with a key's handle
  KeyAsSecret,           // NCryptDeriveKey with a key's handle
};

// ProbeHandles are the handles the calls take; 0 where it could not be made
// (the call then does not run).
struct ProbeHandles {
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  keystore::NCRYPT_KEY_HANDLE live = 0;     // a finalized key
  keystore::NCRYPT_KEY_HANDLE freed = 0;    // a key handle released
  keystore::NCRYPT_KEY_HANDLE deleted = 0;  // a key handle that a deletion freed
  // Why a handle is 0: the call that failed, with its status (Windows child).
  std::string freedWhy, deletedWhy, liveWhy;
};

enum class Outcome {
  Answered,  // status holds the answer
  Crashed,   // the child died: code is the signal (Linux) or exception code (Windows)
  Hung,      // the call outlasted the bound and the child was killed
  Ended,     // the child ended without answering: code is its exit status
  NotRun,    // a handle it needs could not be made: why says why
};

struct StrikeResult {
  Outcome outcome = Outcome::NotRun;
  keystore::SECURITY_STATUS status = 0;
  unsigned long code = 0;
  std::string why;
};

// strikeCall is the call a strike makes, as its check names it;
// strikeFunction the function it calls.
const char* strikeCall(Strike strike);
const char* strikeFunction(Strike strike);

// runStrikes makes each strike's call in a child, in order, each bounded by
// bound; providerName is what the Windows child opens. It gives one result
// per strike.
std::vector<StrikeResult> runStrikes(const std::vector<Strike>& strikes, const ProbeHandles& handles,
                                     const std::wstring& providerName, std::chrono::milliseconds bound);

// isProbeChild tells whether the command line is the hidden one of a
// Windows child (never on Linux); runProbeChild then is the whole process.
bool isProbeChild(int argc, wchar_t** argv);
int runProbeChild(int argc, wchar_t** argv);

// makeStrike is one strike's call, made in the child; ran is false when a
// handle it takes is missing.
keystore::SECURITY_STATUS makeStrike(Strike strike, const ProbeHandles& handles, bool& ran);

// missingWhy says why a strike's handle is missing.
std::string missingWhy(Strike strike, const ProbeHandles& handles);

// StrikeRecord is one answer as a child writes it to the pipe.
struct StrikeRecord {
  std::int32_t index;
  std::int32_t status;
  std::int32_t ran;  // 0: a handle it needed was missing
};

}  // namespace contract
