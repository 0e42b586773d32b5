// run_record.h: a record of one run for machines: the items in run order,
// each status line with the duration of the call it reports, how each
// enumeration ended, and each item's verdict; and, for a benchmark, the
// duration of every seam call of the repeated runs.
//
// The record listens to the report (status lines, enumeration ends) and
// observes the seam (each call's name and duration, measured by the seam's
// CallTimer around the platform call alone). It writes nothing to the
// console itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deciding_call.h"
#include "report.h"
#include "report_listener.h"
#include "results.h"
#include "contract_results.h"

namespace varnok {

// StatusLineRecord is one status line as the console showed it.
struct StatusLineRecord {
  std::string label;
  Status status = 0;
  // The duration of the seam call that the line reports: the most recent
  // call before the line, when that call is of the platform function that
  // the label names (the label is the name alone or the name followed by
  // "(") and no earlier status line has claimed it. nullopt otherwise.
  std::optional<std::uint64_t> nanoseconds;
  // The call's padding was done on the host around a raw operation of the
  // provider (host_work.h): its answer is not all the provider's.
  bool hostPadding = false;
  // The provider's own call that decided the line's failure, when that call
  // (a PKCS#11 function) decided it (keystore/deciding_call.h): its name,
  // its return value's name ("CKR_GENERAL_ERROR", or hexadecimal for one
  // PKCS#11 does not name), and what was wrong with an answer it gave as
  // success (empty when its return value decided).
  struct DecidingCall {
    std::string function;
    std::string returnValue;
    std::string finding;
  };
  std::optional<DecidingCall> decidingCall;

  // decidingText is the deciding call as "-r" shows it, "C_Decrypt:
  // CKR_GENERAL_ERROR" (and ", FINDING"); empty without one.
  std::string decidingText() const {
    if (!decidingCall) return "";
    std::string text = decidingCall->function + ": " + decidingCall->returnValue;
    if (!decidingCall->finding.empty()) text += ", " + decidingCall->finding;
    return text;
  }
};

// EnumerationRecord is how one enumeration of a listing ended.
struct EnumerationRecord {
  std::string function;
  Status status = 0;
  bool normally = true;
};

// LoadRow is one row of the load item's table: one operation run by a
// number of threads at once for the item's duration.
struct LoadRow {
  std::string operation;  // "RSA-2048 PKCS#1 sign", ...
  unsigned threads = 0;
  std::uint64_t operations = 0;  // calls made in the window
  double seconds = 0;            // the window, from the start of all threads to the end of the last call
  double operationsPerSecond = 0;
  std::optional<double> speedup;  // over the operation's row of one thread; none without such a row
  double p50Microseconds = 0, p95Microseconds = 0, p99Microseconds = 0;
  std::uint64_t failures = 0;  // calls that failed and results that were wrong
  std::uint64_t checked = 0;   // results checked on the host
  std::string firstFailure;    // what the first failure was, empty without one
};

// LoadSetupFailure is an operation of the load item that did not run: its
// keys could not be made, or its results could not be checked.
struct LoadSetupFailure {
  std::string operation;
  std::string reason;
};

// ItemRecord is one item of the run: a listing, a test, or the cleanup.
struct ItemRecord {
  std::string id;     // stable name: the option's name ("basicKey", "cleanup", ...)
  std::string title;  // what the console calls it ("TEST - Basic key operations")
  std::uint64_t nanoseconds = 0;  // the whole item, its console output included
  // A test (not a listing, not the cleanup) exists to report calls: one
  // that wrote no status line at all, as when a key that it needed could
  // not be made, checked nothing.
  bool test = false;
  std::vector<StatusLineRecord> statusLines;
  std::vector<EnumerationRecord> enumerations;
  // The error lines of answers that could not be read (answers.h), as the
  // console showed them, without indent and tag.
  std::vector<std::string> misbehaviours;
  // A stop (base/stop_request.h) came while the item ran: it wound down
  // without finishing.
  bool cutShort = false;
  // The load item's table and the operations that could not run.
  std::vector<LoadRow> loadRows;
  std::vector<LoadSetupFailure> loadSetupFailures;
  // The conformance vectors item's files, in run order.
  std::vector<vectors::FileResult> vectorFiles;
  // The contract item's checks, in run order, and the call that outlasted
  // its bound (empty when none did).
  std::vector<contract::CheckResult> contractChecks;
  std::string contractHungCall;

