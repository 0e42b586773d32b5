// Providers that answer what no provider should: null strings, a count with
// no list, counts beyond any list, key records missing, enumerations that do
// not end. The provider listing, the provider prompt and the two key
// management listings survive each, say on one error line what the provider
// did, and give back every list they were handed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "ksp_key_manage.h"
#include "providercheck.h"
#include "answers.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using fake::Reply;
using keystore::DWORD;
using testing_support::FakeSeamTest;
using testing_support::FileInput;
using Calls = std::vector<std::string>;

const std::string kEnumerate = "NCryptEnumStorageProviders";
const std::string kEnumAlgorithms = "NCryptEnumAlgorithms";
const std::string kEnumKeys = "NCryptEnumKeys";
const std::string kGive = "NCryptFreeBuffer";

const std::string kAbove = std::to_string(varnok::kMaxListEntries + 1);

Reply providers(std::vector<fake::ProviderEntry> entries) {
  Reply reply;
  reply.providers = std::move(entries);
  return reply;
}

Reply withCount(Reply reply, DWORD count) {
  reply.count = count;
  return reply;
}

Reply withNullList(Reply reply) {
  reply.nullList = true;
  return reply;
}

// The second enumeration of the provider listing is the one shown. Its
// cases: names and comments that are null pointers, a list missing for its
// count, and counts above the bound (of which a count of 2^32 - 1 is the
// garbage that an unset count gives).
TEST_F(FakeSeamTest, ProviderListingSurvivesWhatTheListHolds) {
  struct Case {
    const char* what;
    Reply second;
    std::string out;
    std::string err;
    Calls calls;
  };
  const Case cases[] = {
      {"null name and comment", providers({{std::nullopt, std::nullopt}, {L"P", L"c"}}),
       "KSP list:\n KSP #1\n  Name: \n\n KSP #2\n  Name: P\n  Comment: c\n\n", "",
       {kEnumerate, kGive, kEnumerate, kGive}},
      {"no list for two entries", withNullList(providers({{L"P", L"c"}, {L"Q", L"c"}})), "KSP list:\n",
       " E: KSP list claims 2 entries but none was handed out.\n", {kEnumerate, kGive, kEnumerate}},
      {"count one above the bound", withCount(providers({{L"P", L"c"}}), varnok::kMaxListEntries + 1), "KSP list:\n",
       " E: KSP list claims " + kAbove + " entries, more than 4096; not read.\n",
       {kEnumerate, kGive, kEnumerate, kGive}},
      {"count of 2^32 - 1 without a list", withNullList(withCount(providers({}), 0xFFFFFFFFu)), "KSP list:\n",
       " E: KSP list claims 4294967295 entries, more than 4096; not read.\n", {kEnumerate, kGive, kEnumerate}},
  };
  for (const Case& c : cases) {
    ks().reset();
    ks().script(kEnumerate, providers({{L"P", L"c"}}));
    ks().script(kEnumerate, c.second);
    varnok::console::Capture one;
    varnok::listProviders();
    EXPECT_EQ(one.out(), c.out) << c.what;
    EXPECT_EQ(one.err(), c.err) << c.what;
    EXPECT_EQ(ks().functions(), c.calls) << c.what;
    expectEverythingReleased();
  }
}

// A list of exactly as many entries as the bound allows is a list like any
// other: shown whole, without a line on standard error.
TEST_F(FakeSeamTest, ProviderListingAtTheBoundIsShownWhole) {
  std::vector<fake::ProviderEntry> entries(varnok::kMaxListEntries, fake::ProviderEntry{L"P", std::nullopt});
  ks().script(kEnumerate, providers({{L"P", L"c"}}));
  ks().script(kEnumerate, providers(entries));
  varnok::listProviders();
  const std::string last = " KSP #4096\n  Name: P\n\n";
  ASSERT_GE(out().size(), last.size());
  EXPECT_EQ(out().substr(out().size() - last.size()), last);
  EXPECT_EQ(err(), "");
  expectEverythingReleased();
}

// The prompt: an entry without a name shows as nothing and cannot be chosen,
// for there is no name to open; a list that cannot be read offers no choice.
TEST_F(FakeSeamTest, ProviderPromptSurvivesWhatTheListHolds) {
  struct Case {
    const char* what;
    Reply second;
    const char* answer;
    bool chosen;
    std::wstring name;
    std::string out;
    std::string err;
    Calls calls;
  };
  const Reply nameless = providers({{std::nullopt, L"c"}, {L"Second", std::nullopt}});
  const std::string shownNameless = "KSP choice:\n [1] \n [2] Second\nPlease enter KSP number: ";
  const Calls both = {kEnumerate, kGive, kEnumerate, kGive};
  const Case cases[] = {
      {"the entry without a name", nameless, "1\n", false, L"", shownNameless, "", both},
      {"the entry after it", nameless, "2\n", true, L"Second", shownNameless, "", both},
      {"no list for two entries", withNullList(providers({{L"P", L"c"}, {L"Q", L"c"}})), "1\n", false, L"", "",
       "E: KSP list claims 2 entries but none was handed out.\n", {kEnumerate, kGive, kEnumerate}},
      {"count one above the bound", withCount(providers({{L"P", L"c"}}), varnok::kMaxListEntries + 1), "1\n", false,
       L"", "", "E: KSP list claims " + kAbove + " entries, more than 4096; not read.\n", both},
  };
  for (const Case& c : cases) {
    ks().reset();
    varnok::runOptions = varnok::RunOptions();
    ks().script(kEnumerate, providers({{L"P", L"c"}}));
    ks().script(kEnumerate, c.second);
    varnok::console::Capture one;
    FileInput input(c.answer);
    EXPECT_EQ(varnok::chooseProviderFrom(input.get()), c.chosen) << c.what;
    EXPECT_EQ(std::wstring(varnok::runOptions.providerName), c.name) << c.what;
    EXPECT_EQ(one.out(), c.out) << c.what;
    EXPECT_EQ(one.err(), c.err) << c.what;
    EXPECT_EQ(ks().functions(), c.calls) << c.what;
    expectEverythingReleased();
  }
}

