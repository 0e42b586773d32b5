// The parts of the report files that are the same in every build: the
// format by ending, the JSON form and the write (the HTML form is in
// html_report.cpp).
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ascii_case.h"
#include "console.h"
#include "report_files.h"
#include "stop_request.h"

namespace varnok {
namespace {

using nlohmann::ordered_json;

// endsWithIgnoringCase: text ends in `ending`, which is lowercase.
bool endsWithIgnoringCase(const std::wstring& text, const wchar_t* ending) {
  // The length is checked before the subtraction because the offset is unsigned: for a text
  // shorter than the ending it would wrap round to a huge value. For "run.JSON" and ".json" the
  // comparison starts at 8 - 5 = 3.
  const std::size_t length = std::wcslen(ending);
  if (text.size() < length) return false;
  return base::equalsIgnoringAsciiCase(text.c_str() + (text.size() - length), ending);
}

// A time that was not measured becomes null, so that a reader can tell it from a measured zero;
// 1500 nanoseconds become 1.5.
ordered_json microsecondsOrNull(const std::optional<std::uint64_t>& nanoseconds) {
  if (!nanoseconds) return nullptr;
  return static_cast<double>(*nanoseconds) / 1000.0;
}

// statusFields: the code as the platform's unsigned 32-bit value and in
// hexadecimal, and its name as the status line shows it ("OK",
// "ALREADY_EXISTS"), null for a code that the line shows as a number.
void statusFields(ordered_json& object, Status status) {
  const auto code = static_cast<std::uint32_t>(status);
  // Eleven characters hold "0x", the eight digits of a 32-bit value and the closing NUL, with none
  // to spare.
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08x", code);
  object["status"] = code;
  object["statusHex"] = hex;
  // The first character of the text is dropped, so statusResultText must give at least one:
  // substr(1) throws on an empty string. The rfind from position 0 matches "0x" at the very start
  // alone, which marks a code shown as a number.
  const std::string result = statusResultText(status).substr(1);
  object["name"] = result.rfind("0x", 0) == 0 ? ordered_json(nullptr) : ordered_json(result);
}

// A missing hostPadding means false, since the key is written only when it is true; decidingCall
// is there in both cases, null when the line has none.
ordered_json statusLineJson(const StatusLineRecord& line) {
  ordered_json object;
  object["label"] = line.label;
  statusFields(object, line.status);
  object["durationMicroseconds"] = microsecondsOrNull(line.nanoseconds);
  if (line.hostPadding) object["hostPadding"] = true;
  if (line.decidingCall) {
    object["decidingCall"] = {{"function", line.decidingCall->function},
                              {"returnValue", line.decidingCall->returnValue},
                              {"finding", line.decidingCall->finding.empty() ? ordered_json(nullptr)
                                                                              : ordered_json(line.decidingCall->finding)}};
  } else {
    object["decidingCall"] = nullptr;
  }
  return object;
}

// The speed-up and the first failure, which a row may lack, are written as null rather than left
// out, so that the rows all have the same keys.
ordered_json loadRowJson(const LoadRow& row) {
  ordered_json object;
  object["operation"] = row.operation;
  object["threads"] = row.threads;
  object["operationsPerSecond"] = row.operationsPerSecond;
  object["speedup"] = row.speedup ? ordered_json(*row.speedup) : ordered_json(nullptr);
  object["p50Microseconds"] = row.p50Microseconds;
  object["p95Microseconds"] = row.p95Microseconds;
  object["p99Microseconds"] = row.p99Microseconds;
  object["failures"] = row.failures;
  object["operations"] = row.operations;
  object["checked"] = row.checked;
  object["seconds"] = row.seconds;
  object["firstFailure"] = row.firstFailure.empty() ? ordered_json(nullptr) : ordered_json(row.firstFailure);
  return object;
}

// The record keeps raw samples; the median, the 95th percentile and the rest are worked out here,
// at each rendering, so no figure has to be kept in step as samples arrive.
ordered_json benchJson(const RunRecord& record) {
  ordered_json bench;
  bench["runs"] = record.benchRuns();
  bench["items"] = ordered_json::array();
  for (const BenchItem& item : record.benchItems()) {
    ordered_json object;
    object["id"] = item.id;
    object["title"] = item.title;
    object["calls"] = ordered_json::array();
    for (const BenchRow& row : item.rows) {
      const BenchFigures figures = benchFigures(row.samples);
      // A brace list made wholly of pairs that begin with a string becomes a JSON object, so this
      // appends one object to the array. An element that is not such a pair would turn the whole
      // into an array.
      object["calls"].push_back({{"call", row.call},
                                 {"count", figures.count},
                                 {"medianMicroseconds", figures.medianMicroseconds},
                                 {"p95Microseconds", figures.p95Microseconds},
                                 {"maxMicroseconds", figures.maxMicroseconds},
                                 {"operationsPerSecond", figures.operationsPerSecond}});
    }
    bench["items"].push_back(std::move(object));
  }
  return bench;
}

// vectorFileJson is one file of the conformance vectors item: its counts and
// one record per vector.
ordered_json vectorFileJson(const vectors::FileResult& file) {
  ordered_json object;
  object["file"] = file.file;
  // The error and schemaNotRun keys are written only when they have text, unlike the counts below,
  // which are there even when zero.
  if (!file.error.empty()) object["error"] = file.error;
  if (!file.schemaNotRun.empty()) object["schemaNotRun"] = file.schemaNotRun;
  // The provider's verdicts, and apart from them the vectors it gave none
  // on: a fault, or an answer that came before it was asked.
  object["agreed"] = file.agreed;
  object["disagreed"] = file.disagreed;
  object["noVerdict"] = file.noVerdict;
  object["decidedOnHost"] = file.decidedOnHost;
  object["notSupported"] = file.notSupported;
  object["notApplicable"] = file.notApplicable;
  object["hostPadded"] = file.hostPadded;
  object["cutShort"] = file.cutShort;
  object["durationMicroseconds"] = static_cast<double>(file.nanoseconds) / 1000.0;
  object["results"] = ordered_json::array();
  for (const vectors::VectorResult& vector : file.results) {
    ordered_json entry;
    entry["tcId"] = vector.tcId;
    entry["expected"] = vectors::expectedName(vector.expected);
    entry["outcome"] = vectors::outcomeName(vector.outcome);
    // A vector for which no call was made has no status to tell, so the call, its status and the
    // output flags are left out together. The platform's own call is nested one level deeper, as a
    // call may come without one.
    if (vector.call != nullptr) {
      entry["call"] = vector.call;
      statusFields(entry, vector.status);
      entry["providerCalled"] = vector.providerCalled;
      if (vector.providerCall != nullptr) {
        entry["providerCall"] = vector.providerCall;
        entry["providerReturn"] = vector.providerReturn;
      }
      entry["wrongOutput"] = vector.wrongOutput;
      entry["hostPadding"] = vector.hostPadding;
    }
    if (!vector.reason.empty()) entry["reason"] = vector.reason;
    entry["comment"] = vector.comment;
    object["results"].push_back(std::move(entry));
  }
  return object;
}

// cutShortReasonName names why a run was cut short: a user's signal, the
// standard output that failed, a provider that ended the run, a provider
// call that did not return.
const char* cutShortReasonName(int reason) {
  // Whatever is not one of the three named reasons counts as a signal, so a new reason needs its
  // own case here or it is reported as one.
  switch (reason) {
    case base::kOutputFailed: return "outputFailed";
    case base::kProviderEnded: return "providerEnded";
    case base::kCallTimedOut: return "callTimedOut";
    default: return "signal";
  }
}

}  // namespace

std::string toUtf8(const std::wstring& text) {
  // The three objects form a chain: the stream hands wide characters to the encoder, which puts
  // bytes into the buffer. They are declared in this order so that each is destroyed before the
  // one it writes to.
  std::stringbuf bytes;
  console::Utf8StreamBuf encoder(&bytes);
  std::wostream stream(&encoder);
  stream << text;
  return bytes.str();
}

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The remainder keeps the part below a second: 1304251200250 milliseconds since the epoch give
  // 250, printed after the seconds as ".250Z".
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  const std::tm* utc = std::gmtime(&seconds);  // one thread: the shared result is ours
  // The buffer has room for seven ints of up to 11 characters, seven separators and the NUL, 85 in
  // all. A tm counts years from 1900 and months from 0, so 111 and 4 are printed as 2011-05.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc->tm_year + 1900, utc->tm_mon + 1,
                utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec, static_cast<int>(milliseconds));
  return text;
}

