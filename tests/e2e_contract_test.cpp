// End-to-end runs of the contract item ("--contract") against the Linux
// store: the built-in store keeps the whole contract, both reports carry
// every check, the trace has the item's calls, the item leaves nothing
// behind, and "--cleanup" finds what a killed run left.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e_store_support.h"
#include "report_summary.h"

namespace {

using e2e::kBanner;
using e2e::KeyStoreTest;

const char kSoftware[] = "Microsoft Software Key Storage Provider";

class ContractRunTest : public KeyStoreTest {};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ContractRunTest, TheBuiltInStoreKeepsTheWholeContract) {
  const std::string json = home() + "/c.json", xml = home() + "/c.xml", trace = home() + "/c.trace";
  const e2e::RunResult result = run({"--contract", "--strict", "-r", "--report=" + json, "--report=" + xml,
                                     "--trace=" + trace, kSoftware});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(result.out.rfind(std::string(kBanner) + "\nTEST - Calling contract:\n Keys the item makes:\n", 0), 0u)
      << result.out;
  EXPECT_EQ(count(result.out, " FAILED\n") + count(result.out, " WARNED\n"), 0u) << result.out;
  // One machine key: the store makes none.
  EXPECT_EQ(count(result.out, " NOT_SUPPORTED\n"), 1u) << result.out;
  // With -r each check says what it expected and what came.
  EXPECT_NE(result.out.find("  NCryptExportKey(RSA key, RSAPUBLICBLOB, 282 bytes): NTE_BUFFER_TOO_SMALL, the buffer "
                            "as it was KEPT\n   I: expected NTE_BUFFER_TOO_SMALL, the buffer as it was; got "
                            "NTE_BUFFER_TOO_SMALL\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n I: All "), std::string::npos);
  EXPECT_NE(result.out.find("\nDONE\n\nI: Application is done.\n"), std::string::npos);
  // Whatever it made, it deleted.
  EXPECT_TRUE(storedFiles().empty());

  std::string summary;
  ASSERT_TRUE(testing_support::runReportSummary(json, summary)) << summary;
  const std::regex counts("  checks (\\d+): (\\d+) kept, 0 failed, 0 warned, 1 notSupported\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(summary, match, counts)) << summary;
  EXPECT_EQ(std::stoul(match[1]), std::stoul(match[2]) + 1);
  EXPECT_NE(summary.find("item contract | TEST - Calling contract | passed timed\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  check notSupported | handles | NCryptOpenKey(machine key VARNOK_CONTRACT_<pid>_MACHINE, "
                         "user scope): NTE_BAD_KEYSET | no machine key: NTE_NOT_SUPPORTED\n"),
            std::string::npos)
      << summary;
  std::string junit;
  ASSERT_TRUE(testing_support::runReportSummary(xml, junit)) << junit;
  EXPECT_NE(junit.find("testsuites Varnok tests " + std::string(match[1]) + " failures 0\n"), std::string::npos)
      << junit;
  EXPECT_EQ(count(junit, "\n    skipped "), 1u) << junit;
  EXPECT_NE(junit.find("  testcase Varnok.contract.buffers | NCryptEncrypt(RSA key, PKCS1, 255 bytes): "
                       "NTE_BUFFER_TOO_SMALL, the buffer as it was | timed\n"),
            std::string::npos)
      << junit;

  // The trace holds the item's calls.
  std::ifstream file(trace);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\nNCryptIsAlgSupported  ["), std::string::npos);
  EXPECT_NE(text.str().find("\nNCryptDeriveKey  ["), std::string::npos);
}

// Without a key the item could not delete, nothing is left; with one left
// by a killed run, "--cleanup" deletes it by its reserved prefix.
TEST_F(ContractRunTest, CleanupDeletesWhatAKilledRunLeft) {
  ASSERT_EQ(storeKey(L"RSA", L"VARNOK_CONTRACT_4242_RSA"), 0);
  ASSERT_EQ(storeKey(L"ECDSA_P256", L"Other key"), 0);
  const e2e::RunResult result = run({"--cleanup", kSoftware});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, std::string(kBanner) + "\nCLEANUP - Leftover test keys:\n" +
                            testing_support::status("NCryptOpenKey(VARNOK_CONTRACT_4242_RSA)", " OK", 1) +
                            testing_support::status("NCryptDeleteKey(VARNOK_CONTRACT_4242_RSA)", " OK", 1) +
                            "DONE\n\nI: Application is done.\n");
  EXPECT_EQ(storedFiles().size(), 1u);
}

// The item runs after the selected items, in a provider run only.
TEST_F(ContractRunTest, RunsAfterTheSelectedItems) {
  const e2e::RunResult result = run({"-listAlgs", "--contract", kSoftware});
  EXPECT_EQ(result.exitStatus, 0);
  const std::size_t listing = result.out.find("RSA");
  const std::size_t item = result.out.find("TEST - Calling contract:");
  EXPECT_NE(listing, std::string::npos);
  EXPECT_NE(item, std::string::npos);
  EXPECT_LT(listing, item);
  const e2e::RunResult general = run({"-general", "--contract"});
  EXPECT_EQ(general.out.find("Calling contract"), std::string::npos);
}

}  // namespace