const char* const kAlgorithmHeaders[] = {
    "LIST - Symmetric encryption algorithms:\n", "LIST - Hash algorithms:\n",
    "LIST - Assymetric cryptographic algorithms:\n", "LIST - Secret agreement algorithms:\n",
    "LIST - Signature algorithms:\n",
};

Reply algorithms(std::vector<fake::AlgorithmEntry> entries) {
  Reply reply;
  reply.algorithms = std::move(entries);
  return reply;
}

// Each answer for all five classes alike: every class shows its header, its
// entries or its error line, and its empty line; each list handed out goes
// back once, also one that a failing call handed out.
TEST_F(FakeSeamTest, AlgorithmListingSurvivesWhatTheListHolds) {
  struct Case {
    const char* what;
    Reply reply;
    std::string entries;
    std::string err;
    bool given;
  };
  Reply failingWithList = algorithms({{L"AES", 0, 0}});
  failingWithList.status = NTE_FAIL;
  failingWithList.listOnFailure = true;
  const Case cases[] = {
      {"a null name", algorithms({{std::nullopt, 0, 0}, {L"AES", 0, 0}}), " +\n +AES\n", "", true},
      {"no list for two entries", withNullList(algorithms({{L"AES", 0, 0}, {L"RC4", 0, 0}})), "",
       " E: Algorithm list claims 2 entries but none was handed out.\n", false},
      {"no list and no entry", withNullList(algorithms({})), " No algorithms were found.\n", "", false},
      {"count one above the bound", withCount(algorithms({{L"AES", 0, 0}}), varnok::kMaxListEntries + 1), "",
       " E: Algorithm list claims " + kAbove + " entries, more than 4096; not read.\n", true},
      {"a failure that hands out a list", failingWithList, "", " E: Cannot get algorithm list.\n", true},
  };
  for (const Case& c : cases) {
    ks().reset();
    ks().setDefault(kEnumAlgorithms, c.reply);
    varnok::console::Capture one;
    EXPECT_TRUE(varnok::KSPKeyManage(0x5150).listAlgorithms()) << c.what;
    std::string out, err;
    Calls calls;
    for (const char* header : kAlgorithmHeaders) {
      out += header + c.entries + "\n";
      err += c.err;
      calls.push_back(kEnumAlgorithms);
      if (c.given) calls.push_back(kGive);
    }
    EXPECT_EQ(one.out(), out) << c.what;
    EXPECT_EQ(one.err(), err) << c.what;
    EXPECT_EQ(ks().functions(), calls) << c.what;
    expectEverythingReleased();
  }
}

const char kKeysHeader[] = "LIST - Cryptographic keys:\n";

Reply key(std::optional<std::wstring> name, std::optional<std::wstring> algorithm) {
  Reply reply;
  reply.keyName = std::move(name);
  reply.keyAlgorithm = std::move(algorithm);
  return reply;
}

Reply failing(Reply reply, keystore::SECURITY_STATUS code) {
  reply.status = code;
  return reply;
}

// Key records: null strings show as nothing; a success without a record
// stops the listing with its error line; a record that a failing call hands
// out all the same is given back, and the failure counts as it always does.
TEST_F(FakeSeamTest, KeyListingSurvivesWhatTheRecordsHold) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    bool result;
    std::string out;
    std::string err;
    Calls calls;
  };
  const Reply noRecord = withNullList(key(L"K", L"RSA"));
  Reply endWithRecord = failing(key(L"K", L"RSA"), NTE_NO_MORE_ITEMS);
  endWithRecord.listOnFailure = true;
  Reply failWithRecord = failing(key(L"K", L"RSA"), NTE_FAIL);
  failWithRecord.listOnFailure = true;
  const std::string missing = " E: Key enumeration reported a key but handed out no record; listing stopped.\n";
  const Case cases[] = {
      {"null name and algorithm", {key(std::nullopt, std::nullopt)}, true, " + ()\n", "",
       {kEnumKeys, kGive, kEnumKeys, kGive}},
      {"no record at the first call", {noRecord}, false, "", missing, {kEnumKeys, kGive}},
      {"no record at a later call", {key(L"K", L"RSA"), noRecord}, true, " +K (RSA)\n", missing,
       {kEnumKeys, kGive, kEnumKeys, kGive}},
      {"the end with a record", {key(L"K", L"RSA"), endWithRecord}, true, " +K (RSA)\n", "",
       {kEnumKeys, kGive, kEnumKeys, kGive, kGive}},
      {"the end with a record at once", {endWithRecord}, false, " No keys were found.\n", "",
       {kEnumKeys, kGive, kGive}},
      {"a later failure with a record", {key(L"K", L"RSA"), failWithRecord}, true, " +K (RSA)\n", "",
       {kEnumKeys, kGive, kEnumKeys, kGive, kGive}},
  };
  for (const Case& c : cases) {
    ks().reset();
    for (const Reply& reply : c.replies) ks().script(kEnumKeys, reply);
    varnok::console::Capture one;
    EXPECT_EQ(varnok::KSPKeyManage(0x5150).listKeys(), c.result) << c.what;
    EXPECT_EQ(one.out(), kKeysHeader + c.out) << c.what;
    EXPECT_EQ(one.err(), c.err) << c.what;
    EXPECT_EQ(ks().functions(), c.calls) << c.what;
    expectEverythingReleased();
  }
}

}  // namespace
