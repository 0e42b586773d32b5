/*
 * Recognises the extra command-line options one argument at a time and stores what they ask for in
 * the shared extraOptions. matchExtraOption tries the option names in turn, through valueOf where
 * a value may follow "=" and through isSwitch where the name must stand alone. Number values then
 * go to small parsers that check the whole text and write their result only on success, so a bad
 * number leaves the earlier setting in place. A bad value ends in refuse, which prints the reason,
 * while an argument that matches no name falls through to None.
 */
#include "extra_options.h"

#include <algorithm>

#include "ascii_case.h"
#include "report.h"
#include "locate.h"
#include "report_files.h"

namespace varnok {

ExtraOptions extraOptions;

namespace {

#if defined(VARNOK_LOAD)
// Being a constant and not a condition around the option code, it lets both builds recognise
// "--load" and "--threads", so a build without the load item refuses them by name instead of
// returning None.
constexpr bool kLoadBuilt = true;
#else
constexpr bool kLoadBuilt = false;
#endif

// startsWithIgnoringCase compares as the classic options do; on a match,
// rest points past the prefix.
bool startsWithIgnoringCase(const wchar_t* text, const wchar_t* prefix, const wchar_t*& rest) {
  for (; *prefix != L'\0'; ++text, ++prefix) {
    // The check for the end of text stops an argument shorter than the prefix, such as "--rep"
    // against "--report", before the loop could step past its terminator.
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
  // Whatever else follows the name makes it a different word: "--reports" is no match for
  // "--report".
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
    // Checked after every digit, so value is at most 1000 before the next multiplication and
    // reaches 10009 at most, far from overflow. Leading zeros are harmless: "0005" gives 5.
    if (value > kMaxBenchRuns) return false;
  }
  if (value == 0) return false;
  runs = value;
  return true;
}

// parseDecimal reads a decimal number without sign or space, stopping as
// soon as it passes the bound, so that no number of digits can overflow it.
bool parseDecimal(const wchar_t* begin, const wchar_t* end, std::uint32_t bound, std::uint32_t& value) {
  if (begin == end) return false;
  std::uint64_t number = 0;
  for (const wchar_t* c = begin; c != end; ++c) {
    if (*c < L'0' || *c > L'9') return false;
    number = number * 10 + static_cast<std::uint64_t>(*c - L'0');
    if (number > bound) return false;
  }
  value = static_cast<std::uint32_t>(number);
  return true;
}

// parseSeconds reads "S", "S.F" with at most three decimals, as
// milliseconds above 0 and at most bound.
bool parseSeconds(const wchar_t* text, std::uint32_t& milliseconds, std::uint32_t bound = kMaxLoadMilliseconds) {
  const wchar_t* point = text;
  while (*point != L'\0' && *point != L'.') ++point;
  const wchar_t* end = point;
  while (*end != L'\0') ++end;
  std::uint32_t whole = 0, fraction = 0;
  // The point itself is not passed on, so "2" and "2.5" both give whole 2 here. A text without
  // digits before the point, such as ".5", is an empty range and is refused.
  if (!parseDecimal(text, point, bound / 1000, whole)) return false;
  if (*point == L'.') {
    const std::size_t decimals = static_cast<std::size_t>(end - point - 1);
    if (decimals == 0 || decimals > 3 || !parseDecimal(point + 1, end, 999, fraction)) return false;
    // Scales the digits to thousandths: "1.5" has one decimal, so 5 becomes 500 and the total 1500
    // ms, while "1.05" has two and gives 1050 ms.
    for (std::size_t i = decimals; i < 3; ++i) fraction *= 10;
  }
  const std::uint64_t total = static_cast<std::uint64_t>(whole) * 1000 + fraction;
  // The bound on whole seconds alone would let "3600.001" through; its total of 3600001 is caught
  // here, as is the zero of "0.000".
  if (total == 0 || total > bound) return false;
  milliseconds = static_cast<std::uint32_t>(total);
  return true;
}

// parseThreads reads thread counts separated by commas into increasing order.
bool parseThreads(const wchar_t* text, std::vector<unsigned>& threads) {
  std::vector<unsigned> counts;
  const wchar_t* begin = text;
  for (;;) {
    const wchar_t* end = begin;
    while (*end != L'\0' && *end != L',') ++end;
    std::uint32_t count = 0;
    // An empty piece, as in "1,,2" or after a trailing comma, fails in parseDecimal because its
    // range is empty.
    if (!parseDecimal(begin, end, kMaxLoadThreads, count) || count == 0) return false;
    // Compares numbers and not text, so "4,04" is refused as a duplicate.
    if (std::find(counts.begin(), counts.end(), count) != counts.end()) return false;
    counts.push_back(count);
    if (*end == L'\0') break;
    begin = end + 1;
  }
  std::sort(counts.begin(), counts.end());
  // Assigned only once the whole list has passed, so a refused list leaves the previous counts
  // untouched.
  threads = counts;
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
      case ReportFormat::Html:
        break;
      case ReportFormat::JUnit:
        if (!junitBuilt()) return refuse("--report=FILE: this build writes no JUnit XML; name a .json file.");
        break;
      case ReportFormat::Unknown:
        return refuse("--report=FILE takes a file name ending in .json (JSON), .xml (JUnit XML) or .html (HTML).");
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
  if (valueOf(argument, L"--trace", value)) {
    if (*value == L'\0') return refuse("--trace=FILE needs a file name.");
    // A non-empty name doubles as the mark that the option was given, which works because the line
    // above refuses empty names.
    if (!extraOptions.trace.empty()) return refuse("--trace=FILE may be given once.");
    extraOptions.trace = value;
    return ExtraMatch::Taken;
  }
  if (valueOf(argument, L"--vectors", value)) {
    // Both "--vectors" and "--vectors=" yield an empty value, so the character before it tells
    // them apart: "s" selects the shipped files, "=" means a missing path. Reading value[-1] is
    // within the argument because value lies past the matched name.
    const bool shipped = *value == L'\0' && value[-1] != L'=';
    if (!shipped && *value == L'\0') return refuse("--vectors=PATH needs a path.");
    std::string why;
    if (!vectors::findVectorFiles(shipped ? std::wstring() : std::wstring(value), extraOptions.vectorFiles, why)) {
      return refuse(why.c_str());
    }
    extraOptions.vectors = true;
    return ExtraMatch::Taken;
  }
  // Tested separately because valueOf gives an empty value for "--load" and "--load=" alike; the
  // first takes the default duration, the second is refused by parseSeconds.
  const bool loadAlone = isSwitch(argument, L"--load");
  if (loadAlone || valueOf(argument, L"--load", value)) {
    if (!kLoadBuilt) return refuse("--load: this build has no load item; it runs on Linux.");
    std::uint32_t milliseconds = kDefaultLoadMilliseconds;
    if (!loadAlone && !parseSeconds(value, milliseconds)) {
      return refuse("--load=SECONDS takes a number of seconds above 0 and at most 3600, with at most three decimals.");
    }
    extraOptions.loadMilliseconds = milliseconds;
    return ExtraMatch::Taken;
  }
  if (valueOf(argument, L"--threads", value)) {
    if (!kLoadBuilt) return refuse("--threads: this build has no load item; it runs on Linux.");
    if (!parseThreads(value, extraOptions.loadThreads)) {
      return refuse("--threads=LIST takes thread counts from 1 to 256, separated by commas, each once.");
    }
    // Fills in the default only when no duration is set, so "--load=5" and "--threads=2" give 5000
    // ms in either order.
    if (extraOptions.loadMilliseconds == 0) extraOptions.loadMilliseconds = kDefaultLoadMilliseconds;
    return ExtraMatch::Taken;
  }
  if (valueOf(argument, L"--call-timeout", value)) {
    if (!parseSeconds(value, extraOptions.callTimeoutMilliseconds, kMaxCallTimeoutMilliseconds)) {
      return refuse(
          "--call-timeout=SECONDS takes a number of seconds above 0 and at most 86400, with at most three decimals.");
    }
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
  if (isSwitch(argument, L"--contract")) {
    extraOptions.contract = true;
    return ExtraMatch::Taken;
  }
  // Compared as a whole, since isSwitch above rejects anything after "--cleanup".
  if (base::equalsIgnoringAsciiCase(argument, L"--cleanup=list")) {
    extraOptions.cleanup = true;
    extraOptions.cleanupListOnly = true;
    return ExtraMatch::Taken;
  }
  if (isSwitch(argument, L"--summary")) {
    extraOptions.summary = true;
    return ExtraMatch::Taken;
  }
  return ExtraMatch::None;
}

}  // namespace varnok
