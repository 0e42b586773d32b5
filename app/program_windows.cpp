// The whole program on Windows: a supervisor (supervisor/) and the run in
// its worker, which is the program started again.
#include "app.h"
#include "probes.h"
#include "stop_signals.h"
#include "supervisor.h"
#include "worker.h"

namespace varnok {

int runProgram(int argc, wchar_t** argv) {
  // A child of the contract item, which makes the calls that may crash a
  // provider, is its own process and reports to the item: no supervisor.
  if (contract::isProbeChild(argc, argv)) return contract::runProbeChild(argc, argv);
  supervisor::Work work;
  work.run = [argc, argv] {
    installStopHandlers();
    startWork();
    return runApplication(argc, argv);
  };
  work.cleanUp = runCleanupWork;
  return supervisor::supervise(work);
}

}  // namespace varnok
