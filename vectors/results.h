// results.h: what a run of vector files found, file by file and vector by
// vector: the console's lines and the report files are made of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vector_file.h"

namespace vectors {

// Outcome is the verdict on one vector, and who made it:
//   Agreed         the provider answered as the vector expects;
//   Disagreed      it did not: a valid vector refused or answered with a
//                  wrong output, an invalid one accepted, an acceptable one
//                  answered with a wrong output;
//   NoVerdict      the provider's answer says nothing of the vector: the
//                  device is gone or failed, memory ran out, the group's key
//                  (which the vector does not test) was refused;
//   DecidedOnHost  the answer came before the provider was asked (a layer
//                  of the host refused the input): no verdict of the
//                  provider's;
//   NotSupported   its group cannot run on the provider at all (the key or
//                  the first operation refused as not supported);
//   NotApplicable  the platform's API cannot express it.
enum class Outcome { Agreed, Disagreed, NoVerdict, DecidedOnHost, NotSupported, NotApplicable };

// outcomeName is the outcome as the report spells it: "agreed",
// "disagreed", "noVerdict", "decidedOnHost", "notSupported",
// "notApplicable".
const char* outcomeName(Outcome outcome);

struct VectorResult {
  std::uint64_t tcId = 0;
  Expected expected = Expected::Invalid;
  Outcome outcome = Outcome::NotApplicable;
  // The platform function whose answer decided the verdict (the first that
  // failed, else the operation's), with its status; null where no call was
  // made for this vector.
  const char* call = nullptr;
  std::int32_t status = 0;
  // That call reached the provider's own code.
  bool providerCalled = false;
  // The provider's own call that gave the deciding answer (a PKCS#11
  // function), with its return value's name ("CKR_SIGNATURE_INVALID", or
  // the value in hexadecimal); null where the provider's answers are the
  // platform calls' own (the built-in store, the platform's providers).
  const char* providerCall = nullptr;
  std::string providerReturn;
  // The calls succeeded, but the output (the plaintext, the signature, the
  // shared secret) is not the vector's.
  bool wrongOutput = false;
  // The padding was done on the host around a raw operation of the provider
  // (OAEP over raw RSA on a token that lacks it): the vector tested the
  // host's padding and the provider's raw RSA.
  bool hostPadding = false;
  std::string reason;   // NoVerdict, NotApplicable, NotSupported: why
  std::string comment;  // the vector's own, as the file gives it
};

struct FileResult {
  std::string file;   // the file's name, UTF-8
  std::string error;  // why the file could not be run; empty when it ran
  // The schema the file names, when it is none that Varnok runs: the file
  // is not applicable, its vectors (notApplicable of them) not run.
  std::string schemaNotRun;
  std::size_t agreed = 0, disagreed = 0, noVerdict = 0, decidedOnHost = 0, notSupported = 0, notApplicable = 0;
  std::size_t hostPadded = 0;  // vectors whose padding was done on the host
  // A stop request ended the file before its last vector.
  bool cutShort = false;
  std::uint64_t nanoseconds = 0;  // the file's whole run, its reading included
  // One line per group that is not applicable or not supported, with why.
  std::vector<std::string> notes;
  std::vector<VectorResult> results;  // in the file's order

  // add counts a result and keeps it.
  void add(VectorResult result);
  // failed: the file could not be read, or one of its vectors disagreed or
  // got no verdict.
  bool failed() const { return !error.empty() || disagreed != 0 || noVerdict != 0; }
};

}  // namespace vectors
