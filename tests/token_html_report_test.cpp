// The HTML report of a run on SoftHSM2 (every item, vectors that disagree,
// the load), opened in headless Chromium by tests/html_report_check.py
// against the JSON report of the same run. Its screenshot is kept in the
// build tree (VARNOK_SOFTHSM_SCREENSHOT), for the README's picture.
#include <string>
#include <vector>

#include "e2e_support.h"
#include "html_report_check.h"
#include "token_support.h"

namespace {

class TokenHtmlReportTest : public e2e::VarnokTest {};

TEST_F(TokenHtmlReportTest, ARunOnSoftHsmInTheRenderedPage) {
  tokens::Tokens tokens(home() + "/tokens", {"softhsm"});
  const std::string vectors = std::string(VARNOK_SOURCE_DIR) + "/third_party/wycheproof/testvectors_v1/";
  e2e::Invocation invocation;
  invocation.args = {"-a",
                     "--vectors=" + vectors + "rsa_oaep_2048_sha1_mgf1sha1_test.json",
                     "--contract",
                     "--load=0.1",
                     "--threads=1,2,4,8",
                     "--report=" + home() + "/r.html",
                     "--report=" + home() + "/r.json",
                     tokens.uri("softhsm", "pin-source=" + tokens.pinFile("softhsm"))};
  invocation.environment = tokens.environment();
  invocation.timeoutSeconds = 240;
  const e2e::RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // SoftHSM2 ignores an OAEP label: the labelled valid vectors disagree.
  EXPECT_NE(r.err.find("E: rsa_oaep_2048_sha1_mgf1sha1_test.json: tcId "), std::string::npos) << r.err;

  const std::string checked = testing_support::checkHtmlReport(home() + "/r.html", home() + "/r.json",
                                                               VARNOK_SOFTHSM_SCREENSHOT, "1280x2600");
  EXPECT_TRUE(testing_support::htmlReportChecked(checked)) << checked;
  EXPECT_EQ(tokens.objects("softhsm"), std::vector<std::string>{});
}

}  // namespace
