// The program outlives what it tests: runs against a module of our own
// (dying_pkcs11.cpp) that ends, hangs or breaks the process that calls it,
// around a real SoftHSM2 token. Each death or hang costs one line that
// names the call under way and how the work ended, the reports written as
// cut short, a cleanup that deletes what the run made, and exit status 4,
// in bounded time; a module of the registry that fails while the registry
// is listed costs that module alone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "cut_short_support.h"
#include "e2e_support.h"
#include "report_summary.h"
#include "token_support.h"

namespace {

using e2e::kBanner;
using e2e::RunResult;
using testing_support::status;

const char kModule[] = "libvarnok_dying_pkcs11.so";

// How a crash ends the work: AddressSanitizer, in a build with it, catches
// the fault and exits with status 1.
#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_CRASHED "exit status 1"
#else
#define VARNOK_CRASHED "killed by SIGSEGV"
#endif
const char kSign[] = "\nTEST - Digital signature:\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

class SupervisorTest : public e2e::VarnokTest {
 protected:
  SupervisorTest()
      : tokens_(std::make_unique<tokens::Tokens>(home() + "/tokens", std::vector<std::string>{"softhsm"})) {}

  tokens::Tokens& t() { return *tokens_; }

  // dyingUri names the token through the dying module, with its PIN source.
  std::string dyingUri() {
    return "pkcs11:token=" + tokens::percentEncoded(t().label("softhsm")) +
           "?module-path=" + tokens::percentEncoded(VARNOK_DYING_MODULE, true) +
           "&pin-source=" + t().pinFile("softhsm");
  }

  // honestUri names the token through SoftHSM2's own module of the registry.
  std::string honestUri() {
    return "pkcs11:token=" + tokens::percentEncoded(t().label("softhsm")) +
           "?module-name=softhsm&pin-source=" + t().pinFile("softhsm");
  }

  // environment makes the dying module die in way once (a cleanup after it
  // finds it honest), with a registry of SoftHSM2's module and, when
  // registered, the dying one.
  std::vector<std::string> environment(const std::string& way, bool registered = false) {
    std::vector<std::string> env = t().environment();
    env.push_back("VARNOK_DYING_WRAPS=" + t().modulePath("softhsm"));
    env.push_back("VARNOK_DYING_WAY=" + way);
    env.push_back("VARNOK_DYING_ONCE=" + home() + "/once");
    env.push_back("VARNOK_DYING_LOG=" + log());
    std::vector<std::pair<std::string, std::string>> modules = {{"softhsm", t().modulePath("softhsm")}};
    if (registered) modules.push_back({"dying", VARNOK_DYING_MODULE});
    env.push_back(t().registryEnvironment(modules));
    return env;
  }

  std::string log() const { return home() + "/dying.log"; }

  RunResult runWith(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    e2e::Invocation invocation;
    invocation.args = args;
    invocation.environment = env;
    invocation.timeoutSeconds = 60;
    return run(invocation);
  }

  // Nothing of ours is left on the token.
  void expectTokenClean(const std::string& what) {
    EXPECT_EQ(t().objects("softhsm"), std::vector<std::string>{}) << what;
  }

