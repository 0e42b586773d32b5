// The whole program on Linux, for the entry point and for test builds of it:
// a supervisor (supervisor/) and the run in its worker.
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "pkcs11_uri.h"
#include "stop_signals.h"
#include "supervision.h"
#include "terminal.h"
#include "supervisor.h"
#include "worker.h"

namespace varnok {

int runProgram(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(decodeArgument(argv[i]));
    // The process's own copy of a URI's PIN (which the process table shows)
    // goes once decoded; runApplication wipes the decoded one.
    base::pkcs11_uri::wipeSecrets(argv[i], std::strlen(argv[i]));
  }
  supervisor::Work work;
  work.run = [&arguments] {
    installStopHandlers();
    startWork();
    // The terminal the user sees is the supervisor's.
    console::setStandardErrorTerminal(base::supervision::page().terminals.load() & 2,
                                      base::supervision::page().terminalColumns.load());
    std::vector<wchar_t*> wideArgv;
    for (std::wstring& argument : arguments) wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);
    return runApplication(static_cast<int>(arguments.size()), wideArgv.data());
  };
  work.cleanUp = runCleanupWork;
  const int status = supervisor::supervise(work);
  for (std::wstring& argument : arguments) base::pkcs11_uri::wipeSecrets(argument.data(), argument.size());
  return status;
}

}  // namespace varnok
