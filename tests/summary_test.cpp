// The closing summary ("--summary") and what "--strict" makes of an item
// that ran nothing, against the scripted provider.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "test_support.h"

namespace {

using testing_support::Args;
using testing_support::FakeSeamTest;

const wchar_t kProvider[] = L"Microsoft Software Key Storage Provider";

// summaryOf is the summary block of a run's output, from its header to its
// DONE line; empty when it has none.
std::string summaryOf(const std::string& out) {
  const std::size_t start = out.find("SUMMARY - Results:\n");
  if (start == std::string::npos) return "";
  return out.substr(start, out.find("DONE\n", start) + 5 - start);
}

// withoutSummary is the output with the summary block (and its empty line)
// taken out.
std::string withoutSummary(std::string out) {
  const std::string block = summaryOf(out);
  if (!block.empty()) out.erase(out.find(block), block.size() + 1);
  return out;
}

class SummaryTest : public FakeSeamTest {
 protected:
  // runWith runs the words after a fresh capture and gives the exit status.
  int runWith(const std::vector<std::wstring>& words) {
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    Args args(words);
    return varnok::runApplication(args.argc(), args.argv());
  }
};

struct SummaryCase {
  const char* name;
  std::vector<std::wstring> items;
  std::function<void(fake::FakeKeystore&)> script;
  std::string table;  // the summary's lines between the header and the count
  std::string count;
};

// The summary follows the items: one row per item with its result, and for
// a failed one the status of its first failure and the call or what failed.
// Without "--summary" the same run writes the same lines but the summary.
TEST_F(SummaryTest, OneRowPerItemWithItsFirstFailure) {
  const SummaryCase cases[] = {
      {"every item passes",
       {L"-listKey", L"-encdec"},
       [](fake::FakeKeystore&) {},
       " Item                            Result  Status  PKCS#11  First failure\n"
       " LIST - Cryptographic keys       passed\n"
       " TEST - Encryption & decryption  passed\n",
       " I: All 2 items passed.\n"},
      {"a failed status line, and the first of two",
       {L"-basicKey", L"-sign"},
       [](fake::FakeKeystore& ks) {
         ks.scriptStatus("NCryptCreatePersistedKey", NTE_EXISTS);
         ks.script("NCryptCreatePersistedKey", fake::Reply());
         ks.scriptStatus("NCryptSignHash", NTE_BAD_DATA);
         ks.scriptStatus("NCryptVerifySignature", NTE_BAD_SIGNATURE);
       },
       " Item                         Result  Status          PKCS#11  First failure\n"
       " TEST - Basic key operations  FAILED  ALREADY_EXISTS           NCryptCreatePersistedKey(RSA)\n"
       " TEST - Digital signature     FAILED  0x80090005               NCryptSignHash(RSA + MD5)\n",
       " I: 2 of 2 items failed.\n"},
      {"an enumeration that ends early",
       {L"-listKey"},
       [](fake::FakeKeystore& ks) {
         fake::Reply key;
         key.keyName = L"K";
         key.keyAlgorithm = L"RSA";
         ks.script("NCryptEnumKeys", key);
         ks.scriptStatus("NCryptEnumKeys", NTE_INVALID_HANDLE);
       },
       " Item                       Result  Status          PKCS#11  First failure\n"
       " LIST - Cryptographic keys  FAILED  INVALID_HANDLE           NCryptEnumKeys did not end normally\n",
       " I: 1 of 1 item failed.\n"},
      {"a test that wrote no status line",
       {L"-sign"},
       [](fake::FakeKeystore& ks) { ks.scriptStatus("NCryptFinalizeKey", NTE_NOT_SUPPORTED); },
       " Item                      Result  Status  PKCS#11  First failure\n"
       " TEST - Digital signature  FAILED                   ran nothing: no status line\n",
       " I: 1 of 1 item failed.\n"},
      {"a provider that does not open",
       {L"-sign"},
       [](fake::FakeKeystore& ks) { ks.scriptStatus("NCryptOpenStorageProvider", NTE_NOT_FOUND); },
       " Item           Result  Status      PKCS#11  First failure\n"
       " Open provider  FAILED  0x80090011           NCryptOpenStorageProvider()\n",
       " I: 1 of 1 item failed.\n"},
      {"no item", {}, [](fake::FakeKeystore&) {}, " Item  Result  Status  PKCS#11  First failure\n",
       " I: No item ran.\n"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::wstring> words = c.items;
    words.push_back(kProvider);
    ks().reset();
    c.script(ks());
    EXPECT_EQ(runWith(words), 0);
    const std::string plainOut = out(), plainErr = err();

    words.insert(words.begin(), L"--summary");
    ks().reset();
    c.script(ks());
    EXPECT_EQ(runWith(words), 0);
    EXPECT_EQ(summaryOf(out()), "SUMMARY - Results:\n" + c.table + c.count + "DONE\n");
    EXPECT_EQ(withoutSummary(out()), plainOut);
    EXPECT_EQ(err(), plainErr);
    // It stands right before the closing line.
    EXPECT_NE(out().find("DONE\n\nI: Application is done.\n"), std::string::npos);
    expectEverythingReleased();
  }
}

// A vector file of one ECDSA P-256 group with one valid vector: a provider
// that imports the key and accepts the signature agrees with it.
std::string ecdsaFile() {
  return R"({"algorithm": "ECDSA", "schema": "ecdsa_p1363_verify_schema_v1", "numberOfTests": 1, "header": [],
  "notes": {}, "testGroups": [{"sha": "SHA-256", "publicKey": {"curve": "secp256r1",
  "wx": "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
  "wy": "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"},
  "tests": [{"tcId": 1, "comment": "", "result": "valid", "flags": [], "msg": "",
  "sig": ")" + std::string(128, '1') + R"("}]}]})";
}

