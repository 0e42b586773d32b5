#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "report.h"
#include "test_support.h"

namespace {

using testing_support::status;
using varnok::printStatus;

class ReportTest : public ::testing::Test {
 protected:
  testing_support::TestSystemTexts systemTexts;
  varnok::console::Capture capture;
};

// The result texts of Part "status line": the eight named codes, and numbers
// for the rest (lowercase, no leading zeros, 32 bits read as unsigned).
// withText is what withSystemText adds, given the tests' own system texts
// (testing_support::TestSystemTexts): named codes never get one, a number gets
// the text where there is one, its line break included.
struct ResultCase {
  std::uint32_t code;
  const char* result;
  const char* withText;
};

const ResultCase kResults[] = {
    {0x00000000u, " OK", ""},
    {0x80090006u, " BAD_SIGNATURE", ""},
    {0x8009000Au, " BAD_TYPE", ""},
    {0x8009000Eu, " NO_MEMORY", ""},
    {0x8009000Fu, " ALREADY_EXISTS", ""},
    {0x80090026u, " INVALID_HANDLE", ""},  // has a text, but a name of its own
    {0x80090027u, " INVALID_PARAMETER", ""},
    {0x80090029u, " NOT_SUPPORTED", ""},
    {0x8009002Au, " 0x8009002a", " (Test text of NTE_NO_MORE_ITEMS.)"},
    {0x80090005u, " 0x80090005", " (Test text of NTE_BAD_DATA.)"},
    {0x80090016u, " 0x80090016", " (Test text of NTE_BAD_KEYSET, caf\xC3\xA9.\r\n)"},
    {0x80090007u, " 0x80090007", ""},
    {0xFFFFFFFFu, " 0xffffffff", ""},
    {0x00000001u, " 0x1", " (Test text of 0x1.)"},
    {0x00ABCDEFu, " 0xabcdef", ""},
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
    varnok::console::Capture one;
    printStatus("L", code, 0, true);
    printStatus("L", code, 0, false);
    EXPECT_EQ(one.out(), status("L", std::string(c.result) + c.withText, 0) + status("L", c.result, 0))
        << std::hex << c.code;
  }
}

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

// One space, the text and an end of line; nothing for a code without a text;
// a text's own line break is followed by an empty line.
TEST_F(ReportTest, SystemMessageLine) {
  varnok::printSystemMessage(0x12345678);
  EXPECT_EQ(capture.out(), "");
  varnok::printSystemMessage(NTE_INVALID_HANDLE);
  varnok::printSystemMessage(NTE_BAD_KEYSET);
  EXPECT_EQ(capture.out(), " Test text of NTE_INVALID_HANDLE.\n Test text of NTE_BAD_KEYSET, caf\xC3\xA9.\r\n\n");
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
