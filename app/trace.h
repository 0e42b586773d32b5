// trace.h: "--trace=FILE", a trace of the run for provider authors.
//
// Every seam call writes a line (its function and duration) when it returns,
// after the lines of the PKCS#11 calls it made, which the bridge writes
// (keystore/call_trace.h); the PIN never appears. Each piece goes to the file
// at once, unbuffered, so that a crash leaves the trace up to the call that
// crashed.
#pragma once

#include <string>

namespace varnok {

// startTrace creates (or empties) the file and starts the trace: false, with
// the system's reason, when the file cannot be opened.
bool startTrace(const std::wstring& path, std::string& why);

// traceFailure is the system's reason of the first write to the trace's
// file that failed (a full disk): empty while none did.
const std::string& traceFailure();

}  // namespace varnok
