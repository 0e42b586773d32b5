#include "extra_options.h"

#include "ascii_case.h"
#include "report.h"
#include "locate.h"
#include "report_files.h"

namespace varnok {

ExtraOptions extraOptions;

namespace {

// startsWithIgnoringCase compares as the classic options do; on a match,
// rest points past the prefix.
bool startsWithIgnoringCase(const wchar_t* text, const wchar_t* prefix, const wchar_t*& rest) {
  for (; *prefix != L'\0'; ++text, ++prefix) {
    if (*text == L'\0' || base::lowerAscii(*text) != base::lowerAscii(*prefix)) return false;
  }
  rest = text;
  return true;
}

// valueOf matches "--name=value", and "--name" alone as an empty value.
bool valueOf(const wchar_t* argument, const wchar_t* name, const wchar_t*& value) {
  const wchar_t* rest = nullptr;
  if (!startsWithIgnoringCase(argument, name, rest)) return false;
  if (*rest == L'\0') {
    value = rest;
    return true;
  }
  if (*rest != L'=') return false;
  value = rest + 1;
  return true;
}

bool isSwitch(const wchar_t* argument, const wchar_t* name) {
  const wchar_t* rest = nullptr;
  return startsWithIgnoringCase(argument, name, rest) && *rest == L'\0';
}

ExtraMatch refuse(const char* why) {
  printError(why, 0);
  return ExtraMatch::Refused;
}

// parseRuns reads a decimal count without sign or space, stopping as soon as
// it passes the bound, so that no number of digits can overflow it.
bool parseRuns(const wchar_t* text, unsigned& runs) {
  if (*text == L'\0') return false;
  unsigned value = 0;
  for (; *text != L'\0'; ++text) {
    if (*text < L'0' || *text > L'9') return false;
    value = value * 10 + static_cast<unsigned>(*text - L'0');
    if (value > kMaxBenchRuns) return false;
  }
  if (value == 0) return false;
  runs = value;
  return true;
}

}  // namespace

ExtraMatch matchExtraOption(const wchar_t* argument) {
  const wchar_t* value = nullptr;
  if (valueOf(argument, L"--report", value)) {
    if (*value == L'\0') return refuse("--report=FILE needs a file name.");
    const std::wstring file(value);
    switch (reportFormatOf(file)) {
      case ReportFormat::Json:
        break;
      case ReportFormat::JUnit:
        if (!junitBuilt()) return refuse("--report=FILE: this build writes no JUnit XML; name a .json file.");
        break;
      case ReportFormat::Unknown:
        return refuse("--report=FILE takes a file name ending in .json (JSON) or .xml (JUnit XML).");
    }
    extraOptions.reports.push_back(file);
    return ExtraMatch::Taken;
  }
  if (valueOf(argument, L"--bench", value)) {
    if (!parseRuns(value, extraOptions.benchRuns)) {
      static const std::string why =
          "--bench=N takes a number of runs N from 1 to " + std::to_string(kMaxBenchRuns) + ".";
      return refuse(why.c_str());
    }
    return ExtraMatch::Taken;
  }
  if (valueOf(argument, L"--vectors", value)) {
    const bool shipped = *value == L'\0' && value[-1] != L'=';
    if (!shipped && *value == L'\0') return refuse("--vectors=PATH needs a path.");
    std::string why;
    if (!vectors::findVectorFiles(shipped ? std::wstring() : std::wstring(value), extraOptions.vectorFiles, why)) {
      return refuse(why.c_str());
    }
    extraOptions.vectors = true;
    return ExtraMatch::Taken;
  }
  if (isSwitch(argument, L"--strict")) {
    extraOptions.strict = true;
    return ExtraMatch::Taken;
  }
  if (isSwitch(argument, L"--cleanup")) {
    extraOptions.cleanup = true;
    return ExtraMatch::Taken;
  }
  return ExtraMatch::None;
}

}  // namespace varnok
