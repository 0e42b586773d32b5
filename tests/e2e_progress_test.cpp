// The live progress line of the long items, end to end against the Linux
// store: on a terminal (a pseudo-terminal made by script(1), whose standard
// error is the terminal) it shows and is erased before every result line;
// piped, nothing of it is written.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

const char kSoftware[] = "Microsoft Software Key Storage Provider";

std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

// A draw of the live line ("\r[m:ss] ..." up to the next carriage return or
// line end) and its erasure ("\r", blanks, "\r").
const std::regex kDraw("\r\\[[0-9]+:[0-9][0-9]\\] [^\r\n]*");
const std::regex kErase("\r +\r");

class ProgressTest : public e2e::VarnokTest {
 protected:
  // onTerminal runs Varnok with args on a terminal of its own and gives
  // what the terminal showed, line ends as "\n".
  std::string onTerminal(const std::vector<std::string>& args, int& status) {
    const std::string log = home() + "/terminal.log";
    std::string command = VARNOK_BINARY;
    for (const std::string& arg : args) command += " " + quoted(arg);
    e2e::Invocation invocation;
    invocation.program = "/usr/bin/script";
    invocation.args = {"--quiet", "--return", "--command", command, log};
    const e2e::RunResult r = run(invocation);
    status = r.exitStatus;
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string shown = text.str();
    // script(1)'s own first and last lines frame what the terminal showed.
    shown.erase(0, shown.find('\n') + 1);
    const std::size_t trailer = shown.rfind("\nScript done");
    if (trailer != std::string::npos) shown.erase(trailer);
    return std::regex_replace(shown, std::regex("\r\n"), "\n");
  }
};

// withoutLine takes every draw and erasure of the live line out of what a
// terminal showed.
std::string withoutLine(const std::string& shown) {
  return std::regex_replace(std::regex_replace(shown, kDraw, ""), kErase, "");
}

// draws lists the texts the live line showed.
std::vector<std::string> draws(const std::string& shown) {
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), kDraw); it != std::sregex_iterator(); ++it) {
    std::string text = it->str().substr(1);
    text.erase(text.find_last_not_of(' ') + 1);
    found.push_back(text);
  }
  return found;
}

bool anyDrawHas(const std::vector<std::string>& found, const std::string& part) {
  for (const std::string& text : found) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// maskFigures blanks what differs from run to run: every number of the load
// table's rows with the blanks that right-align it, and the process's id in
// the names of the contract's keys.
std::string maskFigures(const std::string& text) {
  const std::string figures = std::regex_replace(text, std::regex(" +[0-9]+(\\.[0-9]+)?"), " #");
  return std::regex_replace(figures, std::regex("VARNOK_CONTRACT_[0-9]+_"), "VARNOK_CONTRACT_#_");
}

struct ProgressCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> shownParts;  // each in some text of the live line
};

// On a terminal the live line shows what runs and how far, never wider than
// the terminal's 80 columns less one, and when it is taken out what remains
// is byte for byte what the same run writes piped (its figures aside). Piped,
// no byte of it is written.
TEST_F(ProgressTest, ShowsOnATerminalAndNeverInPipedOutput) {
  const std::string vectors = std::string(VARNOK_SOURCE_DIR) +
                              "/third_party/wycheproof/testvectors_v1/rsa_pkcs1_2048_test.json";
  const std::vector<ProgressCase> cases = {
      {"one vector file", {"--vectors=" + vectors, kSoftware}, {"] Conformance vectors 1/1: rsa_pkcs1_2048_test.json"}},
      {"the load",
       {"--load=0.05", "--threads=1,2", kSoftware},
       {"] Load 0/12: making the keys", "] Load 1/24: RSA-2048 PKCS#1 sign, 1 thread",
        "] Load 24/24: DH-2048 agreement, 2 threads", "] Load: deleting the keys"}},
      {"the contract",
       {"--contract", kSoftware},
       {"] Contract 1/10: Keys the item makes", "] Contract 2/10: Buffers", "] Contract 10/10: Keys the item deletes"}},
      {"an item without a live line", {"-sign", kSoftware}, {}},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string shown = onTerminal(c.args, status);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> found = draws(shown);
    for (const std::string& part : c.shownParts) EXPECT_TRUE(anyDrawHas(found, part)) << part << "\n" << shown;
    if (c.shownParts.empty()) {
      EXPECT_TRUE(found.empty()) << shown;
    }
    for (const std::string& text : found) EXPECT_LE(text.size(), 79u) << text;

    e2e::Invocation piped;
    piped.args = c.args;
    piped.merge = true;
    const e2e::RunResult r = run(piped);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.merged.find('\r'), std::string::npos);
    EXPECT_EQ(maskFigures(withoutLine(shown)), maskFigures(r.merged));
  }
}

}  // namespace
