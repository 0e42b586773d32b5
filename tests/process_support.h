// process_support.h: runs a program of the machine (openssl, pkcs11-tool,
// the token fixture) as a test's independent peer.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct Ran {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

// runProgram runs argv (argv[0] found on PATH, no shell) with standard input
// from /dev/null, in the test's environment with the given entries
// ("NAME=value") added over it.
Ran runProgram(std::vector<std::string> argv, const std::vector<std::string>& environment = {});

}  // namespace testing_support