// Both HTML endings are tested because the comparison is made at the end of the name: "run.html"
// does not end in ".htm". The whole name may be the ending, so a file called ".json" is JSON.
ReportFormat reportFormatOf(const std::wstring& path) {
  if (endsWithIgnoringCase(path, L".json")) return ReportFormat::Json;
  if (endsWithIgnoringCase(path, L".xml")) return ReportFormat::JUnit;
  if (endsWithIgnoringCase(path, L".html") || endsWithIgnoringCase(path, L".htm")) return ReportFormat::Html;
  return ReportFormat::Unknown;
}

std::string jsonReport(const RunRecord& record) {
  // An ordered_json keeps its keys in the order they are added, so the order of the statements
  // below is the order of the report.
  ordered_json report;
  report["program"] = "Varnok";
  report["version"] = VARNOK_VERSION;
  report["provider"] = toUtf8(record.provider());
  report["startTime"] = utcTimestamp(record.startTime());
  report["providerOpened"] = record.providerOpened();
  if (record.providerOpened()) {
    report["openStatus"] = nullptr;
  } else {
    // Naming the key creates it as null, and the first field that statusFields sets turns that
    // null into an object.
    statusFields(report["openStatus"], record.openStatus());
  }
  report["passed"] = record.passed();
  report["cutShort"] = nullptr;
  if (const std::optional<CutShortRecord>& cut = record.cutShortBy()) {
    // This reference is good only until the next key is added to the report: the ordered object
    // keeps its members in a vector, which may move them when it grows. Finish with it before
    // touching report again.
    ordered_json& object = report["cutShort"];
    object["reason"] = cutShortReasonName(cut->reason);
    // Only a positive reason is also a signal number; for the others the number is null and the
    // reason's name has to tell.
    object["signal"] = cut->reason > 0 ? ordered_json(cut->reason) : ordered_json(nullptr);
    object["message"] = cut->text;
  }
  report["items"] = ordered_json::array();
  for (const ItemRecord& item : record.items()) {
    ordered_json object;
    object["id"] = item.id;
    object["title"] = item.title;
    // The verdict is asked of the record, not of the item, because RunRecord::passed() uses the
    // same itemPassed: one item written as failed here means that the run is written as failed
    // too.
    object["passed"] = record.itemPassed(item);
    object["cutShort"] = item.cutShort;
    object["durationMicroseconds"] = static_cast<double>(item.nanoseconds) / 1000.0;
    object["statusLines"] = ordered_json::array();
    for (const StatusLineRecord& line : item.statusLines) object["statusLines"].push_back(statusLineJson(line));
    object["enumerations"] = ordered_json::array();
    for (const EnumerationRecord& enumeration : item.enumerations) {
      ordered_json entry;
      entry["function"] = enumeration.function;
      statusFields(entry, enumeration.status);
      entry["endedNormally"] = enumeration.normally;
      object["enumerations"].push_back(std::move(entry));
    }
    object["misbehaviours"] = item.misbehaviours;
    // The load, vectors and contract keys are tied to the item's id, not to whether there is data:
    // a load item without rows has an empty array, and another item has no such key.
    if (item.id == "load") {
      object["rows"] = ordered_json::array();
      for (const LoadRow& row : item.loadRows) object["rows"].push_back(loadRowJson(row));
      object["operationsNotRun"] = ordered_json::array();
      for (const LoadSetupFailure& failure : item.loadSetupFailures) {
        object["operationsNotRun"].push_back({{"operation", failure.operation}, {"reason", failure.reason}});
      }
    }
    if (item.id == kVectorsItemId) {
      object["vectorFiles"] = ordered_json::array();
      // The totals of every file, the provider's verdicts apart from the
      // vectors it gave none on.
      ordered_json totals = {{"files", item.vectorFiles.size()}, {"agreed", 0}, {"disagreed", 0}, {"noVerdict", 0},
                             {"decidedOnHost", 0}, {"notSupported", 0}, {"notApplicable", 0}, {"hostPadded", 0}};
      for (const vectors::FileResult& file : item.vectorFiles) {
        object["vectorFiles"].push_back(vectorFileJson(file));
        // Each name listed here must already be in totals with a number. A name that is missing
        // there would be created as null, and get would throw on it.
        const std::pair<const char*, std::size_t> counts[] = {
            {"agreed", file.agreed},         {"disagreed", file.disagreed},       {"noVerdict", file.noVerdict},
            {"decidedOnHost", file.decidedOnHost}, {"notSupported", file.notSupported},
            {"notApplicable", file.notApplicable}, {"hostPadded", file.hostPadded}};
        // The sums build up file by file: agreed counts of 10 and 5 take the total from 0 to 10 to
        // 15.
        for (const auto& [name, count] : counts) totals[name] = totals[name].get<std::size_t>() + count;
      }
      object["vectorTotals"] = std::move(totals);
    }
    if (item.id == kContractItemId) {
      object["checks"] = ordered_json::array();
      for (const contract::CheckResult& check : item.contractChecks) {
        object["checks"].push_back({{"section", check.section},
                                    {"check", check.label()},
                                    {"rule", check.rule},
                                    {"call", check.call},
                                    {"expected", check.expected},
                                    {"got", check.got},
                                    {"verdict", contract::verdictName(check.verdict)}});
      }
      object["hungCall"] = item.contractHungCall.empty() ? ordered_json(nullptr) : ordered_json(item.contractHungCall);
    }
    report["items"].push_back(std::move(object));
  }
  // Status lines that came outside an item are kept apart, yet they count: one with a nonzero
  // status fails the whole run in RunRecord::passed().
  report["otherStatusLines"] = ordered_json::array();
  for (const StatusLineRecord& line : record.otherStatusLines()) {
    report["otherStatusLines"].push_back(statusLineJson(line));
  }
  // The bench key is missing, not null, when no bench was begun.
  if (record.benchRuns() != 0) report["bench"] = benchJson(record);
  // Every text is UTF-8 already (names through toUtf8, labels our own); a
  // byte that is not would be replaced rather than end the run.
  return report.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::replace) + "\n";
}

bool writeReport(const RunRecord& record, const std::wstring& path, std::string& error) {
  switch (reportFormatOf(path)) {
    case ReportFormat::Json:
      return writeFileAtomically(path, jsonReport(record), error);
    case ReportFormat::JUnit:
      // The refusal comes before anything is rendered or written, and leaves the switch for the
      // same error as an unknown ending. The other branches leave it to writeFileAtomically to
      // fill in the error.
      if (!junitBuilt()) break;
      return writeFileAtomically(path, junitReport(record), error);
    case ReportFormat::Html:
      return writeFileAtomically(path, htmlReport(record), error);
    case ReportFormat::Unknown:
      break;
  }
  error = "no report format for this file name";
  return false;
}

}  // namespace varnok
