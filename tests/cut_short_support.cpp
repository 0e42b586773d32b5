/*
 * Checks what a run stopped partway leaves behind, in its console output and in its report. One
 * side reduces the report to a flat list of strings and the other builds the list expected for a
 * given item, so a test can compare the two directly. Items are counted from zero throughout.
 */
#include "cut_short_support.h"

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "report_summary.h"

namespace cut_short {
namespace {

// Matches do not overlap, since the search resumes past the whole match; an empty what would never
// advance.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

}  // namespace

void PrintTo(const Moment& moment, std::ostream* os) {
  *os << moment.action << " after line " << moment.line << " (" << moment.what << ")";
}

void expectStartedItems(const std::string& out, int item) {
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(occurrences(out, kItemMarks[i]), i <= item ? 1u : 0u) << kItemIds[i] << " in\n" << out;
  }
  // The tests are the items from the third on; each one that ended before
  // the item in progress has its DONE line, and the one in progress none.
  const int done = item <= 2 ? 0 : item - 2;
  // With item 4 in progress, items 2 and 3 have ended, so two DONE lines are expected.
  EXPECT_EQ(occurrences(out, "\nDONE\n"), static_cast<std::size_t>(done)) << out;
  EXPECT_EQ(out.find("I: Application is done."), std::string::npos) << out;
}

std::vector<std::string> reportedItems(const std::string& reportPath) {
  std::string text;
  if (!testing_support::runReportSummary(reportPath, text)) return {"report_summary.py failed: " + text};
  std::vector<std::string> items;
  std::string cut;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Without a second space the count wraps to a huge value and substr takes the rest of the
    // line.
    if (line.rfind("item ", 0) == 0) items.push_back(line.substr(5, line.find(' ', 5) - 5));
    // Marks the item read last, so this relies on the line following its item.
    if (line == "  cut short" && !items.empty()) items.back() += " cut short";
    if (line.rfind("cutShort ", 0) == 0) cut = "cut short: " + line.substr(line.find(" | ") + 3);
  }
  if (!cut.empty()) items.push_back(cut);
  return items;
}

std::vector<std::string> expectedReportedItems(int item, const std::string& message) {
  std::vector<std::string> items;
  // Item 2 gives three ids, only the third marked.
  for (int i = 0; i <= item && i < kItems; ++i) items.push_back(std::string(kItemIds[i]) + (i == item ? " cut short" : ""));
  items.push_back("cut short: " + message);
  return items;
}

std::vector<std::string> stoppingEnvironment(std::vector<std::string> environment, long line, const char* action) {
  environment.push_back("VARNOK_STOP_AFTER_LINE=" + std::to_string(line));
  environment.push_back(std::string("VARNOK_STOP_ACTION=") + action);
  return environment;
}

}  // namespace cut_short
