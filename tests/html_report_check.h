// html_report_check.h: an HTML report checked in headless Chromium by
// tests/html_report_check.py (VARNOK_HTML_REPORT_CHECK, set by the test's
// target) against the JSON report of the same run.
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// checkHtmlReport runs the check on the two reports, its screenshot (of a
// window of the size given as "WIDTHxHEIGHT", or the check's own) written to
// screenshot, and gives its output (standard error too): the line of what
// it checked, or each fault, and "(html_report_check.py failed)" when it
// found one or could not run.
inline std::string checkHtmlReport(const std::string& html, const std::string& json, const std::string& screenshot,
                                   const std::string& window = "") {
  const std::string command = std::string("python3 ") + VARNOK_HTML_REPORT_CHECK + " '" + html + "' '" + json +
                              "' '" + screenshot + "' " + window + " 2>&1 </dev/null";
  std::string text;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed (html_report_check.py failed)";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (pclose(pipe) != 0) text += "(html_report_check.py failed)";
  return text;
}

// htmlReportChecked: the check's output says it checked, and found nothing.
inline bool htmlReportChecked(const std::string& output) {
  return output.rfind("checked ", 0) == 0 && output.find("failed)") == std::string::npos;
}

}  // namespace testing_support
