// fuzz_print_status: arbitrary labels, statuses and indents through the
// report lines.
//
// Input: the indent (one byte), the status (four bytes, little-endian), one
// byte whose bit 0 is withSystemText and whose bits 1 and 2 pick printStatus,
// printLine, printInfo or printError, then the label up to the first NUL.
//
// Each line is compared byte for byte with one built here: indent spaces,
// the label widened byte by byte, fill to the 64th column, the result text
// and one line feed; the streams must be left as they were found.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <string>

#include "console.h"
#include "fuzz_support.h"
#include "report.h"
#include "system_text.h"

namespace {

using fuzzing::widenedUtf8;

struct Named {
  std::uint32_t status;
  const char* text;
};

// The eight statuses a status line names; every other one is a number.
const Named kNamed[] = {
    {0x00000000u, " OK"},
    {0x80090006u, " BAD_SIGNATURE"},
    {0x8009000Au, " BAD_TYPE"},
    {0x8009000Eu, " NO_MEMORY"},
    {0x8009000Fu, " ALREADY_EXISTS"},
    {0x80090026u, " INVALID_HANDLE"},
    {0x80090027u, " INVALID_PARAMETER"},
    {0x80090029u, " NOT_SUPPORTED"},
};

const char* namedText(std::uint32_t status) {
  for (const Named& n : kNamed) {
    if (n.status == status) return n.text;
  }
  return nullptr;
}

std::string expectedResult(std::uint32_t status) {
  if (const char* name = namedText(status)) return name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
  return std::string(" 0x") + hex;
}

std::string expectedStatusLine(const std::string& label, std::uint32_t status, unsigned indent, bool withSystemText) {
  std::string line(indent, ' ');
  line += widenedUtf8(label);
  const int width = 64 - static_cast<int>(indent);
  if (static_cast<int>(label.size()) < width) line.append(static_cast<std::size_t>(width) - label.size(), ' ');
  line += expectedResult(status);
  char text[varnok::kSystemTextSize];
  if (withSystemText && namedText(status) == nullptr &&
      varnok::lookupSystemText(static_cast<std::int32_t>(status), text)) {
    line += " (" + widenedUtf8(text) + ")";
  }
  return line + "\n";
}

// Settings is what a report line must leave on a stream as it found it.
struct Settings {
  std::ios_base::fmtflags flags;
  std::streamsize width;
  bool operator==(const Settings& other) const { return flags == other.flags && width == other.width; }
};

Settings settings(const std::ios_base& stream) { return {stream.flags(), stream.width()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const unsigned indent = data[0];
  const std::uint32_t status = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                               static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  const bool withSystemText = (data[5] & 1) != 0;
  const int function = (data[5] >> 1) & 3;
  const auto* begin = reinterpret_cast<const char*>(data + 6);
  const auto* nul = static_cast<const char*>(std::memchr(begin, 0, size - 6));
  const std::string label(begin, nul != nullptr ? nul : begin + (size - 6));
  const std::string context = "indent " + std::to_string(indent) + " status " + expectedResult(status) +
                              " function " + std::to_string(function);

  std::string out, err, expectedOut, expectedErr;
  bool streamsGood = false, streamsUntouched = false;
  {
    varnok::console::Capture capture;
    std::wostream& wide = varnok::console::wideOut();
    std::ostream& narrow = varnok::console::narrowErr();
    const Settings wideBefore = settings(wide), narrowBefore = settings(narrow);
    const auto level = static_cast<varnok::Indent>(indent);
    switch (function) {
      case 0:
        varnok::printStatus(label.c_str(), static_cast<varnok::Status>(status), level, withSystemText);
        expectedOut = expectedStatusLine(label, status, indent, withSystemText);
        // The result text is the one every other Part builds on.
        FUZZ_CHECK(varnok::statusResultText(static_cast<varnok::Status>(status)) == expectedResult(status), context);
        break;
      case 1:
        varnok::printLine(label.c_str(), level);
        expectedOut = std::string(indent, ' ') + widenedUtf8(label) + "\n";
        break;
      case 2:
        varnok::printInfo(label.c_str(), level);
        expectedOut = std::string(indent, ' ') + "I: " + widenedUtf8(label) + "\n";
        break;
      default:
        varnok::printError(label.c_str(), level);
        expectedErr = std::string(indent, ' ') + "E: " + label + "\n";
        break;
    }
    out = capture.out();
    err = capture.err();
    streamsGood = wide.good() && narrow.good();
    streamsUntouched = settings(wide) == wideBefore && settings(narrow) == narrowBefore;
  }

  FUZZ_CHECK(out == expectedOut, context + "\n got: " + out + "\nwant: " + expectedOut);
  FUZZ_CHECK(err == expectedErr, context + "\n got: " + err + "\nwant: " + expectedErr);
  FUZZ_CHECK(streamsGood, context);
  FUZZ_CHECK(streamsUntouched, context);
  // A label without a line break makes exactly one line.
  const std::string& written = function == 3 ? err : out;
  if (label.find('\n') == std::string::npos) {
    FUZZ_CHECK(written.find('\n') == written.size() - 1, context);
  }
  return 0;
}
