/*
 * Keeps track of a supervised run and words its end. Message pieces are joined into what was
 * learned of the run, while the shared page's slots are polled for calls that outlast their bound.
 * An Outcome then decides whether a module is left out, what the console says and how the reports
 * are closed. For a run started again, file-wide buffers hold the earlier output: noteWritten
 * fills them, repeatFromStart arms the comparison, and unrepeated strips what the new run says
 * again.
 */
#include "common.h"

#include <algorithm>

#include "console.h"
#include "report.h"
#include "report_files.h"
#include "stop_request.h"
#include "supervisor.h"
#include "utf8.h"
#include "worker_channel.h"

namespace varnok::supervisor {

namespace sv = base::supervision;

// Each type has its own buffer, so messages of different types may interleave, but pieces of one
// type must come in order. A message is acted on when a piece arrives without the continued flag.
// The newest provider replaces the last, while reports accumulate.
void Pieces::add(unsigned char type, bool continued, const char* data, std::size_t size, Learned& learned,
                 bool& forked) {
  // Bounds the index into of_; a piece of a higher type is dropped.
  if (type >= 16) return;
  std::string& piece = of_[type];
  piece.append(data, size);
  if (continued) return;
  switch (type) {
    case sv::kJournal: learned.mirror.take(piece); break;
    case sv::kProvider: learned.provider = piece; break;
    case sv::kReport: learned.reports.push_back(piece); break;
    case sv::kForkedCopy: forked = true; break;
    default: break;
  }
  // Also runs for types the switch ignores, so the next message of that type starts empty.
  piece.clear();
}

// A bound of 0 on the page selects the default. Stopping can shorten the bound but not lengthen
// it: one already below the grace time stays.
unsigned boundOf(const sv::Page& page, unsigned defaultMs, bool stopping) {
  unsigned bound = page.callTimeoutMilliseconds.load();
  if (bound == 0) bound = defaultMs;
  if (stopping) bound = std::min<unsigned>(bound, kStopGraceSeconds * 1000u);
  return bound;
}

// A call counts as stuck when its slot's state word stays the same over successive checks whose
// steps add up to the bound. With steps of 50 ms and a bound of 200 ms, the check that first sees
// the word sets 0, and the fourth after it reports. The first stuck slot fills in the outcome and
// ends the scan.
bool CallWatch::check(const sv::Page& page, double stepMs, unsigned boundMs, bool stopped, Outcome& outcome) {
  // The clamp keeps the loop inside the slots array whatever count the page holds.
  const std::uint32_t count = std::min(page.slotCount.load(), sv::kSlots);
  if (watches_.size() < count) watches_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t state = page.slots[i].state.load(std::memory_order_relaxed);
    Watch& watch = watches_[i];
    // Time spent waiting for the user resets the clock, so a slow answer is not taken for a hang.
    const bool underWay =
        (state & (sv::kInSeamCall | sv::kInModuleCall)) != 0 && (state & sv::kWaitingForUser) == 0;
    if (state != watch.state || !underWay) {
      watch.state = state;
      watch.idleMilliseconds = 0;
      continue;
    }
    watch.idleMilliseconds += stepMs;
    if (watch.idleMilliseconds < boundMs) continue;
    outcome.ending = stopped ? Ending::StopStuck : Ending::Hung;
    outcome.call = callOf(page, state);
    outcome.bound = boundMs / 1000.0;
    return true;
  }
  return false;
}

namespace {

constexpr std::size_t kKeptOutput = 1 << 16;
// Indexed by stream number; 1 and 2 are the ones replayed.
std::string gWritten[3];
std::string gRepeated[3];
std::size_t gRepeatedAt[3] = {0, 0, 0};

}  // namespace

void noteWritten(int stream, const char* data, std::size_t size) {
  // What is kept is an unbroken start of the stream: a chunk that gets truncated also brings the
  // buffer to the limit, so nothing is appended after the gap.
  if (gWritten[stream].size() < kKeptOutput) gWritten[stream].append(data, std::min(size, kKeptOutput));
}

void repeatFromStart() {
  for (int stream = 1; stream <= 2; ++stream) {
    // Copied, not moved, so a further restart can compare from the start again.
    gRepeated[stream] = gWritten[stream];
    gRepeatedAt[stream] = 0;
  }
}

// Advances data past bytes that match the earlier output. After "abc", a chunk "abX" leaves "X",
// and the comparison is then dropped so later output passes whole.
void unrepeated(int stream, const char*& data, std::size_t& size) {
  std::string& repeated = gRepeated[stream];
  std::size_t& at = gRepeatedAt[stream];
  while (size > 0 && at < repeated.size() && repeated[at] == *data) {
    ++at;
    ++data;
    --size;
  }
  // The whole chunk matched; the position is kept for the next one.
  if (size == 0) return;
  repeated.clear();
  at = 0;
}