  // passed: every status line was OK, every enumeration ended normally, no
  // answer misbehaved, the item was not cut short, a test wrote at least one
  // status line (the load item: made at least one row; the vectors item: ran
  // a file), no load row had a failure, every load operation ran, every
  // vector file was read and agreed with its every applicable vector, and
  // no contract check failed.
  bool passed() const;
  // silent: a test that wrote no status line (nor a load row, nor a vector
  // file, nor a contract check).
  bool silent() const {
    return test && statusLines.empty() && loadRows.empty() && vectorFiles.empty() && contractChecks.empty();
  }
  // ranNothing: a test that judged no answer of the provider's: it wrote no
  // status line, made no load row, no vector agreed or disagreed (each
  // was not supported or not applicable), and no contract check was kept,
  // failed or warned (each was not supported). A silent test ran nothing and
  // failed; with "--strict" (RunRecord::failItemsThatRanNothing) every test
  // that ran nothing fails.
  bool ranNothing() const;
  // ranNothingText says, for a test that ran nothing, what it ran nothing
  // of: "no status line", "no operation ran", "every vector was not
  // supported or not applicable".
  std::string ranNothingText() const;
};

// FirstFailure is what made an item fail first, as the summary and the HTML
// report name it: the first failed status line (or, for an item that no
// status line failed, the first enumeration that did not end normally, then
// the first answer that could not be read, then the first vector file that
// failed, then the first load row or operation that failed, then that it
// ran nothing, then that it was cut short).
struct FirstFailure {
  std::string what;               // the call's label, or what failed in words
  std::optional<Status> status;   // the status the call answered, when a call did
  std::string pkcs11;             // on a token, the PKCS#11 call that decided it: "C_Sign: CKR_GENERAL_ERROR"
};

// kVectorsItemId is the id of the conformance vectors item, whose record
// carries its files.
inline constexpr const char kVectorsItemId[] = "vectors";
// kContractItemId is the id of the contract item, whose record carries its
// checks.
inline constexpr const char kContractItemId[] = "contract";

// CutShortRecord is why a run was cut short.
struct CutShortRecord {
  int reason = 0;    // base::kOutputFailed, or the signal's number
  std::string text;  // the line the console showed for it, without its tag
};

// BenchFigures are the figures of one row of the benchmark table.
struct BenchFigures {
  std::size_t count = 0;
  double medianMicroseconds = 0;  // the middle sample; the mean of the two middle ones for an even count
  double p95Microseconds = 0;     // nearest rank: the smallest sample that at least 95% of samples do not exceed
  double maxMicroseconds = 0;
  double operationsPerSecond = 0;  // count divided by the samples' total time
};

// benchFigures computes the figures of a row's samples (nanoseconds); all
// zero for no samples.
BenchFigures benchFigures(std::vector<std::uint64_t> samples);

// BenchRow is one row of the benchmark table: one call of an item's run.
// Its name is the label of the status line that reported the call, or, for a
// call without a status line of its own, the platform function's name alone
// (no parentheses, which every status label has). The k-th call of the same
// name within one run of the item is a row of its own, named with " #k"
// added (k from 2), so that the two halves of a test never share a row.
struct BenchRow {
  std::string call;
  std::vector<std::uint64_t> samples;  // nanoseconds, one per repeated run that made the call
};

struct BenchItem {
  std::string id;
  std::string title;
  std::vector<BenchRow> rows;  // in the order in which the calls were first made
};

class RunRecord final : private ReportListener {
 public:
  // The record starts at its construction (the start time of the run) and
  // listens from then until its destruction. At most one record exists at
  // a time. It keeps the provider's name as it may be shown: a URI's PIN is
  // never part of a report.
  explicit RunRecord(const std::wstring& provider);
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // The run's frame: the status with which the opening failed.
  void providerOpenFailed(Status status);
  // cutShort records that a stop cut the run short, for reason with the
  // console's text; the item in progress, if any, is cut short with it. The
  // first call's reason stays.
  void cutShort(int reason, const std::string& text);
  // beginItem starts an item; `test` as in ItemRecord.
  void beginItem(const char* id, const char* title, bool test);
  void endItem();
  // addLoad records the load item's table and the operations that did not
  // run, in the current item.
  void addLoad(std::vector<LoadRow> rows, std::vector<LoadSetupFailure> failures);
  // addVectorFile adds one vector file's result to the current item.
  void addVectorFile(const vectors::FileResult& result);
  // addContract adds the contract item's checks to the current item.
  void addContract(const contract::ContractResult& result);

