// The load item in the run flow.
#include <string>

#include "app.h"
#include "extra_options.h"
#include "load.h"
#include "report.h"
#include "run_options.h"
#include "stop_request.h"

namespace varnok {

// Announces the duration and thread counts, runs the load and hands its rows and setup failures to
// record. The record call comes before the stop check, so a load cut short still passes on what
// its outcome holds.
void runLoadItem(keystore::NCRYPT_PROV_HANDLE provider,
                 const std::function<void(std::vector<LoadRow>, std::vector<LoadSetupFailure>)>& record) {
  printLine("LOAD - Operations under load:", 0);
  LoadSettings settings;
  settings.milliseconds = extraOptions.loadMilliseconds;
  settings.threads = extraOptions.loadThreads;
  std::string counts;
  for (unsigned count : settings.threads) counts += (counts.empty() ? "" : ", ") + std::to_string(count);
  char seconds[32];
  // %g drops trailing zeros, so 2000 ms shows as "2" and 1500 ms as "1.5".
  std::snprintf(seconds, sizeof seconds, "%g", settings.milliseconds / 1000.0);
  const std::string what = std::string(seconds) + " s per thread count; threads " + counts + ".";
  printInfo(what.c_str(), 1);
  LoadOutcome outcome = runLoad(provider, settings, runOptions.results);
  record(std::move(outcome.rows), std::move(outcome.notRun));
  // A load that a stop cut short is not done.
  if (!outcome.stopped) printLine("DONE\n", 0);
}

}  // namespace varnok
