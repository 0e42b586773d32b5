// contract_results.h: what the contract item found, check by check: the console's
// lines and the report files are made of it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace contract {

// Verdict is the judgement of one check:
//   Kept          the provider answered as the rule says;
//   Failed        it broke a rule the documentation states (or a caller
//                 broke on), or it crashed or hung in the call;
//   Warned        it answered otherwise where the documentation leaves the
//                 rule to the provider;
//   NotSupported  the check cannot run: the provider lacks what it needs (an
//                 algorithm, an operation, a key it could not make).
enum class Verdict { Kept, Failed, Warned, NotSupported };

// verdictName is the verdict as the reports spell it: "kept", "failed",
// "warned", "notSupported"; verdictWord as the console shows it: "KEPT",
// "FAILED", "WARNED", "NOT_SUPPORTED".
const char* verdictName(Verdict verdict);
const char* verdictWord(Verdict verdict);

// CheckResult is one check: one line of the console.
struct CheckResult {
  std::string section;   // "buffers", "handles", "flags", ... (the keys the item makes: "keys")
  std::string rule;      // the rule checked, short: "one byte short", "undefined flag", ...
  std::string call;      // the call and its arguments that matter: "NCryptGetProperty(RSA key, Length, 3 bytes)"
  std::string expected;  // what the rule expects: "NTE_BUFFER_TOO_SMALL, buffer as it was"
  std::string got;       // what the provider answered
  Verdict verdict = Verdict::Kept;

  // label is the check's name on the console and in the reports: the call
  // and what it expects.
  std::string label() const { return call + ": " + expected; }
};

// ContractResult is the whole item.
struct ContractResult {
  std::vector<CheckResult> checks;  // in run order
  // A call outlasted its bound: the item ended there, the call named.
  std::string hungCall;
  // A stop request (Ctrl-C) ended the item before its last check.
  bool cutShort = false;

  std::size_t count(Verdict verdict) const;
};

// sectionTitle is a section's heading on the console ("Buffers"); sections
// lists them in run order.
const char* sectionTitle(const std::string& section);
const std::vector<std::string>& sections();

}  // namespace contract
