// The load item against the scripted provider: the values its options
// refuse, and a provider that answers right one call at a time and wrong
// when two calls overlap, which the item must report as failing under load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "app.h"
#include "extra_options.h"
#include "load.h"
#include "openssl_owners.h"
#include "stop_request.h"
#include "test_support.h"

namespace {

using testing_support::Args;
using testing_support::FakeSeamTest;

const wchar_t kProvider[] = L"Load provider";

// Bad values of the load options are refused before any work: the banner,
// one error line, exit status 1, no call of the seam. The cases are the
// issue's own, and the edges of each range.
TEST_F(FakeSeamTest, BadLoadValuesAreRefusedBeforeAnyWork) {
  const std::string threads = "E: --threads=LIST takes thread counts from 1 to 256, separated by commas, each once.\n";
  const std::string seconds =
      "E: --load=SECONDS takes a number of seconds above 0 and at most 3600, with at most three decimals.\n";
  const struct {
    const wchar_t* option;
    const std::string& line;
  } cases[] = {
      {L"--threads=0", threads},     {L"--threads=300", threads},  {L"--threads=a,b", threads},
      {L"--threads=257", threads},   {L"--threads=1,,2", threads}, {L"--threads=2,2", threads},
      {L"--threads=", threads},      {L"--threads=1,", threads},   {L"--load=0", seconds},
      {L"--load=x", seconds},        {L"--load=", seconds},        {L"--load=0.0001", seconds},
      {L"--load=3600.001", seconds}, {L"--load=-1", seconds},      {L"--load=1.", seconds},
  };
  for (const auto& c : cases) {
    capture_.reset();  // the old capture gives the streams back first
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    Args args({c.option, kProvider});
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 1) << std::string(c.option, c.option + std::wcslen(c.option));
    EXPECT_EQ(out(), std::string(testing_support::kBanner));
    EXPECT_EQ(err(), c.line);
    EXPECT_TRUE(ks().calls().empty());
  }
}

// Good values: the duration in milliseconds, the counts in increasing order;
// "--threads" alone runs the load for the default duration.
TEST_F(FakeSeamTest, LoadValuesAreRead) {
  const struct {
    std::vector<std::wstring> words;
    std::uint32_t milliseconds;
    std::vector<unsigned> threads;
  } cases[] = {
      {{L"--load"}, 2000, {1, 2, 4, 8}},
      {{L"--LOAD=0.25"}, 250, {1, 2, 4, 8}},
      {{L"--load=3600"}, 3600000, {1, 2, 4, 8}},
      {{L"--threads=16,1,256"}, 2000, {1, 16, 256}},
      {{L"--threads=3", L"--load=1.5"}, 1500, {3}},
  };
  for (const auto& c : cases) {
    varnok::extraOptions = varnok::ExtraOptions();
    for (const std::wstring& word : c.words) {
      EXPECT_EQ(varnok::matchExtraOption(word.c_str()), varnok::ExtraMatch::Taken);
    }
    EXPECT_EQ(varnok::extraOptions.loadMilliseconds, c.milliseconds);
    EXPECT_EQ(varnok::extraOptions.loadThreads, c.threads);
  }
  varnok::extraOptions = varnok::ExtraOptions();
}

// "--cleanup" also deletes what a killed load left: every key whose name
// the load item gives, and no other.
TEST_F(FakeSeamTest, CleanupDeletesTheKeysALoadLeft) {
  fake::Reply first, second;
  first.keyName = L"VARNOK_LOAD_4711_3_ECDSA_P256";
  first.keyAlgorithm = L"ECDSA_P256";
  second.keyName = L"VARNOK_LOADER";
  second.keyAlgorithm = L"RSA";
  // Neither test key is held, nor a key of the conformance vectors.
  for (int i = 0; i < 4; ++i) ks().scriptStatus("NCryptOpenKey", NTE_BAD_KEYSET);
  ks().script("NCryptEnumKeys", first);
  ks().script("NCryptEnumKeys", second);
  Args args({L"--cleanup", kProvider});
  EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 0);
  EXPECT_EQ(out(), std::string(testing_support::kBanner) + "\nCLEANUP - Leftover test keys:\n" +
                       testing_support::status("NCryptOpenKey(VARNOK_LOAD_4711_3_ECDSA_P256)", " OK", 1) +
                       testing_support::status("NCryptDeleteKey(VARNOK_LOAD_4711_3_ECDSA_P256)", " OK", 1) +
                       "DONE\n\nI: Application is done.\n");
  std::vector<std::wstring> opened;
  for (const fake::Call& call : ks().callsOf("NCryptOpenKey")) opened.push_back(*call.text);
  EXPECT_EQ(opened, (std::vector<std::wstring>{L"TEST_RSA", L"TEST_ECDH", L"VARNOK_VECTOR_KEY", L"VARNOK_VECTOR_PEER",
                                               L"VARNOK_LOAD_4711_3_ECDSA_P256"}));
  expectEverythingReleased();
}

