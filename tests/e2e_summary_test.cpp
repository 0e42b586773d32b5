// The closing summary and "--strict" against a real provider that supports
// nothing: the token of p11-kit's trust module, which holds certificates
// and makes, imports and uses no key.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "e2e_store_support.h"

namespace {

class TrustTokenTest : public e2e::VarnokTest {
 protected:
  // The test's own registry holds the trust module alone.
  TrustTokenTest() {
    const std::string registry = home() + "/pkcs11-registry";
    mkdir(registry.c_str(), 0700);
    mkdir((registry + "/modules").c_str(), 0700);
    std::ofstream(registry + "/modules/trust.module") << "module: " VARNOK_TRUST_MODULE "\n";
  }
};

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  std::string row;  // the item's row of the summary
};

// Every vector is not supported and no load operation runs: with "--strict"
// each such item fails, named as running nothing, and exits 3; without it the
// vectors pass and the summary says they ran nothing.
TEST_F(TrustTokenTest, StrictFailsWhatRanNothing) {
  const Case cases[] = {
      {"the vectors, --strict",
       {"--vectors", "--strict"},
       3,
       " TEST - Conformance vectors  FAILED                   ran nothing: every vector was not supported or not "
       "applicable\n"},
      {"the vectors", {"--vectors"}, 0,
       " TEST - Conformance vectors  ran nothing                   every vector was not supported or not applicable\n"},
      {"the load, --strict",
       {"--load=0.05", "--strict"},
       3,
       " LOAD - Operations under load  FAILED                   ran nothing: no operation ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    const std::string report = home() + "/r.json";
    args.insert(args.end(), {"--summary", "--report=" + report, "System Trust"});
    const e2e::RunResult r = run(args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    EXPECT_NE(r.out.find(c.row), std::string::npos) << r.out;
    // The report's item and run fail alike.
    const bool failed = c.exitStatus != 0;
    EXPECT_NE(contents(report).find(failed ? "\"passed\": false" : "\"passed\": true"), std::string::npos);
  }
}

class StoreSummaryTest : public e2e::KeyStoreTest {};

// The README's example: the built-in store holds a "TEST_RSA" that a killed
// run left, so neither test can make its key.
TEST_F(StoreSummaryTest, ALeftoverKeyFailsTheBasicTest) {
  ASSERT_EQ(storeKey(L"RSA", L"TEST_RSA"), 0);
  const e2e::RunResult r = run({"-basicKey", "-sign", "--summary", "Microsoft Software Key Storage Provider"});
  EXPECT_EQ(r.exitStatus, 0);
  const std::string summary =
      "SUMMARY - Results:\n"
      " Item                         Result  Status          PKCS#11  First failure\n"
      " TEST - Basic key operations  FAILED  ALREADY_EXISTS           NCryptCreatePersistedKey(RSA)\n"
      " TEST - Digital signature     FAILED  ALREADY_EXISTS           NCryptCreatePersistedKey(RSA)\n"
      " I: 2 of 2 items failed.\n"
      "DONE\n\n"
      "I: Application is done.\n";
  EXPECT_EQ(r.out.substr(r.out.find("SUMMARY")), summary);
}

}  // namespace