 private:
  std::unique_ptr<tokens::Tokens> tokens_;
};

// How the work of a run ends in a call of the provider under test.
struct Death {
  const char* way;
  const char* args;    // the items, with the call timeout: long enough for any RSA key generation
                       // under load here
  const char* line;    // the line on standard error, without "E: " (after the call, "NAME" for the module)
  const char* last;    // the first line of what the module wrote last, "" for none
  const char* reason;  // the report's reason
  bool cleanup;        // a key was made: the cleanup deletes it
};

const Death kDeaths[] = {
    {"exit:C_Sign", "-sign --call-timeout=5",
     "The provider ended the run in C_Sign (module 'NAME', in NCryptSignHash): exit status 0",
     "dying module: exit(0) in C_Sign", "providerEnded", true},
    {"exit-locked:C_Sign", "-sign --call-timeout=5",
     "The provider ended the run in C_Sign (module 'NAME', in NCryptSignHash): exit status 0", "", "providerEnded",
     true},
    {"abort:C_Sign", "-sign --call-timeout=5",
     "The provider ended the run in C_Sign (module 'NAME', in NCryptSignHash): killed by SIGABRT",
     "dying_pkcs11.cpp:88: C_Sign: Assertion `session->open' failed.", "providerEnded", true},
    {"crash:C_GenerateKeyPair", "-sign --call-timeout=5",
     "The provider ended the run in C_GenerateKeyPair (module 'NAME', in NCryptFinalizeKey): " VARNOK_CRASHED, "",
     "providerEnded", false},
    {"hang:C_Sign", "-sign --call-timeout=5",
     "The provider call C_Sign (module 'NAME', in NCryptSignHash) did not return within 5 s", "", "callTimedOut", true},
    {"hang:C_Login", "-sign --call-timeout=5",
     "The provider call C_Login (module 'NAME', in NCryptCreatePersistedKey) did not return within 5 s", "",
     "callTimedOut", false},
    {"fork:C_Sign", "-sign --call-timeout=5",
     "The provider forked the process in C_Sign (module 'NAME', in NCryptSignHash), and the copy went on running "
     "Varnok",
     "", "providerEnded", true},
    {"exit:C_Sign", "--load=0.2 --threads=8 --call-timeout=10",
     "The provider ended the run in C_Sign (module 'NAME', in NCryptSignHash): exit status 0",
     "dying module: exit(0) in C_Sign", "providerEnded", false},
    {"hang:C_Sign", "--load=0.2 --threads=8 --call-timeout=10",
     "The provider call C_Sign (module 'NAME', in NCryptSignHash) did not return within 10 s", "", "callTimedOut",
     false},
};

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> list;
  std::istringstream in(text);
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

std::string named(std::string line) {
  const std::size_t at = line.find("NAME");
  if (at != std::string::npos) line.replace(at, 4, kModule);
  return line + "; the run was cut short.";
}

class Deaths : public SupervisorTest, public ::testing::WithParamInterface<Death> {};

TEST_P(Deaths, CostALineTheReportsTheCleanupAndStatusFour) {
  const Death& d = GetParam();
  const std::string what = std::string(d.way) + " " + d.args;
  const std::string json = home() + "/run.json";
  const std::string xml = home() + "/run.xml";
  std::vector<std::string> args = words(d.args);
  for (const std::string& more : {"--report=" + json, "--report=" + xml, dyingUri()}) args.push_back(more);
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = runWith(args, environment(d.way));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exitStatus, 4) << what << "\n" << r.err;
  EXPECT_LT(seconds, 30) << what;
  const std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(first, "E: " + named(d.line)) << what << "\n" << r.err;
  if (*d.last != '\0') {
    EXPECT_NE(r.err.find(std::string(" I: Module ") + kModule + " wrote last: " + d.last + "\n"), std::string::npos)
        << what << "\n"
        << r.err;
  }
  // What the run made is deleted by a worker of its own.
  const std::size_t cleanup = r.out.find("CLEANUP - Leftover test keys:\n");
  if (d.cleanup) {
    EXPECT_NE(cleanup, std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(status("NCryptDeleteKey(TEST_RSA)", " OK", 1), cleanup), std::string::npos) << what << "\n"
                                                                                                     << r.out;
  }
  // Both reports say the run was cut short, and why.
  const std::vector<std::string> items = cut_short::reportedItems(json);
  ASSERT_FALSE(items.empty()) << what;
  EXPECT_EQ(items.back(), "cut short: " + named(d.line)) << what;
  std::string summary;
  ASSERT_TRUE(testing_support::runReportSummary(json, summary)) << summary;
  EXPECT_NE(summary.find(std::string("cutShort ") + d.reason + " None | "), std::string::npos) << what << summary;
  EXPECT_NE(readText(xml).find("Run cut short"), std::string::npos) << what;
  expectTokenClean(what);
}

// caseName names a case by its way and, under load, "load".
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& one) {
  std::string name = one.param.way;
  if (std::string(one.param.args).find("--load") != std::string::npos) name += "_load";
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Ways, Deaths, ::testing::ValuesIn(kDeaths), caseName<Death>);

// A module of the registry that ends, hangs or breaks the work while the
// registry is listed, or hands out a function list it cannot be called by,
// is left out with one line; the honest module's token is listed and
// tested.
struct LeftOut {
  const char* way;
  const char* name;  // the module as the line names it
  const char* why;
  bool listingOnly;  // only a listing of its tokens meets it (a URI of the other module's does not)
  const char* args = "";
};

const LeftOut kLeftOut[] = {
    {"hang:C_Initialize", "dying", "its C_Initialize did not return within 5 s", false},
    {"exit:C_Initialize", "dying", "it ended the process in C_Initialize (exit status 0)", false},
    {"crash:C_GetSlotList", "dying", "it ended the process in C_GetSlotList (" VARNOK_CRASHED ")", true},
    {"hang:C_GetTokenInfo", "dying", "its C_GetTokenInfo did not return within 5 s", true},
    {"fork:C_Initialize", "dying", "it forked the process in C_Initialize, and the copy went on", false},
    {"null-list", kModule, "its C_GetFunctionList handed out no function list", false},
    {"null-entries", kModule, "its function list has no C_GetSlotList", false},
};

