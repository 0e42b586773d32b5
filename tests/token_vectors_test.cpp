// The conformance vectors on real tokens: the whole shipped selection on
// SoftHSM2 and on the TPM token, checked vector by vector by
// tests/vector_expectations.py, which takes its expectations from the files
// and the tokens' measured behaviour (../shared/wycheproof/README.md): the
// faults the run must find, and what each token cannot do.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "process_support.h"
#include "token_support.h"

namespace {

const std::string kVectors = std::string(VARNOK_SOURCE_DIR) + "/third_party/wycheproof/testvectors_v1";

std::string expectations(const std::string& profile, const std::string& json, const std::string& xml) {
  const testing_support::Ran ran = testing_support::runProgram(
      {"python3", std::string(VARNOK_SOURCE_DIR) + "/tests/vector_expectations.py", profile, kVectors, json, xml});
  return ran.status == 0 ? ran.output : ran.output + "(vector_expectations.py failed)";
}

class TokenVectorsTest : public e2e::VarnokTest {
 protected:
  // runVectors runs the shipped selection on the token with both reports.
  e2e::RunResult runVectors(const std::string& token, bool results = false) {
    tokens_ = std::make_unique<tokens::Tokens>(home() + "/tokens", std::vector<std::string>{token});
    e2e::Invocation invocation;
    invocation.args = {"--vectors", "--report=" + json(), "--report=" + xml(),
                       tokens_->uri(token, "pin-source=" + tokens_->pinFile(token))};
    if (results) invocation.args.insert(invocation.args.begin(), "-r");
    invocation.environment = tokens_->environment();
    invocation.timeoutSeconds = 900;
    return run(invocation);
  }
  std::string json() const { return home() + "/vectors.json"; }
  std::string xml() const { return home() + "/vectors.xml"; }
  tokens::Tokens& tokens() { return *tokens_; }

 private:
  std::unique_ptr<tokens::Tokens> tokens_;
};

// SoftHSM2's OAEP ignores the label: the seven labelled valid vectors of the
// SHA-1 file fail on the token itself (CKR_GENERAL_ERROR, NTE_FAIL). The
// OAEP it lacks (other hashes) is not supported, with what the token
// refused named under -r; nothing is padded on the host in its place.
TEST_F(TokenVectorsTest, SoftHsmIgnoresTheOaepLabel) {
  const e2e::RunResult r = runVectors("softhsm", /*results=*/true);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(expectations("softhsm", json(), xml()), "checked 42 files, 7921 vectors\n");
  EXPECT_NE(r.out.find(" rsa_oaep_2048_sha1_mgf1sha1_test.json: 29 agreed, 7 disagreed, 0 not supported, "
                       "0 not applicable\n"),
            std::string::npos)
      << r.out;
  // The OAEP it lacks is not done on the host in its place: not supported,
  // with the mechanism and parameter the token refused.
  EXPECT_NE(r.out.find(" rsa_oaep_2048_sha256_mgf1sha256_test.json: 0 agreed, 0 disagreed, 37 not supported, "
                       "0 not applicable\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" I: RSA 2048, SHA-256, OAEP: not supported: NCryptDecrypt NOT_SUPPORTED: CKM_RSA_PKCS_OAEP "
                       "with hashAlg CKM_SHA256, mgf CKG_MGF1_SHA256 and a label of 0 bytes: refused by the token\n"),
            std::string::npos)
      << r.out;
  std::string labelled;
  for (const char* id : {"8", "9", "10"}) {
    labelled += std::string(" E: rsa_oaep_2048_sha1_mgf1sha1_test.json: tcId ") + id +
                ", expected valid: NCryptDecrypt 0x80090020 (C_Decrypt: CKR_GENERAL_ERROR)\n";
  }
  EXPECT_EQ(r.err.substr(0, labelled.size()), labelled);
  EXPECT_EQ(tokens().objects("softhsm"), std::vector<std::string>{});
}

// The TPM token accepts PSS signatures whose salt length was changed, in
// every PSS file it can run; it runs neither EC keys nor private RSA keys.
//
// It cannot destroy a key whose C_VerifyInit it refused (tpm2-pkcs11 1.9.0
// answers CKR_FUNCTION_FAILED from then on, in every session of the process,
// measured): the public key of each PSS group whose salt length it refuses
// stays, 22 of them (two whole files, 20 groups of rsa_pss_misc), and nothing
// else. The run says so, and a later process's --cleanup destroys them.
TEST_F(TokenVectorsTest, TheTpmTokenIgnoresThePssSaltLength) {
  const e2e::RunResult r = runVectors("tpm");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(expectations("tpm", json(), xml()), "checked 42 files, 7921 vectors\n");
  // After the empty signature (CKR_ARGUMENTS_BAD) the token keeps the
  // session's verification active until a final call with a signature of
  // one byte at least ends it, which the bridge makes.
  EXPECT_NE(r.out.find(" rsa_pss_2048_sha256_mgf1_32_test.json: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" agreed, 6 disagreed, 0 not supported, 0 not applicable", r.out.find("rsa_pss_2048_sha256_mgf1_32")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(" W: 22 objects stay on the provider, which did not destroy them; a later run with --cleanup "
                       "removes them.\n"),
            std::string::npos)
      << r.err;
  const std::vector<std::string> left = tokens().objects("tpm");
  EXPECT_EQ(left.size(), 22u);
  for (const std::string& object : left) EXPECT_EQ(object.rfind("Public Key Object; RSA ", 0), 0u) << object;

  e2e::Invocation cleanup;
  cleanup.args = {"--cleanup", tokens().uri("tpm", "pin-source=" + tokens().pinFile("tpm"))};
  cleanup.environment = tokens().environment();
  const e2e::RunResult cleaned = run(cleanup);
  EXPECT_EQ(cleaned.exitStatus, 0) << cleaned.out << cleaned.err;
  EXPECT_EQ(tokens().objects("tpm"), std::vector<std::string>{});
}

}  // namespace
