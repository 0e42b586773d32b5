// The Windows console streams: no character makes a wide stream fail, wide
// and narrow writes share one byte stream in the order written when a stream
// is redirected, and a console gets wide text.
//
// The console cases need a console attached to the process. Under ctest the
// standard streams are pipes and there is none, so they say so and skip;
// tests/on_console.sh runs them under a pseudo-terminal, which Wine turns
// into a console, with VARNOK_EXPECT_CONSOLE set, so that a missing console
// fails them there.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "console_windows.h"
#include "keystore.h"
#include "report.h"

namespace {

using varnok::console::endLine;
using varnok::console::isConsole;
using varnok::console::wideErr;
using varnok::console::wideOut;
using varnok::console::WideStreamBuf;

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

// A handle that is not a console: whatever it is, the stream gets bytes. The
// NUL device is a character device, as a console is, but no console.
TEST(ConsoleChoice, PipesFilesAndTheNulDeviceAreNoConsole) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, /*lpPipeAttributes=*/nullptr, /*nSize=*/0));
  EXPECT_FALSE(isConsole(readEnd));
  EXPECT_FALSE(isConsole(writeEnd));
  CloseHandle(readEnd);
  CloseHandle(writeEnd);

  wchar_t directory[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  ASSERT_NE(GetTempPathW(MAX_PATH + 1, directory), 0u);
  ASSERT_NE(GetTempFileNameW(directory, L"vnk", /*uUnique=*/0, path), 0u);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, /*dwShareMode=*/0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(isConsole(file));
  CloseHandle(file);

  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(nul), static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_FALSE(isConsole(nul));
  CloseHandle(nul);

  EXPECT_FALSE(isConsole(nullptr));
  EXPECT_FALSE(isConsole(INVALID_HANDLE_VALUE));
}

// A redirected stream gets the bytes, on the narrow stream's buffer, whatever
// the handle would take.
TEST(ConsoleChoice, ARedirectedStreamGetsBytes) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  std::ostringstream narrow;
  WideStreamBuf buffer(narrow, narrow.rdbuf(), writeEnd);
  EXPECT_FALSE(buffer.reachesConsole());
  std::wostream wide(&buffer);
  wide << L"caf\u00e9 \u20ac \U0001F511\n";
  EXPECT_TRUE(wide.good());
  EXPECT_EQ(narrow.str(), "caf\xE9 ? ?\n");
  DWORD waiting = 0;
  ASSERT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr));
  EXPECT_EQ(waiting, 0u);
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
}

// ScreenBuffer is a console screen buffer of the test's own (never shown),
// when the process has a console.
class ScreenBuffer {
 public:
  ScreenBuffer()
      : handle_(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          /*lpSecurityAttributes=*/nullptr, CONSOLE_TEXTMODE_BUFFER,
                                          /*lpScreenBufferData=*/nullptr)) {}
  ~ScreenBuffer() {
    if (ok()) CloseHandle(handle_);
  }
  ScreenBuffer(const ScreenBuffer&) = delete;
  ScreenBuffer& operator=(const ScreenBuffer&) = delete;

  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

  // row gives the characters of one row up to its last non-space.
  std::wstring row(SHORT y) const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle_, &info) || info.dwSize.X <= 0) return L"<no size>";
    std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    COORD at = {0, y};
    if (!ReadConsoleOutputCharacterW(handle_, text.data(), static_cast<DWORD>(text.size()), at, &read)) {
      return L"<unreadable>";
    }
    text.resize(read);
    return text.substr(0, text.find_last_not_of(L' ') + 1);
  }

 private:
  HANDLE handle_;
};

#define REQUIRE_CONSOLE(screen)                                                                    \
  do {                                                                                             \
    if (!(screen).ok()) {                                                                          \
      if (std::getenv("VARNOK_EXPECT_CONSOLE") != nullptr) FAIL() << "no console, though expected"; \
      GTEST_SKIP() << "no console is attached to this process (its standard streams are "          \
                      "redirected); tests/on_console.sh runs this case on one";                    \
    }                                                                                              \
  } while (0)

TEST(ConsoleChoice, AScreenBufferIsAConsole) {
  ScreenBuffer screen;
  REQUIRE_CONSOLE(screen);
  EXPECT_TRUE(isConsole(screen.get()));
}

// A console gets the wide text itself: the cells hold "é" and "€" as such,
// whatever the console's code page, and nothing reaches the narrow stream.
TEST(ConsoleChoice, AConsoleGetsWideText) {
  ScreenBuffer screen;
  REQUIRE_CONSOLE(screen);
  std::stringbuf own;
  std::ostream narrow(&own);
  WideStreamBuf buffer(narrow, &own, screen.get());
  EXPECT_TRUE(buffer.reachesConsole());
  std::wostream wide(&buffer);
  wide << L"caf\u00e9 \u20ac \u0416" << L'\n' << L"Schl\u00fcssel";
  wide.flush();
  EXPECT_TRUE(wide.good());
  EXPECT_EQ(screen.row(0), L"caf\u00e9 \u20ac \u0416");
  EXPECT_EQ(screen.row(1), L"Schl\u00fcssel");
  EXPECT_EQ(own.str(), "");

  // A narrow stream that the program itself redirected takes the bytes again.
  std::stringbuf elsewhere;
  narrow.rdbuf(&elsewhere);
  EXPECT_FALSE(buffer.reachesConsole());
  wide << L"caf\u00e9\n";
  EXPECT_EQ(elsewhere.str(), "caf\xE9\n");
  EXPECT_EQ(screen.row(2), L"");
}

// The program's wide standard output is a console exactly when its standard
// output handle is one (as it must be on tests/on_console.sh's terminal), and
// a capture takes it off the console.
TEST(ConsoleChoice, StandardOutputFollowsItsHandle) {
  if (std::getenv("VARNOK_EXPECT_CONSOLE") != nullptr) {
    EXPECT_TRUE(isConsole(GetStdHandle(STD_OUTPUT_HANDLE)));
  }
  EXPECT_EQ(varnok::console::wideOutReachesConsole(), isConsole(GetStdHandle(STD_OUTPUT_HANDLE)));
  varnok::console::Capture capture;
  EXPECT_FALSE(varnok::console::wideOutReachesConsole());
}

}  // namespace
