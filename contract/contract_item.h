// contract_item.h: the calling contract as an item of the run
// ("--contract"): what the key storage interface promises its callers,
// beyond the arithmetic, checked on the open provider.
//
// Under the header "TEST - Calling contract:" each section has a heading at
// indent 1 ("Buffers:") and one line per check at indent 2: the call, its
// arguments that matter and what the rule expects, then the verdict (KEPT,
// FAILED, WARNED or NOT_SUPPORTED) where a status line has its status:
//   "  NCryptGetProperty(RSA key, Length, 3 bytes): NTE_BUFFER_TOO_SMALL, as it was  KEPT"
// With extended results an information line at indent 3 follows each,
// "I: expected ...; got ...". The item makes its keys first (the section
// "Keys the item makes"), deletes every key it stored at its end (its own
// section), closes with one information line of counts per section and the
// DONE line. Stored keys are named kContractKeyPrefix, the process's id (ten
// digits) and their role, so that "--cleanup" finds what a killed run left.
//
// Every provider call is bounded (Settings::callBound): a call that
// outlasts it fails its check and ends the item (an error line says so),
// and the keys it made stay for "--cleanup". The calls that may crash a
// provider run in a child process (probes.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "keystore.h"
#include "contract_results.h"

namespace contract {

constexpr wchar_t kContractKeyPrefix[] = L"VARNOK_CONTRACT_";

// Target is the provider the item checks: the run's handle, and the
// handles the run flow opened for the item with the name as the user gave
// it (a URI's PIN included, which the shown name has lost): a second one,
// one with NCRYPT_SILENT_FLAG and one with a flag no function defines,
// each with the status of its opening (a handle is 0 where that failed).
struct Target {
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  std::wstring providerName;  // as it may be shown; what a Windows probe child opens
  keystore::NCRYPT_PROV_HANDLE second = 0, silent = 0, undefinedFlag = 0;
  keystore::SECURITY_STATUS secondStatus = NTE_NOT_SUPPORTED, silentStatus = NTE_NOT_SUPPORTED,
                            undefinedFlagStatus = NTE_NOT_SUPPORTED;
};

constexpr std::chrono::milliseconds kDefaultCallBound{60000};
// An enumeration that hands out more keys than this does not end.
constexpr std::size_t kMaxListedKeys = 100000;

struct Settings {
  std::chrono::milliseconds callBound = kDefaultCallBound;
  bool results = false;  // extended results: expected and got under each line
  std::size_t maxListedKeys = kMaxListedKeys;
  unsigned memoryLoops = 4096;  // enumerations whose buffers must go back
};

// runContractItem runs the item against the target, writing its lines; the
// extra provider handles of the target are released. It gives every check,
// and names the call that hung, if one did: the thread in that call is then
// left to it, and the caller should end the process without waiting for
// it (nothing may unload the provider under it).
ContractResult runContractItem(const Target& target, const Settings& settings);

// A flag bit that no function of the interface defines.
constexpr keystore::DWORD kUndefinedFlag = 0x00800000u;

// openExtraHandles opens the target's extra handles by the name the user
// gave (before the run flow hides a URI's PIN in it).
void openExtraHandles(Target& target, const wchar_t* name);

}  // namespace contract
