// Runs of "-a" on a SoftHSM2 token that are cut short at chosen moments, as
// on the built-in store (e2e_cut_short_test.cpp): whatever the test in
// progress made on the token is gone afterwards, and nothing else was.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "cut_short_support.h"
#include "e2e_support.h"
#include "token_support.h"

namespace {

using cut_short::Moment;
using testing_support::Child;
using testing_support::Finished;

const char kInterrupted[] = "Interrupted by SIGINT; the run was cut short.";
const char kClosed[] = "Standard output cannot be written (Broken pipe); the run was cut short.";

class TokenCutShortRun : public e2e::VarnokTest, public ::testing::WithParamInterface<Moment> {
 protected:
  TokenCutShortRun() : tokens_(home() + "/tokens", {"softhsm"}) {}

  std::string uri() const { return tokens_.uri("softhsm", "pin-source=" + tokens_.pinFile("softhsm")); }
  std::vector<std::string> environment() const { return runEnvironment(tokens_.environment()); }

  tokens::Tokens tokens_;
};

TEST_P(TokenCutShortRun, LeavesNothingOnTheToken) {
  const Moment& m = GetParam();
  const bool closed = std::string(m.action) == "closed-pipe";
  const std::string report = home() + "/r.json";
  Child child({VARNOK_STOPPING_BINARY, "-a", "--report=" + report, uri()},
              cut_short::stoppingEnvironment(environment(), m.line, m.action));
  if (closed) {
    ASSERT_TRUE(child.readLines(static_cast<std::size_t>(m.line)));
    child.closeOutput();
  }
  const Finished f = child.finish();
  EXPECT_EQ(f.exitStatus, closed ? 2 : 130);
  EXPECT_EQ(f.err, std::string("E: ") + (closed ? kClosed : kInterrupted) + "\n");
  if (!closed) cut_short::expectStartedItems(f.out, m.item);
  EXPECT_EQ(cut_short::reportedItems(report), cut_short::expectedReportedItems(m.item, closed ? kClosed : kInterrupted));
  EXPECT_EQ(tokens_.objects("softhsm"), std::vector<std::string>{});

  // Nothing is in the way of the next strict run.
  Child strict({VARNOK_BINARY, "-a", "--strict", uri()}, environment());
  const Finished next = strict.finish();
  EXPECT_EQ(next.exitStatus, 0);
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(tokens_.objects("softhsm"), std::vector<std::string>{});
}

// In each test once its key is on the token, between the two halves of a
// test, and (for a pipe) while the half after them runs. From the
// encryption on, two lines more than the built-in store's run: the token's
// OAEP done on the host says so under each of its two calls.
const Moment kTokenMoments[] = {
    {34, "SIGINT", 2, "BasicKeyMade"},
    {44, "SIGINT", 3, "ImportedPublicKey"},
    {51, "SIGINT", 4, "Encrypted"},
    {60, "SIGINT", 5, "DhAgreed"},
    {68, "SIGINT", 6, "Signed"},
    {45, "closed-pipe", 3, "BetweenImportExportHalves"},
    {62, "closed-pipe", 5, "BetweenAgreementHalves"},
};

INSTANTIATE_TEST_SUITE_P(Moments, TokenCutShortRun, ::testing::ValuesIn(kTokenMoments),
                         [](const ::testing::TestParamInfo<Moment>& moment) {
                           std::string name = std::string(moment.param.what) + "_" + moment.param.action;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