class VectorFile {
 public:
  VectorFile() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("varnok-summary-" + std::to_string(random()) + "_test.json");
    std::ofstream(path_) << ecdsaFile();
  }
  ~VectorFile() { std::filesystem::remove(path_); }
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;
  std::wstring option() const { return L"--vectors=" + path_.wstring(); }

 private:
  std::filesystem::path path_;
};

struct NothingCase {
  const char* name;
  std::vector<std::wstring> items;
  std::function<void(fake::FakeKeystore&)> script;
  int plainStatus, strictStatus;  // the exit status with "--strict" alone, and with it
  std::string row;                // the item's row in the summary under "--strict"
};

// With "--strict" an item that ran nothing fails, whatever the item: every
// vector not supported as no load row. Without it such vectors pass, and the
// summary says they ran nothing.
TEST_F(SummaryTest, StrictFailsAnItemThatRanNothing) {
  const VectorFile vectors;
  std::vector<NothingCase> cases = {
      {"a vector that agrees", {vectors.option()}, [](fake::FakeKeystore&) {}, 0, 0,
       " TEST - Conformance vectors  passed\n"},
      {"every vector not supported",
       {vectors.option()},
       [](fake::FakeKeystore& ks) {
         fake::Reply refused;
         refused.status = NTE_NOT_SUPPORTED;
         ks.setDefault("NCryptImportKey", refused);
       },
       0,
       3,
       " TEST - Conformance vectors  FAILED                   ran nothing: every vector was not supported or not "
       "applicable\n"},
#if !defined(_WIN32)
      {"no algorithm for the load", {L"--load=0.001"}, [](fake::FakeKeystore&) {}, 0, 3,
       " LOAD - Operations under load  FAILED                   ran nothing: no operation ran\n"},
#endif
  };
  for (const NothingCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool strict : {false, true}) {
      std::vector<std::wstring> words = c.items;
      words.push_back(L"--summary");
      if (strict) words.push_back(L"--strict");
      words.push_back(kProvider);
      ks().reset();
      c.script(ks());
      const int status = runWith(words);
      if (strict) {
        EXPECT_EQ(status, c.strictStatus);
        const std::string summary = summaryOf(out());
        EXPECT_NE(summary.find(c.row), std::string::npos) << summary;
      } else {
        EXPECT_EQ(status, 0);
      }
    }
    // Without "--strict" the summary names what ran nothing without failing it.
    if (c.strictStatus != c.plainStatus && c.items.front() == vectors.option()) {
      ks().reset();
      c.script(ks());
      runWith({vectors.option(), L"--summary", kProvider});
      EXPECT_NE(summaryOf(out()).find(" TEST - Conformance vectors  ran nothing                   every vector was "
                                      "not supported or not applicable\n I: No item failed; 1 ran nothing, which "
                                      "--strict counts as a failure.\n"),
                std::string::npos)
          << out();
    }
  }
}

}  // namespace
