// The cleanup's second half: what a provider lists as left behind by a run
// that ended early (keystore/leftovers.h) is destroyed, each named under
// "-r"; a provider without such a list adds nothing. And "--cleanup=list",
// which shows all the cleanup would delete and deletes nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "leftovers.h"
#include "lines.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using testing_support::Args;
using testing_support::FakeSeamTest;
using testing_support::status;

const wchar_t kProvider[] = L"Some Provider";

// list is a list of leftovers as the property holds it: one NUL-terminated
// string each and an empty one after the last.
std::vector<unsigned char> list(const std::vector<std::wstring>& entries) {
  std::wstring text;
  for (const std::wstring& e : entries) text += e + L'\0';
  text += L'\0';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  return std::vector<unsigned char>(bytes, bytes + text.size() * sizeof(wchar_t));
}

TEST_F(FakeSeamTest, LeftoversAreDestroyedAndNamedUnderResults) {
  struct Case {
    const char* what;
    std::vector<std::wstring> arguments;
    keystore::SECURITY_STATUS removal;
    std::string lines;
    int exitStatus;
  };
  const std::vector<std::wstring> leftovers = {L"stand-in public key 'Varnok stand-in 01'",
                                               L"properties record of 'K\u00e4y', whose key is gone"};
  const Case cases[] = {
      {"named under -r",
       {L"--cleanup", L"-r", kProvider},
       0,
       "  I: Leftover: stand-in public key 'Varnok stand-in 01'\n"
       "  I: Leftover: properties record of 'K\xc3\xa4y', whose key is gone\n" +
           status("NCryptSetProperty(Varnok Leftovers)", " OK", 1),
       0},
      {"the status line alone without",
       {L"--cleanup", L"--strict", kProvider},
       0,
       status("NCryptSetProperty(Varnok Leftovers)", " OK", 1),
       0},
      {"a removal that fails fails the cleanup",
       {L"--cleanup", L"--strict", kProvider},
       NTE_NOT_SUPPORTED,
       status("NCryptSetProperty(Varnok Leftovers)", " NOT_SUPPORTED", 1),
       3},
  };
  for (const Case& c : cases) {
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    varnok::runOptions = varnok::RunOptions();  // "-r" from the case before goes
    // None of the named keys a run leaves (the tests' and the vectors') is held.
    for (int i = 0; i < 4; ++i) ks().scriptStatus("NCryptOpenKey", NTE_BAD_KEYSET);
    fake::Reply listed;
    listed.output = list(leftovers);
    ks().script("NCryptGetProperty", listed);  // the size
    ks().script("NCryptGetProperty", listed);  // the list
    ks().scriptStatus("NCryptSetProperty", c.removal);
    Args args(c.arguments);
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), c.exitStatus) << c.what;
    EXPECT_EQ(out(), std::string(testing_support::kBanner) + "\nCLEANUP - Leftover test keys:\n" + c.lines +
                         "DONE\n\nI: Application is done.\n")
        << c.what;
    const std::vector<fake::Call> asked = ks().callsOf("NCryptGetProperty");
    ASSERT_EQ(asked.size(), 2u) << c.what;
    EXPECT_EQ(*asked[0].text, keystore::VARNOK_LEFTOVERS_PROPERTY) << c.what;
    const std::vector<fake::Call> removed = ks().callsOf("NCryptSetProperty");
    ASSERT_EQ(removed.size(), 1u) << c.what;
    EXPECT_EQ(*removed[0].text, keystore::VARNOK_LEFTOVERS_PROPERTY) << c.what;
    EXPECT_EQ(removed[0].inputLength, 0u) << c.what;
    expectEverythingReleased();
  }
}

