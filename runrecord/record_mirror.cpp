// The journal of a record and its mirror: each change is one JSON object,
// {"e": kind, ...}, which the mirror applies to a record of its own in the
// order told.
#include "record_mirror.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>

#include "record_journal.h"
#include "utf8.h"

namespace varnok {
namespace {

using nlohmann::json;

// The journal functions below share this one sink, and null means that nothing is told. It is
// atomic so that it can be set on one thread while another tells a piece. That covers the pointer
// only, not what the sink does when called.
std::atomic<JournalSink> gSink{nullptr};

// The sink is loaded once and that copy is both tested and called, so clearing gSink in between
// cannot lead to a call through null. Each piece is dumped without indentation, so it holds no
// line break: JSON escapes those inside strings. With the replace handler, bytes that are not
// UTF-8 become the replacement character, where the default handler would throw out of the code
// being recorded.
void tell(const json& piece) {
  if (const JournalSink sink = gSink.load()) sink(piece.dump(-1, ' ', false, json::error_handler_t::replace));
}

// An absent value is written as null rather than left out, so the reader can use at() on the key,
// and a measured 0 stays distinct from no measurement.
json optionalNumber(const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); }

// The keys here must match those lineOf reads with at(): a key renamed on one side only makes the
// mirror drop the whole line.
json lineJson(const StatusLineRecord& line) {
  json deciding = nullptr;
  if (line.decidingCall) {
    deciding = {{"function", line.decidingCall->function},
                {"returnValue", line.decidingCall->returnValue},
                {"finding", line.decidingCall->finding}};
  }
  // The JSON library makes an object of a braced list when each element is a pair that starts with
  // a string; otherwise it makes an array. Every entry added here must therefore keep the key and
  // value form.
  return {{"label", line.label},
          {"status", line.status},
          {"ns", optionalNumber(line.nanoseconds)},
          {"hostPadding", line.hostPadding},
          {"deciding", deciding}};
}

// Undoes lineJson. A missing key or a value of the wrong type throws a json::exception, which
// RecordMirror::take catches, so no half-read line is returned.
StatusLineRecord lineOf(const json& j) {
  StatusLineRecord line;
  line.label = j.at("label").get<std::string>();
  line.status = j.at("status").get<Status>();
  if (!j.at("ns").is_null()) line.nanoseconds = j.at("ns").get<std::uint64_t>();
  line.hostPadding = j.at("hostPadding").get<bool>();
  const json& deciding = j.at("deciding");
  if (!deciding.is_null()) {
    line.decidingCall = StatusLineRecord::DecidingCall{deciding.at("function").get<std::string>(),
                                                       deciding.at("returnValue").get<std::string>(),
                                                       deciding.at("finding").get<std::string>()};
  }
  return line;
}

// The doubles must be finite: JSON has no NaN or infinity, dump writes them as null, and rowOf
// then throws on get<double>. Only speedup may be null, which stands for not set.
json rowJson(const LoadRow& row) {
  return {{"operation", row.operation},
          {"threads", row.threads},
          {"operations", row.operations},
          {"seconds", row.seconds},
          {"perSecond", row.operationsPerSecond},
          {"speedup", row.speedup ? json(*row.speedup) : json(nullptr)},
          {"p50", row.p50Microseconds},
          {"p95", row.p95Microseconds},
          {"p99", row.p99Microseconds},
          {"failures", row.failures},
          {"checked", row.checked},
          {"firstFailure", row.firstFailure}};
}

LoadRow rowOf(const json& j) {
  LoadRow row;
  row.operation = j.at("operation").get<std::string>();
  row.threads = j.at("threads").get<unsigned>();
  row.operations = j.at("operations").get<std::uint64_t>();
  row.seconds = j.at("seconds").get<double>();
  row.operationsPerSecond = j.at("perSecond").get<double>();
  // A null leaves the optional empty, so "no speedup given" survives the trip and does not turn
  // into 0.
  if (!j.at("speedup").is_null()) row.speedup = j.at("speedup").get<double>();
  row.p50Microseconds = j.at("p50").get<double>();
  row.p95Microseconds = j.at("p95").get<double>();
  row.p99Microseconds = j.at("p99").get<double>();
  row.failures = j.at("failures").get<std::uint64_t>();
  row.checked = j.at("checked").get<std::uint64_t>();
  row.firstFailure = j.at("firstFailure").get<std::string>();
  return row;
}

// The names of the calls that decided vectors, kept for the records that
// point at them.
const char* keptName(const std::string& name) {
  // A std::set keeps its elements in place when others are inserted, so a pointer handed out
  // earlier stays valid. The set is never deleted, so the pointers outlive every mirror and hold
  // even during static destruction. It has no lock: pieces must not be taken on two threads at
  // once, even by different mirrors.
  static auto* names = new std::set<std::string>();
  // For a name already kept, insert returns the existing element, so equal names share one pointer
  // and the set grows only with distinct names.
  return names->insert(name).first->c_str();
}

// The enums travel as their integer values, so the teller and the mirror must number the
// enumerators alike. The two call names are tested for null first, because a JSON string cannot be
// built from a null pointer.
json vectorJson(const vectors::VectorResult& vector) {
  return {{"tcId", vector.tcId},
          {"expected", static_cast<int>(vector.expected)},
          {"outcome", static_cast<int>(vector.outcome)},
          {"call", vector.call != nullptr ? json(vector.call) : json(nullptr)},
          {"status", vector.status},
          {"providerCalled", vector.providerCalled},
          {"providerCall", vector.providerCall != nullptr ? json(vector.providerCall) : json(nullptr)},
          {"providerReturn", vector.providerReturn},
          {"wrongOutput", vector.wrongOutput},
          {"hostPadding", vector.hostPadding},
          {"reason", vector.reason},
          {"comment", vector.comment}};
}

vectors::VectorResult vectorOf(const json& j) {
  vectors::VectorResult vector;
  vector.tcId = j.at("tcId").get<std::uint64_t>();
  vector.expected = static_cast<vectors::Expected>(j.at("expected").get<int>());
  vector.outcome = static_cast<vectors::Outcome>(j.at("outcome").get<int>());
  // The record holds a bare const char*, and the string that get returns dies at the end of this
  // statement, hence the copy through keptName. A null leaves the field as VectorResult
  // initialises it.
  if (!j.at("call").is_null()) vector.call = keptName(j.at("call").get<std::string>());
  vector.status = j.at("status").get<std::int32_t>();
  vector.providerCalled = j.at("providerCalled").get<bool>();
  if (!j.at("providerCall").is_null()) vector.providerCall = keptName(j.at("providerCall").get<std::string>());
  vector.providerReturn = j.at("providerReturn").get<std::string>();
  vector.wrongOutput = j.at("wrongOutput").get<bool>();
  vector.hostPadding = j.at("hostPadding").get<bool>();
  vector.reason = j.at("reason").get<std::string>();
  vector.comment = j.at("comment").get<std::string>();
  return vector;
}

// The counts are sent beside the results and are not worked out from them, so the mirror shows the
// totals the teller held.
json fileJson(const vectors::FileResult& file) {
  json results = json::array();
  for (const vectors::VectorResult& vector : file.results) results.push_back(vectorJson(vector));
  return {{"file", file.file},
          {"error", file.error},
          {"schemaNotRun", file.schemaNotRun},
          {"agreed", file.agreed},
          {"disagreed", file.disagreed},
          {"noVerdict", file.noVerdict},
          {"decidedOnHost", file.decidedOnHost},
          {"notSupported", file.notSupported},
          {"notApplicable", file.notApplicable},
          {"hostPadded", file.hostPadded},
          {"cutShort", file.cutShort},
          {"ns", file.nanoseconds},
          {"notes", file.notes},
          {"results", results}};
}

// Undoes fileJson. The counts are taken as told and not checked against the number of results.
vectors::FileResult fileOf(const json& j) {
  vectors::FileResult file;
  file.file = j.at("file").get<std::string>();
  file.error = j.at("error").get<std::string>();
  file.schemaNotRun = j.at("schemaNotRun").get<std::string>();
  file.agreed = j.at("agreed").get<std::size_t>();
  file.disagreed = j.at("disagreed").get<std::size_t>();
  file.noVerdict = j.at("noVerdict").get<std::size_t>();
  file.decidedOnHost = j.at("decidedOnHost").get<std::size_t>();
  file.notSupported = j.at("notSupported").get<std::size_t>();
  file.notApplicable = j.at("notApplicable").get<std::size_t>();
  file.hostPadded = j.at("hostPadded").get<std::size_t>();
  file.cutShort = j.at("cutShort").get<bool>();
  file.nanoseconds = j.at("ns").get<std::uint64_t>();
  file.notes = j.at("notes").get<std::vector<std::string>>();
  for (const json& vector : j.at("results")) file.results.push_back(vectorOf(vector));
  return file;
}

}  // namespace

