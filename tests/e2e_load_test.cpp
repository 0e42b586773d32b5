// End-to-end runs of the load item ("--load") against the built-in store and
// SoftHSM2: the table on the console, every result checked (no failure, and
// the report says how many were checked), the reports, and nothing left in
// the provider afterwards.
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "load_table.h"
#include "report_summary.h"
#include "token_support.h"

namespace {

using e2e::kBanner;
using e2e::RunResult;
using load_table::Row;
using load_table::tableOf;

const char kSoftware[] = "Microsoft Software Key Storage Provider";

const char* const kAllOperations[] = {
    "RSA-2048 PKCS#1 sign", "RSA-2048 PKCS#1 verify", "RSA-2048 OAEP encrypt", "RSA-2048 OAEP decrypt",
    "ECDSA P-256 sign",     "ECDSA P-256 verify",     "ECDSA P-384 sign",      "ECDSA P-384 verify",
    "ECDSA P-521 sign",     "ECDSA P-521 verify",     "ECDH P-256 agreement",  "DH-2048 agreement",
};

std::string summary(const std::string& path) { return testing_support::reportSummary(path); }

class LoadRunTest : public e2e::VarnokTest {
 protected:
  // expectTable checks the console table: each operation at 1 and 2
  // threads, no failure, the speed-up 1.00 at one thread.
  static void expectTable(const std::string& out, const std::vector<std::string>& operations) {
    const std::vector<Row> rows = tableOf(out);
    ASSERT_EQ(rows.size(), 2 * operations.size()) << out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].operation, operations[i / 2]) << out;
      EXPECT_EQ(rows[i].figures[0], i % 2 == 0 ? "1" : "2") << out;
      if (i % 2 == 0) {
        EXPECT_EQ(rows[i].figures[2], "1.00") << out;
      }
      EXPECT_GT(std::stod(rows[i].figures[1]), 0) << out;
      EXPECT_EQ(rows[i].figures[6], "0") << out;
    }
  }

  // expectReport checks the JSON report: an item "load" that passed, a row
  // per operation and count with its figures, each result checked.
  void expectReport(const std::vector<std::string>& operations, const std::string& provider) {
    std::string expected = "Varnok 1.0\nprovider " + provider +
                           "\nstartTime ok\nopened True passed True\nitem load | LOAD - Operations under load | "
                           "passed timed\n";
    for (const std::string& operation : operations) {
      for (int threads : {1, 2}) {
        expected += "  row " + operation + " | " + std::to_string(threads) + " threads | failures 0 | figures\n";
      }
    }
    EXPECT_EQ(summary(home() + "/r.json"), expected);
    const std::string junit = summary(home() + "/r.xml");
    for (const std::string& operation : operations) {
      EXPECT_NE(junit.find("  testcase Varnok.load | " + operation + " | timed\n"), std::string::npos) << junit;
    }
    EXPECT_NE(junit.find(" failures 0\n"), std::string::npos) << junit;
    EXPECT_EQ(junit.find("    failure "), std::string::npos) << junit;
  }

  std::vector<std::string> options() const {
    return {"--load=0.2", "--threads=2,1", "--strict", "--report=" + home() + "/r.json",
            "--report=" + home() + "/r.xml"};
  }
};

// The built-in store does every operation, and keeps nothing of the load.
TEST_F(LoadRunTest, TheBuiltInStoreUnderLoad) {
  std::vector<std::string> args = options();
  args.push_back(kSoftware);
  const RunResult r = run(args);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(std::string(kBanner) + "\nLOAD - Operations under load:\n I: 0.2 s per thread count; "
                                                "threads 1, 2.\n Operation ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nDONE\n\nI: Application is done.\n"), std::string::npos) << r.out;
  const std::vector<std::string> operations(std::begin(kAllOperations), std::end(kAllOperations));
  expectTable(r.out, operations);
  expectReport(operations, kSoftware);
  EXPECT_EQ(storedFiles(), std::vector<std::string>{});
}

// SoftHSM2 does every operation, the DH agreement with a DH public key of
// the host's that the bridge imports; its keys are session objects, gone
// with the run.
TEST_F(LoadRunTest, SoftHsmUnderLoad) {
  tokens::Tokens tokens(home() + "/tokens", {"softhsm"});
  e2e::Invocation invocation;
  invocation.args = options();
  invocation.args.push_back(tokens.uri("softhsm", "pin-source=" + tokens.pinFile("softhsm")));
  invocation.environment = tokens.environment();
  const RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find(" does not run"), std::string::npos) << r.out;
  const std::vector<std::string> operations(std::begin(kAllOperations), std::end(kAllOperations));
  expectTable(r.out, operations);
  expectReport(operations, "pkcs11:token=" + tokens::percentEncoded(tokens.label("softhsm")) + "?module-path=" +
                               tokens::percentEncoded(tokens.modulePath("softhsm"), true) +
                               "&pin-source=" + tokens.pinFile("softhsm"));
  EXPECT_EQ(tokens.objects("softhsm"), std::vector<std::string>{});
}

// The trace of a load on SoftHSM2, whose calls overlap on four threads:
// every line of it is one whole line of the trace's forms, a PKCS#11 call's
// line (whose two halves another thread's line never splits), a seam call's,
// a note or the header.
TEST_F(LoadRunTest, TheTraceOfALoadKeepsEveryLineWhole) {
  tokens::Tokens tokens(home() + "/tokens", {"softhsm"});
  e2e::Invocation invocation;
  const std::string trace = home() + "/load.trace";
  invocation.args = {"--load=0.1", "--threads=4", "--trace=" + trace,
                     tokens.uri("softhsm", "pin-source=" + tokens.pinFile("softhsm"))};
  invocation.environment = tokens.environment();
  const RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::regex line(
      "(# .*|  C_[A-Za-z]+\\(.*\\) = CKR_[A-Z_]+(, .*)?  \\[[0-9.]+ (us|ms)\\]|NCrypt[A-Za-z]+  \\[[0-9.]+ (us|ms)\\]|"
      "  p11-kit [a-z ]+)");
  std::ifstream in(trace);
  std::size_t lines = 0, signatures = 0;
  for (std::string text; std::getline(in, text); ++lines) {
    EXPECT_TRUE(std::regex_match(text, line)) << "line " << lines + 1 << ": " << text;
    signatures += text.rfind("  C_Sign(", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(signatures, 100u);
  EXPECT_EQ(tokens.objects("softhsm"), std::vector<std::string>{});
}

}  // namespace
