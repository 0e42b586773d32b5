// The provider listing and the general functions test against the fake seam.
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providercheck.h"
#include "report.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using testing_support::FakeSeamTest;
using testing_support::status;

const std::string kEnumerate = "NCryptEnumStorageProviders";
const std::string kGive = "NCryptFreeBuffer";
const std::string kOpen = "NCryptOpenStorageProvider";
const std::string kRelease = "NCryptFreeObject";

fake::Reply providers(std::vector<fake::ProviderEntry> entries) {
  fake::Reply reply;
  reply.providers = std::move(entries);
  return reply;
}

fake::Reply failing(keystore::SECURITY_STATUS code, bool withList) {
  fake::Reply reply = providers({{L"Handed out", L"on failure"}});
  reply.status = code;
  reply.listOnFailure = withList;
  return reply;
}

class ListProvidersTest : public FakeSeamTest {};

TEST_F(ListProvidersTest, EveryProviderWithNumberNameAndComment) {
  const std::vector<fake::ProviderEntry> entries = {
      {L"Microsoft Software Key Storage Provider", L"Software keys"},
      {L"Null Comment KSP", std::nullopt},
      {L"Empty Comment KSP", L""},
  };
  ks().script(kEnumerate, providers(entries));
  ks().script(kEnumerate, providers(entries));
  varnok::listProviders();
  EXPECT_EQ(out(),
            "KSP list:\n"
            " KSP #1\n  Name: Microsoft Software Key Storage Provider\n  Comment: Software keys\n\n"
            " KSP #2\n  Name: Null Comment KSP\n\n"
            " KSP #3\n  Name: Empty Comment KSP\n\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(ks().functions(), (std::vector<std::string>{kEnumerate, kGive, kEnumerate, kGive}));
  for (const fake::Call& call : ks().callsOf(kEnumerate)) {
    EXPECT_EQ(call.flags, 0u);
    EXPECT_FALSE(call.resultPointerNull);
  }
  expectEverythingReleased();
}

TEST_F(ListProvidersTest, NoProviders) {
  ks().script(kEnumerate, providers({}));
  varnok::listProviders();
  EXPECT_EQ(out(), "KSP list:\n I: List is empty.\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(ks().functions(), (std::vector<std::string>{kEnumerate, kGive}));
  expectEverythingReleased();
}

// The second request's list is the one shown, whatever the first counted. A
// status line written before shows its code in hexadecimal; the numbers of
// the listing stay decimal and carry no leading zeros.
TEST_F(ListProvidersTest, SecondListIsShownAndNumbersStayDecimal) {
  std::vector<fake::ProviderEntry> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({L"P" + std::to_wstring(i), L"c"});
  ks().script(kEnumerate, providers({{L"Only", L"c"}}));
  ks().script(kEnumerate, providers(ten));
  varnok::printStatus("Before", NTE_NO_MORE_ITEMS, 0, false);
  varnok::listProviders();
  std::string expected = status("Before", " 0x8009002a", 0) + "KSP list:\n";
  for (int i = 1; i <= 10; ++i) {
    expected += " KSP #" + std::to_string(i) + "\n  Name: P" + std::to_string(i) + "\n  Comment: c\n\n";
  }
  EXPECT_EQ(out(), expected);
  EXPECT_NE(out().find("\n KSP #10\n  Name: P10\n"), std::string::npos);
  expectEverythingReleased();
}

// Names and comments are wide text: shown as UTF-8, with control characters
// written as '.', so that no name can break the listing or drive the terminal.
TEST_F(ListProvidersTest, WideAndControlCharacters) {
  const std::vector<fake::ProviderEntry> entries = {{L"Schl\u00FCssel \u20AC", L"line\nbreak\x1b[2J"}};
  ks().script(kEnumerate, providers(entries));
  ks().script(kEnumerate, providers(entries));
  varnok::listProviders();
  EXPECT_EQ(out(), "KSP list:\n KSP #1\n  Name: Schl\xC3\xBCssel \xE2\x82\xAC\n  Comment: line.break.[2J\n\n");
}

// A failing first request: the error line alone, nothing on standard output;
// a failing second request: the header alone. The status code is never shown.
// Each list handed out, with a failure too, is given back.
TEST_F(ListProvidersTest, FailingRequests) {
  struct Case {
    std::vector<fake::Reply> replies;
    const char* out;
    const char* err;
    std::vector<std::string> calls;
  };
  fake::Reply secondEmptyWithoutList = providers({});
  secondEmptyWithoutList.nullList = true;
  const Case cases[] = {
      {{failing(NTE_FAIL, false)}, "", "E: Cannot get KSP list.\n", {kEnumerate}},
      {{failing(NTE_FAIL, true)}, "", "E: Cannot get KSP list.\n", {kEnumerate, kGive}},
      {{providers({{L"P", L"c"}}), failing(NTE_NOT_SUPPORTED, false)}, "KSP list:\n", "",
       {kEnumerate, kGive, kEnumerate}},
      {{providers({{L"P", L"c"}}), failing(NTE_NOT_SUPPORTED, true)}, "KSP list:\n", "",
       {kEnumerate, kGive, kEnumerate, kGive}},
      // The platform may find no provider the second time and hand out no list.
      {{providers({{L"P", L"c"}}), secondEmptyWithoutList}, "KSP list:\n", "", {kEnumerate, kGive, kEnumerate}},
  };
  for (const Case& c : cases) {
    ks().reset();
    varnok::console::Capture one;
    for (const fake::Reply& reply : c.replies) ks().script(kEnumerate, reply);
    varnok::listProviders();
    EXPECT_EQ(one.out(), c.out) << c.calls.size();
    EXPECT_EQ(one.err(), c.err) << c.calls.size();
    EXPECT_EQ(ks().functions(), c.calls);
    expectEverythingReleased();
  }
}

// Neither operation reads the run options.
TEST_F(ListProvidersTest, IgnoresTheRunOptions) {
  varnok::runOptions.results = true;
  ks().script(kEnumerate, failing(NTE_FAIL, false));
  varnok::listProviders();
  EXPECT_EQ(err(), "E: Cannot get KSP list.\n");
  EXPECT_EQ(out(), "");
}

class GeneralFunctionsTest : public FakeSeamTest {};

TEST_F(GeneralFunctionsTest, AllFourCallsSucceed) {
  fake::Reply opened;
  opened.handle = 0x4242;
  ks().script(kOpen, opened);
  varnok::testGeneralFunctions();
  EXPECT_EQ(out(), status("NCryptEnumStorageProviders()", " OK", 1) + status("NCryptFreeBuffer()", " OK", 1) +
                       status("NCryptOpenStorageProvider()", " OK", 1) + status("NCryptFreeObject()", " OK", 1));
  EXPECT_EQ(out().substr(0, 68), " NCryptEnumStorageProviders()" + std::string(35, ' ') + " OK\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(ks().functions(), (std::vector<std::string>{kEnumerate, kGive, kOpen, kRelease}));
  EXPECT_EQ(ks().callsOf(kEnumerate)[0].flags, 0u);
  const fake::Call open = ks().callsOf(kOpen)[0];
  EXPECT_EQ(*open.text, L"Microsoft Software Key Storage Provider");
  EXPECT_EQ(open.flags, 0u);
  EXPECT_EQ(ks().callsOf(kRelease)[0].handle, 0x4242u);
  expectEverythingReleased();
}

// Every failure shows only on its status line, by name or number and never
// with system text, whatever the results flag says; the provider chosen on
// the command line plays no part.
TEST_F(GeneralFunctionsTest, Failures) {
  struct Case {
    const char* name;
    std::string function;
    keystore::SECURITY_STATUS code;
    bool listOnFailure;
    std::string out;
    std::vector<std::string> calls;
  };
  const std::string enumOk = status("NCryptEnumStorageProviders()", " OK", 1);
  const std::string giveOk = status("NCryptFreeBuffer()", " OK", 1);
  const std::string openOk = status("NCryptOpenStorageProvider()", " OK", 1);
  const std::string releaseOk = status("NCryptFreeObject()", " OK", 1);
  const Case cases[] = {
      {"enumeration", kEnumerate, NTE_FAIL, false,
       status("NCryptEnumStorageProviders()", " 0x80090020", 1) + openOk + releaseOk, {kEnumerate, kOpen, kRelease}},
      {"enumeration with a list", kEnumerate, NTE_NO_MORE_ITEMS, true,
       status("NCryptEnumStorageProviders()", " 0x8009002a", 1) + openOk + releaseOk,
       {kEnumerate, kGive, kOpen, kRelease}},
      {"release of the list", kGive, NTE_NOT_SUPPORTED, false,
       enumOk + status("NCryptFreeBuffer()", " NOT_SUPPORTED", 1) + openOk + releaseOk,
       {kEnumerate, kGive, kOpen, kRelease}},
      {"opening", kOpen, NTE_BAD_KEYSET, false,
       enumOk + giveOk + status("NCryptOpenStorageProvider()", " 0x80090016", 1), {kEnumerate, kGive, kOpen}},
      {"release of the handle", kRelease, NTE_INVALID_HANDLE, false,
       enumOk + giveOk + openOk + status("NCryptFreeObject()", " INVALID_HANDLE", 1),
       {kEnumerate, kGive, kOpen, kRelease}},
  };
  for (const Case& c : cases) {
    ks().reset();
    varnok::runOptions.results = true;
    std::wcscpy(varnok::runOptions.providerName, L"Other KSP");
    varnok::console::Capture one;
    fake::Reply reply = failing(c.code, c.listOnFailure);
    ks().script(c.function, reply);
    varnok::testGeneralFunctions();
    EXPECT_EQ(one.out(), c.out) << c.name;
    EXPECT_EQ(one.err(), "") << c.name;
    EXPECT_EQ(ks().functions(), c.calls) << c.name;
    const auto open = ks().callsOf(kOpen);
    ASSERT_EQ(open.size(), 1u) << c.name;
    EXPECT_EQ(*open[0].text, L"Microsoft Software Key Storage Provider") << c.name;
    expectEverythingReleased();
  }
}

}  // namespace