// A provider that has no such property (the platform's, the built-in store)
// or an empty list: the cleanup is what it was.
TEST_F(FakeSeamTest, NoLeftoversAddNothing) {
  for (const keystore::SECURITY_STATUS answer : {static_cast<keystore::SECURITY_STATUS>(NTE_NOT_SUPPORTED),
                                                 static_cast<keystore::SECURITY_STATUS>(0)}) {
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    // None of the named keys a run leaves (the tests' and the vectors') is held.
    for (int i = 0; i < 4; ++i) ks().scriptStatus("NCryptOpenKey", NTE_BAD_KEYSET);
    fake::Reply none;
    none.status = answer;
    if (answer == 0) none.output = list({});
    ks().script("NCryptGetProperty", none);
    ks().script("NCryptGetProperty", none);
    Args args({L"--cleanup", kProvider});
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 0);
    EXPECT_EQ(out(), std::string(testing_support::kBanner) +
                         "\nCLEANUP - Leftover test keys:\n I: No leftover test keys.\nDONE\n\nI: Application is done.\n");
    EXPECT_TRUE(ks().callsOf("NCryptSetProperty").empty());
  }
}

// "--cleanup=list" shows every key and leftover that "--cleanup" deletes,
// and deletes none of them: no deletion, no removal of the leftovers, every
// handle it opened released. Given with "--cleanup", the listing holds.
TEST_F(FakeSeamTest, CleanupListShowsWhatItWouldDeleteAndDeletesNothing) {
  struct Case {
    const char* what;
    std::vector<std::wstring> arguments;
    std::string lines;
    std::size_t deletions, removals;
  };
  const std::string listed =
      "CLEANUP - Leftover test keys, listed and not deleted:\n" + status("NCryptOpenKey(TEST_RSA)", " OK", 1) +
      " I: Would be deleted: TEST_RSA\n"
      " I: Would be deleted: VARNOK_LOAD_7_1_RSA\n"
      " I: Would be deleted: stand-in public key 'Varnok stand-in 01'\n";
  const Case cases[] = {
      {"listed", {L"--cleanup=list", kProvider}, listed, 0, 0},
      {"listed, in any case, after --cleanup", {L"--cleanup", L"--CLEANUP=List", kProvider}, listed, 0, 0},
      {"deleted",
       {L"--cleanup", kProvider},
       "CLEANUP - Leftover test keys:\n" + status("NCryptOpenKey(TEST_RSA)", " OK", 1) +
           status("NCryptDeleteKey(TEST_RSA)", " OK", 1) + status("NCryptOpenKey(VARNOK_LOAD_7_1_RSA)", " OK", 1) +
           status("NCryptDeleteKey(VARNOK_LOAD_7_1_RSA)", " OK", 1) +
           status("NCryptSetProperty(Varnok Leftovers)", " OK", 1),
       2, 1},
  };
  for (const Case& c : cases) {
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    // TEST_RSA is held, the other named keys are not; a load key is listed.
    ks().script("NCryptOpenKey", fake::Reply());
    for (int i = 0; i < 3; ++i) ks().scriptStatus("NCryptOpenKey", NTE_BAD_KEYSET);
    fake::Reply loadKey;
    loadKey.keyName = L"VARNOK_LOAD_7_1_RSA";
    loadKey.keyAlgorithm = L"RSA";
    ks().script("NCryptEnumKeys", loadKey);
    fake::Reply leftovers;
    leftovers.output = list({L"stand-in public key 'Varnok stand-in 01'"});
    ks().script("NCryptGetProperty", leftovers);
    ks().script("NCryptGetProperty", leftovers);
    Args args(c.arguments);
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), 0) << c.what;
    EXPECT_EQ(out(), std::string(testing_support::kBanner) + "\n" + c.lines + "DONE\n\nI: Application is done.\n")
        << c.what;
    EXPECT_EQ(ks().callsOf("NCryptDeleteKey").size(), c.deletions) << c.what;
    EXPECT_EQ(ks().callsOf("NCryptSetProperty").size(), c.removals) << c.what;
    expectEverythingReleased();
  }
}

}  // namespace
