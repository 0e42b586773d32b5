// fuzz_print_status: arbitrary labels, statuses and indents through the
// report lines.
//
// Input: the indent (one byte), the status (four bytes, little-endian), one
// byte whose bit 0 is withSystemText and whose bits 1 and 2 pick printStatus,
// printLine, printInfo or printError, then the label up to the first NUL.
//
// Each line is compared byte for byte with one spelled out here another way:
// snprintf lays out the indent and the label in its field ("%*s%-*s"), the
// result and the system text follow, all as Latin-1 bytes (each byte of
// narrow text is the wide character of the same value), and iconv turns the
// line into the UTF-8 that the console buffer writes. The system texts are
// the target's own (setSystemTextLookup): none for a status with bit 9 set,
// else "text " and the status's low byte as a character, with a line break
// after it when bit 8 is set. The streams must be left as they were found.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include "console.h"
#include "fuzz_support.h"
#include "report.h"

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
  std::snprintf(hex, sizeof hex, " 0x%x", static_cast<unsigned>(status));
  return hex;
}

// systemTextBytes is the target's system text as Latin-1 bytes; false when the
// status has none.
bool systemTextBytes(std::uint32_t status, std::string& text) {
  if ((status & 0x200u) != 0) return false;
  text = "text ";
  text.push_back(static_cast<char>(status & 0xFFu));
  if ((status & 0x100u) != 0) text += "\r\n";
  return true;
}

bool fuzzSystemText(varnok::Status status, std::wstring& text) {
  std::string bytes;
  if (!systemTextBytes(static_cast<std::uint32_t>(status), bytes)) return false;
  text.clear();
  for (char c : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return true;
}

// laidOut is indent spaces and then text left adjusted in a field of width
// characters (no field when width is 0 or less), by snprintf.
std::string laidOut(unsigned indent, const std::string& text, int width) {
  // A negative width would mean left adjustment to its absolute value.
  const int field = width > 0 ? width : 0;
  std::vector<char> line(indent + text.size() + static_cast<std::size_t>(field) + 1);
  const int written = std::snprintf(line.data(), line.size(), "%*s%-*s", static_cast<int>(indent), "", field,
                                    text.c_str());
  FUZZ_CHECK(written >= 0, "snprintf");
  return std::string(line.data(), static_cast<std::size_t>(written));
}

std::string expectedStatusLine(const std::string& label, std::uint32_t status, unsigned indent, bool withSystemText) {
  std::string line = laidOut(indent, label, 64 - static_cast<int>(indent)) + expectedResult(status);
  std::string text;
  if (withSystemText && namedText(status) == nullptr && systemTextBytes(status, text)) line += " (" + text + ")";
  return widenedUtf8(line + "\n");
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
  static const varnok::SystemTextLookup installed = varnok::setSystemTextLookup(fuzzSystemText);
  (void)installed;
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
  // A label without a line break makes exactly one line, unless a system text
  // (which may hold line breaks) follows it.
  const std::string& written = function == 3 ? err : out;
  std::string text;
  const bool shownText = function == 0 && withSystemText && namedText(status) == nullptr && systemTextBytes(status, text);
  if (label.find('\n') == std::string::npos && !shownText) {
    FUZZ_CHECK(written.find('\n') == written.size() - 1, context);
  }
  return 0;
}
