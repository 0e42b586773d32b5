// common.h: the parts of the supervisor that are the same on every
// platform: what it learns from a worker, the watch of the calls under way,
// the lines after a run that did not finish, and the reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ending.h"
#include "record_mirror.h"
#include "supervision.h"

namespace varnok::supervisor {

// The loop looks at the page this often; a call's time is counted in steps
// of at most twice that, so that a supervisor that was itself stopped
// (Ctrl-Z) counts no time against a call.
constexpr int kTickMilliseconds = 50;
// A worker whose run is over, or that runs its exit handlers, gets this
// long to end.
constexpr int kExitGraceMilliseconds = 5000;

struct Outcome {
  Ending ending = Ending::Finished;
  CallUnderWay call;
  double bound = 0;  // seconds
};

// What the supervisor learned of the run from its workers.
struct Learned {
  RecordMirror mirror;
  std::string provider;  // the provider the run opened, UTF-8
  std::vector<std::string> reports;
};

// Pieces gathers a record's pieces that go on in the next record, by type,
// and takes each whole piece: a piece of the record, the provider's name, a
// report's file. forked tells that a forked copy of the worker said it came
// back.
class Pieces {
 public:
  void add(unsigned char type, bool continued, const char* data, std::size_t size, Learned& learned, bool& forked);

 private:
  std::string of_[16];
};

// CallWatch follows every slot of a worker's page: a call under way whose
// state stays longer than its bound is a hang.
class CallWatch {
 public:
  // check counts stepMs against each call under way, and fills outcome
  // for the first one that outlasted boundMs (Hung, or StopStuck when
  // stopped): true then.
  bool check(const base::supervision::Page& page, double stepMs, unsigned boundMs, bool stopped, Outcome& outcome);

 private:
  struct Watch {
    std::uint64_t state = 0;
    double idleMilliseconds = 0;
  };
  std::vector<Watch> watches_;
};

// boundOf is the bound of a call on the page: the call timeout the run
// gave, else defaultMs; after a stop at most the stop's grace.
unsigned boundOf(const base::supervision::Page& page, unsigned defaultMs, bool stopping);

// Repeated output: a worker started again writes what the one before it
// wrote, which was shown already. noteWritten keeps what was written of a
// stream (up to 64 KiB); repeatFromStart makes the next worker's writes pass
// over it while they are the same; unrepeated drops from a piece what
// repeats.
void noteWritten(int stream, const char* data, std::size_t size);
void repeatFromStart();
void unrepeated(int stream, const char*& data, std::size_t& size);

// leavesOut: the worker ended while the registry's modules were loaded and
// listed, in a call into one of them not left out yet, before the user
// answered the provider prompt: the run starts again without it. whyLeftOut is what the next worker says of the module.
bool leavesOut(const Outcome& outcome, const base::supervision::Page& page);
std::string whyLeftOut(const Outcome& outcome, const std::string& died);

// showLastWords shows the last lines a module wrote, on standard error.
void showLastWords(const std::string& words, const CallUnderWay& call);

// writeReports writes the reports of the run from its copy of the record,
// cut short for reason with text: false when one could not be written (it
// says so).
bool writeReports(Learned& learned, int reason, const std::string& text);

// Conclusion is what a run that did not finish ends with: the line said,
// the record's reason, the exit status, and whether what it made is
// deleted.
struct Conclusion {
  std::string line;
  int reason = 0;
  int exitStatus = 0;
  bool cleanUp = false;
};

// cleanupEndedLine is the line (without its tag) of a cleanup after the run
// that did not finish either: died says how its worker ended, latestName
// the latest stop signal.
std::string cleanupEndedLine(const Outcome& outcome, const std::string& died, const std::string& latestName);

// conclude makes the conclusion of an ending: died says how the worker
// ended; first and latest are the first and the latest stop signals (0:
// none), with their names.
Conclusion conclude(const Outcome& outcome, const std::string& died, int first, const std::string& firstName,
                    int latest, const std::string& latestName);

}  // namespace varnok::supervisor
