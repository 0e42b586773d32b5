// call_trace.h: a trace, as the run goes, of every call a key store's
// backend makes below the seam, for the authors of what it calls.
//
// On Linux the PKCS#11 bridge writes one line per call into a module: the
// function, its chief arguments (slots, sessions, object handles,
// mechanisms, the attribute types and lengths of templates, buffer lengths;
// never an attribute's value and never a PIN), the return value by name and
// the call's duration. Each line is handed over in two parts, its start
// before the call and its end after it, so that a trace written out at once
// ends, after a crash, with the call that crashed. What a module writes to
// the standard streams during a call follows its line. The seam's own calls
// are traced through the call observer (call_timing.h).
#pragma once

#include <atomic>
#include <cstddef>

namespace keystore {

// TraceWriter takes the next piece of the trace (UTF-8, lines ended by
// "\n"). It is called on the thread of the seam call, between the module's
// calls.
using TraceWriter = void (*)(const char* text, std::size_t size);

inline std::atomic<TraceWriter>& traceWriterSlot() {
  static std::atomic<TraceWriter> writer{nullptr};
  return writer;
}

// setTraceWriter installs a writer (null removes it) and returns the one it
// replaces.
inline TraceWriter setTraceWriter(TraceWriter writer) { return traceWriterSlot().exchange(writer); }

}  // namespace keystore