using Ctx = base::PkeyCtxPtr;
using Bytes = std::vector<unsigned char>;

Bytes rsaPublicBlob(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  Bytes blob;
  auto le32 = [&blob](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  const int cbE = BN_num_bytes(e), cbN = BN_num_bytes(n);
  le32(0x31415352);
  le32(static_cast<std::uint32_t>(BN_num_bits(n)));
  le32(static_cast<std::uint32_t>(cbE));
  le32(static_cast<std::uint32_t>(cbN));
  le32(0);
  le32(0);
  blob.resize(24 + static_cast<std::size_t>(cbE + cbN));
  BN_bn2bin(e, blob.data() + 24);
  BN_bn2bin(n, blob.data() + 24 + cbE);
  BN_free(n);
  BN_free(e);
  return blob;
}

// A provider of one RSA key (the test's own), honest with one call at a
// time. Its signing is wrong whenever another signing is under way on another
// thread: the fault of a provider that shares a buffer between calls.
class RacyProvider {
 public:
  RacyProvider() : key_(EVP_RSA_gen(2048)), blob_(rsaPublicBlob(key_.get())) {}

  // Settings of a test: the provider makes no unnamed keys; a stop is
  // requested at the first signing of a run.
  bool namedOnly = false;
  bool stopWhenSigning = false;
  bool listsEcdsa = false;  // it also lists ECDSA_P256, whose keys it never makes right

  fake::Reply answer(const fake::Call& call) {
    fake::Reply reply;
    if (call.function == "NCryptCreatePersistedKey" && namedOnly && !call.text2) {
      reply.status = NTE_NOT_SUPPORTED;
    } else if (call.function == "NCryptSignHash" && stopWhenSigning && signatures_++ >= 16) {
      base::requestStop(2);  // SIGINT, as the handler records it
      reply.output = run(call, /*sign=*/true, reply.status);
    } else if (call.function == "NCryptEnumAlgorithms") {
      reply.algorithms = {{L"RSA", NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
                           NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION}};
      if (listsEcdsa) reply.algorithms.push_back({L"ECDSA_P256", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION});
    } else if (call.function == "NCryptExportKey") {
      reply.output = blob_;
    } else if (call.function == "NCryptImportKey") {
      reply.status = NTE_NOT_SUPPORTED;  // so the encryption does not run
    } else if (call.function == "NCryptSignHash") {
      const bool overlapped = ++signing_ > 1;
      reply.output = run(call, /*sign=*/true, reply.status);
      if ((overlapped || signing_.load() > 1) && !reply.output.empty()) reply.output[10] ^= 0x40;
      --signing_;
    } else if (call.function == "NCryptVerifySignature") {
      run(call, /*sign=*/false, reply.status);
    } else if (call.function == "NCryptDecrypt") {
      reply.output = decrypt(call, reply.status);
    }
    return reply;
  }

 private:
  Bytes run(const fake::Call& call, bool sign, keystore::SECURITY_STATUS& status) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    const bool ready = sign ? EVP_PKEY_sign_init(ctx.get()) > 0 : EVP_PKEY_verify_init(ctx.get()) > 0;
    if (!ready || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
      status = NTE_FAIL;
      return {};
    }
    if (!sign) {
      status = EVP_PKEY_verify(ctx.get(), call.signature.data(), call.signature.size(), call.input.data(),
                               call.input.size()) == 1
                   ? 0
                   : NTE_BAD_SIGNATURE;
      return {};
    }
    Bytes signature(256);
    std::size_t size = signature.size();
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, call.input.data(), call.input.size()) != 1) status = NTE_FAIL;
    return signature;
  }

  Bytes decrypt(const fake::Call& call, keystore::SECURITY_STATUS& status) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    Bytes plaintext(256);
    std::size_t size = plaintext.size();
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), plaintext.data(), &size, call.input.data(), call.input.size()) <= 0) {
      status = NTE_BAD_DATA;
      return {};
    }
    plaintext.resize(size);
    return plaintext;
  }

  base::PkeyPtr key_;
  Bytes blob_;
  std::atomic<int> signing_{0};
  std::atomic<int> signatures_{0};  // the first 16 are the reference signatures
};

