/*
 * Turns messages, status codes and verdicts into whole console lines, each finished by
 * console::endLine. Ordinary lines go to the wide output stream; warnings and errors go to the
 * narrow error stream. Status and verdict lines share writeLabel, so their results line up in one
 * column. Two file-wide pointers, the listener and the system text lookup, steer the output; their
 * setters return the previous value so that a caller can put it back. Neither pointer is locked.
 */
#include "report.h"

#include <cstring>

#include "console.h"
#include "control_characters.h"
#include "hex.h"
#include "report_listener.h"
#include "system_text.h"

namespace varnok {
namespace {

constexpr int kStatusField = 64;

// Not owned: whoever installs a listener keeps it alive until it is replaced or removed. Null
// means that nobody listens.
ReportListener* listener = nullptr;

// widen turns narrow text into wide text byte by byte: each byte becomes the
// wide character of the same value (0 to 255), whatever the locale.
std::wstring widen(const char* text) {
  std::wstring wide;
  // Without the step through unsigned char, a signed char of 0xE9 would be sign-extended instead
  // of becoming U+00E9.
  for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  return wide;
}

void writeWideLine(const std::string& prefix, const char* text, Indent indent) {
  std::wostream& out = console::wideOut();
  out << std::wstring(indent, L' ') << widen(prefix.c_str()) << widen(text);
  console::endLine(out);
}

void writeNarrowLine(const char* prefix, const char* text, Indent indent) {
  std::ostream& err = console::narrowErr();
  err << std::string(indent, ' ') << prefix << text;
  console::endLine(err);
}

// The leading space of each name separates it from the label field. Null sends statusResultText to
// the hexadecimal form and lets printStatus add a system text.
const char* namedResult(Status status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0x00000000u: return " OK";
    case 0x80090006u: return " BAD_SIGNATURE";
    case 0x8009000Au: return " BAD_TYPE";
    case 0x8009000Eu: return " NO_MEMORY";
    case 0x8009000Fu: return " ALREADY_EXISTS";
    case 0x80090026u: return " INVALID_HANDLE";
    case 0x80090027u: return " INVALID_PARAMETER";
    case 0x80090029u: return " NOT_SUPPORTED";
    default: return nullptr;
  }
}

// Called without a null check, so a replacement must be a real function.
SystemTextLookup systemTextLookup = lookupSystemText;

}  // namespace

SystemTextLookup setSystemTextLookup(SystemTextLookup lookup) {
  const SystemTextLookup replaced = systemTextLookup;
  systemTextLookup = lookup;
  return replaced;
}

std::string statusResultText(Status status) {
  if (const char* name = namedResult(status)) return name;
  // Unsigned, so that the shift brings in zeros and the loop ends for codes with the top bit set.
  // Digits go in front, lowest first, and without padding: 0x57 gives " 0x57".
  std::uint32_t value = static_cast<std::uint32_t>(status);
  std::string digits;
  do {
    digits.insert(digits.begin(), base::hexDigit(value & 0xFu, /*upper=*/false));
    value >>= 4;
  } while (value != 0);
  return " 0x" + digits;
}

void printLine(const char* text, Indent indent) { writeWideLine("", text, indent); }

void printInfo(const char* text, Indent indent) { writeWideLine("I: ", text, indent); }

void printWarning(const char* text, Indent indent) { writeNarrowLine("W: ", text, indent); }

void printError(const char* text, Indent indent) { writeNarrowLine("E: ", text, indent); }

void printEmptyLine() { console::endLine(console::wideOut()); }

namespace {

// writeLabel writes the indent and the label in its field. The field ends
// with the 64th character of the line; a label as long as the field or
// longer is written whole, and an indent above 64 leaves no field at all.
void writeLabel(std::wostream& out, const char* label, Indent indent) {
  // Signed on purpose: an indent of 70 gives -6 and so no padding, where an unsigned width would
  // wrap to a huge count. Indent 4 with a 10-character label gives 60 - 10 = 50 blanks.
  const int width = kStatusField - static_cast<int>(indent);
  const int labelLength = static_cast<int>(std::strlen(label));
  out << std::wstring(indent, L' ') << widen(label);
  if (labelLength < width) out << std::wstring(static_cast<std::size_t>(width - labelLength), L' ');
}

}  // namespace

void printStatus(const char* label, Status status, Indent indent, bool withSystemText) {
  std::wostream& out = console::wideOut();
  writeLabel(out, label, indent);
  out << widen(statusResultText(status).c_str());
  if (namedResult(status) == nullptr && withSystemText) {
    std::wstring text;
    if (systemTextLookup(status, text)) out << L" (" << text << L")";
  }
  console::endLine(out);
  if (listener != nullptr) listener->statusLine(label, status);
}

void printVerdict(const char* label, const char* verdict, Indent indent) {
  std::wostream& out = console::wideOut();
  writeLabel(out, label, indent);
  // The verdict brings no leading space of its own, unlike the status result texts.
  out << L' ' << widen(verdict);
  console::endLine(out);
}

void printSystemMessage(Status status) {
  std::wstring text;
  // Looked up before anything is written, so a status without a text leaves no blank line.
  if (!systemTextLookup(status, text)) return;
  std::wostream& out = console::wideOut();
  out << L' ' << text;
  console::endLine(out);
}

ReportListener* setReportListener(ReportListener* replacement) {
  ReportListener* const previous = listener;
  listener = replacement;
  return previous;
}

void noteEnumerationEnd(const char* function, Status status, bool normally) {
  if (listener != nullptr) listener->enumerationEnded(function, status, normally);
}

void printMisbehaviour(const char* text, Indent indent) {
  // The listener gets the bare text; the "E: " tag is added only on the console.
  printError(text, indent);
  if (listener != nullptr) listener->misbehaviour(text);
}

std::wstring displayable(const std::wstring& text) {
  std::wstring shown(text);
  for (wchar_t& c : shown) c = base::shownCharacter(c);
  return shown;
}

}  // namespace varnok
