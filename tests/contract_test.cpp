// The contract item against the model provider of the fake seam
// (contract_model.h): a provider that keeps the contract passes every
// check, and each kind of fault is caught by the check meant for it while
// the run goes on to its end.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_item.h"
#include "contract_model.h"
#include "report_files.h"
#include "run_record.h"
#include "test_support.h"

namespace {

using contract::CheckResult;
using contract::ContractResult;
using contract::Verdict;
using contract_model::Fault;

class ContractTest : public testing_support::FakeSeamTest {
 protected:
  ContractResult runItem(Fault fault, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    // The heap is measured: the fake keeps no record of a call.
    ks().keepCalls(false);
    contract_model::install(fault);
    contract::Target target;
    target.providerName = L"Varnok contract model";
    EXPECT_EQ(keystore::NCryptOpenStorageProvider(&target.provider, target.providerName.c_str(), 0), 0);
    contract::openExtraHandles(target, target.providerName.c_str());
    contract::Settings settings;
    settings.callBound = bound;
    settings.maxListedKeys = 500;
    settings.memoryLoops = 512;
    ContractResult result = contract::runContractItem(target, settings);
    if (result.hungCall.empty()) keystore::NCryptFreeObject(target.provider);
    return result;
  }

  static std::vector<const CheckResult*> with(const ContractResult& result, Verdict verdict) {
    std::vector<const CheckResult*> found;
    for (const CheckResult& check : result.checks) {
      if (check.verdict == verdict) found.push_back(&check);
    }
    return found;
  }
};

std::string describe(const std::vector<const CheckResult*>& checks) {
  std::string text;
  for (const CheckResult* check : checks) text += check->label() + " -> " + check->got + "\n";
  return text;
}

// A provider that keeps the contract passes: nothing failed or warned,
// the only checks not supported are what the model lacks (DH, machine
// keys), everything the item made is given back, and the item ends with its
// counts and DONE.
TEST_F(ContractTest, AProviderThatKeepsTheContractPassesEveryCheck) {
  const ContractResult result = runItem(Fault::None);
  EXPECT_TRUE(result.hungCall.empty());
  EXPECT_FALSE(result.cutShort);
  EXPECT_GT(result.checks.size(), 250u);
  EXPECT_EQ(with(result, Verdict::Failed).size(), 0u) << describe(with(result, Verdict::Failed));
  EXPECT_EQ(with(result, Verdict::Warned).size(), 0u) << describe(with(result, Verdict::Warned));
  for (const CheckResult* check : with(result, Verdict::NotSupported)) {
    EXPECT_TRUE(check->label().find("DH") != std::string::npos || check->label().find("machine") != std::string::npos)
        << check->label() << " -> " << check->got;
  }
  EXPECT_EQ(ks().outstandingBuffers(), 0u);
  EXPECT_EQ(ks().badFrees(), 0);
  EXPECT_EQ(ks().liveHandles(), 0u);
  for (const std::string& section : contract::sections()) {
    EXPECT_NE(out().find(std::string(" ") + contract::sectionTitle(section) + ":\n"), std::string::npos) << section;
  }
  EXPECT_NE(out().find("  NCryptExportKey(RSA key, RSAPUBLICBLOB, 282 bytes): NTE_BUFFER_TOO_SMALL, the buffer as it "
                       "was KEPT\n"),
            std::string::npos)
      << out();
  EXPECT_NE(out().find(" I: All " + std::to_string(result.checks.size()) + " checks: "), std::string::npos);
  EXPECT_NE(out().find("\nDONE\n"), std::string::npos);
}

// Where each fault comes from: the faults seen in real providers and their
// callers (a buffer overrun, success to a short buffer, a private key
// exported against its policy, a usage not enforced, undefined flags
// taken, a freed handle trusted, an enumeration without end). Each is
// caught by its own checks and by no other, and the item still deletes its
// keys and ends.
struct FaultCase {
  Fault fault;
  std::set<std::string> failedRules;  // exactly the rules that fail
  std::string failedGot;              // what the first failed check got, in part
};

class ContractFaultTest : public ContractTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ContractFaultTest, IsCaughtByItsCheckAndTheRunGoesOn) {
  const FaultCase& c = GetParam();
  const ContractResult result = runItem(c.fault);
  const auto failed = with(result, Verdict::Failed);
  std::set<std::string> rules;
  for (const CheckResult* check : failed) rules.insert(check->rule);
  EXPECT_EQ(rules, c.failedRules) << describe(failed);
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.front()->got.find(c.failedGot), std::string::npos) << describe(failed);
  // The run went on: every stored key deleted, the counts and DONE.
  std::size_t deleted = 0;
  for (const CheckResult& check : result.checks) {
    if (check.section == "cleanup") {
      EXPECT_EQ(check.verdict, Verdict::Kept) << check.label();
      ++deleted;
    }
  }
  EXPECT_EQ(deleted, 4u);
  EXPECT_NE(out().find("\nDONE\n"), std::string::npos);
  EXPECT_NE(out().find(std::string(contract::verdictWord(Verdict::Failed)) + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ContractFaultTest,
    ::testing::Values(FaultCase{Fault::WritesPastTheEnd, {"one byte short", "exact and larger"}, "past"},
                      FaultCase{Fault::ShortBufferSucceeds, {"one byte short"}, "accepted: ERROR_SUCCESS"},
                      FaultCase{Fault::ExportsWithoutPolicy, {"no plaintext without the flag"}, "accepted: ERROR_SUCCESS"},
                      FaultCase{Fault::SignsWithoutUsage, {"usage"}, "accepted: ERROR_SUCCESS"},
                      FaultCase{Fault::AcceptsUndefinedFlags, {"undefined flag"}, "accepted: ERROR_SUCCESS"},
                      FaultCase{Fault::CrashesOnFreedHandle, {"bad handle", "deletion frees the handle"},
                                "crashed the child: signal 11"},
                      FaultCase{Fault::EndlessEnumeration, {"ends"}, "did not end after 500 keys"}));

// The usage fault is caught on the keys that may not sign, fresh and
// reopened, and nowhere else.
TEST_F(ContractTest, ASignatureAgainstTheKeysUsageFailsOnEveryKeyThatMayNotSign) {
  const ContractResult result = runItem(Fault::SignsWithoutUsage);
  std::vector<std::string> calls;
  for (const CheckResult* check : with(result, Verdict::Failed)) calls.push_back(check->call);
  EXPECT_EQ(calls, (std::vector<std::string>{"NCryptSignHash(decryption-only key, PKCS1)",
                                             "NCryptSignHash(agreement-only key, PKCS1)",
                                             "NCryptSignHash(decryption-only key, reopened, PKCS1)",
                                             "NCryptSignHash(agreement-only key, reopened, PKCS1)"}));
}

// Undefined flags: the functions whose flags the documentation leaves to
// the provider warn; the others fail.
TEST_F(ContractTest, UndefinedFlagsWarnOnlyWhereTheDocumentationLeavesThemOpen) {
  const ContractResult result = runItem(Fault::AcceptsUndefinedFlags);
  std::set<std::string> warned;
  for (const CheckResult* check : with(result, Verdict::Warned)) warned.insert(check->call.substr(0, check->call.find('(')));
  EXPECT_EQ(warned, (std::set<std::string>{"NCryptDeleteKey", "NCryptExportKey", "NCryptImportKey",
                                           "NCryptSecretAgreement"}));
  std::set<std::string> failed;
  for (const CheckResult* check : with(result, Verdict::Failed)) failed.insert(check->call.substr(0, check->call.find('(')));
  EXPECT_EQ(failed, (std::set<std::string>{"NCryptOpenStorageProvider", "NCryptIsAlgSupported", "NCryptEnumAlgorithms",
                                           "NCryptEnumKeys", "NCryptCreatePersistedKey", "NCryptOpenKey",
                                           "NCryptGetProperty", "NCryptSetProperty", "NCryptFinalizeKey",
                                           "NCryptEncrypt", "NCryptDecrypt", "NCryptSignHash",
                                           "NCryptVerifySignature", "NCryptDeriveKey"}));
}

// A call that never comes back fails its check within the bound, and the
// item ends there, naming the call and the keys it leaves.
TEST_F(ContractTest, ACallThatNeverReturnsEndsTheItemWithinTheBound) {
  const auto start = std::chrono::steady_clock::now();
  const ContractResult result = runItem(Fault::HangsInFinalization, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(result.hungCall, "NCryptFinalizeKey");
  ASSERT_FALSE(result.checks.empty());
  EXPECT_EQ(result.checks.back().verdict, Verdict::Failed);
  EXPECT_EQ(result.checks.back().call, "NCryptFinalizeKey");
  EXPECT_NE(err().find(" E: NCryptFinalizeKey did not answer within 0 s; the item ends here.\n"), std::string::npos)
      << err();
  EXPECT_EQ(out().find("DONE"), std::string::npos);
}

// The reports: JSON rows of check, call, expected, got and verdict; JUnit a
// case per check, failed, skipped or with its warning; a failed check fails
// the item.
TEST_F(ContractTest, BothReportsCarryEveryCheck) {
  varnok::RunRecord record(L"Model");
  record.beginItem(varnok::kContractItemId, "TEST - Calling contract", /*test=*/true);
  ContractResult result;
  result.checks = {{"buffers", "one byte short", "NCryptGetProperty(RSA key, Length, 3 bytes)",
                    "NTE_BUFFER_TOO_SMALL, the buffer as it was", "accepted: ERROR_SUCCESS", Verdict::Failed},
                   {"handles", "machine apart", "NCryptOpenKey(machine key)", "NTE_BAD_KEYSET", "no machine key",
                    Verdict::NotSupported},
                   {"flags", "undefined flag", "NCryptExportKey(RSA key, 0x00800000)", "NTE_BAD_FLAGS",
                    "accepted: ERROR_SUCCESS", Verdict::Warned},
                   {"flags", "flag alone", "NCryptFinalizeKey(RSA key, SILENT)", "ERROR_SUCCESS", "ERROR_SUCCESS",
                    Verdict::Kept}};
  record.addContract(result);
  record.endItem();
  EXPECT_FALSE(record.passed());
  const std::string json = varnok::jsonReport(record);
  EXPECT_NE(json.find(R"json("checks": [
        {
          "section": "buffers",
          "check": "NCryptGetProperty(RSA key, Length, 3 bytes): NTE_BUFFER_TOO_SMALL, the buffer as it was",
          "rule": "one byte short",
          "call": "NCryptGetProperty(RSA key, Length, 3 bytes)",
          "expected": "NTE_BUFFER_TOO_SMALL, the buffer as it was",
          "got": "accepted: ERROR_SUCCESS",
          "verdict": "failed"
        },)json"),
            std::string::npos)
      << json;
  for (const char* verdict : {"\"notSupported\"", "\"warned\"", "\"kept\""}) EXPECT_NE(json.find(verdict), std::string::npos);
  if (!varnok::junitBuilt()) return;
  const std::string xml = varnok::junitReport(record);
  EXPECT_NE(xml.find("tests=\"4\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"Varnok.contract.buffers\" name=\"NCryptGetProperty(RSA key, Length, 3 "
                     "bytes): NTE_BUFFER_TOO_SMALL, the buffer as it was\" time=\"0.000000\">\n            <failure "
                     "message=\"NCryptGetProperty(RSA key, Length, 3 bytes): NTE_BUFFER_TOO_SMALL, the buffer as it "
                     "was: accepted: ERROR_SUCCESS\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped message=\"no machine key\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<system-out>WARNED: expected NTE_BAD_FLAGS; got accepted: ERROR_SUCCESS</system-out>"),
            std::string::npos)
      << xml;
}

}  // namespace
