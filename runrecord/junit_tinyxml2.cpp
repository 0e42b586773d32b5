// The JUnit XML form of the record, written with tinyxml2, which escapes
// every text and attribute value.
#include <cstdio>

#include <tinyxml2.h>

#include "report_files.h"

namespace varnok {
namespace {

std::string seconds(std::uint64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(nanoseconds) / 1e9);
  return text;
}

// lineText is a status line as the console shows it, and the provider's call
// that decided its failure, as "-r" shows that.
std::string lineText(const StatusLineRecord& line) {
  std::string text = line.label + statusResultText(line.status);
  if (line.decidingCall) text += " (" + line.decidingText() + ")";
  return text;
}

std::string enumerationText(const EnumerationRecord& enumeration) {
  return enumeration.function + " did not end normally:" + statusResultText(enumeration.status);
}

// failures lists what made an item fail, first failed status line first.
std::vector<std::string> failures(const ItemRecord& item) {
  std::vector<std::string> texts;
  for (const StatusLineRecord& line : item.statusLines) {
    if (line.status != 0) texts.push_back(lineText(line));
  }
  for (const EnumerationRecord& enumeration : item.enumerations) {
    if (!enumeration.normally) texts.push_back(enumerationText(enumeration));
  }
  texts.insert(texts.end(), item.misbehaviours.begin(), item.misbehaviours.end());
  if (item.silent()) texts.push_back("No status line: the test checked nothing.");
  if (item.cutShort) texts.push_back("Cut short: it wound down without finishing.");
  return texts;
}

// vectorFileFailures lists what made a vector file fail: its error, or its
// disagreements, the first text naming every tcId that disagreed.
std::vector<std::string> vectorFileFailures(const vectors::FileResult& file) {
  if (!file.error.empty()) return {file.file + ": " + file.error};
  std::vector<std::string> texts;
  std::string ids, faults;
  for (const vectors::VectorResult& vector : file.results) {
    const bool disagreed = vector.outcome == vectors::Outcome::Disagreed;
    if (!disagreed && vector.outcome != vectors::Outcome::NoVerdict) continue;
    std::string& list = disagreed ? ids : faults;
    list += (list.empty() ? "" : ", ") + std::to_string(vector.tcId);
    std::string text = "tcId " + std::to_string(vector.tcId) + ", expected " + vectors::expectedName(vector.expected) +
                       ": " + (disagreed ? "" : "no verdict: ") +
                       (vector.call == nullptr ? std::string("no call") : vector.call + statusResultText(vector.status));
    if (vector.expected == vectors::Expected::Invalid && vector.status == 0) text += " (accepted)";
    if (vector.wrongOutput) text += ", wrong output";
    if (vector.providerCall != nullptr) text += std::string(" (") + vector.providerCall + ": " + vector.providerReturn + ")";
    texts.push_back(text);
  }
  if (!faults.empty()) texts.insert(texts.begin(), std::to_string(file.noVerdict) + " without a verdict: tcIds " + faults);
  if (!ids.empty()) texts.insert(texts.begin(), std::to_string(file.disagreed) + " disagreed: tcIds " + ids);
  return texts;
}

// vectorFileCounts says, for a file's test case, who decided what: the
// provider's verdicts apart from the vectors it gave none on.
std::string vectorFileCounts(const vectors::FileResult& file) {
  if (!file.error.empty()) return std::string();
  return "agreed " + std::to_string(file.agreed) + ", disagreed " + std::to_string(file.disagreed) +
         " (the provider's verdicts); without a verdict " + std::to_string(file.noVerdict) +
         ", decided before the provider was asked " + std::to_string(file.decidedOnHost) + ", not supported " +
         std::to_string(file.notSupported) + ", not applicable " + std::to_string(file.notApplicable) +
         ", with OAEP padded on the host " + std::to_string(file.hostPadded) + "\n";
}

void writeFailure(tinyxml2::XMLPrinter& printer, const std::vector<std::string>& texts) {
  std::string body;
  for (const std::string& text : texts) body += text + "\n";
  printer.OpenElement("failure");
  printer.PushAttribute("message", texts.front().c_str());
  printer.PushText(body.c_str());
  printer.CloseElement();
}

// TestCase is one test case of the report.
struct TestCase {
  TestCase(std::string classname_, std::string name_, std::uint64_t nanoseconds_, std::vector<std::string> failures_,
           std::string skipped_ = std::string(), std::string systemOut_ = std::string())
      : classname(std::move(classname_)), name(std::move(name_)), nanoseconds(nanoseconds_),
        failures(std::move(failures_)), skipped(std::move(skipped_)), systemOut(std::move(systemOut_)) {}

