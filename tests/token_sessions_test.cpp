// One provider of a token in this process, through a module of our own
// around SoftHSM2 (mock_pkcs11.cpp). Many threads on it, the module making
// two signatures meet: each C_Sign waits until another is under way, and
// logs on which session it ran. Two threads that sign at once do so on
// sessions of their own, at the same time, after one login for both; and the
// module was initialized for threads, also when p11-kit loads it from a
// registry. And a search that never ends stops at its bound, lowered here
// at run time.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "keystore.h"
#include "run_limits.h"
#include "token_support.h"

namespace {

using namespace keystore;

std::vector<std::string> linesOf(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

class TokenSessionsTest : public e2e::VarnokTest {
 protected:
  TokenSessionsTest() : directory_(home()) {
    tokens_ = std::make_unique<tokens::Tokens>(directory_ + "/tokens", std::vector<std::string>{"softhsm"});
  }

  // openThroughMock opens the token in this process through the mock module
  // telling these lies, with the log of its calls.
  void openThroughMock(const std::string& lies, const std::string& log, NCRYPT_PROV_HANDLE& provider) {
    for (const std::string& entry : tokens_->environment()) {
      const std::size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    setenv("VARNOK_PKCS11_REGISTRY", (directory_ + "/no-registry").c_str(), 1);
    setenv("VARNOK_MOCK_WRAPS", tokens_->modulePath("softhsm").c_str(), 1);
    setenv("VARNOK_MOCK_LIES", lies.c_str(), 1);
    setenv("VARNOK_MOCK_LOG", log.c_str(), 1);
    const std::string uri = "pkcs11:token=" + tokens::percentEncoded(tokens_->label("softhsm")) + "?module-path=" +
                            tokens::percentEncoded(VARNOK_MOCK_MODULE, true) +
                            "&pin-source=" + tokens_->pinFile("softhsm");
    const std::wstring name(uri.begin(), uri.end());
    ASSERT_EQ(NCryptOpenStorageProvider(&provider, name.c_str(), 0), ERROR_SUCCESS);
  }

  std::string directory_;
  std::unique_ptr<tokens::Tokens> tokens_;
};

TEST_F(TokenSessionsTest, TwoThreadsSignAtOnceOnSessionsOfTheirOwnAfterOneLogin) {
  const std::string log = directory_ + "/calls.log";
  NCRYPT_PROV_HANDLE provider = 0;
  openThroughMock("sign-meets", log, provider);
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider, &key, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);

  SECURITY_STATUS signed_[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      unsigned char hash[32] = {static_cast<unsigned char>(t)};
      unsigned char signature[64];
      DWORD size = 0;
      signed_[t] = NCryptSignHash(key, nullptr, hash, sizeof hash, signature, sizeof signature, &size, 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(signed_[0], ERROR_SUCCESS);
  EXPECT_EQ(signed_[1], ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(provider), ERROR_SUCCESS);

  const std::vector<std::string> lines = linesOf(log);
  std::set<std::string> sessions;
  std::size_t met = 0;
  for (const std::string& line : lines) {
    const std::string prefix = "C_Sign met on session ";
    if (line.rfind(prefix, 0) != 0) continue;
    ++met;
    sessions.insert(line.substr(prefix.size()));
  }
  EXPECT_EQ(met, 2u) << "the signatures did not run at once";
  EXPECT_EQ(sessions.size(), 2u) << "the signatures shared a session";
  EXPECT_EQ(count(lines, "C_Login"), 1u);
  EXPECT_EQ(count(lines, "C_Initialize with CKF_OS_LOCKING_OK"), 1u);
  EXPECT_EQ(count(lines, "C_Initialize without CKF_OS_LOCKING_OK"), 0u);
}

// The public point of a curve key is read from the token once and exported
// as it is, without an OpenSSL key of it; a point that is not one of the
// curve is still no public key.
TEST_F(TokenSessionsTest, AnExportedPointOffTheCurveIsRefused) {
  NCRYPT_PROV_HANDLE provider = 0;
  openThroughMock("point-off-curve", directory_ + "/calls.log", provider);
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider, &key, L"ECDH_P256", nullptr, 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  unsigned char blob[256];
  DWORD size = 0;
  EXPECT_EQ(NCryptExportKey(key, 0, L"ECCPUBLICBLOB", nullptr, blob, sizeof blob, &size, 0), NTE_BAD_KEY);
  EXPECT_EQ(NCryptExportKey(key, 0, L"ECCPUBLICBLOB", nullptr, blob, sizeof blob, &size, 0), NTE_BAD_KEY);
  NCRYPT_SECRET_HANDLE secret = 0;
  EXPECT_EQ(NCryptSecretAgreement(key, key, &secret, 0), NTE_BAD_KEY);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(provider), ERROR_SUCCESS);
}

// A search that never says "no more" stops at its bound: 1000 objects here,
// which a module handing out one object a call reaches in 1000 calls; the
// 1001st is the last, and the listing is the module's failure.
TEST_F(TokenSessionsTest, AnEndlessSearchStopsAtItsBound) {
  setMaxFoundObjects(1000);
  const std::string log = directory_ + "/calls.log";
  NCRYPT_PROV_HANDLE provider = 0;
  openThroughMock("find-endless-one", log, provider);
  NCryptKeyName* name = nullptr;
  void* state = nullptr;
  EXPECT_EQ(NCryptEnumKeys(provider, nullptr, &name, &state, 0), NTE_BAD_DATA);
  EXPECT_EQ(name, nullptr);
  if (state != nullptr) NCryptFreeBuffer(state);
  EXPECT_EQ(NCryptFreeObject(provider), ERROR_SUCCESS);
  const std::vector<std::string> lines = linesOf(log);
  EXPECT_EQ(count(lines, "C_FindObjects"), 1001u);
  EXPECT_EQ(count(lines, "C_Login"), 1u);
}

// A module of the registry, which p11-kit loads and initializes for the
// bridge: initialized for threads too.
TEST_F(TokenSessionsTest, AModuleOfTheRegistryIsInitializedForThreads) {
  const std::string log = directory_ + "/calls.log";
  e2e::Invocation invocation;
  invocation.args = {"-listKSP"};
  invocation.environment = tokens_->environment();
  invocation.environment.push_back(tokens_->registryEnvironment({{"varnok-mock", VARNOK_MOCK_MODULE}}));
  invocation.environment.push_back("VARNOK_MOCK_WRAPS=" + tokens_->modulePath("softhsm"));
  invocation.environment.push_back("VARNOK_MOCK_LOG=" + log);
  const e2e::RunResult r = run(invocation);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Name: Varnok SoftHSM\n"), std::string::npos) << r.out;
  const std::vector<std::string> lines = linesOf(log);
  EXPECT_EQ(count(lines, "C_Initialize with CKF_OS_LOCKING_OK"), 1u);
  EXPECT_EQ(count(lines, "C_Initialize without CKF_OS_LOCKING_OK"), 0u);
}

}  // namespace
