// The live progress line (report/progress.h) as the terminal gets it: the
// program's copy of standard error is pointed at a file for the test, and
// the terminal's answer given (report/terminal.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "progress.h"
#include "terminal.h"

namespace {

// TerminalFile points the program's standard error at a file of its own,
// as a terminal of the given width, and gives both back afterwards.
class TerminalFile {
 public:
  TerminalFile(bool isTerminal, unsigned columns) {
    char name[] = "/tmp/varnok-progress.XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    varnok::console::setStandardErrorTerminal(isTerminal, columns);
  }
  ~TerminalFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::remove(path_.c_str());
    varnok::console::setStandardErrorTerminal(false, 0);
  }
  TerminalFile(const TerminalFile&) = delete;
  TerminalFile& operator=(const TerminalFile&) = delete;

  std::string shown() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Pieces splits what the terminal got at each carriage return.
std::vector<std::string> pieces(const std::string& shown) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : shown) {
    if (c == '\r') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

const std::regex kDrawn("\\[0:0[0-9]\\] Load( [0-9]+/[0-9]+)?(: [ -~]*)? *");

// On a terminal the line shows what runs and how far, cut to the width less
// one column; a write of the program's lines, a hold (the PIN prompt) and
// the line's end each take it off; many threads may say how far they are.
TEST(ProgressLine, TakenOffForEveryWriteAndFromManyLoadThreads) {
  TerminalFile terminal(true, 40);
  {
    varnok::progress::Line line("Load");
    ASSERT_TRUE(line.shown());
    // One line at a time: a second shows nothing.
    EXPECT_FALSE(varnok::progress::Line("Other").shown());
    line.show("making the keys", 0, 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&line, t] {
        for (int i = 0; i < 50; ++i) line.show("making the keys \xc3\xa9", static_cast<std::size_t>(t * 50 + i), 200);
      });
    }
    for (std::thread& thread : threads) thread.join();
    { const varnok::progress::ConsoleWrite write("a line\n", 7); }
    {
      const varnok::progress::Hold hold;
      line.show("held", 1, 1);
      const std::string before = terminal.shown();
      std::this_thread::sleep_for(std::chrono::milliseconds(450));  // two of the ticker's rounds
      EXPECT_EQ(terminal.shown(), before);
    }
    line.show("a text much longer than the terminal is wide", 2, 2);
  }
  const std::vector<std::string> parts = pieces(terminal.shown());
  ASSERT_GT(parts.size(), 4u);
  EXPECT_EQ(parts.front(), "");
  bool sawCut = false;
  for (const std::string& part : parts) {
    EXPECT_LE(part.size(), 39u) << part;
    if (part.find_first_not_of(' ') == std::string::npos) continue;  // taken off, or nothing
    EXPECT_TRUE(std::regex_match(part, kDrawn)) << part;
    sawCut = sawCut || std::regex_match(part, std::regex("\\[0:0[0-9]\\] Load 2/2: a text much longer tha *"));
  }
  EXPECT_TRUE(sawCut);
  // The last draw is taken off at the end.
  EXPECT_EQ(parts.back(), "");
  EXPECT_EQ(parts[parts.size() - 2].find_first_not_of(' '), std::string::npos);
}

// Without a terminal nothing of it is written.
TEST(ProgressLine, NothingWithoutATerminal) {
  TerminalFile file(false, 0);
  {
    varnok::progress::Line line("Load");
    EXPECT_FALSE(line.shown());
    line.show("making the keys", 1, 2);
    { const varnok::progress::ConsoleWrite write("a line\n", 7); }
  }
  EXPECT_EQ(file.shown(), "");
}

TEST(ProgressLine, ElapsedTime) {
  EXPECT_EQ(varnok::progress::elapsedText(0), "0:00");
  EXPECT_EQ(varnok::progress::elapsedText(65), "1:05");
  EXPECT_EQ(varnok::progress::elapsedText(3599), "59:59");
  EXPECT_EQ(varnok::progress::elapsedText(3661), "1:01:01");
}

}  // namespace