class LeftOuts : public SupervisorTest, public ::testing::WithParamInterface<LeftOut> {};

TEST_P(LeftOuts, ThatModuleAloneAndTheOtherTokenIsListedAndTested) {
  const LeftOut& l = GetParam();
  const std::string line = std::string("W: PKCS#11 module '") + l.name + "' was left out: " + l.why + ".\n";
  const RunResult listed = runWith({"-listKSP", "--call-timeout=5"}, environment(l.way, /*registered=*/true));
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.err, line);
  EXPECT_NE(listed.out.find("  Name: Varnok SoftHSM\n"), std::string::npos) << listed.out;
  ::unlink((home() + "/once").c_str());
  const RunResult tested = runWith({"-sign", "--strict", "--call-timeout=5", honestUri()}, environment(l.way, true));
  EXPECT_EQ(tested.exitStatus, 0) << tested.err;
  EXPECT_EQ(tested.err, l.listingOnly ? std::string() : line);
  EXPECT_EQ(tested.out, std::string(kBanner) + kSign + status("NCryptSignHash(RSA + MD5)", " OK", 2) +
                            status("NCryptVerifySignature()", " OK", 2) + "DONE\n\nI: Application is done.\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, LeftOuts, ::testing::ValuesIn(kLeftOut), caseName<LeftOut>);

// A list of version 2.40's size that claims 3.0 is read as the list it is:
// its token is listed, once more beside SoftHSM2's own.
TEST_F(SupervisorTest, AShortListThatClaimsALaterVersionIsReadAsTheListItIs) {
  const RunResult shortList = runWith({"-listKSP"}, environment("short-list", true));
  EXPECT_EQ(shortList.exitStatus, 0);
  EXPECT_EQ(shortList.err, "");
  EXPECT_NE(shortList.out.find("  Name: Varnok SoftHSM (module dying, serial "), std::string::npos) << shortList.out;
}

// waitForLog waits until the dying module has written text to its log: at
// most 30 seconds.
bool waitForLog(const std::string& log, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (readText(log).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A signal while a call hangs: one SIGTERM to the supervisor alone (as
// "timeout" or "kill" send it) ends the run within the grace, with its line
// and its report; two Ctrl-C (to the whole session, as a terminal sends
// them) end it at once, the report written all the same.
TEST_F(SupervisorTest, OneSignalEndsARunWhoseCallHangsAndTheReportIsWritten) {
  struct Case {
    bool twice;
    int exitStatus;
    const char* line;
  };
  const Case cases[] = {
      {false, 143,
       "E: Interrupted by SIGTERM; the run was cut short, and C_Login (module 'libvarnok_dying_pkcs11.so', in "
       "NCryptCreatePersistedKey) did not return within 3 s of it.\n"},
      {true, 130,
       "E: Interrupted again by SIGINT; ended at once: the keys TEST_RSA and TEST_ECDH may be left behind (--cleanup "
       "deletes them).\n"},
  };
  for (const Case& c : cases) {
    ::unlink((home() + "/once").c_str());
    ::unlink(log().c_str());
    const std::string report = home() + "/signal.json";
    testing_support::Child child({VARNOK_BINARY, "-sign", "--report=" + report, dyingUri()},
                                 runEnvironment(environment("hang:C_Login")));
    ASSERT_TRUE(waitForLog(log(), "hanging in C_Login"));
    const auto start = std::chrono::steady_clock::now();
    if (c.twice) {
      child.signalGroup(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      child.signalGroup(SIGINT);
    } else {
      child.signal(SIGTERM);
    }
    const testing_support::Finished f = child.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(f.exitStatus, c.exitStatus) << f.err;
    EXPECT_EQ(f.err, c.line);
    EXPECT_LT(seconds, 10);
    const std::vector<std::string> items = cut_short::reportedItems(report);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back(), "cut short: " + std::string(c.line).substr(3, std::string(c.line).size() - 4));
  }
}

// Started with standard output, standard error or both closed, with a
// trace: no file the run opens takes their place, the trace is whole (what
// the module wrote during each call follows that call's line in it), and
// no module text reaches the program's own output.
TEST_F(SupervisorTest, ClosedStandardStreamsKeepTheTraceWholeAndTheModulesTextOut) {
  struct Case {
    const char* closing;
    int exitStatus;
    bool ran;  // the test ran: standard output works
  };
  const Case cases[] = {{"2>&-", 0, true}, {">&-", 2, false}, {">&- 2>&-", 2, false}};
  for (const Case& c : cases) {
    const std::string trace = home() + "/trace.txt";
    ::unlink(trace.c_str());
    e2e::Invocation invocation;
    invocation.program = "/bin/bash";
    invocation.args = {"-c", std::string("exec \"$0\" -sign -r --trace=\"$1\" \"$2\" ") + c.closing, VARNOK_BINARY,
                       trace, dyingUri()};
    invocation.environment = environment("noisy");
    const RunResult r = run(invocation);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.closing << "\n" << r.err;
    const std::string text = readText(trace);
    EXPECT_EQ(text.rfind("# Varnok trace:", 0), 0u) << c.closing << "\n" << text;
    EXPECT_EQ(text.find("Standard output"), std::string::npos) << c.closing;
    std::istringstream lines(r.out + r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("dying module") != std::string::npos) {
        EXPECT_EQ(line.rfind(std::string("  I: Module ") + kModule + " wrote during C_", 0), 0u) << line;
      }
    }
    if (!c.ran) continue;
    EXPECT_NE(r.out.find(status("NCryptVerifySignature()", " OK", 2)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("  I: Module ") + kModule +
                         " wrote during C_Sign: dying module on stdout during "
                         "C_Sign\n"),
              std::string::npos)
        << r.out;
    const std::size_t sign = text.find("  C_Sign(session=");
    const std::size_t said = text.find(std::string("    [") + kModule +
                                       " wrote during C_Sign] dying module on stderr "
                                       "during C_Sign\n");
    const std::size_t seam = text.find("\nNCryptSignHash  [");
    EXPECT_NE(sign, std::string::npos) << text;
    EXPECT_LT(sign, said) << text;
    EXPECT_LT(said, seam) << text;
    EXPECT_NE(text.find("\nNCryptFreeObject  ["), std::string::npos) << text;
  }
}

// A noisy module under load at eight threads: none of its writes fails,
// none of its text reaches the program's own lines but as a note, and what
// is not shown is counted.
TEST_F(SupervisorTest, ANoisyModuleUnderLoadLosesNothingWithoutACount) {
  const RunResult r = runWith({"--load=0.3", "--threads=8", "-r", "--strict", dyingUri()}, environment("noisy"));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(log())) << readText(log());
  std::istringstream lines(r.out);
  std::size_t notes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("dying module") != std::string::npos) {
      ++notes;
      EXPECT_EQ(line.rfind(std::string("  I: Module ") + kModule + " wrote ", 0), 0u) << line;
    }
    if (line.find("dropped") != std::string::npos) {
      EXPECT_NE(line.find(" bytes more "), std::string::npos) << line;
    }
  }
  EXPECT_GT(notes, 0u);
}

