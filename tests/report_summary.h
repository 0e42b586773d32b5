// report_summary.h: what tests/report_summary.py (VARNOK_REPORT_SUMMARY, set
// by the test's target) reads in a report file, Python's parsers being the
// independent reader of the reports.
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// runReportSummary puts the script's output (standard error too) into text:
// false when it could not run or failed.
inline bool runReportSummary(const std::string& path, std::string& text) {
  const std::string command = std::string("python3 ") + VARNOK_REPORT_SUMMARY + " '" + path + "' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    text = "popen failed";
    return false;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  return pclose(pipe) == 0;
}

// reportSummary is the script's output, marked when the script failed.
inline std::string reportSummary(const std::string& path) {
  std::string text;
  if (!runReportSummary(path, text)) text += "(report_summary.py failed)";
  return text;
}

}  // namespace testing_support
