#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "report.h"
#include "system_text.h"
#include "test_support.h"

namespace {

using testing_support::status;
using varnok::printStatus;

// The system text as the status line shows it, or "" where the system has none.
std::string shownSystemText(varnok::Status code) {
  char text[varnok::kSystemTextSize];
  if (!varnok::lookupSystemText(code, text)) return "";
  return std::string(" (") + text + ")";
}

class ReportTest : public ::testing::Test {
 protected:
  varnok::console::Capture capture;
};

// The result texts of Part "status line": the eight named codes, and numbers
// for the rest (lowercase, no leading zeros, 32 bits read as unsigned).
struct ResultCase {
  std::uint32_t code;
  const char* result;
};

const ResultCase kResults[] = {
    {0x00000000u, " OK"},
    {0x80090006u, " BAD_SIGNATURE"},
    {0x8009000Au, " BAD_TYPE"},
    {0x8009000Eu, " NO_MEMORY"},
    {0x8009000Fu, " ALREADY_EXISTS"},
    {0x80090026u, " INVALID_HANDLE"},
    {0x80090027u, " INVALID_PARAMETER"},
    {0x80090029u, " NOT_SUPPORTED"},
    {0x8009002Au, " 0x8009002a"},
    {0x80090005u, " 0x80090005"},
    {0x80090007u, " 0x80090007"},
    {0xFFFFFFFFu, " 0xffffffff"},
    {0x00000001u, " 0x1"},
    {0x00ABCDEFu, " 0xabcdef"},
};

TEST_F(ReportTest, StatusLineResultTexts) {
  for (const ResultCase& c : kResults) {
    varnok::console::Capture one;
    printStatus("NCryptFreeObject()", static_cast<varnok::Status>(c.code), 1, false);
    EXPECT_EQ(one.out(), status("NCryptFreeObject()", c.result, 1)) << std::hex << c.code;
    EXPECT_EQ(one.out().size(), 1 + 63 + std::string(c.result).size() + 1);
  }
}

TEST_F(ReportTest, SystemTextOnlyForNumbersAndOnlyWhenAsked) {
  for (const ResultCase& c : kResults) {
    const auto code = static_cast<varnok::Status>(c.code);
    const bool named = std::string(c.result).rfind(" 0x", 0) != 0;
    varnok::console::Capture one;
    printStatus("L", code, 0, true);
    printStatus("L", code, 0, false);
    const std::string withText = status("L", c.result, 0);
    const std::string expected =
        (named ? withText : withText.substr(0, withText.size() - 1) + shownSystemText(code) + "\n") + withText;
    EXPECT_EQ(one.out(), expected) << std::hex << c.code;
  }
}

#if !defined(_WIN32)
TEST_F(ReportTest, LinuxSystemTextsCoverTheStoreCodes) {
  char text[varnok::kSystemTextSize];
  for (std::uint32_t code : {0x80090003u, 0x80090005u, 0x80090009u, 0x8009000Bu, 0x80090016u, 0x80090020u,
                             0x80090026u, 0x80090028u, 0x80090029u, 0x8009002Au, 0x8009002Du}) {
    EXPECT_TRUE(varnok::lookupSystemText(static_cast<varnok::Status>(code), text)) << std::hex << code;
  }
  EXPECT_FALSE(varnok::lookupSystemText(0x12345678, text));
  printStatus("NCryptEnumKeys()", NTE_NO_MORE_ITEMS, 1, true);
  EXPECT_EQ(capture.out(), std::string(" NCryptEnumKeys()") + std::string(47, ' ') +
                               " 0x8009002a (There are no more items.)\n");
}
#endif

// Field widths: the label field ends at column 64 whatever the indent; a label
// that fills it or runs over is written whole; an indent above 64 means no fill.
TEST_F(ReportTest, LabelFieldWidths) {
  printStatus("NCryptFreeObject()", 0, 1, false);
  printStatus(std::string(63, 'a').c_str(), 0, 1, false);
  printStatus(std::string(64, 'b').c_str(), 0, 1, false);
  printStatus("x", NTE_INVALID_PARAMETER, 0, false);
  printStatus("y", 0, 70, false);
  printStatus("z", 0, 64, false);
  const std::string expected = " NCryptFreeObject()" + std::string(45, ' ') + " OK\n" +  //
                               " " + std::string(63, 'a') + " OK\n" +                    //
                               " " + std::string(64, 'b') + " OK\n" +                    //
                               "x" + std::string(63, ' ') + " INVALID_PARAMETER\n" +     //
                               std::string(70, ' ') + "y OK\n" +                        //
                               std::string(64, ' ') + "z OK\n";
  EXPECT_EQ(capture.out(), expected);
  EXPECT_EQ(capture.out().find(" NCryptFreeObject()" + std::string(45, ' ') + " OK\n"), 0u);
}

TEST_F(ReportTest, IntegersAreDecimalAgainAfterAHexadecimalStatus) {
  printStatus("L", NTE_NO_MORE_ITEMS, 1, false);
  varnok::console::wideOut() << 10 << L' ' << 51u;
  varnok::console::endLine(varnok::console::wideOut());
  varnok::console::narrowOut() << 255;
  varnok::console::endLine(varnok::console::narrowOut());
  EXPECT_EQ(capture.out(), status("L", " 0x8009002a", 1) + "10 51\n255\n");
}

// Streams and prefixes of the plain, information, warning, error and empty lines.
TEST_F(ReportTest, LineFormatsAndStreams) {
  varnok::printLine("", 0);
  varnok::printLine("", 3);
  varnok::printLine("DONE\n", 0);
  varnok::printInfo("List is empty.", 1);
  varnok::printWarning("Careful.", 1);
  varnok::printError("Bad params.", 0);
  varnok::printEmptyLine();
  EXPECT_EQ(capture.out(), "\n   \nDONE\n\n I: List is empty.\n\n");
  EXPECT_EQ(capture.wideOutOnly(), capture.out());
  EXPECT_EQ(capture.err(), " W: Careful.\nE: Bad params.\n");
}

TEST_F(ReportTest, SystemMessageLine) {
  varnok::printSystemMessage(0x12345678);
  const std::string none = capture.out();
  varnok::printSystemMessage(NTE_INVALID_HANDLE);
  char text[varnok::kSystemTextSize];
  const std::string expected = varnok::lookupSystemText(NTE_INVALID_HANDLE, text) ? std::string(" ") + text + "\n" : "";
  EXPECT_EQ(none, "");
  EXPECT_EQ(capture.out(), expected);
}

// Narrow text is widened byte by byte; wide text above 127 never silences the
// stream, and wide and narrow writes keep their order.
TEST_F(ReportTest, WideAndNarrowTextKeepOrderAndSurvive) {
  varnok::printLine("caf\xE9", 1);
  varnok::console::wideOut() << L"Schl\u00FCssel \u20AC \U0001F511";
  varnok::console::endLine(varnok::console::wideOut());
  varnok::console::narrowOut() << "narrow";
  varnok::console::endLine(varnok::console::narrowOut());
  varnok::printLine("after", 0);
  EXPECT_EQ(capture.out(), " caf\xC3\xA9\nSchl\xC3\xBCssel \xE2\x82\xAC \xF0\x9F\x94\x91\nnarrow\nafter\n");
  EXPECT_EQ(capture.narrowOutOnly(), "narrow\n");
}

TEST(Displayable, ControlCharactersBecomeDots) {
  EXPECT_EQ(varnok::displayable(L"a\x1b[31mb\nc\x7f\x9b\x85\u00e9"), L"a.[31mb.c...\u00e9");
  EXPECT_EQ(varnok::displayable(L"TEST_RSA"), L"TEST_RSA");
}

}  // namespace
