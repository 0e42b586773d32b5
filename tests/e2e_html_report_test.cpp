// The HTML report ("--report=FILE.html") of runs on the Linux store, opened
// in headless Chromium by tests/html_report_check.py against the JSON
// report of the same run: every item, every failure, every vector file and
// load row, one plot per operation, a screenshot that is not blank.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_store_support.h"
#include "html_report_check.h"

namespace {

const char kSoftware[] = "Microsoft Software Key Storage Provider";

std::string vectorFile(const std::string& name) {
  return std::string(VARNOK_SOURCE_DIR) + "/third_party/wycheproof/testvectors_v1/" + name;
}

class HtmlReportTest : public e2e::KeyStoreTest {
 protected:
  // reports makes a directory for one run's reports and gives the options
  // that write the HTML one (named with `ending`) and the JSON one there.
  std::vector<std::string> reports(const std::string& ending) {
    directory_ = home() + "/reports";
    std::filesystem::create_directories(directory_);
    return {"--report=" + html(ending), "--report=" + json()};
  }
  std::string html(const std::string& ending) const { return directory_ + "/r" + ending; }
  std::string json() const { return directory_ + "/r.json"; }
  std::string screenshot() const { return home() + "/shot.png"; }
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // before the reports and the provider
  std::string ending;
  std::string provider;
  bool storeTestKey;  // TEST_RSA is in the store already: the basic test fails
  bool brokenVectorFile;
  std::vector<std::string> inPage;  // more texts the page holds
};

// A passing run of every item, the vectors and the load; one with failures
// (a test key left behind, a vector file that cannot be read); and a provider
// that cannot be opened. The console is the same as without the report, and
// the write leaves nothing but the files.
TEST_F(HtmlReportTest, EveryItemAndFailureInTheRenderedPage) {
  const std::string brokenDirectory = home() + "/vectors";
  const Case cases[] = {
      {"every item, the vectors, the contract and the load",
       {"-a", "--vectors=" + vectorFile("rsa_pkcs1_2048_test.json"), "--contract", "--load=0.05", "--threads=1,2"},
       ".html",
       kSoftware,
       false,
       false,
       {"Speed-up of every operation"}},
      {"a failed test and an unreadable vector file",
       {"-basicKey", "-sign", "--vectors=" + brokenDirectory},
       ".HTM",
       kSoftware,
       true,
       true,
       {"ALREADY_EXISTS", "broken_test.json"}},
      {"a provider that cannot be opened", {"-sign"}, ".html", "No Such Provider", false, false,
       {"<code>NCryptOpenStorageProvider()</code> 0x80090011"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.storeTestKey) {
      ASSERT_EQ(storeKey(L"RSA", L"TEST_RSA"), 0);
    }
    if (c.brokenVectorFile) {
      std::filesystem::create_directories(brokenDirectory);
      std::filesystem::copy_file(vectorFile("rsa_pkcs1_2048_test.json"), brokenDirectory + "/rsa_pkcs1_2048_test.json",
                                 std::filesystem::copy_options::overwrite_existing);
      std::ofstream(brokenDirectory + "/broken_test.json") << "{ not json";
    }
    std::vector<std::string> args = c.args;
    std::vector<std::string> plainArgs = c.args;
    for (const std::string& option : reports(c.ending)) args.push_back(option);
    args.push_back(c.provider);
    plainArgs.push_back(c.provider);
    const e2e::RunResult r = run(args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    if (c.args.front() != "-a") {
      // The console is that of the run without the reports (the load's
      // figures aside, which no two runs share).
      if (c.storeTestKey) {
        const keystore::SECURITY_STATUS stored = storeKey(L"RSA", L"TEST_RSA");
        ASSERT_TRUE(stored == 0 || stored == NTE_EXISTS) << stored;
      }
      const e2e::RunResult plain = run(plainArgs);
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.err, plain.err);
    }
    EXPECT_EQ(e2e::entries(directory()), (std::vector<std::string>{"r" + c.ending, "r.json"}));

    const std::string checked = testing_support::checkHtmlReport(html(c.ending), json(), screenshot());
    EXPECT_TRUE(testing_support::htmlReportChecked(checked)) << checked;
    std::ifstream in(html(c.ending));
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& text : c.inPage) EXPECT_NE(page.find(text), std::string::npos) << text;
    std::filesystem::remove_all(directory());
    std::filesystem::remove_all(storeDirectory());
  }
}

}  // namespace
