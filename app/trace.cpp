#include "trace.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "call_timing.h"
#include "call_trace.h"
#include "trace_file.h"

namespace varnok {
namespace {

keystore::CallObserver nextObserver = nullptr;

void writePiece(const char* text, std::size_t size) { trace_file::write(text, size); }

void observe(const char* function, std::uint64_t nanoseconds) {
  char line[160];
  const double us = static_cast<double>(nanoseconds) / 1000.0;
  const int n = us < 1000 ? std::snprintf(line, sizeof line, "%s  [%.0f us]\n", function, us)
                          : std::snprintf(line, sizeof line, "%s  [%.3f ms]\n", function, us / 1000.0);
  if (n > 0) trace_file::write(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  if (nextObserver != nullptr) nextObserver(function, nanoseconds);
}

}  // namespace

bool startTrace(const std::wstring& path, std::string& why) {
  if (!trace_file::open(path, why)) return false;
  static const char kHeader[] =
      "# Varnok trace: one line per call, with its duration. A seam call's line (NCrypt..., at the\n"
      "# margin) follows the indented lines of the PKCS#11 calls it made (C_..., with their chief\n"
      "# arguments and return value); what a module wrote to standard output or standard error\n"
      "# follows the call it came during.\n";
  trace_file::write(kHeader, sizeof kHeader - 1);
  nextObserver = keystore::setCallObserver(observe);
  keystore::setTraceWriter(writePiece);
  return true;
}

}  // namespace varnok