// Passing null stops the telling. Pieces are not queued, so a sink set after begin() misses that
// piece, and a mirror fed from it ignores what follows until a begin arrives.
void setRecordJournal(JournalSink sink) { gSink.store(sink); }

namespace journal {

// Lets the functions below skip building JSON when nobody listens. It promises nothing for later:
// tell() loads the sink again, and a sink cleared in between just loses the piece.
bool on() { return gSink.load() != nullptr; }

// Has to be told before the other pieces, since the mirror has no record to change until then. The
// start goes as whole nanoseconds since the clock's epoch, so one second after it is 1000000000.
void begin(const std::wstring& provider, std::chrono::system_clock::time_point start) {
  if (!on()) return;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  tell({{"e", "begin"}, {"provider", base::toUtf8(provider)}, {"start", static_cast<std::int64_t>(since)}});
}

void openFailed(Status status) {
  if (on()) tell({{"e", "openFailed"}, {"status", status}});
}

// Sends the whole list each time, and the mirror replaces its own with it, so telling it twice
// does not double the options.
void options(const std::vector<std::wstring>& options) {
  if (!on()) return;
  json list = json::array();
  for (const std::wstring& option : options) list.push_back(base::toUtf8(option));
  tell({{"e", "options"}, {"options", list}});
}

void failItemsThatRanNothing() {
  if (on()) tell({{"e", "failEmpty"}});
}

// Opens an item. The pieces that belong to an item carry no id of it: the mirror adds them to the
// item told last, so they must follow this one in order.
void item(const char* id, const char* title, bool test) {
  if (on()) tell({{"e", "item"}, {"id", id}, {"title", title}, {"test", test}});
}

void end(std::uint64_t nanoseconds) {
  if (on()) tell({{"e", "end"}, {"ns", nanoseconds}});
}

// The flag goes with the line because the mirror still has a last item after that item ended, and
// could not otherwise tell a line outside the items from one within.
void statusLine(const StatusLineRecord& line, bool inItem) {
  if (on()) tell({{"e", "line"}, {"line", lineJson(line)}, {"inItem", inItem}});
}

void enumeration(const EnumerationRecord& enumeration) {
  if (on()) {
    tell({{"e", "enum"},
          {"function", enumeration.function},
          {"status", enumeration.status},
          {"normally", enumeration.normally}});
  }
}

void misbehaviour(const std::string& text) {
  if (on()) tell({{"e", "misbehaviour"}, {"text", text}});
}

void cutShort(int reason, const std::string& text, bool inItem) {
  if (on()) tell({{"e", "cutShort"}, {"reason", reason}, {"text", text}, {"inItem", inItem}});
}

// Rows and set-up failures go in one piece, so the mirror adds both to the same item.
void load(const std::vector<LoadRow>& rows, const std::vector<LoadSetupFailure>& failures) {
  if (!on()) return;
  json rowList = json::array(), failureList = json::array();
  for (const LoadRow& row : rows) rowList.push_back(rowJson(row));
  for (const LoadSetupFailure& failure : failures) {
    failureList.push_back({{"operation", failure.operation}, {"reason", failure.reason}});
  }
  tell({{"e", "load"}, {"rows", rowList}, {"failures", failureList}});
}

void vectorFile(const vectors::FileResult& file) {
  if (on()) tell({{"e", "vectors"}, {"file", fileJson(file)}});
}

void contract(const contract::ContractResult& result) {
  if (!on()) return;
  json checks = json::array();
  for (const contract::CheckResult& check : result.checks) {
    checks.push_back({{"section", check.section},
                      {"rule", check.rule},
                      {"call", check.call},
                      {"expected", check.expected},
                      {"got", check.got},
                      {"verdict", static_cast<int>(check.verdict)}});
  }
  tell({{"e", "contract"}, {"checks", checks}, {"hungCall", result.hungCall}});
}

void bench(unsigned runs) {
  if (on()) tell({{"e", "bench"}, {"runs", runs}});
}

// An item without rows is not told, so the mirror gets no entry for it. Samples may come in
// several pieces, which the mirror joins by item id and call.
void samples(const BenchItem& item) {
  if (!on() || item.rows.empty()) return;
  json rows = json::array();
  for (const BenchRow& row : item.rows) rows.push_back({{"call", row.call}, {"samples", row.samples}});
  tell({{"e", "samples"}, {"id", item.id}, {"title", item.title}, {"rows", rows}});
}

}  // namespace journal

