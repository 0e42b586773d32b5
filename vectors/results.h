// results.h: what a run of vector files found, file by file and vector by
// vector: the console's lines and the report files are made of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vector_file.h"

namespace vectors {

// Outcome is the verdict on one vector:
//   Agreed         the provider answered as the vector expects;
//   Disagreed      it did not: a valid vector refused or answered with a
//                  wrong output, an invalid one accepted, an acceptable one
//                  answered with a wrong output;
//   NotSupported   its group cannot run on the provider at all (the key or
//                  the first operation refused as not supported);
//   NotApplicable  the platform's API cannot express it.
enum class Outcome { Agreed, Disagreed, NotSupported, NotApplicable };

// outcomeName is the outcome as the report spells it: "agreed",
// "disagreed", "notSupported", "notApplicable".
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
  // The calls succeeded, but the output (the plaintext, the signature, the
  // shared secret) is not the vector's.
  bool wrongOutput = false;
  // The padding was done on the host around a raw operation of the provider
  // (OAEP over raw RSA on a token that lacks it): the vector tested the
  // host's padding and the provider's raw RSA.
  bool hostPadding = false;
  std::string reason;   // NotApplicable, NotSupported: why
  std::string comment;  // the vector's own, as the file gives it
};

struct FileResult {
  std::string file;   // the file's name, UTF-8
  std::string error;  // why the file could not be run; empty when it ran
  std::size_t agreed = 0, disagreed = 0, notSupported = 0, notApplicable = 0;
  std::size_t hostPadded = 0;  // vectors whose padding was done on the host
  // A stop request ended the file before its last vector.
  bool cutShort = false;
  std::uint64_t nanoseconds = 0;  // the file's whole run, its reading included
  // One line per group that is not applicable or not supported, with why.
  std::vector<std::string> notes;
  std::vector<VectorResult> results;  // in the file's order

  // add counts a result and keeps it.
  void add(VectorResult result);
};

}  // namespace vectors
