// The Windows console streams: no character makes a wide stream fail, and
// wide and narrow writes share one byte stream in the order written.
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "keystore.h"
#include "report.h"

namespace {

using varnok::console::endLine;
using varnok::console::wideErr;
using varnok::console::wideOut;

// NarrowSinks points the runtime's narrow streams at string buffers for the
// fixture's lifetime; the wide streams write through whatever buffer the
// narrow streams have.
class WindowsConsoleTest : public ::testing::Test {
 protected:
  WindowsConsoleTest() : savedOut_(std::cout.rdbuf(out_.rdbuf())), savedErr_(std::cerr.rdbuf(err_.rdbuf())) {
    wideOut().clear();
    wideErr().clear();
  }
  ~WindowsConsoleTest() override {
    std::cout.rdbuf(savedOut_);
    std::cerr.rdbuf(savedErr_);
  }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  std::streambuf* savedOut_;
  std::streambuf* savedErr_;
};

// Characters that the runtime's C-locale conversion cannot turn into a byte
// (it would put std::wcout into a failed state for good) become '?', one per
// code point; the rest of the write and every later line still arrive.
TEST_F(WindowsConsoleTest, UnconvertibleCharactersNeverSilenceLaterOutput) {
  wideOut() << L"A\u20ACB \U0001F511 \u0416";
  endLine(wideOut());
  EXPECT_TRUE(wideOut().good());
  varnok::printLine("after", 1);
  wideErr() << L"Error during opening KSP '\u20AC'.";
  endLine(wideErr());
  varnok::printError("Bad params.", 0);
  EXPECT_EQ(out(), "A?B ? ?\n after\n");
  EXPECT_EQ(err(), "Error during opening KSP '?'.\nE: Bad params.\n");
}

// Narrow text widened byte by byte comes back as the same bytes, as the
// runtime's own conversion would give them; a lone surrogate is one '?'.
TEST_F(WindowsConsoleTest, CharactersUpToFFAreTheirOwnByte) {
  varnok::printLine("caf\xE9 \xFF\x80", 0);
  wideOut() << L"\u00FC\xD800x\xDC00";
  endLine(wideOut());
  EXPECT_EQ(out(), "caf\xE9 \xFF\x80\n\xFC?x?\n");
}

TEST_F(WindowsConsoleTest, WideAndNarrowLinesKeepTheirOrder) {
  varnok::printLine("wide 1", 0);
  varnok::console::narrowOut() << "narrow";
  endLine(varnok::console::narrowOut());
  varnok::printEmptyLine();
  varnok::printStatus("NCryptFreeObject()", NTE_NO_MORE_ITEMS, 1, false);
  EXPECT_EQ(out(), "wide 1\nnarrow\n\n NCryptFreeObject()" + std::string(45, ' ') + " 0x8009002a\n");
}

}  // namespace
