// End-to-end runs of the options for CI against the Linux store: report
// files (read back by Python's own parsers), the strict exit status, the
// cleanup of leftover test keys, the benchmark table, and every value that
// the options refuse.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_store_support.h"
#include "report_summary.h"

namespace {

using e2e::kBanner;
using e2e::KeyStoreTest;
using e2e::entries;

const char kSoftware[] = "Microsoft Software Key Storage Provider";
const char kDone[] = "I: Application is done.\n";

std::string summary(const std::string& path) { return testing_support::reportSummary(path); }

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class CiOptionsTest : public KeyStoreTest {
 protected:
  std::string json() const { return home() + "/r.json"; }
  std::string xml() const { return home() + "/r.xml"; }
};

const std::string kJsonHead =
    "Varnok 1.0\nprovider Microsoft Software Key Storage Provider\nstartTime ok\n";

const std::string kJunitHead =
    "testsuites Varnok tests 2 failures %F\n"
    "testsuite Microsoft Software Key Storage Provider | tests 2 failures %F errors 0 | timestamp ok\n"
    "  property program = Varnok\n  property version = 1.0\n"
    "  property provider = Microsoft Software Key Storage Provider\n";

std::string junitHead(int failures) {
  std::string head = kJunitHead;
  for (std::size_t at; (at = head.find("%F")) != std::string::npos;) head.replace(at, 2, std::to_string(failures));
  return head;
}

// A passing run: the console output is that of the same run without the
// options, and both reports hold every status line with its call's time.
TEST_F(CiOptionsTest, ReportsOfAPassingRun) {
  const std::vector<std::string> items{"-basicKey", "-sign"};
  const e2e::RunResult plain = run(with(items, {kSoftware}));
  const e2e::RunResult r = run(with(items, {"--report=" + json(), "--REPORT=" + xml(), "--strict", kSoftware}));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(summary(json()), kJsonHead +
                                 "opened True passed True\n"
                                 "item basicKey | TEST - Basic key operations | passed timed\n"
                                 "  NCryptCreatePersistedKey(RSA) | OK timed\n"
                                 "  NCryptSetProperty(Version = 3.51) | OK timed\n"
                                 "  NCryptFinalizeKey() | OK timed\n"
                                 "  NCryptGetProperty(Version) | OK timed\n"
                                 "  NCryptFreeObject() | OK timed\n"
                                 "  NCryptOpenKey() | OK timed\n"
                                 "  NCryptDeleteKey() | OK timed\n"
                                 "item sign | TEST - Digital signature | passed timed\n"
                                 "  NCryptSignHash(RSA + MD5) | OK timed\n"
                                 "  NCryptVerifySignature() | OK timed\n");
  EXPECT_EQ(summary(xml()), junitHead(0) +
                                "  testcase Varnok.basicKey | TEST - Basic key operations | timed\n"
                                "  testcase Varnok.sign | TEST - Digital signature | timed\n");
  // Nothing but the store and the two reports: no temporary file is left.
  EXPECT_EQ(entries(home()), (std::vector<std::string>{".local", "r.json", "r.xml"}));
}

// A leftover "TEST_RSA": each test's creation fails with ALREADY_EXISTS, which
// both reports carry, JUnit as the failure's message.
TEST_F(CiOptionsTest, ReportsOfARunWithALeftoverKey) {
  ASSERT_EQ(storeKey(L"RSA", L"TEST_RSA"), 0);
  const e2e::RunResult r =
      run({"-basicKey", "-sign", "--report=" + json(), "--report=" + xml(), "--strict", kSoftware});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(summary(json()), kJsonHead +
                                 "opened True passed False\n"
                                 "item basicKey | TEST - Basic key operations | failed timed\n"
                                 "  NCryptCreatePersistedKey(RSA) | ALREADY_EXISTS timed\n"
                                 "item sign | TEST - Digital signature | failed timed\n"
                                 "  NCryptCreatePersistedKey(RSA) | ALREADY_EXISTS timed\n");
  EXPECT_EQ(summary(xml()), junitHead(2) +
                                "  testcase Varnok.basicKey | TEST - Basic key operations | timed\n"
                                "    failure NCryptCreatePersistedKey(RSA) ALREADY_EXISTS\n"
                                "      NCryptCreatePersistedKey(RSA) ALREADY_EXISTS\n"
                                "  testcase Varnok.sign | TEST - Digital signature | timed\n"
                                "    failure NCryptCreatePersistedKey(RSA) ALREADY_EXISTS\n"
                                "      NCryptCreatePersistedKey(RSA) ALREADY_EXISTS\n");
}

// A provider that cannot be opened: the record says so, with no item, and
// keeps the status with which the opening failed, which the console does
// not show: NTE_NOT_FOUND (0x80090011) for a name no provider has,
// NTE_PROVIDER_DLL_FAIL (0x8009001D) for a module that is no PKCS#11 module.
TEST_F(CiOptionsTest, ReportsWhenTheProviderCannotBeOpened) {
  const struct {
    std::string provider;
    const char* status;
  } cases[] = {
      {"nosuchprovider", "0x80090011"},
      {std::string("pkcs11:?module-path=") + VARNOK_NOT_A_MODULE, "0x8009001d"},
  };
  for (const auto& c : cases) {
    const e2e::RunResult r = run({"-sign", "--report=" + json(), "--report=" + xml(), c.provider});
    EXPECT_EQ(r.exitStatus, 0);
    const std::string failure = "Error during opening KSP '" + c.provider + "'.";
    EXPECT_EQ(r.err, failure + "\n");
    EXPECT_EQ(r.out, std::string(kBanner) + kDone);
    EXPECT_EQ(summary(json()), "Varnok 1.0\nprovider " + c.provider + "\nstartTime ok\nopened False passed False\n" +
                                   "openStatus " + c.status + "\n");
    EXPECT_EQ(summary(xml()),
              "testsuites Varnok tests 1 failures 1\n"
              "testsuite " + c.provider + " | tests 1 failures 1 errors 0 | timestamp ok\n"
              "  property program = Varnok\n  property version = 1.0\n  property provider = " + c.provider + "\n" +
              "  testcase Varnok.open | Open provider | timed\n"
              "    failure " + failure + "\n"
              "      " + failure + "\n"
              "      NCryptOpenStorageProvider() " + c.status + "\n");
  }
}

// The exit status with and without "--strict". The cases with a leftover
// key come last: the key stays for the rest of the test.
TEST_F(CiOptionsTest, StrictExitStatuses) {
  struct Case {
    bool leftover;
    std::vector<std::string> args;
    int exitStatus;
  };
  const Case cases[] = {
      {false, {"-basicKey", "--strict", kSoftware}, 0},
      {false, {"-basicKey", "--strict", "nosuchprovider"}, 2},
      {false, {"-basicKey", "nosuchprovider"}, 0},
      {false, {"--strict", "-h"}, 1},
      {false, {"--strict", "one", "two"}, 1},
      {true, {"-basicKey", "--strict", kSoftware}, 3},
      {true, {"-basicKey", kSoftware}, 0},
  };
  for (const Case& c : cases) {
    if (c.leftover && storedFiles().empty()) {
      ASSERT_EQ(storeKey(L"RSA", L"TEST_RSA"), 0);
    }
    std::vector<std::string> classic;
    for (const std::string& arg : c.args) {
      if (arg != "--strict") classic.push_back(arg);
    }
    const e2e::RunResult strict = run(c.args, "", /*merge=*/true);
    const e2e::RunResult plain = run(classic, "", /*merge=*/true);
    EXPECT_EQ(strict.exitStatus, c.exitStatus) << c.args[0] << " " << c.args.back();
    // The option changes the exit status alone.
    EXPECT_EQ(strict.merged, plain.merged) << c.args.back();
  }
}

// "--cleanup" deletes both leftover test keys, so that the same run passes.
TEST_F(CiOptionsTest, CleanupClearsLeftoverKeys) {
  ASSERT_EQ(storeKey(L"RSA", L"TEST_RSA"), 0);
  ASSERT_EQ(storeKey(L"ECDH_P256", L"TEST_ECDH"), 0);
  const e2e::RunResult first = run({"--cleanup", "--strict", "-basicKey", "-secret", kSoftware});
  EXPECT_EQ(first.exitStatus, 0);
  const e2e::RunResult plain = run({"-basicKey", "-secret", kSoftware});
  const std::string cleanup = "CLEANUP - Leftover test keys:\n" +
                              testing_support::status("NCryptOpenKey(TEST_RSA)", " OK", 1) +
                              testing_support::status("NCryptDeleteKey(TEST_RSA)", " OK", 1) +
                              testing_support::status("NCryptOpenKey(TEST_ECDH)", " OK", 1) +
                              testing_support::status("NCryptDeleteKey(TEST_ECDH)", " OK", 1) + "DONE\n\n";
  const std::string start = std::string(kBanner) + "\n";
  ASSERT_EQ(plain.out.rfind(start, 0), 0u);
  EXPECT_EQ(first.out, start + cleanup + plain.out.substr(start.size()));
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(storedFiles().empty());

  // With nothing left over, one information line.
  ASSERT_EQ(storeKey(L"RSA", L"Other key"), 0);
  const e2e::RunResult clean = run({"--cleanup", kSoftware});
  EXPECT_EQ(clean.exitStatus, 0);
  EXPECT_EQ(clean.out, start + "CLEANUP - Leftover test keys:\n I: No leftover test keys.\nDONE\n\n" + kDone);
  EXPECT_EQ(storedFiles().size(), 1u);
}

// "--bench=3": the normal run's output, then the table, one row for each
// call of the signature test, each timed three times; the JSON report holds
// the same rows.
TEST_F(CiOptionsTest, BenchTableHasARowForEachCall) {
  const e2e::RunResult plain = run({"-sign", kSoftware});
  const e2e::RunResult r = run({"-sign", "--bench=3", "--report=" + json(), kSoftware});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_GT(plain.out.size(), std::string(kDone).size());
  const std::string run = plain.out.substr(0, plain.out.size() - std::string(kDone).size());
  ASSERT_EQ(r.out.rfind(run, 0), 0u) << r.out;
  ASSERT_EQ(r.out.substr(r.out.size() - std::string(kDone).size()), kDone);
  std::istringstream table(r.out.substr(run.size(), r.out.size() - run.size() - std::string(kDone).size()));

  std::string line;
  std::getline(table, line);
  EXPECT_EQ(line, "BENCH - Seam call latency over 3 runs (microseconds):");
  std::getline(table, line);
  // The name column fits the longest name, "NCryptSignHash(RSA + MD5)" at
  // indent 2, and one space.
  EXPECT_EQ(line, " Call" + std::string(23, ' ') + "       Count      Median         P95         Max       Ops/s");
  std::getline(table, line);
  EXPECT_EQ(line, " TEST - Digital signature:");
  const std::vector<std::string> calls{"NCryptCreatePersistedKey", "NCryptFinalizeKey", "NCryptSignHash(RSA + MD5)",
                                       "NCryptVerifySignature()",  "NCryptDeleteKey",   "NCryptFreeObject"};
  for (const std::string& call : calls) {
    ASSERT_TRUE(std::getline(table, line));
    EXPECT_EQ(line.substr(0, 28), "  " + call + std::string(26 - call.size(), ' ')) << line;
    std::istringstream figures(line.substr(28));
    int count = 0;
    double median = -1, p95 = -1, max = -1, perSecond = -1;
    figures >> count >> median >> p95 >> max >> perSecond;
    EXPECT_TRUE(figures && figures.eof()) << line;
    EXPECT_EQ(count, 3) << line;
    EXPECT_TRUE(median >= 0 && median <= p95 && p95 <= max && perSecond > 0) << line;
  }
  std::getline(table, line);
  EXPECT_EQ(line, "");
  EXPECT_FALSE(std::getline(table, line)) << line;

  std::string rows;
  for (const std::string& call : calls) rows += "  " + call + " | 3 figures\n";
  EXPECT_EQ(summary(json()), kJsonHead +
                                 "opened True passed True\n"
                                 "item sign | TEST - Digital signature | passed timed\n"
                                 "  NCryptSignHash(RSA + MD5) | OK timed\n"
                                 "  NCryptVerifySignature() | OK timed\n"
                                 "bench runs 3\n"
                                 "bench item sign | TEST - Digital signature\n" +
                                 rows);
  EXPECT_TRUE(storedFiles().empty());
}

// Values the options refuse: the banner, one error line, exit status 1, and
// nothing run.
TEST_F(CiOptionsTest, BadValuesAreRefused) {
  const std::string noFile = "E: --report=FILE needs a file name.\n";
  const std::string noFormat = "E: --report=FILE takes a file name ending in .json (JSON), .xml (JUnit XML) or .html (HTML).\n";
  const std::string badRuns = "E: --bench=N takes a number of runs N from 1 to 1000.\n";
  const std::pair<std::string, std::string> cases[] = {
      {"--report=", noFile},
      {"--report", noFile},
      {"--report=r.txt", noFormat},
      {"--report=json", noFormat},
      {"--bench=0", badRuns},
      {"--bench=x", badRuns},
      {"--bench=", badRuns},
      {"--bench", badRuns},
      {"--bench=-3", badRuns},
      {"--bench=3x", badRuns},
      {"--bench=1001", badRuns},
      {"--bench=99999999999999999999999999999999", badRuns},
  };
  for (const auto& [argument, error] : cases) {
    const e2e::RunResult r = run({"-sign", argument, kSoftware});
    EXPECT_EQ(r.exitStatus, 1) << argument;
    EXPECT_EQ(r.out, kBanner) << argument;
    EXPECT_EQ(r.err, error) << argument;
  }
  EXPECT_TRUE(storedFiles().empty());
}

// A report that cannot be written: an error line, exit status 2, and the
// console output of the run unchanged; nothing is left behind.
TEST_F(CiOptionsTest, UnwritableReport) {
  ASSERT_EQ(mkdir((home() + "/taken.json").c_str(), 0700), 0);
  const std::pair<std::string, std::string> cases[] = {
      {home() + "/missing/r.json", "No such file or directory"},
      {home() + "/taken.json", "Is a directory"},
  };
  const e2e::RunResult plain = run({"-basicKey", kSoftware});
  for (const auto& [path, reason] : cases) {
    const e2e::RunResult r = run({"-basicKey", "--strict", "--report=" + path, kSoftware});
    EXPECT_EQ(r.exitStatus, 2) << path;
    EXPECT_EQ(r.out, plain.out) << path;
    EXPECT_EQ(r.err, "E: Cannot write the report '" + path + "': " + reason + ".\n");
  }
  EXPECT_EQ(entries(home()), (std::vector<std::string>{".local", "taken.json"}));
  EXPECT_TRUE(entries(home() + "/taken.json").empty());
}

}  // namespace
