/*
 * Builds the record of a run while it goes on, from two streams: timed platform calls reach
 * observe(), and printed status lines reach statusLine(). A call waits in a slot of its own thread
 * until a status line that names it claims its time, or until settleCall() clears it. Between
 * beginItem() and endItem() results go to the last item; after beginBench() only timings are kept,
 * as samples. Changes are also told to the journal, so that another process can rebuild the
 * record. At the end passed() and firstFailure() judge what was gathered.
 */
#include "run_record.h"

#include <algorithm>
#include <cstring>

#include "call_timing.h"
#include "host_work.h"
#include "pin_value.h"
#include "record_journal.h"

namespace varnok {
namespace {

// The observer is a plain function without an object, so it finds its record, and the observer to
// pass calls on to, through these globals. Only one record that is not mirrored may live at a
// time: a second would save observe() as its own predecessor, and observe() would then call itself
// without end.
std::atomic<RunRecord*> activeRecord{nullptr};
keystore::CallObserver previousObserver = nullptr;
// The first record gets generation 1, so the 0 of a fresh thread slot matches no record.
std::atomic<unsigned> generations{0};

// labelNames: the status label reports a call of this platform function,
// as in "NCryptDeleteKey()" or "NCryptSignHash(RSA + MD5)".
bool labelNames(const char* label, const char* function) {
  const std::size_t length = std::strlen(function);
  // The character after the name must end it: without that test a function whose name is the start
  // of a longer one would claim the longer one's label. Reading it is within bounds, since the
  // characters before it have just matched.
  return std::strncmp(label, function, length) == 0 && (label[length] == '\0' || label[length] == '(');
}

double microseconds(double nanoseconds) { return nanoseconds / 1000.0; }

// The steady clock is used so that a change of the system time during an item cannot distort its
// duration.
std::uint64_t since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Each list can fail the item but an empty one cannot, so an item without results is judged by
// silent() and the flags at the end. Of a contract check's verdicts only Failed counts against the
// item.
bool ItemRecord::passed() const {
  if (silent()) return false;
  for (const StatusLineRecord& line : statusLines) {
    if (line.status != 0) return false;
  }
  for (const EnumerationRecord& enumeration : enumerations) {
    if (!enumeration.normally) return false;
  }
  for (const LoadRow& row : loadRows) {
    if (row.failures != 0) return false;
  }
  for (const vectors::FileResult& file : vectorFiles) {
    if (file.failed()) return false;
  }
  for (const contract::CheckResult& check : contractChecks) {
    if (check.verdict == contract::Verdict::Failed) return false;
  }
  return misbehaviours.empty() && !cutShort && loadSetupFailures.empty();
}

bool ItemRecord::ranNothing() const {
  // A load operation that could not be set up does not count as having run, nor does a vector
  // without an agreed or disagreed verdict. An item that is not a test is exempt.
  if (!test || !statusLines.empty() || !loadRows.empty()) return false;
  for (const vectors::FileResult& file : vectorFiles) {
    if (file.agreed + file.disagreed != 0) return false;
  }
  for (const contract::CheckResult& check : contractChecks) {
    if (check.verdict != contract::Verdict::NotSupported) return false;
  }
  return true;
}

std::string ItemRecord::ranNothingText() const {
  if (id == "load") return "no operation ran";
  if (id == kVectorsItemId) return "every vector was not supported or not applicable";
  if (id == kContractItemId) return "every check was not supported";
  return "no status line";
}

// The samples are taken by value because they are sorted here, while the record's own must keep
// their order: tellSamples() sends them by position.
BenchFigures benchFigures(std::vector<std::uint64_t> samples) {
  BenchFigures figures;
  // Without this return the rank below would be 0 for no samples, and the index rank - 1 would
  // wrap round.
  if (samples.empty()) return figures;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  figures.count = n;
  const double middle = static_cast<double>(samples[n / 2]);
  // An even count takes the mean of the two middle samples: 1000, 2000, 3000 and 10000 nanoseconds
  // give (2000 + 3000) / 2 = 2500, or 2.5 microseconds.
  const double median = n % 2 == 1 ? middle : (static_cast<double>(samples[n / 2 - 1]) + middle) / 2;
  figures.medianMicroseconds = microseconds(median);
  // Nearest rank: rank ceil(0.95 n), counted from 1; in integers, so that
  // 0.95 n never rounds up past a whole rank.
  const std::size_t rank = (95 * n + 99) / 100;
  // For 20 samples the rank is (1900 + 99) / 100 = 19, so index 18; for a single one it is 194 /
  // 100 = 1, so index 0.
  figures.p95Microseconds = microseconds(static_cast<double>(samples[rank - 1]));
  figures.maxMicroseconds = microseconds(static_cast<double>(samples.back()));
  double total = 0;
  for (std::uint64_t sample : samples) total += static_cast<double>(sample);
  // A call faster than the clock's resolution counts as one nanosecond.
  figures.operationsPerSecond = static_cast<double>(n) * 1e9 / std::max(total, 1.0);
  return figures;
}

RunRecord::RunRecord(const std::wstring& provider)
    : provider_(base::hidePinValue(provider.c_str())),
      startTime_(std::chrono::system_clock::now()),
      generation_(++generations) {
  // The pointer is set before the observer is installed, so that the first call observed already
  // finds its record. The journal is given provider_, which has been through hidePinValue, not the
  // raw argument.
  activeRecord = this;
  previousObserver = keystore::setCallObserver(&RunRecord::observe);
  previousListener_ = setReportListener(this);
  journal::begin(provider_, startTime_);
}

// A mirrored record installs no observer or listener, and so its destructor must not restore any.
RunRecord::RunRecord(const std::wstring& provider, Mirrored)
    : provider_(provider), startTime_(std::chrono::system_clock::now()), generation_(++generations), mirrored_(true) {}

RunRecord::~RunRecord() {
  if (mirrored_) return;
  setReportListener(previousListener_);
  keystore::setCallObserver(previousObserver);
  activeRecord = nullptr;
}

void RunRecord::setOptions(std::vector<std::wstring> options) {
  options_ = std::move(options);
  journal::options(options_);
}

void RunRecord::failItemsThatRanNothing() {
  failEmpty_ = true;
  journal::failItemsThatRanNothing();
}

void RunRecord::providerOpenFailed(Status status) {
  providerOpened_ = false;
  openStatus_ = status;
  journal::openFailed(status);
}

// The slot belongs to the thread, so it needs no lock, but it outlives a record. The generation
// tells when it was left by an earlier one, and it is then emptied before use.
RunRecord::Call& RunRecord::lastCall() {
  struct ThreadCall {
    unsigned generation = 0;
    Call call;
  };
  thread_local ThreadCall mine;
  if (mine.generation != generation_) mine = ThreadCall{generation_, Call()};
  return mine.call;
}

void RunRecord::observe(const char* function, std::uint64_t nanoseconds) {
  if (RunRecord* record = activeRecord.load()) {
    // The call before this one is settled first, as the slot holds only one. The slot keeps the
    // pointer to the function's name, not its text, so the name must stay valid until the call is
    // claimed or settled.
    record->settleCall();
    record->lastCall() = {function, nanoseconds, keystore::decidingCallSlot()};
  }
  if (previousObserver != nullptr) previousObserver(function, nanoseconds);
}

// A call that no status line claimed becomes a bench sample under its function's name; outside a
// bench or an item it is dropped. Only the calling thread's slot is settled.
void RunRecord::settleCall() {
  Call& last = lastCall();
  if (last.function != nullptr && benchmarking_ && inItem_) {
    std::lock_guard<std::mutex> guard(benchLock_);
    addSample(last.function, last.nanoseconds);
  }
  last = Call();
}

// The caller must hold benchLock_. Repeated names within one pass of an item get rows of their
// own: the second "NCryptSignHash" goes to "NCryptSignHash #2". As beginItem() clears the counts,
// three runs with two such calls give two rows of three samples.
void RunRecord::addSample(const std::string& name, std::uint64_t nanoseconds) {
  auto occurrence = std::find_if(occurrences_.begin(), occurrences_.end(),
                                 [&name](const std::pair<std::string, unsigned>& seen) { return seen.first == name; });
  if (occurrence == occurrences_.end()) {
    occurrences_.emplace_back(name, 0u);
    occurrence = occurrences_.end() - 1;
  }
  ++occurrence->second;
  const std::string row = occurrence->second == 1 ? name : name + " #" + std::to_string(occurrence->second);

  auto item = std::find_if(benchItems_.begin(), benchItems_.end(),
                           [this](const BenchItem& candidate) { return candidate.id == itemId_; });
  if (item == benchItems_.end()) {
    benchItems_.push_back({itemId_, itemTitle_, {}});
    item = benchItems_.end() - 1;
  }
  auto found = std::find_if(item->rows.begin(), item->rows.end(),
                            [&row](const BenchRow& candidate) { return candidate.call == row; });
  if (found == item->rows.end()) {
    item->rows.push_back({row, {}});
    found = item->rows.end() - 1;
  }
  found->samples.push_back(nanoseconds);
}

void RunRecord::beginItem(const char* id, const char* title, bool test) {
  // A call still waiting is settled before the item changes, so that it cannot be counted as a
  // sample of the new item.
  settleCall();
  {
    std::lock_guard<std::mutex> guard(benchLock_);
    itemId_ = id;
    itemTitle_ = title;
    occurrences_.clear();
  }
  inItem_ = true;
  itemStart_ = std::chrono::steady_clock::now();
  // A bench pass adds no ItemRecord, so items_ keeps the results from before the bench.
  if (!benchmarking_) {
    ItemRecord item;
    item.id = id;
    item.title = title;
    item.test = test;
    items_.push_back(std::move(item));
    journal::item(id, title, test);
  }
}

void RunRecord::endItem() {
  // This must come before inItem_ is cleared, or the item's last unclaimed call would be missing
  // from its samples.
  settleCall();
  if (!benchmarking_ && inItem_) {
    items_.back().nanoseconds = since(itemStart_);
    journal::end(items_.back().nanoseconds);
  }
  if (benchmarking_ && inItem_) tellSamples();
  inItem_ = false;
}

void RunRecord::tellSamples() {
  if (!journal::on()) return;
  std::lock_guard<std::mutex> guard(benchLock_);
  const auto item = std::find_if(benchItems_.begin(), benchItems_.end(),
                                 [this](const BenchItem& candidate) { return candidate.id == itemId_; });
  if (item == benchItems_.end()) return;
  // Only samples not told before are sent. If one sample of a row was told after the first run and
  // there are two now, the piece holds the second alone and the count told becomes 2.
  BenchItem fresh{item->id, item->title, {}};
  for (const BenchRow& row : item->rows) {
    const std::string key = item->id + "\n" + row.call;
    auto told = std::find_if(toldSamples_.begin(), toldSamples_.end(),
                             [&key](const std::pair<std::string, std::size_t>& seen) { return seen.first == key; });
    if (told == toldSamples_.end()) {
      toldSamples_.emplace_back(key, 0);
      told = toldSamples_.end() - 1;
    }
    if (told->second >= row.samples.size()) continue;
    fresh.rows.push_back({row.call, std::vector<std::uint64_t>(row.samples.begin() + static_cast<std::ptrdiff_t>(told->second),
                                                               row.samples.end())});
    told->second = row.samples.size();
  }
  journal::samples(fresh);
}

void RunRecord::addVectorFile(const vectors::FileResult& result) {
  if (!benchmarking_ && inItem_) {
    items_.back().vectorFiles.push_back(result);
    journal::vectorFile(result);
  }
}

void RunRecord::addContract(const contract::ContractResult& result) {
  // Outside an item items_.back() would be an earlier item, or nothing at all, so such a result is
  // dropped; the other methods that add to an item have the same guard.
  if (benchmarking_ || !inItem_) return;
  ItemRecord& item = items_.back();
  item.contractChecks.insert(item.contractChecks.end(), result.checks.begin(), result.checks.end());
  item.contractHungCall = result.hungCall;
  journal::contract(result);
}

void RunRecord::addLoad(std::vector<LoadRow> rows, std::vector<LoadSetupFailure> failures) {
  if (benchmarking_ || !inItem_) return;
  journal::load(rows, failures);
  ItemRecord& item = items_.back();
  item.loadRows.insert(item.loadRows.end(), rows.begin(), rows.end());
  item.loadSetupFailures.insert(item.loadSetupFailures.end(), failures.begin(), failures.end());
}

void RunRecord::beginBench(unsigned runs) {
  // Settling before the flag is set drops a call left from the recorded part instead of sampling
  // it.
  settleCall();
  benchmarking_ = true;
  benchRuns_ = runs;
  journal::bench(runs);
}

void RunRecord::statusLine(const char* label, Status status) {
  std::optional<std::uint64_t> nanoseconds;
  std::optional<StatusLineRecord::DecidingCall> deciding;
  Call& last = lastCall();
  if (last.function != nullptr && labelNames(label, last.function)) {
    nanoseconds = last.nanoseconds;
    if (keystore::decides(last.deciding, label, status)) {
      deciding = StatusLineRecord::DecidingCall{last.deciding.function, keystore::decidingReturnValueText(last.deciding),
                                                last.deciding.finding != nullptr ? last.deciding.finding : ""};
    }
    // The claimed call is cleared, so that a second line with the same label cannot take its time
    // again and settleCall() cannot sample it once more.
    last = Call();
  }
  if (benchmarking_) {
    // In a bench the sample goes under the whole label, such as "NCryptSignHash(RSA + MD5)", which
    // keeps apart variants that share a function. A line without a matching call gives no sample.
    if (nanoseconds && inItem_) {
      std::lock_guard<std::mutex> guard(benchLock_);
      addSample(label, *nanoseconds);
    }
    return;
  }
  // What the call before the line did on the host, on this thread.
  const bool hostPadding = (keystore::hostWorkSlot() & keystore::kHostOaepPadding) != 0;
  StatusLineRecord line{label, status, nanoseconds, hostPadding, std::move(deciding)};
  // The journal is told before the line is moved into the record, since the move leaves its texts
  // unspecified.
  journal::statusLine(line, inItem_);
  if (inItem_) {
    items_.back().statusLines.push_back(std::move(line));
  } else {
    otherStatusLines_.push_back(std::move(line));
  }
}

void RunRecord::enumerationEnded(const char* function, Status status, bool normally) {
  if (benchmarking_ || !inItem_) return;
  items_.back().enumerations.push_back({function, status, normally});
  journal::enumeration(items_.back().enumerations.back());
}

void RunRecord::misbehaviour(const char* text) {
  if (benchmarking_ || !inItem_) return;
  items_.back().misbehaviours.push_back(text);
  journal::misbehaviour(text);
}

void RunRecord::cutShort(int reason, const std::string& text) {
  // The first reason stays: a later cut does not replace it, though the journal is told of each.
  if (!cutShort_) cutShort_ = CutShortRecord{reason, text};
  if (inItem_ && !benchmarking_) items_.back().cutShort = true;
  journal::cutShort(reason, text, inItem_ && !benchmarking_);
}

// The order is by kind, not by time: a bad status line is named before a misbehaviour that came
// earlier. The last return takes an item that itemPassed refused for none of the reasons tested
// above it.
std::optional<FirstFailure> RunRecord::firstFailure(const ItemRecord& item) const {
  if (itemPassed(item)) return std::nullopt;
  for (const StatusLineRecord& line : item.statusLines) {
    if (line.status != 0) return FirstFailure{line.label, line.status, line.decidingText()};
  }
  for (const EnumerationRecord& enumeration : item.enumerations) {
    if (!enumeration.normally) return FirstFailure{enumeration.function + " did not end normally", enumeration.status, ""};
  }
  if (!item.misbehaviours.empty()) return FirstFailure{item.misbehaviours.front(), std::nullopt, ""};
  for (const vectors::FileResult& file : item.vectorFiles) {
    if (!file.error.empty()) return FirstFailure{file.file + ": " + file.error, std::nullopt, ""};
    for (const vectors::VectorResult& vector : file.results) {
      if (vector.outcome != vectors::Outcome::Disagreed) continue;
      std::string what = file.file + ": tcId " + std::to_string(vector.tcId) + ", expected " +
                         vectors::expectedName(vector.expected) + ": ";
      // This must come before the append below, which may not be given a null pointer.
      if (vector.call == nullptr) return FirstFailure{what + "no call", std::nullopt, ""};
      what += vector.call;
      if (vector.wrongOutput) what += ", wrong output";
      const std::string decided =
          vector.providerCall != nullptr ? std::string(vector.providerCall) + ": " + vector.providerReturn : "";
      return FirstFailure{what, vector.status, decided};
    }
  }
  for (const contract::CheckResult& check : item.contractChecks) {
    if (check.verdict == contract::Verdict::Failed) return FirstFailure{check.label() + ": " + check.got, std::nullopt, ""};
  }
  for (const LoadRow& row : item.loadRows) {
    if (row.failures == 0) continue;
    return FirstFailure{row.operation + " at " + std::to_string(row.threads) + " threads: " + row.firstFailure,
                        std::nullopt, ""};
  }
  if (!item.loadSetupFailures.empty()) {
    const LoadSetupFailure& failure = item.loadSetupFailures.front();
    return FirstFailure{failure.operation + " did not run: " + failure.reason, std::nullopt, ""};
  }
  if (item.cutShort) return FirstFailure{"cut short", std::nullopt, ""};
  return FirstFailure{"ran nothing: " + item.ranNothingText(), std::nullopt, ""};
}

// A run with no items passes if the provider opened, nothing was cut short and the lines outside
// items all have status 0.
bool RunRecord::passed() const {
  if (!providerOpened_ || cutShort_) return false;
  for (const ItemRecord& item : items_) {
    if (!itemPassed(item)) return false;
  }
  for (const StatusLineRecord& line : otherStatusLines_) {
    if (line.status != 0) return false;
  }
  return true;
}

}  // namespace varnok