  std::string classname, name;
  std::uint64_t nanoseconds;
  std::vector<std::string> failures;
  std::string skipped;    // why it did not run, when it did not
  std::string systemOut;  // what it counted
};

// addContractCases gives the contract item one test case per check: failed
// for a failed check, skipped for one not supported, a warning as its
// output; what failed outside the checks (a stop) is a case of the item's
// own.
void addContractCases(const RunRecord& record, const ItemRecord& item, std::vector<TestCase>& cases) {
  for (const contract::CheckResult& check : item.contractChecks) {
    TestCase testCase{"Varnok." + item.id + "." + (check.section.empty() ? "bounded" : check.section), check.label(),
                      0, {}};
    const std::string answer = "expected " + check.expected + "; got " + check.got;
    switch (check.verdict) {
      case contract::Verdict::Failed:
        testCase.failures = {check.label() + ": " + check.got, answer};
        break;
      case contract::Verdict::NotSupported: testCase.skipped = check.got; break;
      case contract::Verdict::Warned: testCase.systemOut = "WARNED: " + answer; break;
      case contract::Verdict::Kept: break;
    }
    cases.push_back(std::move(testCase));
  }
  std::vector<std::string> texts;
  if (item.cutShort) texts.push_back("Cut short: it wound down without finishing.");
  if (item.silent() && !item.cutShort) texts.push_back("No check ran.");
  // With "--strict" checks that all went unjudged fail the item.
  if (!item.silent() && record.failsItemsThatRanNothing() && item.ranNothing()) {
    texts.push_back("Ran nothing: " + item.ranNothingText() + ".");
  }
  if (!texts.empty()) cases.push_back({"Varnok." + item.id, item.title, item.nanoseconds, texts});
}

// addLoadCases gives the load item one test case per operation, in the order
// of the table, failed when a call failed or a result was wrong at any
// thread count, or when the operation could not run; what failed outside the
// operations (a status line) is a case of the item's own.
void addLoadCases(const ItemRecord& item, std::vector<TestCase>& cases) {
  const std::string classname = "Varnok." + item.id;
  const std::size_t first = cases.size();
  auto caseOf = [&](const std::string& operation) -> TestCase& {
    for (std::size_t i = first; i < cases.size(); ++i) {
      if (cases[i].name == operation) return cases[i];
    }
    cases.push_back({classname, operation, 0, {}});
    return cases.back();
  };
  for (const LoadRow& row : item.loadRows) {
    TestCase& testCase = caseOf(row.operation);
    testCase.nanoseconds += static_cast<std::uint64_t>(row.seconds * 1e9);
    if (row.failures != 0) {
      testCase.failures.push_back(row.operation + " at " + std::to_string(row.threads) + " threads: " +
                                  std::to_string(row.failures) + " of " + std::to_string(row.operations) +
                                  " failed; first: " + row.firstFailure);
    }
  }
  for (const LoadSetupFailure& failure : item.loadSetupFailures) {
    caseOf(failure.operation).failures.push_back(failure.operation + " did not run: " + failure.reason);
  }
  std::vector<std::string> texts;
  for (const StatusLineRecord& line : item.statusLines) {
    if (line.status != 0) texts.push_back(lineText(line));
  }
  texts.insert(texts.end(), item.misbehaviours.begin(), item.misbehaviours.end());
  if (item.cutShort) texts.push_back("Cut short: it wound down without finishing.");
  if (item.silent() && !item.cutShort) texts.push_back("No operation ran.");
  if (!texts.empty()) cases.push_back({classname, item.title, 0, texts});
}

}  // namespace

bool junitBuilt() { return true; }