// A row of the console table: the operation's name and thread count, then
// the numbers; failures is the last column.
std::string failuresOf(const std::string& out, const std::string& operation, unsigned threads) {
  const std::string start = " " + operation;
  for (std::size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    std::vector<std::string> words;
    std::size_t from = start.size();
    while (from < line.size()) {
      const std::size_t word = line.find_first_not_of(' ', from);
      if (word == std::string::npos) break;
      const std::size_t stop = line.find(' ', word);
      words.push_back(line.substr(word, stop - word));
      from = stop == std::string::npos ? line.size() : stop;
    }
    if (words.size() == 7 && words[0] == std::to_string(threads)) return words[6];
  }
  return "no row";
}

// The provider's signatures are right one at a time and wrong when two
// threads sign at once: the load item shows no failure at one thread, the
// failures at two, says so on standard error, and "--strict" fails the run.
// Everything it made is released.
TEST_F(FakeSeamTest, AProviderWrongOnlyUnderLoadIsReportedAsFailing) {
  RacyProvider provider;
  ks().setCallResponder([&provider](const fake::Call& call) { return provider.answer(call); });
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("varnok_load_test_" + std::to_string(::getpid()) + ".json");
  Args args({L"--load=0.3", L"--threads=1,2", L"--strict", L"--report=" + report.wstring(), kProvider});
  EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 3);

  EXPECT_NE(out().find("LOAD - Operations under load:\n I: 0.3 s per thread count; threads 1, 2.\n"), std::string::npos)
      << out();
  EXPECT_NE(out().find(" I: RSA-2048 OAEP encrypt does not run: the provider imports no RSA public key of the host's, "
                       "which its check needs.\n"),
            std::string::npos);
  EXPECT_EQ(failuresOf(out(), "RSA-2048 PKCS#1 sign", 1), "0") << out();
  EXPECT_NE(failuresOf(out(), "RSA-2048 PKCS#1 sign", 2), "0") << out();
  for (const char* honest : {"RSA-2048 PKCS#1 verify", "RSA-2048 OAEP decrypt"}) {
    EXPECT_EQ(failuresOf(out(), honest, 1), "0") << honest;
    EXPECT_EQ(failuresOf(out(), honest, 2), "0") << honest;
  }
  EXPECT_NE(err().find(" E: RSA-2048 PKCS#1 sign at 2 threads: "), std::string::npos) << err();
  EXPECT_NE(err().find(" failed (none at 1 thread); first: NCryptSignHash gave a signature that does not verify on "
                       "the host.\n"),
            std::string::npos)
      << err();
  EXPECT_EQ(err().find("verify at"), std::string::npos) << err();

  std::ifstream in(report);
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(report);
  EXPECT_NE(json.find("\"id\": \"load\""), std::string::npos);
  EXPECT_NE(json.find("\"operation\": \"RSA-2048 PKCS#1 sign\",\n          \"threads\": 2,"), std::string::npos) << json;
  expectEverythingReleased();
}

// A provider that makes no unnamed keys gets keys named with the load's
// prefix, one per thread, and the load deletes them when it ends.
TEST_F(FakeSeamTest, KeysAreNamedWhereUnnamedOnesAreRefusedAndDeletedAtTheEnd) {
  RacyProvider provider;
  provider.namedOnly = true;
  ks().setCallResponder([&provider](const fake::Call& call) { return provider.answer(call); });
  Args args({L"--load=0.05", L"--threads=1,3", kProvider});
  EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 0);
  std::vector<std::wstring> named;
  for (const fake::Call& call : ks().callsOf("NCryptCreatePersistedKey")) {
    if (call.text2) named.push_back(*call.text2);
  }
  ASSERT_EQ(named.size(), 3u);
  const std::wstring pid = std::to_wstring(::getpid());
  std::sort(named.begin(), named.end());
  for (unsigned t = 0; t < 3; ++t) EXPECT_EQ(named[t], L"VARNOK_LOAD_" + pid + L"_" + std::to_wstring(t + 1) + L"_RSA");
  EXPECT_EQ(ks().callCount("NCryptDeleteKey"), 3u);
  expectEverythingReleased();
}

