// e2e_support.h: runs the built Varnok binary as a user would, with a fresh
// home directory of its own, so that no test sees the user's real key store.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lines.h"

namespace e2e {

struct RunResult {
  std::string out;     // standard output
  std::string err;     // standard error
  std::string merged;  // both, in the order written, when run with merge
  int exitStatus = -1; // -1 when the process did not exit normally
};

// VarnokTest gives each test a fresh temporary HOME (and XDG_DATA_HOME unset),
// removed afterwards.
class VarnokTest : public ::testing::Test {
 protected:
  VarnokTest();
  ~VarnokTest() override;

  // run starts Varnok with the arguments (no shell), feeds input to standard
  // input and then closes it, and waits at most 120 seconds. With merge,
  // standard output and standard error share one pipe, as with "2>&1".
  RunResult run(const std::vector<std::string>& args, const std::string& input = "", bool merge = false);

  const std::string& home() const { return home_; }
  // storeDirectory is where the Linux store keeps this test's keys.
  std::string storeDirectory() const { return home_ + "/.local/share/varnok/keys"; }
  // storedFiles lists the names of the regular files in the store directory.
  std::vector<std::string> storedFiles() const;

 private:
  std::string home_;
};

using testing_support::kBanner;

}  // namespace e2e