// A trace that cannot be written is an output that failed: one line, and
// exit status 2, the run itself unchanged.
TEST_F(SupervisorTest, ATraceThatCannotBeWrittenIsOneLineAndStatusTwo) {
  const RunResult r =
      runWith({"-sign", "--strict", "--trace=/dev/full", "Microsoft Software Key Storage Provider"}, {});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "E: Cannot write the trace file '/dev/full': No space left on device.\n");
  EXPECT_NE(r.out.find("I: Application is done.\n"), std::string::npos);
}

// A call that hangs in the contract item outlasts the item's bound, three
// quarters of --call-timeout, before the supervisor's: the item names it,
// in its line and in the report, the run ends as finished and not cut
// short, and a cleanup deletes the keys the item leaves.
TEST_F(SupervisorTest, TheContractItemNamesAHungCallBeforeTheSupervisorCutsTheRun) {
  const std::string json = home() + "/run.json";
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = runWith({"--contract", "--call-timeout=4", "--report=" + json, dyingUri()},
                              environment("hang:C_Sign"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_LT(seconds, 30);
  EXPECT_NE(r.err.find(" E: NCryptSignHash did not answer within 3 s; the item ends here. Its keys stay ("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("the run was cut short"), std::string::npos) << r.err;
  const std::string report = readText(json);
  EXPECT_NE(report.find("\"hungCall\": \"NCryptSignHash\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"cutShort\": false"), std::string::npos) << report;
  const RunResult cleanup = runWith({"--cleanup", dyingUri()}, environment("hang:C_Sign"));
  EXPECT_EQ(cleanup.exitStatus, 0) << cleanup.err;
  EXPECT_NE(cleanup.out.find("NCryptDeleteKey(VARNOK_CONTRACT_"), std::string::npos) << cleanup.out;
  expectTokenClean("after the cleanup");
}

}  // namespace