  // beginBench switches to benchmarking: from then on items and status
  // lines are not recorded again, and every seam call inside an item adds
  // one sample to its row.
  void beginBench(unsigned runs);

  // setOptions keeps the command line's options as given, for the reports
  // that show them.
  void setOptions(std::vector<std::wstring> options);
  const std::vector<std::wstring>& options() const { return options_; }

  const std::wstring& provider() const { return provider_; }
  std::chrono::system_clock::time_point startTime() const { return startTime_; }
  bool providerOpened() const { return providerOpened_; }
  // openStatus: the status with which the opening failed; 0 when it did not.
  Status openStatus() const { return openStatus_; }
  const std::optional<CutShortRecord>& cutShortBy() const { return cutShort_; }
  const std::vector<ItemRecord>& items() const { return items_; }
  // otherStatusLines: status lines written outside every item (the release
  // of the provider handle, when it fails).
  const std::vector<StatusLineRecord>& otherStatusLines() const { return otherStatusLines_; }
  unsigned benchRuns() const { return benchRuns_; }
  const std::vector<BenchItem>& benchItems() const { return benchItems_; }

  // failItemsThatRanNothing: from now on an item that ran nothing fails
  // ("--strict").
  void failItemsThatRanNothing();
  bool failsItemsThatRanNothing() const { return failEmpty_; }
  // itemPassed: the item passed, and did not run nothing where that fails.
  bool itemPassed(const ItemRecord& item) const { return item.passed() && !(failEmpty_ && item.ranNothing()); }
  // firstFailure: what made the item fail first; nothing for one that
  // passed.
  std::optional<FirstFailure> firstFailure(const ItemRecord& item) const;

  // passed: the provider opened, every item passed, every other status
  // line was OK, and the run was not cut short.
  bool passed() const;

 private:
  friend class RecordMirror;
  // A record that a mirror rebuilds (record_mirror.h): it neither listens
  // nor observes.
  struct Mirrored {};
  RunRecord(const std::wstring& provider, Mirrored);
  // tellSamples tells the journal the benchmark samples of the item since
  // it last told them.
  void tellSamples();

  struct Call {
    const char* function = nullptr;  // null: none outstanding
    std::uint64_t nanoseconds = 0;
    keystore::DecidingCall deciding;  // what decided its failure, if a provider's call did
  };

  // observe hears a seam call on whichever thread made it: each thread's
  // last call waits for that thread's status line, and benchmark samples
  // from all threads are merged under the record's lock. It passes the call
  // on to the observer it replaced, if any.
  static void observe(const char* function, std::uint64_t nanoseconds);
  // lastCall is the calling thread's call still waiting for a status line.
  Call& lastCall();
  void statusLine(const char* label, Status status) override;
  void enumerationEnded(const char* function, Status status, bool normally) override;
  void misbehaviour(const char* text) override;

  // settleCall ends the wait of the calling thread's last call for a status
  // line: in a benchmark it becomes a sample under its function's name.
  void settleCall();
  // addSample adds a benchmark sample; the caller holds benchLock_.
  void addSample(const std::string& name, std::uint64_t nanoseconds);

  std::wstring provider_;
  std::vector<std::wstring> options_;
  std::chrono::system_clock::time_point startTime_;
  bool providerOpened_ = true;
  bool failEmpty_ = false;
  Status openStatus_ = 0;
  std::optional<CutShortRecord> cutShort_;
  std::vector<ItemRecord> items_;
  std::vector<StatusLineRecord> otherStatusLines_;
  unsigned benchRuns_ = 0;
  std::vector<BenchItem> benchItems_;

  const unsigned generation_;  // tells this record's per-thread calls from an earlier record's
  std::atomic<bool> benchmarking_{false};
  std::atomic<bool> inItem_{false};
  // benchLock_ guards the benchmark's rows, the item they go to and the
  // occurrences, which calls on any thread add to.
  std::mutex benchLock_;
  std::string itemId_, itemTitle_;
  std::chrono::steady_clock::time_point itemStart_;
  std::vector<std::pair<std::string, unsigned>> occurrences_;  // per run of an item
  // The benchmark samples told to the journal, by item and row.
  std::vector<std::pair<std::string, std::size_t>> toldSamples_;

  const bool mirrored_ = false;
  ReportListener* previousListener_ = nullptr;
};

}  // namespace varnok
