// report_files.h: the record of a run as a file: JSON or JUnit XML, chosen
// by the file's ending, written atomically.
#pragma once

#include <chrono>
#include <string>

#include "run_record.h"

namespace varnok {

enum class ReportFormat { Json, JUnit, Unknown };

// reportFormatOf tells the format by the file name's ending, without regard
// to case: ".json" for JSON, ".xml" for JUnit XML, anything else Unknown.
ReportFormat reportFormatOf(const std::wstring& path);

// junitBuilt: this build can write JUnit XML. The Windows build has no XML
// library to write it with, and refuses ".xml" reports.
bool junitBuilt();

// jsonReport and junitReport render the record. Text is UTF-8.
std::string jsonReport(const RunRecord& record);
std::string junitReport(const RunRecord& record);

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
