// worker.h: the run's side of its supervisor (supervisor/): what the run
// tells it, and the cleanup it runs in a fresh worker after a run that did
// not finish.
#pragma once

#include <string>

namespace varnok {

// startWork prepares a worker for the run: the record's changes go to the
// supervisor (runrecord/record_mirror.h). Nothing without a supervisor.
void startWork();

// tellSupervisorOptions tells the supervisor, once the command line is
// read, what it needs of it: the call timeout, the report files, and
// whether extended results are shown.
void tellSupervisorOptions();

// tellSupervisorProvider tells it the name of the provider the run is about
// to open, as given (a PIN it holds included: a cleanup after the run needs
// it to log in), before the opening.
void tellSupervisorProvider(const wchar_t* name);

// runCleanupWork is the work of a fresh worker after a run that did not
// finish: it opens the provider (UTF-8) and deletes what a run leaves
// behind, as "--cleanup" does, under the cleanup's header. It gives the
// exit status of the cleanup: 0, or 2 when the provider could not be
// opened.
int runCleanupWork(const std::string& provider);

}  // namespace varnok
