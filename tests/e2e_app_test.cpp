// End-to-end runs of the front end: what a user sees at the console.
#include <fstream>
#include <iterator>
#include <string>

#include "e2e_support.h"

namespace {

using e2e::kBanner;
using e2e::VarnokTest;

const char kSoftware[] = "Microsoft Software Key Storage Provider";
const char kMissing[] = "E: Missing KSP name - execute 'Varnok -listKSP' to get a name list.\n";
const char kChoice[] = "KSP choice:\n [1] Microsoft Software Key Storage Provider\nPlease enter KSP number: ";

TEST_F(VarnokTest, HelpAndBadParametersEndWithStatusOne) {
  const e2e::RunResult help = run({"-h"});
  EXPECT_EQ(help.exitStatus, 1);
  EXPECT_EQ(help.out.rfind(std::string(kBanner) + "Name:       CNG: Varnok\nVersion:    1.0\n", 0), 0u);
  EXPECT_NE(help.out.find("\n\nVarnok [params]\n Params:\n  -listKSP          List all present KSP\n"),
            std::string::npos);
  EXPECT_EQ(help.out.substr(help.out.size() - 37), "  -h|--help         Print this help\n\n");
  EXPECT_EQ(help.err, "");

  const e2e::RunResult bad = run({"a", "b"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.out, kBanner);
  EXPECT_EQ(bad.err, "E: Bad params.\n");
}

// The README's usage block is what "-h" prints, byte for byte: the first
// fenced block after its "## Usage" heading.
TEST_F(VarnokTest, TheReadmeShowsWhatHelpPrints) {
  std::ifstream file(VARNOK_README, std::ios::binary);
  ASSERT_TRUE(file) << VARNOK_README;
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t section = readme.find("\n## Usage\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = readme.find("\n```\n", section);
  ASSERT_NE(open, std::string::npos);
  const std::size_t begin = open + 5;
  const std::size_t close = readme.find("\n```\n", begin - 1);
  ASSERT_NE(close, std::string::npos);
  const std::string block = readme.substr(begin, close + 1 - begin);
  const e2e::RunResult help = run({"-h"});
  EXPECT_EQ(help.exitStatus, 1);
  EXPECT_EQ(help.out, block);
}

TEST_F(VarnokTest, OpenAndReleaseTheSoftwareProvider) {
  const e2e::RunResult r = run({"-r", kSoftware});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + "\nI: Application is done.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(VarnokTest, OpenFailure) {
  const e2e::RunResult r = run({"-sign", "nosuchprovider"}, "", /*merge=*/true);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.merged, std::string(kBanner) + "Error during opening KSP 'nosuchprovider'.\nI: Application is done.\n");
}

// Answers at the prompt: a valid number opens the provider; anything else, the
// end of input included, ends with the missing-name error and status 1.
TEST_F(VarnokTest, PromptAnswers) {
  const e2e::RunResult valid = run({}, "1\n");
  EXPECT_EQ(valid.exitStatus, 0);
  EXPECT_EQ(valid.out, std::string(kBanner) + kChoice + "\nI: Application is done.\n");
  EXPECT_EQ(valid.err, "");

  for (const char* answer : {"2\n", "0\n", "-1\n", "x\n", ""}) {
    const e2e::RunResult rejected = run({}, answer, /*merge=*/true);
    EXPECT_EQ(rejected.exitStatus, 1) << answer;
    EXPECT_EQ(rejected.merged, std::string(kBanner) + kChoice + kMissing) << answer;
  }
}

// A very long answer is read only as far as its number goes, and never hangs.
TEST_F(VarnokTest, VeryLongAnswers) {
  const e2e::RunResult digits = run({}, std::string(1 << 20, '9'), /*merge=*/true);
  EXPECT_EQ(digits.exitStatus, 1);
  EXPECT_EQ(digits.merged, std::string(kBanner) + kChoice + kMissing);

  const e2e::RunResult first = run({}, "1" + std::string(1 << 20, 'x'));
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, std::string(kBanner) + kChoice + "\nI: Application is done.\n");
}

TEST_F(VarnokTest, ErrorsInterleaveInOrderWithOutput) {
  const e2e::RunResult r = run({"-listKSP", "name"}, "", /*merge=*/true);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.merged, std::string(kBanner) + "E: Bad params.\n");

  const e2e::RunResult list = run({"-listksp"}, "", /*merge=*/true);
  EXPECT_EQ(list.exitStatus, 0);
  EXPECT_EQ(list.merged.rfind(std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: " + kSoftware + "\n", 0), 0u);
}

TEST_F(VarnokTest, IllFormedArgumentIsShownRecognisably) {
  const e2e::RunResult r = run({"bad\xFF\x1b[31mname"}, "", /*merge=*/true);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.merged, std::string(kBanner) + "Error during opening KSP 'bad\xEF\xBF\xBD.[31mname'.\nI: Application is done.\n");
}

}  // namespace
