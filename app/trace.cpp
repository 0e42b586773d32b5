#include "trace.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "call_timing.h"
#include "call_trace.h"
#include "trace_file.h"

namespace varnok {
namespace {

keystore::CallObserver nextObserver = nullptr;

// Calls on many threads write their lines at once. A PKCS#11 line comes in
// two pieces (its call, then its result and the line's end), so that a trace
// cut short by a crash ends with the call under way; while one thread's line
// is open, the other threads' pieces wait, and follow it, each line whole,
// once it ends.
struct Gate {
  std::mutex lock;
  bool open = false;  // a line's first piece is written, its end is not
  std::thread::id owner;
  std::string waiting;  // whole lines of other threads
};

Gate& gate() {
  static Gate* instance = new Gate;  // never destroyed: calls at exit still trace
  return *instance;
}

// unfinished is the start of this thread's line while it waits. A plain
// pointer, made when needed and dropped when empty: a thread-local object
// with a destructor would be gone at exit, when calls still trace.
thread_local std::string* unfinished = nullptr;

void put(const char* text, std::size_t size) {
  Gate& g = gate();
  std::lock_guard<std::mutex> guard(g.lock);
  const bool ends = size > 0 && text[size - 1] == '\n';
  const std::thread::id me = std::this_thread::get_id();
  if (g.open && g.owner != me) {
    if (unfinished == nullptr) unfinished = new std::string;
    unfinished->append(text, size);
    if (ends) {
      g.waiting += *unfinished;
      delete unfinished;
      unfinished = nullptr;
    }
    return;
  }
  if (unfinished != nullptr) {
    // This thread's line waited while another's was open; it goes now.
    unfinished->append(text, size);
    trace_file::write(unfinished->data(), unfinished->size());
    delete unfinished;
    unfinished = nullptr;
  } else {
    trace_file::write(text, size);
  }
  if (!ends) {
    g.open = true;
    g.owner = me;
    return;
  }
  if (g.open) {
    g.open = false;
    if (!g.waiting.empty()) trace_file::write(g.waiting.data(), g.waiting.size());
    g.waiting.clear();
  }
}

void writePiece(const char* text, std::size_t size) { put(text, size); }

void observe(const char* function, std::uint64_t nanoseconds) {
  char line[160];
  const double us = static_cast<double>(nanoseconds) / 1000.0;
  const int n = us < 1000 ? std::snprintf(line, sizeof line, "%s  [%.0f us]\n", function, us)
                          : std::snprintf(line, sizeof line, "%s  [%.3f ms]\n", function, us / 1000.0);
  if (n > 0) put(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  if (nextObserver != nullptr) nextObserver(function, nanoseconds);
}

}  // namespace

const std::string& traceFailure() { return trace_file::failure(); }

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