std::string junitReport(const RunRecord& record) {
  // XML 1.0 cannot carry control characters even escaped: the name is shown
  // as on the console.
  const std::string provider = toUtf8(displayable(record.provider()));

  // One test case per item; a provider that could not be opened, and status
  // lines outside the items that failed, are test cases of their own.
  std::vector<TestCase> cases;
  if (!record.providerOpened()) {
    cases.push_back({"Varnok.open",
                     "Open provider",
                     0,
                     {"Error during opening KSP '" + provider + "'.",
                      "NCryptOpenStorageProvider()" + statusResultText(record.openStatus())}});
  }
  for (const ItemRecord& item : record.items()) {
    if (item.id == "load") {
      addLoadCases(item, cases);
      continue;
    }
    if (item.id == kVectorsItemId) {
      // The conformance vectors: one test case per file.
      for (const vectors::FileResult& file : item.vectorFiles) {
        const std::string skipped =
            file.schemaNotRun.empty() ? std::string() : "not applicable: the schema " + file.schemaNotRun +
                                                             " is not one that Varnok runs";
        cases.push_back({"Varnok." + item.id, file.file, file.nanoseconds, vectorFileFailures(file), skipped,
                         skipped.empty() ? vectorFileCounts(file) : std::string()});
      }
      // With "--strict" vectors that all went unjudged fail the item.
      if (record.failsItemsThatRanNothing() && item.ranNothing()) {
        cases.push_back({"Varnok." + item.id, item.title, 0, {"Ran nothing: " + item.ranNothingText() + "."}});
      }
      continue;
    }
    if (item.id == kContractItemId) {
      addContractCases(record, item, cases);
      continue;
    }
    // A call whose padding the host did is named, so that the report says
    // whose code answered it.
    std::string padded;
    for (const StatusLineRecord& line : item.statusLines) {
      if (line.hostPadding) padded += line.label + ": OAEP padded and checked on the host around raw RSA\n";
    }
    cases.push_back({"Varnok." + item.id, item.title, item.nanoseconds, failures(item), std::string(), padded});
  }
  std::vector<std::string> outside;
  for (const StatusLineRecord& line : record.otherStatusLines()) {
    if (line.status != 0) outside.push_back(lineText(line));
  }
  if (!outside.empty()) cases.push_back({"Varnok.other", "Status lines outside the items", 0, outside});
  if (const std::optional<CutShortRecord>& cut = record.cutShortBy()) {
    cases.push_back({"Varnok.cutShort", "Run cut short", 0, {cut->text}});
  }

  std::uint64_t total = 0;
  std::size_t failed = 0, skipped = 0;
  for (const TestCase& testCase : cases) {
    total += testCase.nanoseconds;
    if (!testCase.failures.empty()) ++failed;
    if (!testCase.skipped.empty()) ++skipped;
  }
  const std::string testCount = std::to_string(cases.size());
  const std::string failureCount = std::to_string(failed);
  const std::string skippedCount = std::to_string(skipped);

  tinyxml2::XMLPrinter printer;
  printer.PushHeader(/*writeBOM=*/false, /*writeDeclaration=*/true);
  printer.OpenElement("testsuites");
  printer.PushAttribute("name", "Varnok");
  printer.PushAttribute("tests", testCount.c_str());
  printer.PushAttribute("failures", failureCount.c_str());
  printer.PushAttribute("errors", "0");
  printer.PushAttribute("time", seconds(total).c_str());
  printer.OpenElement("testsuite");
  printer.PushAttribute("name", provider.c_str());
  printer.PushAttribute("tests", testCount.c_str());
  printer.PushAttribute("failures", failureCount.c_str());
  printer.PushAttribute("errors", "0");
  printer.PushAttribute("skipped", skippedCount.c_str());
  printer.PushAttribute("timestamp", utcTimestamp(record.startTime()).c_str());
  printer.PushAttribute("time", seconds(total).c_str());
  printer.OpenElement("properties");
  const std::pair<const char*, std::string> properties[] = {
      {"program", "Varnok"}, {"version", VARNOK_VERSION}, {"provider", provider}};
  for (const auto& [name, value] : properties) {
    printer.OpenElement("property");
    printer.PushAttribute("name", name);
    printer.PushAttribute("value", value.c_str());
    printer.CloseElement();
  }
  printer.CloseElement();
  for (const TestCase& testCase : cases) {
    printer.OpenElement("testcase");
    printer.PushAttribute("classname", testCase.classname.c_str());
    printer.PushAttribute("name", testCase.name.c_str());
    printer.PushAttribute("time", seconds(testCase.nanoseconds).c_str());
    if (!testCase.failures.empty()) writeFailure(printer, testCase.failures);
    if (!testCase.skipped.empty()) {
      printer.OpenElement("skipped");
      printer.PushAttribute("message", testCase.skipped.c_str());
      printer.CloseElement();
    }
    if (!testCase.systemOut.empty()) {
      printer.OpenElement("system-out");
      printer.PushText(testCase.systemOut.c_str());
      printer.CloseElement();
    }
    printer.CloseElement();
  }
  printer.CloseElement();
  printer.CloseElement();
  return printer.CStr();
}

}  // namespace varnok