// Decides whether the module in the call is to be left out. It must have died, hung or forked
// during a listing, with no answer from the user yet. A module already on the list is refused, and
// so is a 17th name, which limits how often this can answer yes.
bool leavesOut(const Outcome& outcome, const sv::Page& page) {
  const bool listing = outcome.ending == Ending::Forked ? page.forkedInListing.load() != 0 : page.listing.load() != 0;
  // A run started again repeats what it did; not once the user answered.
  if (!listing || outcome.call.module.empty() || page.answered.load() != 0) return false;
  if (outcome.ending != Ending::Died && outcome.ending != Ending::Hung && outcome.ending != Ending::Forked) {
    return false;
  }
  for (const sv::LeftOutModule& module : sv::leftOutModules()) {
    if (module.name == outcome.call.module) return false;
  }
  return sv::leftOutModules().size() < 16;
}

std::string whyLeftOut(const Outcome& outcome, const std::string& died) {
  switch (outcome.ending) {
    case Ending::Hung:
      return "its " + outcome.call.function + " did not return within " + seconds(outcome.bound);
    case Ending::Forked:
      return "it forked the process in " + outcome.call.function + ", and the copy went on";
    // After leavesOut said yes, this case is Died, the one ending that uses the died text.
    default:
      return "it ended the process in " + outcome.call.function + " (" + died + ")";
  }
}

void showLastWords(const std::string& words, const CallUnderWay& call) {
  constexpr std::size_t kLines = 20;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < words.size()) {
    std::size_t end = words.find('\n', at);
    if (end == std::string::npos) end = words.size();
    std::string line = words.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  const std::string who = call.module.empty() ? "The provider" : "Module " + shownText(call.module);
  const std::size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  if (first > 0) {
    const std::string line = who + " wrote " + std::to_string(first) + " lines more before these.";
    std::ostream& err = console::narrowErr();
    err << " I: " << line;
    console::endLine(err);
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string line = who + " wrote last: " + shownText(lines[i]);
    std::ostream& err = console::narrowErr();
    err << " I: " << line;
    console::endLine(err);
  }
}

bool writeReports(Learned& learned, int reason, const std::string& text) {
  if (learned.reports.empty() || !learned.mirror.any()) return true;
  RunRecord& record = learned.mirror.record();
  // Must precede the writing, so that the reports carry the reason for the cut.
  record.cutShort(reason, text);
  bool written = true;
  for (const std::string& path : learned.reports) {
    std::string why;
    // One path's failure does not keep the remaining reports from being written; it makes the
    // result false.
    if (writeReport(record, base::fromUtf8(path), why)) continue;
    const std::string line = "Cannot write the report '" + shownText(path) + "': " + why + ".";
    printError(line.c_str(), 0);
    written = false;
  }
  return written;
}

std::string cleanupEndedLine(const Outcome& outcome, const std::string& died, const std::string& latestName) {
  std::string line;
  if (outcome.ending == Ending::AtOnce) {
    line = "Interrupted again by " + latestName + "; the cleanup ended at once";
  } else if (outcome.ending == Ending::Hung || outcome.ending == Ending::StopStuck) {
    line = "The cleanup ended: " + describe(outcome.call) + " did not return within " + seconds(outcome.bound);
  } else {
    line = "The cleanup ended: " + died;
  }
  return line + ": the keys TEST_RSA and TEST_ECDH may be left behind (--cleanup deletes them).";
}

// The values set first hold for endings the switch does not change, such as Died. Endings by a
// signal exit with 128 plus its number, so signal 2 gives 130: the first signal for StopStuck, the
// latest for AtOnce. Hung changes the reason but keeps the exit status.
Conclusion conclude(const Outcome& outcome, const std::string& died, int first, const std::string& firstName,
                    int latest, const std::string& latestName) {
  Conclusion c;
  c.reason = base::kProviderEnded;
  c.exitStatus = kProviderEndedStatus;
  c.cleanUp = true;
  switch (outcome.ending) {
    case Ending::AtOnce:
      c.line = "Interrupted again by " + latestName +
               "; ended at once: the keys TEST_RSA and TEST_ECDH may be left behind (--cleanup deletes them).";
      c.reason = latest;
      c.exitStatus = 128 + latest;
      c.cleanUp = false;
      // Returns early, since endingLine would replace the line just set.
      return c;
    case Ending::StopStuck:
      c.reason = first;
      c.exitStatus = 128 + first;
      break;
    case Ending::Hung:
      c.reason = base::kCallTimedOut;
      break;
    case Ending::AfterRun:
      c.cleanUp = false;
      break;
    default:
      break;
  }
  c.line = endingLine(outcome.ending, outcome.call, died, outcome.bound, firstName);
  return c;
}

}  // namespace varnok::supervisor
