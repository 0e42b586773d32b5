// fuzz_vector_file: arbitrary bytes as a Wycheproof vector file, read and
// run against the scripted provider of the unit tests (which accepts every
// key and every operation).
//
// Input: the file's text.
//
// Checked: no crash, no leak, no read out of bounds (the sanitizers); no
// hang and no allocation without bound (libFuzzer's limits); a file that
// cannot be read gives a reason and no result; a file that can gives one
// result per vector, its counts add up, and every key and secret handed
// out is released.
#include <cstdint>
#include <string>

#include "fake_keystore.h"
#include "fuzz_support.h"
#include "vector_file.h"
#include "vectors_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fake::store().reset();
  fake::store().keepCalls(false);
  const vectors::FileResult result = vectors::runVectorText(/*provider=*/0x77, text, "fuzz_test.json");
  if (!result.error.empty()) {
    FUZZ_CHECK(result.results.empty(), result.error);
    return 0;
  }
  vectors::VectorFile file;
  std::string error;
  FUZZ_CHECK(vectors::readVectorFile(text, file, error), error);
  if (!file.schemaNotRun.empty()) {
    FUZZ_CHECK(result.results.empty() && result.notApplicable == file.testCount, "a schema not run runs nothing");
    return 0;
  }
  FUZZ_CHECK(result.results.size() == file.vectorCount(), "one result per vector");
  FUZZ_CHECK(result.agreed + result.disagreed + result.noVerdict + result.decidedOnHost + result.notSupported +
                     result.notApplicable ==
                 result.results.size(),
             "the counts add up");
  FUZZ_CHECK(fake::store().liveHandles() == 0, "every handle released");
  return 0;
}