RecordMirror::RecordMirror() = default;
RecordMirror::~RecordMirror() = default;

// Needed before a new run is mirrored: while a record is held, take() ignores a further "begin"
// and adds the pieces to the old record.
void RecordMirror::forget() { record_.reset(); }

// Applies one piece. Text that does not parse gives a discarded value instead of an exception,
// which is not an object and so is ignored; a kind not listed below also changes nothing.
void RecordMirror::take(const std::string& piece) {
  const json j = json::parse(piece, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("e")) return;
  try {
    const std::string kind = j.at("e").get<std::string>();
    if (kind == "begin") {
      // A second worker (the cleanup after the run) adds to the run's
      // record.
      if (record_) return;
      record_.reset(new RunRecord(base::fromUtf8(j.at("provider").get<std::string>()), RunRecord::Mirrored{}));
      // The cast rounds toward zero to the clock's own tick: with a tick of 100 ns, a start of 250
      // ns becomes 200 ns.
      record_->startTime_ =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(j.at("start").get<std::int64_t>())));
      return;
    }
    if (!record_) return;
    RunRecord& r = *record_;
    if (kind == "options") {
      // The list is filled apart and moved in at the end, so a bad option throws before the
      // record's present options are touched.
      std::vector<std::wstring> options;
      for (const json& option : j.at("options")) options.push_back(base::fromUtf8(option.get<std::string>()));
      r.options_ = std::move(options);
    } else if (kind == "failEmpty") {
      r.failEmpty_ = true;
    } else if (kind == "openFailed") {
      r.providerOpened_ = false;
      r.openStatus_ = j.at("status").get<Status>();
    } else if (kind == "item") {
      ItemRecord item;
      item.id = j.at("id").get<std::string>();
      item.title = j.at("title").get<std::string>();
      item.test = j.at("test").get<bool>();
      r.items_.push_back(std::move(item));
      r.inItem_ = true;
    } else if (kind == "end") {
      // Only the first "end" after an "item" sets the time; a repeated one finds inItem_ false and
      // leaves it alone.
      if (r.inItem_ && !r.items_.empty()) r.items_.back().nanoseconds = j.at("ns").get<std::uint64_t>();
      r.inItem_ = false;
    } else if (kind == "line") {
      StatusLineRecord line = lineOf(j.at("line"));
      // The piece's own flag decides, not inItem_. A line said to be in an item when there is none
      // yet is kept among the other lines, while an enumeration or misbehaviour in that case is
      // dropped.
      if (j.at("inItem").get<bool>() && !r.items_.empty()) {
        r.items_.back().statusLines.push_back(std::move(line));
      } else {
        r.otherStatusLines_.push_back(std::move(line));
      }
    } else if (kind == "enum") {
      if (!r.items_.empty()) {
        r.items_.back().enumerations.push_back(
            {j.at("function").get<std::string>(), j.at("status").get<Status>(), j.at("normally").get<bool>()});
      }
    } else if (kind == "misbehaviour") {
      if (!r.items_.empty()) r.items_.back().misbehaviours.push_back(j.at("text").get<std::string>());
    } else if (kind == "cutShort") {
      // The first cut-short piece gives the run its reason and later ones do not replace it, yet
      // each can still mark the current item on the next line.
      if (!r.cutShort_) r.cutShort_ = CutShortRecord{j.at("reason").get<int>(), j.at("text").get<std::string>()};
      if (j.at("inItem").get<bool>() && !r.items_.empty()) r.items_.back().cutShort = true;
    } else if (kind == "load") {
      if (r.items_.empty()) return;
      ItemRecord& item = r.items_.back();
      // Rows are added as they are read. If the third of five is malformed, the first two stay and
      // the set-up failures of that piece are not read.
      for (const json& row : j.at("rows")) item.loadRows.push_back(rowOf(row));
      for (const json& failure : j.at("failures")) {
        item.loadSetupFailures.push_back(
            {failure.at("operation").get<std::string>(), failure.at("reason").get<std::string>()});
      }
    } else if (kind == "vectors") {
      // fileOf finishes before push_back runs, so a malformed file adds nothing, unlike the rows
      // of a load piece.
      if (!r.items_.empty()) r.items_.back().vectorFiles.push_back(fileOf(j.at("file")));
    } else if (kind == "contract") {
      if (r.items_.empty()) return;
      ItemRecord& item = r.items_.back();
      for (const json& check : j.at("checks")) {
        contract::CheckResult result;
        result.section = check.at("section").get<std::string>();
        result.rule = check.at("rule").get<std::string>();
        result.call = check.at("call").get<std::string>();
        result.expected = check.at("expected").get<std::string>();
        result.got = check.at("got").get<std::string>();
        result.verdict = static_cast<contract::Verdict>(check.at("verdict").get<int>());
        item.contractChecks.push_back(std::move(result));
      }
      // Checks of a second contract piece for the same item add up, but its hungCall replaces the
      // earlier one.
      item.contractHungCall = j.at("hungCall").get<std::string>();
    } else if (kind == "bench") {
      r.benchRuns_ = j.at("runs").get<unsigned>();
      r.benchmarking_ = true;
    } else if (kind == "samples") {
      const std::string id = j.at("id").get<std::string>();
      auto item = std::find_if(r.benchItems_.begin(), r.benchItems_.end(),
                               [&id](const BenchItem& candidate) { return candidate.id == id; });
      if (item == r.benchItems_.end()) {
        r.benchItems_.push_back({id, j.at("title").get<std::string>(), {}});
        // The push_back invalidates the iterator found above, so it is taken afresh from the new
        // end; the same goes for the row below.
        item = r.benchItems_.end() - 1;
      }
      for (const json& row : j.at("rows")) {
        const std::string call = row.at("call").get<std::string>();
        auto found = std::find_if(item->rows.begin(), item->rows.end(),
                                  [&call](const BenchRow& candidate) { return candidate.call == call; });
        if (found == item->rows.end()) {
          item->rows.push_back({call, {}});
          found = item->rows.end() - 1;
        }
        const auto samples = row.at("samples").get<std::vector<std::uint64_t>>();
        // Appends in the order told: samples 5 and 7 for a call, then a later piece with 6, give
        // 5, 7, 6.
        found->samples.insert(found->samples.end(), samples.begin(), samples.end());
      }
    }
  } catch (const json::exception&) {
    // A piece that is not what it should be changes nothing more.
  }
}

}  // namespace varnok
