// report.h: the line formats through which every listing and test writes.
//
// Free functions without state and without a result. Narrow text written to
// the wide stream is widened byte by byte (each byte becomes the wide
// character of the same value). Every line ends with the stream's newline and
// a flush. Nothing here leaves a setting behind on a stream.
#pragma once

#include <cstdint>
#include <string>

namespace varnok {

using Indent = std::uint8_t;
// A status as the key storage library returns it: 32-bit signed, 0 is success.
using Status = std::int32_t;

// printLine writes indent spaces, the text and an end of line on wide
// standard output.
void printLine(const char* text, Indent indent);
// printInfo writes indent spaces, "I: " and the text on wide standard output.
void printInfo(const char* text, Indent indent);
// printWarning writes indent spaces, "W: " and the text on narrow standard error.
void printWarning(const char* text, Indent indent);
// printError writes indent spaces, "E: " and the text on narrow standard error.
void printError(const char* text, Indent indent);
// printEmptyLine writes an end of line alone on wide standard output.
void printEmptyLine();
// printStatus writes the status line of one platform call: the label left
// adjusted in a field that ends with the 64th character of the line, then the
// result text (" OK", one of seven names, or " 0x" and the code in lowercase
// hexadecimal, followed with withSystemText by the system text in parentheses).
void printStatus(const char* label, Status status, Indent indent, bool withSystemText);
// printVerdict writes a line that judges a call rather than reports its
// status: the label as printStatus lays it out, then one space and the
// verdict ("KEPT", "FAILED", ...). No listener hears it as a status line.
void printVerdict(const char* label, const char* verdict, Indent indent);
// printSystemMessage writes one space, the system text for the status and an
// end of line; nothing when the system has no text for it.
void printSystemMessage(Status status);

// SystemTextLookup is where printStatus and printSystemMessage take the
// system texts from (lookupSystemText's contract). The program always uses
// lookupSystemText; setSystemTextLookup puts another in its place, so that a
// test can set the texts it expects, and returns the one it replaced.
using SystemTextLookup = bool (*)(Status status, std::wstring& text);
SystemTextLookup setSystemTextLookup(SystemTextLookup lookup);

// statusResultText is the result part of a status line without system text:
// " OK", a name such as " INVALID_HANDLE", or " 0x" and lowercase hexadecimal.
std::string statusResultText(Status status);

// displayable returns the text with every control character (U+0000 to
// U+001F and U+007F to U+009F) replaced by '.', so that names and data from
// outside can neither break a line nor drive the terminal.
std::wstring displayable(const std::wstring& text);

}  // namespace varnok
