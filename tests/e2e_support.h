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
  std::string terminal;  // what its controlling terminal showed, when it had one
  int exitStatus = -1; // -1 when the process did not exit normally
  long maxRssKiB = 0;  // the largest resident set the process had, in KiB
  bool terminalEchoes = false;  // with terminalSignal: the terminal echoes when the process is gone
};

// Invocation says how run starts Varnok.
struct Invocation {
  std::vector<std::string> args;
  std::string input;  // fed to standard input, which is then closed
  bool merge = false;  // standard output and standard error share one pipe
  // More environment ("NAME=value"); an entry replaces the run's own of its
  // name.
  std::vector<std::string> environment;
  // A pseudo-terminal of its own as the process's controlling terminal
  // (standard input and output stay pipes); terminalInput is typed at it
  // once it shows a prompt (output ending in ": ").
  bool terminal = false;
  std::string terminalInput;
  int terminalDelayMs = 0;  // how long the user takes before typing
  // When not 0, the signal sent to the process once the terminal shows a
  // prompt, in place of typing; the terminal's echo is read afterwards.
  int terminalSignal = 0;
  // When not negative, the process is killed (SIGKILL) this many
  // milliseconds after it started.
  int killAfterMs = -1;
  // The program to run: the built Varnok when empty, else a copy of it.
  std::string program;
  // How long the run may take before it is killed.
  int timeoutSeconds = 120;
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
  // run as the Invocation says. Every run has the test's HOME, LC_ALL=C, a
  // PATH, and an empty PKCS#11 registry of its own (VARNOK_PKCS11_REGISTRY),
  // so it sees no token of the machine; it runs in a session of its own,
  // without a controlling terminal unless it asks for one.
  RunResult run(const Invocation& invocation);

  // runEnvironment is the environment of every run: more ("NAME=value"),
  // and the test's HOME, LC_ALL=C, a PATH and its empty PKCS#11 registry
  // wherever more does not name them.
  std::vector<std::string> runEnvironment(const std::vector<std::string>& more) const;

  const std::string& home() const { return home_; }
  // storeDirectory is where the Linux store keeps this test's keys.
  std::string storeDirectory() const { return home_ + "/.local/share/varnok/keys"; }
  // storedFiles lists the names of the regular files in the store directory.
  std::vector<std::string> storedFiles() const;

 private:
  std::string home_;
};

// entries lists the names in a directory, sorted, so that a test sees
// anything that a write left behind.
std::vector<std::string> entries(const std::string& directory);

using testing_support::kBanner;

}  // namespace e2e
