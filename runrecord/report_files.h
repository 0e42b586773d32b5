// report_files.h: the record of a run as a file: JSON, JUnit XML or HTML,
// chosen by the file's ending, written atomically.
#pragma once

#include <chrono>
#include <string>

#include "run_record.h"

namespace varnok {

enum class ReportFormat { Json, JUnit, Html, Unknown };

// reportFormatOf tells the format by the file name's ending, without regard
// to case: ".json" for JSON, ".xml" for JUnit XML, ".html" or ".htm" for
// HTML, anything else Unknown.
ReportFormat reportFormatOf(const std::wstring& path);

// junitBuilt: this build can write JUnit XML. The Windows build has no XML
// library to write it with, and refuses ".xml" reports.
bool junitBuilt();

// jsonReport and junitReport render the record. Text is UTF-8.
std::string jsonReport(const RunRecord& record);
std::string junitReport(const RunRecord& record);
// htmlReport renders the record as one self-contained HTML page (UTF-8):
// the run's provider, program, start and options; a table of the items;
// the items that failed, whole, then the rest folded (<details>), each with
// its first failure and status lines, the vectors per file (the files that
// disagreed first, with every disagreement), the contract's checks (those
// that failed or warned first, the rest folded) and the load's table with its
// plots, inline SVG: the speed-up of every operation, one curve each, and
// per operation its operations per second against threads beside the
// ideal (the smallest thread count's rate times the threads, up to the
// machine's processors), a row below half of its ideal marked as not
// scaling. No script, style sheet, image or font comes from elsewhere.
std::string htmlReport(const RunRecord& record);

// writeReport renders the record in the format its ending names and writes
// it to path atomically: a temporary file in the same directory, written,
// flushed to disk, then renamed over path, so that a reader sees the old
// file or the whole new one, never a part. It returns false with the reason
// in error (and leaves nothing of its own behind) when the file cannot be
// written.
bool writeReport(const RunRecord& record, const std::wstring& path, std::string& error);

// writeFileAtomically is the atomic write of writeReport, for any bytes.
bool writeFileAtomically(const std::wstring& path, const std::string& bytes, std::string& error);

// toUtf8 encodes wide text as UTF-8, as the console does.
std::string toUtf8(const std::wstring& text);

// utcTimestamp is the time in ISO 8601 form, UTC, to the millisecond:
// "2011-05-01T12:00:00.000Z".
std::string utcTimestamp(std::chrono::system_clock::time_point time);

}  // namespace varnok
