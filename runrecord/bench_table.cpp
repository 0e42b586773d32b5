/*
 * Prints the benchmark's latency table through printLine. A first pass over the items finds the
 * width of the name column; a second prints titles and rows, computing the figures from each row's
 * samples on the way. Headings and rows share the same padding helpers, which keeps their columns
 * in line.
 */
#include "bench_table.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace varnok {
namespace {

constexpr int kNumberWidth = 12;

// A text that already fills the width comes back uncut, with no space after it.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string column(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.1f", kNumberWidth, value);
  return text;
}

std::string column(const char* text) {
  const std::string shown(text);
  return shown.size() >= kNumberWidth ? shown : std::string(kNumberWidth - shown.size(), ' ') + shown;
}

}  // namespace

void printBenchTable(const RunRecord& record) {
  const std::string header =
      "BENCH - Seam call latency over " + std::to_string(record.benchRuns()) + " runs (microseconds):";
  printLine(header.c_str(), 0);
  if (record.benchItems().empty()) {
    printLine("No calls were made.", 1);
    printEmptyLine();
    return;
  }
  // The name column holds the widest item title (at indent 1) or call name
  // (at indent 2).
  std::size_t width = std::string("Call").size() + 1;
  // Widths count from indent 1. A call name of 20 characters needs 22: one more for its deeper
  // indent, one for a space before the numbers.
  for (const BenchItem& item : record.benchItems()) {
    width = std::max(width, item.title.size() + 2);
    for (const BenchRow& row : item.rows) width = std::max(width, row.call.size() + 2);
  }
  const std::string headings = padded("Call", width) + column("Count") + column("Median") + column("P95") +
                               column("Max") + column("Ops/s");
  printLine(headings.c_str(), 1);
  for (const BenchItem& item : record.benchItems()) {
    printLine((item.title + ":").c_str(), 1);
    for (const BenchRow& row : item.rows) {
      const BenchFigures figures = benchFigures(row.samples);
      // One less than the headings' width, since the row starts one space further right.
      const std::string text = padded(row.call, width - 1) + column(std::to_string(figures.count).c_str()) +
                               column(figures.medianMicroseconds) +
                               column(figures.p95Microseconds) + column(figures.maxMicroseconds) +
                               column(figures.operationsPerSecond);
      printLine(text.c_str(), 2);
    }
  }
  printEmptyLine();
}

}  // namespace varnok
