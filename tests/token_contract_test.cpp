// The contract item on real tokens: SoftHSM2 and the TPM token each give
// their own table of checks and verdicts, which tests/contract_TOKEN.txt
// records (tests/contract_table.py reads it from the JSON report). The
// README says, for each check a token fails, why it is the token's fault.
// The run deletes what it made: the token holds nothing afterwards.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "e2e_support.h"
#include "keystore.h"
#include "pin_callback.h"
#include "process_support.h"
#include "token_support.h"

namespace {

class TokenContractTest : public e2e::VarnokTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TokenContractTest, GivesItsOwnTable) {
  const std::string token = GetParam();
  tokens::Tokens tokens(home() + "/tokens", {token});
  const std::string json = home() + "/contract.json";
  e2e::Invocation invocation;
  invocation.args = {"--contract", "--report=" + json, tokens.uri(token, "pin-source=" + tokens.pinFile(token))};
  invocation.environment = tokens.environment();
  // Under the sanitizers (and harmless without them): the TPM token's module
  // leaks the ASN.1 strings of a curve key's attributes, which no program
  // can free (token_sanitizer_options.cpp says so for the tests' own
  // process); the slow unwinder names the module.
  if (token == "tpm") {
    const std::string suppressions = home() + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libtpm2_pkcs11.so\n";
    invocation.environment.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
    invocation.environment.push_back("ASAN_OPTIONS=fast_unwind_on_malloc=0");
  }
  invocation.timeoutSeconds = 600;
  const e2e::RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("\nDONE\n\nI: Application is done.\n"), std::string::npos) << r.out;
  const testing_support::Ran table = testing_support::runProgram(
      {"python3", std::string(VARNOK_SOURCE_DIR) + "/tests/contract_table.py", json});
  ASSERT_EQ(table.status, 0) << table.output;
  const std::string got = home() + "/table.txt";
  std::ofstream(got) << table.output;
  const testing_support::Ran diff = testing_support::runProgram(
      {"diff", "-u", std::string(VARNOK_SOURCE_DIR) + "/tests/contract_" + token + ".txt", got});
  EXPECT_EQ(diff.status, 0) << diff.output;
  EXPECT_EQ(tokens.objects(token), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenContractTest, ::testing::Values("softhsm", "tpm"));

std::atomic<int> prompts{0};

bool noPin(keystore::PinPrompt, const wchar_t*, unsigned char*, std::size_t, std::size_t* size) {
  ++prompts;
  if (size != nullptr) *size = 0;
  return false;
}

// Silence, in this process: a token whose PIN is not at hand, asked with
// NCRYPT_SILENT_FLAG (or through a provider handle opened with it), answers
// NTE_SILENT_CONTEXT and asks nobody; the same call without the flag asks.
// With the PIN at hand, the silent call succeeds.
TEST(TokenSilence, ASilentCallAsksNobody) {
  using namespace keystore;
  std::string pattern = (std::filesystem::temp_directory_path() / "varnok-silence-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  {
    tokens::Tokens tokens(pattern + "/tokens", {"softhsm"});
    for (const std::string& entry : tokens.environment()) {
      const std::size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    setenv("VARNOK_PKCS11_REGISTRY", (pattern + "/no-registry").c_str(), 1);
    const PinCallback previous = setPinCallback(noPin);
    auto wide = [](const std::string& text) { return std::wstring(text.begin(), text.end()); };
    const std::wstring bare = wide(tokens.uri("softhsm"));
    const std::wstring withPin = wide(tokens.uri("softhsm", "pin-source=" + tokens.pinFile("softhsm")));
    auto firstKey = [](NCRYPT_PROV_HANDLE provider, DWORD flags) {
      NCryptKeyName* key = nullptr;
      void* state = nullptr;
      const SECURITY_STATUS status = NCryptEnumKeys(provider, nullptr, &key, &state, flags);
      if (key != nullptr) NCryptFreeBuffer(key);
      if (state != nullptr) NCryptFreeBuffer(state);
      return status;
    };
    NCRYPT_PROV_HANDLE silent = 0, plain = 0, pinned = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&silent, bare.c_str(), NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    EXPECT_EQ(firstKey(silent, 0), NTE_SILENT_CONTEXT);
    EXPECT_EQ(firstKey(silent, NCRYPT_SILENT_FLAG), NTE_SILENT_CONTEXT);
    ASSERT_EQ(NCryptOpenStorageProvider(&plain, bare.c_str(), 0), ERROR_SUCCESS);
    EXPECT_EQ(firstKey(plain, NCRYPT_SILENT_FLAG), NTE_SILENT_CONTEXT);
    EXPECT_EQ(prompts.load(), 0);
    EXPECT_NE(firstKey(plain, 0), ERROR_SUCCESS);  // asked, and given no PIN
    EXPECT_EQ(prompts.load(), 1);
    ASSERT_EQ(NCryptOpenStorageProvider(&pinned, withPin.c_str(), NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    EXPECT_EQ(firstKey(pinned, NCRYPT_SILENT_FLAG), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(prompts.load(), 1);
    for (NCRYPT_PROV_HANDLE provider : {silent, plain, pinned}) NCryptFreeObject(provider);
    setPinCallback(previous);
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
