// End-to-end runs of "-a" on the built-in store that are cut short: by a
// signal, by standard output that a reader closed (as "| head -n N" does) or
// that a full disk refuses, at each chosen moment of the run. The test in
// progress deletes what it made, no later test starts, the exit status says
// why (128 + the signal, 2 for the output), one line on standard error says
// so, and the report records it.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cut_short_support.h"
#include "e2e_support.h"

namespace {

using cut_short::kItems;
using cut_short::Moment;
using testing_support::Child;
using testing_support::Finished;

const char kSoftware[] = "Microsoft Software Key Storage Provider";

// How each action ends a run: its exit status and its one line.
struct Ending {
  const char* action;
  int exitStatus;
  const char* line;
};

const Ending kEndings[] = {
    {"SIGINT", 130, "Interrupted by SIGINT; the run was cut short."},
    {"SIGTERM", 143, "Interrupted by SIGTERM; the run was cut short."},
    {"SIGHUP", 129, "Interrupted by SIGHUP; the run was cut short."},
    {"closed-pipe", 2, "Standard output cannot be written (Broken pipe); the run was cut short."},
    {"full-disk", 2, "Standard output cannot be written (No space left on device); the run was cut short."},
};

const Ending& endingOf(const std::string& action) {
  return *std::find_if(std::begin(kEndings), std::end(kEndings),
                       [&action](const Ending& e) { return action == e.action; });
}

bool isSignal(const std::string& action) { return action.rfind("SIG", 0) == 0; }

// The cases: a Ctrl-C and a closed pipe at every moment; a full disk, and
// the other two signals, at a few. After the last item the next line is
// the closing line, so only a failed output can come between; a signal
// there comes during the last item's DONE line, and that item counts as cut
// short.
std::vector<Moment> cases() {
  std::vector<Moment> all;
  for (const Moment& m : cut_short::kMoments) {
    if (m.item < kItems) all.push_back({m.line, "SIGINT", m.item, m.what});
    all.push_back({m.line, "closed-pipe", m.item, m.what});
  }
  for (const Moment& m : cut_short::kMoments) {
    if (m.line == 3 || m.line == 34 || m.line == 60 || m.line == 71) all.push_back({m.line, "full-disk", m.item, m.what});
  }
  all.push_back({44, "SIGTERM", 3, "ImportedPublicKey"});
  all.push_back({51, "SIGHUP", 4, "Encrypted"});
  return all;
}

class CutShortRun : public e2e::VarnokTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(CutShortRun, DeletesWhatItMadeAndStartsNothingMore) {
  const Moment& m = GetParam();
  const Ending& ending = endingOf(m.action);
  const std::string report = home() + "/r.json";
  Child child({VARNOK_STOPPING_BINARY, "-a", "--report=" + report, kSoftware},
              cut_short::stoppingEnvironment(runEnvironment({}), m.line, m.action));
  if (std::string(m.action) == "closed-pipe") {
    ASSERT_TRUE(child.readLines(static_cast<std::size_t>(m.line)));
    child.closeOutput();
  }
  const Finished f = child.finish();
  EXPECT_EQ(f.exitStatus, ending.exitStatus);
  EXPECT_EQ(f.err, std::string("E: ") + ending.line + "\n");
  // A signal leaves standard output working: the test in progress finishes
  // its calls on the console, and nothing after it starts.
  if (isSignal(m.action)) cut_short::expectStartedItems(f.out, m.item);
  EXPECT_EQ(cut_short::reportedItems(report), cut_short::expectedReportedItems(m.item, ending.line));
  EXPECT_EQ(storedFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, CutShortRun, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Moment>& moment) {
                           std::string name = std::string(moment.param.what) + "_" + moment.param.action;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

using CutShortTest = e2e::VarnokTest;

// A second Ctrl-C ends the run at once: nothing more is written, and the
// key of the test in progress stays, until "--cleanup" deletes it.
TEST_F(CutShortTest, ASecondInterruptEndsAtOnce) {
  Child child({VARNOK_STOPPING_BINARY, "-a", kSoftware},
              cut_short::stoppingEnvironment(runEnvironment({}), 34, "SIGINT-twice"));
  const Finished f = child.finish();
  EXPECT_EQ(f.exitStatus, 130);
  EXPECT_EQ(f.err,
            "E: Interrupted again by SIGINT; ended at once: the keys TEST_RSA and TEST_ECDH may be left behind "
            "(--cleanup deletes them).\n");
  EXPECT_EQ(std::count(f.out.begin(), f.out.end(), '\n'), 34);
  const std::string finalized = testing_support::status("NCryptFinalizeKey()", " OK", 1);
  ASSERT_GE(f.out.size(), finalized.size());
  EXPECT_EQ(f.out.substr(f.out.size() - finalized.size()), finalized);
  EXPECT_EQ(storedFiles().size(), 1u);

  const e2e::RunResult strict = run({"-a", "--strict", kSoftware});
  EXPECT_EQ(strict.exitStatus, 3);
  const e2e::RunResult cleanup = run({"--cleanup", "--strict", kSoftware});
  EXPECT_EQ(cleanup.exitStatus, 0);
  EXPECT_NE(cleanup.out.find(testing_support::status("NCryptDeleteKey(TEST_RSA)", " OK", 1)), std::string::npos);
  EXPECT_EQ(storedFiles(), std::vector<std::string>{});
}

// After a run cut short in the middle of a test, the next strict run finds
// nothing in its way.
TEST_F(CutShortTest, TheNextStrictRunPasses) {
  Child child({VARNOK_STOPPING_BINARY, "-a", kSoftware},
              cut_short::stoppingEnvironment(runEnvironment({}), 58, "SIGINT"));
  EXPECT_EQ(child.finish().exitStatus, 130);
  const e2e::RunResult strict = run({"-a", "--strict", kSoftware});
  EXPECT_EQ(strict.exitStatus, 0);
  EXPECT_EQ(strict.err, "");
}

// The program itself as a user runs it: behind "| head -n 32", whose exit
// the program notices at its next line (unless it was done by then), and
// with standard output on a full disk, which fails the banner's first line:
// nothing runs.
TEST_F(CutShortTest, TheProgramBehindHeadAndOnAFullDisk) {
  struct Case {
    const char* shell;  // $0 is the program, $1 the provider, $2 the file for standard error
    std::vector<int> exitStatuses;
    const char* line;
  };
  const Case cases[] = {
      {"\"$0\" -a \"$1\" 2>\"$2\" | head -n 32 >/dev/null; exit \"${PIPESTATUS[0]}\"",
       {2, 0},
       "E: Standard output cannot be written (Broken pipe); the run was cut short.\n"},
      {"exec \"$0\" -a \"$1\" 2>\"$2\" >/dev/full",
       {2},
       "E: Standard output cannot be written (No space left on device); the run was cut short.\n"},
  };
  for (const Case& c : cases) {
    const std::string errFile = home() + "/err";
    Child child({"/bin/bash", "-c", c.shell, VARNOK_BINARY, kSoftware, errFile}, runEnvironment({}));
    const Finished f = child.finish();
    ASSERT_NE(std::find(c.exitStatuses.begin(), c.exitStatuses.end(), f.exitStatus), c.exitStatuses.end())
        << c.shell << ": " << f.exitStatus;
    std::FILE* file = std::fopen(errFile.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::string err;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) err.append(buffer, n);
    std::fclose(file);
    // A run that ended before head did wrote everything, and nothing failed.
    EXPECT_EQ(err, f.exitStatus == 0 ? "" : c.line) << c.shell;
    EXPECT_EQ(storedFiles(), std::vector<std::string>{}) << c.shell;
  }
}

// Ctrl-C while the prompt waits for a number (the terminal's, which reaches
// both of Varnok's processes): the wait ends, nothing is chosen and nothing
// is missing.
TEST_F(CutShortTest, AnInterruptEndsThePrompt) {
  Child child({VARNOK_BINARY, "-a"}, runEnvironment({}));
  ASSERT_TRUE(child.readUntil("Please enter KSP number: "));
  child.signalGroup(SIGINT);
  const Finished f = child.finish();
  EXPECT_EQ(f.exitStatus, 130);
  EXPECT_EQ(f.out, std::string(e2e::kBanner) + "KSP choice:\n [1] " + kSoftware + "\nPlease enter KSP number: ");
  EXPECT_EQ(f.err, "E: Interrupted by SIGINT; the run was cut short.\n");
}

}  // namespace