// The load narrowed to one operation (as a benchmark drives it) makes only
// the keys that operation needs, one per thread of its largest count, says
// nothing of the algorithms it does not need, measures its rows in the order
// given, and calls the pacing hook before each with its thread count.
TEST_F(FakeSeamTest, TheLoadRunsTheNamedOperationAloneAndPacesItsRows) {
  RacyProvider provider;
  provider.listsEcdsa = true;
  ks().setCallResponder([&provider](const fake::Call& call) { return provider.answer(call); });
  keystore::NCRYPT_PROV_HANDLE handle = 0;
  ASSERT_EQ(keystore::NCryptOpenStorageProvider(&handle, kProvider, 0), 0);
  varnok::LoadSettings settings;
  settings.milliseconds = 20;
  settings.threads = {1, 2, 1};
  settings.operations = {"RSA-2048 PKCS#1 verify"};
  std::vector<unsigned> paced;
  settings.beforeRow = [&paced](unsigned threads) { paced.push_back(threads); };
  const varnok::LoadOutcome outcome = varnok::runLoad(handle, settings, /*results=*/false);
  keystore::NCryptFreeObject(handle);

  std::vector<unsigned> rows;
  for (const varnok::LoadRow& row : outcome.rows) {
    EXPECT_EQ(row.operation, "RSA-2048 PKCS#1 verify");
    EXPECT_EQ(row.failures, 0u) << row.firstFailure;
    EXPECT_GT(row.operations, 0u);
    rows.push_back(row.threads);
  }
  EXPECT_EQ(rows, (std::vector<unsigned>{1, 2, 1}));
  EXPECT_EQ(paced, (std::vector<unsigned>{1, 2, 1}));
  EXPECT_TRUE(outcome.notRun.empty());
  std::vector<std::wstring> made;
  for (const fake::Call& call : ks().callsOf("NCryptCreatePersistedKey")) made.push_back(call.text.value_or(L""));
  EXPECT_EQ(made, (std::vector<std::wstring>{L"RSA", L"RSA"}));
  EXPECT_EQ(out().find("offers no"), std::string::npos) << out();
  expectEverythingReleased();
}

// A stop (Ctrl-C) ends the load at once: the row under way is not shown,
// nothing after it runs, the item is not done, everything made is released,
// and the run ends as a run cut short.
TEST_F(FakeSeamTest, AStopEndsTheLoadAtOnceAndReleasesEverything) {
  RacyProvider provider;
  provider.stopWhenSigning = true;
  ks().setCallResponder([&provider](const fake::Call& call) { return provider.answer(call); });
  Args args({L"--load=60", L"--threads=1", kProvider});
  const auto start = std::chrono::steady_clock::now();
  const int status = varnok::runApplication(args.argc(), args.argv());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  base::clearStopRequest();  // for the tests after this one
  EXPECT_EQ(status, 128 + 2);
  const std::string notOffered = " I: The provider offers no ECDSA_P256: its operations do not run.\n"
                                 " I: The provider offers no ECDSA_P384: its operations do not run.\n"
                                 " I: The provider offers no ECDSA_P521: its operations do not run.\n"
                                 " I: The provider offers no ECDH_P256: its operations do not run.\n"
                                 " I: The provider offers no DH: its operations do not run.\n";
  EXPECT_EQ(out(), std::string(testing_support::kBanner) +
                       "\nLOAD - Operations under load:\n I: 60 s per thread count; threads 1.\n" + notOffered +
                       " I: RSA-2048 OAEP encrypt does not run: the provider imports no RSA public key of the host's, "
                       "which its check needs.\n");
  EXPECT_EQ(err(), "E: Interrupted by SIGINT; the run was cut short.\n");
  EXPECT_EQ(ks().callCount("NCryptVerifySignature"), 0u);
  expectEverythingReleased();
}

}  // namespace
