// The key management tester against the scripted provider: the algorithm and
// key listings, the basic key operations test and the import/export test.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ksp_key_manage.h"
#include "run_options.h"
#include "test_support.h"

namespace {

using fake::Reply;
using keystore::SECURITY_STATUS;
using testing_support::FakeSeamTest;
using testing_support::status;
using varnok::runOptions;
using Bytes = std::vector<unsigned char>;
using Calls = std::vector<std::string>;

// An arbitrary value that is passed to the tester and looked for in the recorded calls. No
// provider is opened for it, so the expected call lists hold no call that opens or frees one.
constexpr std::uintptr_t kProvider = 0x5150;

// NTE_FAIL has no name of its own, so it shows as a number, with the tests'
// own system text (testing_support::TestSystemTexts) only where the caller
// asks for it.
std::string failed(bool withText) { return withText ? " 0x80090020 (Test text of NTE_FAIL.)" : " 0x80090020"; }

// Puts nothing between the entries, so each must bring its own line break; an entry of "\n" alone
// is the empty line between the two halves of the import/export test.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l;
  return text;
}

Reply failing(SECURITY_STATUS code) {
  Reply reply;
  reply.status = code;
  return reply;
}

// An empty list of names makes a successful reply without records, which is a different case from
// a failing one. The count field is left alone here; a test that wants it to disagree with the
// records sets it on the returned reply.
Reply algorithms(std::vector<std::wstring> names) {
  Reply reply;
  for (std::wstring& name : names) reply.algorithms.push_back({name, 0, 0});
  return reply;
}

// Answers a single NCryptEnumKeys call, since that function hands out one key per call; a listing
// of several keys needs one such reply scripted for each.
Reply keyRecord(std::wstring name, std::wstring algorithm) {
  Reply reply;
  reply.keyName = std::move(name);
  reply.keyAlgorithm = std::move(algorithm);
  return reply;
}

Reply withHandle(std::uintptr_t handle) {
  Reply reply;
  reply.handle = handle;
  return reply;
}

// Sets only the bytes the fake writes to the caller's buffer. A test that wants the reported
// length to differ from them sets resultLength on the returned reply.
Reply output(Bytes bytes) {
  Reply reply;
  reply.output = std::move(bytes);
  return reply;
}

// The same tester object runs every row of a table, with ks().reset() between the rows, so a row
// also shows that the tester carries nothing over from the run before it.
class KeyManageTest : public FakeSeamTest {
 protected:
  varnok::KSPKeyManage tester{kProvider};
};

// ---------------------------------------------------------------------------
// Algorithm listing.

const char* const kHeaders[] = {
    "LIST - Symmetric encryption algorithms:\n", "LIST - Hash algorithms:\n",
    "LIST - Assymetric cryptographic algorithms:\n", "LIST - Secret agreement algorithms:\n",
    "LIST - Signature algorithms:\n",
};
// Paired with kHeaders by index: 0x1 is asked for under the symmetric encryption header, 0x10
// under the signature header. A change to the order of one array needs the same change in the
// other.
const unsigned kOperationClasses[] = {0x1, 0x2, 0x4, 0x8, 0x10};

// Checks the arguments of the five enumerations in the order they were made. The ASSERT on the
// count guards the indexing below it, but it leaves only this helper: the calling test goes on
// after it fails.
void expectEnumeratedClasses(const fake::FakeKeystore& ks) {
  const auto enums = ks.callsOf("NCryptEnumAlgorithms");
  ASSERT_EQ(enums.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(enums[i].handle, kProvider);
    EXPECT_EQ(enums[i].operations, kOperationClasses[i]);
    EXPECT_EQ(enums[i].flags, 0u);
    EXPECT_FALSE(enums[i].resultPointerNull);
  }
}

// One class of each kind: names, an empty list, a failure, a count below the
// records handed out (the count decides), and names with control characters.
TEST_F(KeyManageTest, AlgorithmListingShowsTheFiveClassesInOrder) {
  // Scripted replies are used up in call order, so the first answers the symmetric class and the
  // fifth the signature class. The failure sits in the middle to show that the classes after it
  // are still listed.
  ks().script("NCryptEnumAlgorithms", algorithms({L"AES", L"3DES"}));
  ks().script("NCryptEnumAlgorithms", algorithms({}));
  ks().script("NCryptEnumAlgorithms", failing(NTE_NOT_SUPPORTED));
  Reply counted = algorithms({L"ECDH_P256", L"DH"});
  // Two records are handed out but only one is counted, so ECDH_P256 must be shown and DH must
  // not.
  counted.count = 1;
  ks().script("NCryptEnumAlgorithms", counted);
  // Escape and line break must each come out as one dot, or a provider's name could drive the
  // terminal or fake a line of the listing. The u with umlaut is no control character and comes
  // out as its UTF-8 bytes C3 BC.
  ks().script("NCryptEnumAlgorithms", algorithms({L"RSA\x1b[2J", L"ECDSA\nP256", L"Schl\u00FCssel"}));

  // A class that fails does not make the listing fail: the result is still true, and the failure
  // shows only as one line on the error stream and a header without entries.
  EXPECT_TRUE(tester.listAlgorithms());
  EXPECT_EQ(out(), std::string(kHeaders[0]) + " +AES\n +3DES\n\n" +            //
                       kHeaders[1] + " No algorithms were found.\n\n" +         //
                       kHeaders[2] + "\n" +                                     //
                       kHeaders[3] + " +ECDH_P256\n\n" +                        //
                       kHeaders[4] + " +RSA.[2J\n +ECDSA.P256\n +Schl\xC3\xBCssel\n\n");
  EXPECT_EQ(err(), " E: Cannot get algorithm list.\n");
  expectEnumeratedClasses(ks());
  // The failed class gives nothing back; every other list goes back once.
  EXPECT_EQ(ks().functions(), (Calls{"NCryptEnumAlgorithms", "NCryptFreeBuffer", "NCryptEnumAlgorithms",
                                     "NCryptFreeBuffer", "NCryptEnumAlgorithms", "NCryptEnumAlgorithms",
                                     "NCryptFreeBuffer", "NCryptEnumAlgorithms", "NCryptFreeBuffer"}));
  expectEverythingReleased();
}

// The same reply for all five classes: each class still gets its header and
// exactly one empty line.
TEST_F(KeyManageTest, AlgorithmListingWhenEveryClassAnswersAlike) {
  // The fields entries and err hold the text of one class; the loop repeats each five times. freed
  // says whether the reply handed out a list that must go back, which holds for an empty list too.
  struct Case {
    const char* what;
    Reply reply;
    const char* entries;
    const char* err;
    bool freed;
  };
  const Case cases[] = {
      {"every enumeration fails with a code shown as a number", failing(NTE_FAIL), "",
       " E: Cannot get algorithm list.\n", false},
      {"every enumeration fails with a named code", failing(NTE_INVALID_HANDLE), "",
       " E: Cannot get algorithm list.\n", false},
      {"no class has algorithms", algorithms({}), " No algorithms were found.\n", "", true},
      {"every class has one", algorithms({L"X"}), " +X\n", "", true},
  };
  for (const Case& c : cases) {
    // Drops the calls and replies of the row before. It must come ahead of setDefault, or the call
    // lists would pile up from row to row.
    ks().reset();
    ks().setDefault("NCryptEnumAlgorithms", c.reply);
    // Collects the output of this row alone, so that every comparison starts from empty text.
    varnok::console::Capture one;
    EXPECT_TRUE(tester.listAlgorithms()) << c.what;
    std::string expectedOut, expectedErr;
    Calls expectedCalls;
    // Builds the expectation class by class, since header, entries and empty line alternate, and
    // so do the enumeration and the release of its list.
    for (const char* header : kHeaders) {
      expectedOut += std::string(header) + c.entries + "\n";
      expectedErr += c.err;
      expectedCalls.push_back("NCryptEnumAlgorithms");
      if (c.freed) expectedCalls.push_back("NCryptFreeBuffer");
    }
    EXPECT_EQ(one.out(), expectedOut) << c.what;
    EXPECT_EQ(one.err(), expectedErr) << c.what;
    EXPECT_EQ(ks().functions(), expectedCalls) << c.what;
    expectEnumeratedClasses(ks());
    expectEverythingReleased();
  }
}

// ---------------------------------------------------------------------------
// Key listing.

const char kKeysHeader[] = "LIST - Cryptographic keys:\n";

// The count includes the call that ends the enumeration, so a listing of two keys is checked with
// 3. The handle, the missing scope and the zero flags must be the same on every call, not just on
// the first.
void expectKeyEnumerations(const fake::FakeKeystore& ks, std::size_t count) {
  const auto enums = ks.callsOf("NCryptEnumKeys");
  ASSERT_EQ(enums.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(enums[i].handle, kProvider);
    EXPECT_FALSE(enums[i].text.has_value()) << "no scope";
    EXPECT_EQ(enums[i].flags, 0u);
    // The first call starts from a null state; later calls pass the state the
    // library left.
    EXPECT_EQ(enums[i].enumStateNull, i == 0) << i;
  }
}

TEST_F(KeyManageTest, KeyListingWithoutKeys) {
  // With nothing scripted the fake ends the enumeration at the first call. An empty listing gives
  // false, but it is not an error, so the error stream stays empty.
  EXPECT_FALSE(tester.listKeys());
  EXPECT_EQ(out(), std::string(kKeysHeader) + " No keys were found.\n");
  EXPECT_EQ(err(), "");
  expectKeyEnumerations(ks(), 1);
  // The enumeration state goes back when the enumeration has ended.
  EXPECT_EQ(ks().functions(), (Calls{"NCryptEnumKeys", "NCryptFreeBuffer"}));
  expectEverythingReleased();
}

TEST_F(KeyManageTest, KeyListingShowsEachKeyInTheLibrarysOrder) {
  struct Case {
    std::vector<Reply> keys;
    const char* entries;
  };
  // The second row is out of alphabetical order, to show that nothing is sorted, and ends with an
  // empty name, which still gets its line. Control characters become dots in the algorithm as well
  // as in the name: "alpha\r\x1b[1m" shows as "alpha..[1m".
  const Case cases[] = {
      {{keyRecord(L"TEST_RSA", L"RSA")}, " +TEST_RSA (RSA)\n"},
      {{keyRecord(L"zeta", L"ECDH_P256"), keyRecord(L"alpha\r\x1b[1m", L"RSA\t"), keyRecord(L"", L"DH")},
       " +zeta (ECDH_P256)\n +alpha..[1m (RSA.)\n + (DH)\n"},
  };
  for (const Case& c : cases) {
    ks().reset();
    for (const Reply& key : c.keys) ks().script("NCryptEnumKeys", key);
    varnok::console::Capture one;
    EXPECT_TRUE(tester.listKeys()) << c.entries;
    EXPECT_EQ(one.out(), std::string(kKeysHeader) + c.entries);
    EXPECT_EQ(one.err(), "");
    expectKeyEnumerations(ks(), c.keys.size() + 1);
    Calls expected;
    // Each record is released right after its own call, before the next key is asked for. The pair
    // appended after the loop is the call that ends the enumeration and the release of the
    // enumeration state.
    for (std::size_t i = 0; i < c.keys.size(); ++i) expected.insert(expected.end(), {"NCryptEnumKeys", "NCryptFreeBuffer"});
    expected.insert(expected.end(), {"NCryptEnumKeys", "NCryptFreeBuffer"});
    EXPECT_EQ(ks().functions(), expected) << c.entries;
    expectEverythingReleased();
  }
}

// A failing first call: the system text on its own line, then the status line
// without the text in parentheses, whatever the results flag says.
TEST_F(KeyManageTest, KeyListingFailingFirstCall) {
  // result is the end of the status line and textLine the line before it, left empty where no
  // system text is expected. The two are independent: NTE_INVALID_HANDLE has a name and still gets
  // a text line here.
  struct Case {
    SECURITY_STATUS code;
    const char* result;
    const char* textLine;  // from testing_support::TestSystemTexts
  };
  const Case cases[] = {
      {NTE_INVALID_HANDLE, " INVALID_HANDLE", " Test text of NTE_INVALID_HANDLE.\n"},
      {NTE_NOT_SUPPORTED, " NOT_SUPPORTED", ""},
      {NTE_FAIL, " 0x80090020", " Test text of NTE_FAIL.\n"},
      // A text that ends with a line break is followed by an empty line.
      {NTE_BAD_KEYSET, " 0x80090016", " Test text of NTE_BAD_KEYSET, caf\xC3\xA9.\r\n\n"},
      {0x12345678, " 0x12345678", ""},
  };
  // Runs all rows with the flag off and on against the same expected text, which is what shows
  // that the flag has no influence here.
  for (const bool results : {false, true}) {
    for (const Case& c : cases) {
      ks().reset();
      runOptions.results = results;
      ks().scriptStatus("NCryptEnumKeys", c.code);
      varnok::console::Capture one;
      EXPECT_FALSE(tester.listKeys()) << c.result;
      EXPECT_EQ(one.out(), std::string(kKeysHeader) + c.textLine + status("NCryptEnumKeys()", c.result, 1))
          << c.result;
      EXPECT_EQ(one.err(), "");
      // One release still follows the failed call, just as after an ordinary end of the
      // enumeration.
      EXPECT_EQ(ks().functions(), (Calls{"NCryptEnumKeys", "NCryptFreeBuffer"}));
      expectEverythingReleased();
    }
  }
}

// A failing later call ends the listing like the end of the list.
TEST_F(KeyManageTest, KeyListingFailingLaterCall) {
  for (const SECURITY_STATUS code : {NTE_FAIL, NTE_INVALID_HANDLE}) {
    ks().reset();
    ks().script("NCryptEnumKeys", keyRecord(L"TEST_RSA", L"RSA"));
    ks().script("NCryptEnumKeys", keyRecord(L"TEST_ECDH", L"ECDH_P256"));
    ks().scriptStatus("NCryptEnumKeys", code);
    varnok::console::Capture one;
    // The result is true because keys were already listed, while the same codes on the first call
    // give false. The failure leaves no trace in either stream, so the output equals that of a
    // provider with just these two keys.
    EXPECT_TRUE(tester.listKeys());
    EXPECT_EQ(one.out(), std::string(kKeysHeader) + " +TEST_RSA (RSA)\n +TEST_ECDH (ECDH_P256)\n");
    EXPECT_EQ(one.err(), "");
    expectKeyEnumerations(ks(), 3);
    expectEverythingReleased();
  }
}

// ---------------------------------------------------------------------------
// Basic key operations.

const char kCreate[] = "NCryptCreatePersistedKey(RSA)";
// The version in this label is part of the expected text and must agree with kVersionBytes, which
// holds the same 3.51 as the provider gets it.
const char kSetVersion[] = "NCryptSetProperty(Version = 3.51)";
const char kFinalize[] = "NCryptFinalizeKey()";
const char kGetVersion[] = "NCryptGetProperty(Version)";
const char kFree[] = "NCryptFreeObject()";
const char kOpen[] = "NCryptOpenKey()";
const char kDelete[] = "NCryptDeleteKey()";

// The first NCryptFreeObject releases the created key, so that NCryptOpenKey has to find it again
// by name; the last releases the reopened one. That last release writes no status line, which is
// why eight calls make only seven lines.
const Calls kBasicThrough = {"NCryptCreatePersistedKey", "NCryptSetProperty", "NCryptFinalizeKey",
                             "NCryptGetProperty",        "NCryptFreeObject",  "NCryptOpenKey",
                             "NCryptDeleteKey",          "NCryptFreeObject"};
// A little-endian 32-bit value, 0x00030033: the high half 0x0003 is the major number 3 and the low
// half 0x0033 is the minor number 51, shown as v3.51.
const Bytes kVersionBytes = {0x33, 0x00, 0x03, 0x00};

// Two different values, so that the recorded calls tell which of the two handles was used for
// deletion and release.
constexpr std::uintptr_t kCreated = 0xA1, kReopened = 0xB2;

// Sets defaults rather than scripted replies, so they hold for any number of calls. FailingSteps
// sets the same three again after each reset.
class BasicKeyTest : public KeyManageTest {
 protected:
  BasicKeyTest() {
    ks().setDefault("NCryptCreatePersistedKey", withHandle(kCreated));
    ks().setDefault("NCryptOpenKey", withHandle(kReopened));
    // A provider that stores the property and gives it back unchanged.
    ks().setDefault("NCryptGetProperty", output(kVersionBytes));
  }
};

TEST_F(BasicKeyTest, FullRunWithoutResultsWritesOnlyTheSevenStatusLines) {
  EXPECT_TRUE(tester.testBasicKeyOperations());
  // The results option is left untouched here, and no version line is expected although the value
  // was read back: that line belongs to runs with results.
  EXPECT_EQ(out(), status(kCreate, " OK", 1) + status(kSetVersion, " OK", 1) + status(kFinalize, " OK", 1) +
                       status(kGetVersion, " OK", 1) + status(kFree, " OK", 1) + status(kOpen, " OK", 1) +
                       status(kDelete, " OK", 1));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(ks().functions(), kBasicThrough);

  const auto create = ks().callsOf("NCryptCreatePersistedKey");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].handle, kProvider);
  EXPECT_EQ(*create[0].text, L"RSA");
  EXPECT_EQ(*create[0].text2, L"TEST_RSA");
  EXPECT_EQ(create[0].legacyKeySpec, 0u);
  EXPECT_EQ(create[0].flags, 0u);

  const auto set = ks().callsOf("NCryptSetProperty");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].handle, kCreated);
  EXPECT_EQ(*set[0].text, L"Version");
  EXPECT_EQ(set[0].input, kVersionBytes);
  EXPECT_EQ(set[0].inputLength, 4u);
  // The write and the read-back of the property both carry this flag, while the other calls
  // checked here that take flags carry 0.
  EXPECT_EQ(set[0].flags, 0x40000000u);

  const auto finalize = ks().callsOf("NCryptFinalizeKey");
  ASSERT_EQ(finalize.size(), 1u);
  EXPECT_EQ(finalize[0].handle, kCreated);
  EXPECT_EQ(finalize[0].flags, 0u);

  const auto get = ks().callsOf("NCryptGetProperty");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].handle, kCreated);
  EXPECT_EQ(*get[0].text, L"Version");
  // The buffer must hold zeros when the call is made, because a provider that writes fewer than 4
  // bytes would otherwise leave stale ones in the version shown. The short replies in
  // VersionLineShowsTheValueReadBack rest on this.
  EXPECT_EQ(get[0].input, (Bytes{0, 0, 0, 0})) << "the buffer is cleared before the read-back";
  EXPECT_EQ(get[0].outputSize, 4u);
  EXPECT_FALSE(get[0].resultPointerNull);
  EXPECT_EQ(get[0].flags, 0x40000000u);

  const auto open = ks().callsOf("NCryptOpenKey");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].handle, kProvider);
  EXPECT_EQ(*open[0].text, L"TEST_RSA");
  EXPECT_EQ(open[0].legacyKeySpec, 0u);
  EXPECT_EQ(open[0].flags, 0u);

  const auto remove = ks().callsOf("NCryptDeleteKey");
  ASSERT_EQ(remove.size(), 1u);
  // Deleting through the reopened handle rather than the created one shows that the key was really
  // found under its name.
  EXPECT_EQ(remove[0].handle, kReopened);
  EXPECT_EQ(remove[0].flags, 0u);

  const auto release = ks().callsOf("NCryptFreeObject");
  ASSERT_EQ(release.size(), 2u);
  EXPECT_EQ(release[0].handle, kCreated);
  EXPECT_EQ(release[1].handle, kReopened);
  expectEverythingReleased();
}

// The version line shows what the provider gives back, in decimal; bytes it
// does not write stay 0 and the length it reports is not looked at.
TEST_F(BasicKeyTest, VersionLineShowsTheValueReadBack) {
  // resultLength is what the provider claims to have written, bytes what it does write; without a
  // value the reply's own setting stays.
  struct Case {
    Bytes bytes;
    std::optional<keystore::DWORD> resultLength;
    const char* shown;
  };
  // The first two bytes are the number after the point and the last two the one before it, low
  // byte first. So 0A 00 0C 00 gives v12.10. The three bytes 01 02 03 leave the fourth at 0: the
  // low half is 0x0201 = 513 and the high half 0x0003, hence v3.513. The single byte 33 gives
  // v0.51 although 4 bytes are reported.
  const Case cases[] = {
      {kVersionBytes, std::nullopt, "v3.51"},
      {{0x0A, 0x00, 0x0C, 0x00}, std::nullopt, "v12.10"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, "v65535.65535"},
      {{0x01, 0x02, 0x03}, std::nullopt, "v3.513"},
      {{0x33}, 4u, "v0.51"},
      {{}, 4000u, "v0.0"},
  };
  for (const Case& c : cases) {
    ks().reset();
    runOptions.results = true;
    Reply reply = output(c.bytes);
    reply.resultLength = c.resultLength;
    ks().script("NCryptGetProperty", reply);
    varnok::console::Capture one;
    EXPECT_TRUE(tester.testBasicKeyOperations());
    EXPECT_EQ(one.out(), status(kCreate, " OK", 1) + status(kSetVersion, " OK", 1) + status(kFinalize, " OK", 1) +
                             status(kGetVersion, " OK", 1) + "  I: Version = " + c.shown + "\n" +
                             status(kFree, " OK", 1) + status(kOpen, " OK", 1) + status(kDelete, " OK", 1))
        << c.shown;
    expectEverythingReleased();
  }
}

// One failing step per row, and mixes: which lines stand, which carry the
// system text, which calls are made and what the test returns.
struct BasicCase {
  // results switches on the system text of unnamed codes and the version line. calls is the
  // complete list expected, so a call too many fails the row as well. result is false in the rows
  // where the creation fails and true in the others, however many later steps fail.
  const char* what;
  std::function<void(fake::FakeKeystore&)> script;
  bool results;
  std::vector<std::string> lines;
  Calls calls;
  bool result;
};

std::vector<BasicCase> basicCases() {
  const std::string version = "  I: Version = v3.51\n";
  // Captures the list and the code by value, since the returned function runs after this one has
  // returned. Each name gets one scripted failure, so only its first call fails: with
  // NCryptFreeObject that is the release of the created key, and the release after the deletion
  // succeeds again.
  auto fail = [](std::vector<std::string> functions, SECURITY_STATUS code = NTE_FAIL) {
    return [functions, code](fake::FakeKeystore& ks) {
      for (const std::string& f : functions) ks.scriptStatus(f, code);
    };
  };
  // The first six of the eight calls, up to and including NCryptOpenKey. Without a reopened handle
  // there is nothing left to delete or release.
  const Calls untilOpen(kBasicThrough.begin(), kBasicThrough.begin() + 6);
  return {
      {"creation fails: its line alone", fail({"NCryptCreatePersistedKey"}), true,
       {status(kCreate, failed(true), 1)}, {"NCryptCreatePersistedKey"}, false},
      {"creation fails with a named code", fail({"NCryptCreatePersistedKey"}, NTE_EXISTS), false,
       {status(kCreate, " ALREADY_EXISTS", 1)}, {"NCryptCreatePersistedKey"}, false},
      {"creation fails without results", fail({"NCryptCreatePersistedKey"}), false,
       {status(kCreate, failed(false), 1)}, {"NCryptCreatePersistedKey"}, false},
      {"property write fails: the rest still runs", fail({"NCryptSetProperty"}), true,
       {status(kCreate, " OK", 1), status(kSetVersion, failed(true), 1), status(kFinalize, " OK", 1),
        status(kGetVersion, " OK", 1), version, status(kFree, " OK", 1), status(kOpen, " OK", 1),
        status(kDelete, " OK", 1)},
       kBasicThrough, true},
      {"finalization fails: never with system text", fail({"NCryptFinalizeKey"}), true,
       {status(kCreate, " OK", 1), status(kSetVersion, " OK", 1), status(kFinalize, failed(false), 1),
        status(kGetVersion, " OK", 1), version, status(kFree, " OK", 1), status(kOpen, " OK", 1),
        status(kDelete, " OK", 1)},
       kBasicThrough, true},
      {"read-back fails: no version line", fail({"NCryptGetProperty"}), true,
       {status(kCreate, " OK", 1), status(kSetVersion, " OK", 1), status(kFinalize, " OK", 1),
        status(kGetVersion, failed(true), 1), status(kFree, " OK", 1), status(kOpen, " OK", 1),
        status(kDelete, " OK", 1)},
       kBasicThrough, true},
      {"release fails: never with system text", fail({"NCryptFreeObject"}), true,
       {status(kCreate, " OK", 1), status(kSetVersion, " OK", 1), status(kFinalize, " OK", 1),
        status(kGetVersion, " OK", 1), version, status(kFree, failed(false), 1), status(kOpen, " OK", 1),
        status(kDelete, " OK", 1)},
       kBasicThrough, true},
      {"reopening fails: no deletion and no release", fail({"NCryptOpenKey"}), true,
       {status(kCreate, " OK", 1), status(kSetVersion, " OK", 1), status(kFinalize, " OK", 1),
        status(kGetVersion, " OK", 1), version, status(kFree, " OK", 1), status(kOpen, failed(true), 1)},
       untilOpen, true},
      {"reopening fails without results", fail({"NCryptOpenKey"}, NTE_BAD_KEYSET), false,
       {status(kCreate, " OK", 1), status(kSetVersion, " OK", 1), status(kFinalize, " OK", 1),
        status(kGetVersion, " OK", 1), status(kFree, " OK", 1), status(kOpen, " 0x80090016", 1)},
       untilOpen, true},
      {"deletion fails: the handle is released all the same", fail({"NCryptDeleteKey"}), true,
       {status(kCreate, " OK", 1), status(kSetVersion, " OK", 1), status(kFinalize, " OK", 1),
        status(kGetVersion, " OK", 1), version, status(kFree, " OK", 1), status(kOpen, " OK", 1),
        status(kDelete, failed(true), 1)},
       kBasicThrough, true},
      {"every step after the creation fails but the reopening, with results",
       fail({"NCryptSetProperty", "NCryptFinalizeKey", "NCryptGetProperty", "NCryptFreeObject", "NCryptDeleteKey"}),
       true,
       {status(kCreate, " OK", 1), status(kSetVersion, failed(true), 1), status(kFinalize, failed(false), 1),
        status(kGetVersion, failed(true), 1), status(kFree, failed(false), 1), status(kOpen, " OK", 1),
        status(kDelete, failed(true), 1)},
       kBasicThrough, true},
      {"the same without results: no system text anywhere",
       fail({"NCryptSetProperty", "NCryptFinalizeKey", "NCryptGetProperty", "NCryptFreeObject", "NCryptDeleteKey"}),
       false,
       {status(kCreate, " OK", 1), status(kSetVersion, failed(false), 1), status(kFinalize, failed(false), 1),
        status(kGetVersion, failed(false), 1), status(kFree, failed(false), 1), status(kOpen, " OK", 1),
        status(kDelete, failed(false), 1)},
       kBasicThrough, true},
      {"named codes never carry system text",
       fail({"NCryptSetProperty", "NCryptFinalizeKey", "NCryptGetProperty", "NCryptDeleteKey"}, NTE_NOT_SUPPORTED),
       true,
       {status(kCreate, " OK", 1), status(kSetVersion, " NOT_SUPPORTED", 1), status(kFinalize, " NOT_SUPPORTED", 1),
        status(kGetVersion, " NOT_SUPPORTED", 1), status(kFree, " OK", 1), status(kOpen, " OK", 1),
        status(kDelete, " NOT_SUPPORTED", 1)},
       kBasicThrough, true},
  };
}

// Runs the whole table through one loop. The order inside it matters: the reset comes first, then
// the defaults for the handles and the version, then the failures of the row, which are used ahead
// of the defaults.
TEST_F(BasicKeyTest, FailingSteps) {
  for (const BasicCase& c : basicCases()) {
    ks().reset();
    ks().setDefault("NCryptCreatePersistedKey", withHandle(kCreated));
    ks().setDefault("NCryptOpenKey", withHandle(kReopened));
    ks().setDefault("NCryptGetProperty", output(kVersionBytes));
    c.script(ks());
    runOptions.results = c.results;
    varnok::console::Capture one;
    EXPECT_EQ(tester.testBasicKeyOperations(), c.result) << c.what;
    // Compares the whole output, so a missing line, an extra one or a changed order fails the row,
    // not just a wrong code.
    EXPECT_EQ(one.out(), joined(c.lines)) << c.what;
    EXPECT_EQ(one.err(), "") << c.what;
    EXPECT_EQ(ks().functions(), c.calls) << c.what;
    // Only the reopened key is ever deleted and released after the reopening.
    for (const fake::Call& call : ks().callsOf("NCryptDeleteKey")) EXPECT_EQ(call.handle, kReopened) << c.what;
    expectEverythingReleased();
  }
}

// A status line that showed a code as a number leaves the stream in decimal:
// 0x33 shows as 51 and 0x0A as 10.
TEST_F(BasicKeyTest, VersionLineIsDecimalAfterAHexadecimalStatus) {
  runOptions.results = true;
  ks().scriptStatus("NCryptSetProperty", NTE_FAIL);
  // A code with no name that is printed as a number, right before the version is read. The cast is
  // needed because SECURITY_STATUS is signed and the literal does not fit it.
  ks().scriptStatus("NCryptFinalizeKey", static_cast<SECURITY_STATUS>(0x8009FFFFu));
  // The low half 0x0033 is 51 and the high half 0x000A is 10, so the line must read v10.51; a
  // stream still in hexadecimal would write va.33.
  ks().script("NCryptGetProperty", output({0x33, 0x00, 0x0A, 0x00}));
  EXPECT_TRUE(tester.testBasicKeyOperations());
  EXPECT_EQ(out(), status(kCreate, " OK", 1) + status(kSetVersion, failed(true), 1) +
                       status(kFinalize, " 0x8009ffff", 1) + status(kGetVersion, " OK", 1) +
                       "  I: Version = v10.51\n" + status(kFree, " OK", 1) + status(kOpen, " OK", 1) +
                       status(kDelete, " OK", 1));
}

// ---------------------------------------------------------------------------
// Import and export.

const char kExportPublic[] = "NCryptExportKey(public RSA)";
const char kImportPublic[] = "NCryptImportKey(public RSA)";
const char kExportPrivate[] = "NCryptExportKey(private RSA)";
const char kImportPrivate[] = "NCryptImportKey(private RSA)";
// Goes to the error stream, once for each half whose export policy was refused, and only when
// results are on. The half goes on with its finalization and export.
const char kWarning[] = " W: Cannot set export flags to testing key.\n";

// The calls of one half, by how far it got.
const Calls kHalfThrough = {"NCryptCreatePersistedKey", "NCryptSetProperty", "NCryptFinalizeKey",
                            "NCryptExportKey",          "NCryptDeleteKey",   "NCryptFreeObject",
                            "NCryptImportKey",          "NCryptDeleteKey",   "NCryptFreeObject"};
// Seven calls, ending with the failed import: the created key is already deleted and released by
// then, and no imported key exists that would need either.
const Calls kHalfImportFailed(kHalfThrough.begin(), kHalfThrough.begin() + 7);
// Six calls: a failed export skips the import, but the created key is still deleted and released.
const Calls kHalfExportFailed(kHalfThrough.begin(), kHalfThrough.begin() + 6);
// A key that was not finalized is released without being deleted, and no export is tried.
const Calls kHalfFinalizeFailed = {"NCryptCreatePersistedKey", "NCryptSetProperty", "NCryptFinalizeKey",
                                   "NCryptFreeObject"};
// No handle came back, so nothing follows the failed call.
const Calls kHalfCreateFailed = {"NCryptCreatePersistedKey"};

// Joins the calls of the public half and the private half. The second half always starts over with
// a creation, however early the first one ended.
Calls both(const Calls& first, const Calls& second) {
  Calls calls = first;
  calls.insert(calls.end(), second.begin(), second.end());
  return calls;
}

class ImportExportTest : public KeyManageTest {};

// Gives each creation and each import a handle of its own, so the checks below can tell from which
// half a handle comes and whether it was created or imported.
TEST_F(ImportExportTest, EachImportGetsItsOwnExportsLengthFromTheSameBuffer) {
  ks().script("NCryptCreatePersistedKey", withHandle(0xA1));
  ks().script("NCryptCreatePersistedKey", withHandle(0xA2));
  ks().script("NCryptImportKey", withHandle(0xC1));
  ks().script("NCryptImportKey", withHandle(0xC2));
  ks().script("NCryptExportKey", output(Bytes(300, 0xAA)));
  // The second export writes 10 bytes and reports 20: the buffer was not
  // cleared, so the import sees what the first export left behind them.
  Reply second = output(Bytes(10, 0xBB));
  second.resultLength = 20;
  ks().script("NCryptExportKey", second);

  EXPECT_TRUE(tester.testImportExport());
  EXPECT_EQ(out(), status(kExportPublic, " OK", 1) + status(kImportPublic, " OK", 1) + "\n" +
                       status(kExportPrivate, " OK", 1) + status(kImportPrivate, " OK", 1));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(ks().functions(), both(kHalfThrough, kHalfThrough));

  const auto create = ks().callsOf("NCryptCreatePersistedKey");
  const auto set = ks().callsOf("NCryptSetProperty");
  const auto finalize = ks().callsOf("NCryptFinalizeKey");
  const auto exports = ks().callsOf("NCryptExportKey");
  const auto imports = ks().callsOf("NCryptImportKey");
  const auto deletes = ks().callsOf("NCryptDeleteKey");
  const auto releases = ks().callsOf("NCryptFreeObject");
  ASSERT_EQ(create.size(), 2u);
  ASSERT_EQ(set.size(), 2u);
  ASSERT_EQ(finalize.size(), 2u);
  ASSERT_EQ(exports.size(), 2u);
  ASSERT_EQ(imports.size(), 2u);
  ASSERT_EQ(deletes.size(), 4u);
  ASSERT_EQ(releases.size(), 4u);
  // Indexed by the half, 0 for the public and 1 for the private one, like blobTypes.
  const std::uintptr_t created[] = {0xA1, 0xA2}, imported[] = {0xC1, 0xC2};
  const wchar_t* const blobTypes[] = {L"RSAPUBLICBLOB", L"RSAPRIVATEBLOB"};
  for (std::size_t h = 0; h < 2; ++h) {
    EXPECT_EQ(create[h].handle, kProvider);
    EXPECT_EQ(*create[h].text, L"RSA");
    EXPECT_EQ(*create[h].text2, L"TEST_RSA");
    EXPECT_EQ(create[h].legacyKeySpec, 0u);
    EXPECT_EQ(create[h].flags, 0u);

    EXPECT_EQ(set[h].handle, created[h]);
    EXPECT_EQ(*set[h].text, L"Export Policy");
    // The policy goes over as a 4-byte little-endian value, 0x00000007, and is the same for both
    // halves.
    EXPECT_EQ(set[h].input, (Bytes{0x07, 0x00, 0x00, 0x00}));
    EXPECT_EQ(set[h].inputLength, 4u);
    EXPECT_EQ(set[h].flags, 0x40000000u);

    EXPECT_EQ(finalize[h].handle, created[h]);
    EXPECT_EQ(finalize[h].flags, 0u);

    EXPECT_EQ(exports[h].handle, created[h]);
    EXPECT_EQ(exports[h].handle2, 0u);
    EXPECT_EQ(*exports[h].text, blobTypes[h]);
    EXPECT_TRUE(exports[h].parameterListNull);
    EXPECT_FALSE(exports[h].outputNull);
    EXPECT_EQ(exports[h].outputSize, 1024u);
    EXPECT_FALSE(exports[h].resultPointerNull);
    EXPECT_EQ(exports[h].flags, 0u);

    // Each half deletes and releases twice: the created key at index 2 * h, then the imported one
    // at 2 * h + 1. So the calls for handle 0xA2 stand at index 2 and those for 0xC2 at index 3.
    EXPECT_EQ(deletes[2 * h].handle, created[h]);
    EXPECT_EQ(releases[2 * h].handle, created[h]);

    EXPECT_EQ(imports[h].handle, kProvider);
    EXPECT_EQ(imports[h].handle2, 0u);
    EXPECT_EQ(*imports[h].text, blobTypes[h]);
    EXPECT_TRUE(imports[h].parameterListNull) << "no key name is given";
    // Compared with the first export in both rounds, not with exports[h], so a second buffer for
    // the private half would be noticed.
    EXPECT_EQ(imports[h].inputPointer, exports[0].outputPointer) << "one buffer for both halves";
    EXPECT_EQ(imports[h].flags, 0u);

    EXPECT_EQ(deletes[2 * h + 1].handle, imported[h]);
    EXPECT_EQ(deletes[2 * h + 1].flags, 0u);
    EXPECT_EQ(releases[2 * h + 1].handle, imported[h]);
  }
  EXPECT_EQ(imports[0].inputLength, 300u);
  EXPECT_EQ(imports[0].input, Bytes(300, 0xAA));
  // The 20 reported bytes are the 10 of the second export and then 10 of the 300 that the first
  // one left in the buffer.
  Bytes expectedSecond(10, 0xBB);
  expectedSecond.insert(expectedSecond.end(), 10, 0xAA);
  EXPECT_EQ(imports[1].inputLength, 20u);
  EXPECT_EQ(imports[1].input, expectedSecond);
  expectEverythingReleased();
}

// A length above the 1024-byte buffer never reaches the import.
TEST_F(ImportExportTest, ReportedLengthAboveTheBufferIsBoundedForTheImport) {
  Bytes blob(1024);
  // Neighbouring bytes differ, so a shifted or cut copy would not compare equal: index 36 holds
  // 252 and index 37 holds 259 - 256 = 3.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<unsigned char>(i * 7);
  Reply oversized = output(blob);
  oversized.resultLength = 5000;
  ks().script("NCryptExportKey", oversized);
  // Reports the largest 32-bit length and writes no bytes. The buffer therefore still holds the
  // first export, which is why the second import is expected to see the same blob, again bounded
  // to 1024.
  Reply huge;
  huge.resultLength = 0xFFFFFFFFu;
  ks().script("NCryptExportKey", huge);

  EXPECT_TRUE(tester.testImportExport());
  const auto imports = ks().callsOf("NCryptImportKey");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].inputLength, 1024u);
  EXPECT_EQ(imports[0].input, blob);
  EXPECT_EQ(imports[1].inputLength, 1024u);
  EXPECT_EQ(imports[1].input, blob);
  expectEverythingReleased();
}

TEST_F(ImportExportTest, ExportPolicyWarningOnlyWithResults) {
  for (const bool results : {false, true}) {
    ks().reset();
    runOptions.results = results;
    // A default and not a scripted status, because the policy has to be refused in both halves; a
    // single scripted reply would be used up by the first.
    ks().setDefault("NCryptSetProperty", failing(NTE_NOT_SUPPORTED));
    varnok::console::Capture one;
    EXPECT_TRUE(tester.testImportExport());
    EXPECT_EQ(one.out(), status(kExportPublic, " OK", 1) + status(kImportPublic, " OK", 1) + "\n" +
                             status(kExportPrivate, " OK", 1) + status(kImportPrivate, " OK", 1));
    EXPECT_EQ(one.err(), results ? std::string(kWarning) + kWarning : std::string());
    EXPECT_EQ(ks().functions(), both(kHalfThrough, kHalfThrough));
    expectEverythingReleased();
  }
}

// Outcomes of the halves: lines, calls and the result for each mix of
// failing creations, finalizations, exports, imports and deletions.
struct ImportExportCase {
  // The output is kept in lines and the error stream in err, since only the refused export policy
  // writes there. calls is built with both() from the list of each half.
  const char* what;
  std::function<void(fake::FakeKeystore&)> script;
  bool results;
  std::vector<std::string> lines;
  std::string err;
  Calls calls;
  bool result;
};

std::vector<ImportExportCase> importExportCases() {
  const std::string ok1 = status(kExportPublic, " OK", 1) + status(kImportPublic, " OK", 1);
  const std::string ok2 = status(kExportPrivate, " OK", 1) + status(kImportPrivate, " OK", 1);
  // The pairs are scripted in the order given, and repeated names answer successive calls of that
  // function. A status of 0 stands for a success that lets a later pair hit a later call: with
  // {del, 0} and {del, NTE_FAIL} the deletion of the exported key succeeds and that of the
  // imported key fails.
  auto statuses = [](std::vector<std::pair<std::string, SECURITY_STATUS>> replies) {
    return [replies](fake::FakeKeystore& ks) {
      for (const auto& r : replies) ks.scriptStatus(r.first, r.second);
    };
  };
  const std::string exp = "NCryptExportKey", imp = "NCryptImportKey", del = "NCryptDeleteKey",
                    create = "NCryptCreatePersistedKey", fin = "NCryptFinalizeKey";
  // The result is true as soon as one half has exported its key: two failed imports still give
  // true, two failed exports, creations or finalizations give false. A single {imp, ...} pair can
  // hit the second half, because a first half whose export failed makes no import call. A failed
  // finalization prints no line at all, so only the empty line between the halves stays, while a
  // failed creation prints its own.
  return {
      {"everything succeeds", statuses({}), true, {ok1, "\n", ok2}, "", both(kHalfThrough, kHalfThrough), true},
      {"both exports fail", statuses({{exp, NTE_FAIL}, {exp, NTE_NOT_SUPPORTED}}), true,
       {status(kExportPublic, failed(true), 1), "\n", status(kExportPrivate, " NOT_SUPPORTED", 1)}, "",
       both(kHalfExportFailed, kHalfExportFailed), false},
      {"both exports fail without results", statuses({{exp, NTE_FAIL}, {exp, NTE_FAIL}}), false,
       {status(kExportPublic, failed(false), 1), "\n", status(kExportPrivate, failed(false), 1)}, "",
       both(kHalfExportFailed, kHalfExportFailed), false},
      {"first export fails, second import fails", statuses({{exp, NTE_FAIL}, {exp, 0}, {imp, NTE_BAD_TYPE}}), true,
       {status(kExportPublic, failed(true), 1), "\n", status(kExportPrivate, " OK", 1),
        status(kImportPrivate, " BAD_TYPE", 1)},
       "", both(kHalfExportFailed, kHalfImportFailed), true},
      {"first import fails, second export fails", statuses({{imp, NTE_FAIL}, {exp, 0}, {exp, NTE_FAIL}}), true,
       {status(kExportPublic, " OK", 1), status(kImportPublic, failed(true), 1), "\n",
        status(kExportPrivate, failed(true), 1)},
       "", both(kHalfImportFailed, kHalfExportFailed), true},
      {"both imports fail without results", statuses({{imp, NTE_FAIL}, {imp, NTE_INVALID_PARAMETER}}), false,
       {status(kExportPublic, " OK", 1), status(kImportPublic, failed(false), 1), "\n",
        status(kExportPrivate, " OK", 1), status(kImportPrivate, " INVALID_PARAMETER", 1)},
       "", both(kHalfImportFailed, kHalfImportFailed), true},
      {"both creations fail", statuses({{create, NTE_FAIL}, {create, NTE_FAIL}}), true,
       {status(kCreate, failed(true), 1), "\n", status(kCreate, failed(true), 1)}, "",
       both(kHalfCreateFailed, kHalfCreateFailed), false},
      {"first creation fails with a named code", statuses({{create, NTE_EXISTS}}), false,
       {status(kCreate, " ALREADY_EXISTS", 1), "\n", ok2}, "", both(kHalfCreateFailed, kHalfThrough), true},
      {"first finalization fails: that half writes nothing", statuses({{fin, NTE_FAIL}}), true, {"\n", ok2}, "",
       both(kHalfFinalizeFailed, kHalfThrough), true},
      {"both finalizations fail", statuses({{fin, NTE_FAIL}, {fin, NTE_BAD_KEY_STATE}}), true, {"\n"}, "",
       both(kHalfFinalizeFailed, kHalfFinalizeFailed), false},
      {"deletion of the exported key fails: not reported", statuses({{del, NTE_FAIL}}), true, {ok1, "\n", ok2}, "",
       both(kHalfThrough, kHalfThrough), true},
      {"deletion of the imported key fails: reported", statuses({{del, 0}, {del, NTE_FAIL}}), true,
       {ok1, status(kDelete, failed(true), 1), "\n", ok2}, "", both(kHalfThrough, kHalfThrough), true},
      {"deletion after a failed export fails: reported", statuses({{exp, NTE_FAIL}, {del, NTE_INVALID_HANDLE}}),
       false,
       {status(kExportPublic, failed(false), 1), status(kDelete, " INVALID_HANDLE", 1), "\n", ok2}, "",
       both(kHalfExportFailed, kHalfThrough), true},
      {"export policy refused and then the export", statuses({{"NCryptSetProperty", NTE_FAIL}, {exp, NTE_NOT_SUPPORTED}}),
       true, {status(kExportPublic, " NOT_SUPPORTED", 1), "\n", ok2}, kWarning, both(kHalfExportFailed, kHalfThrough),
       true},
  };
}

TEST_F(ImportExportTest, OutcomesOfTheHalves) {
  for (const ImportExportCase& c : importExportCases()) {
    ks().reset();
    // Must come after the reset, which would drop the replies. No handles are set up here, since
    // the rows check which calls are made and not which key they are made for.
    c.script(ks());
    runOptions.results = c.results;
    varnok::console::Capture one;
    EXPECT_EQ(tester.testImportExport(), c.result) << c.what;
    EXPECT_EQ(one.out(), joined(c.lines)) << c.what;
    EXPECT_EQ(one.err(), c.err) << c.what;
    EXPECT_EQ(ks().functions(), c.calls) << c.what;
    expectEverythingReleased();
  }
}

// After a failed export the created key is the one deleted and released; after
// a failed finalization it is released and not deleted.
TEST_F(ImportExportTest, HandlesOnTheFailurePaths) {
  ks().script("NCryptCreatePersistedKey", withHandle(0xA1));
  ks().script("NCryptCreatePersistedKey", withHandle(0xA2));
  // The explicit success is for the first half, so that the failure after it reaches the second.
  // The first half then ends at its export and the second at its finalization.
  ks().scriptStatus("NCryptFinalizeKey", 0);
  ks().scriptStatus("NCryptFinalizeKey", NTE_FAIL);
  ks().scriptStatus("NCryptExportKey", NTE_FAIL);
  // Neither half got as far as a successful export, so the test as a whole reports false.
  EXPECT_FALSE(tester.testImportExport());
  const auto deletes = ks().callsOf("NCryptDeleteKey");
  const auto releases = ks().callsOf("NCryptFreeObject");
  // Only the finalized key 0xA1 is deleted, but both created keys are released, in the order of
  // their creation. The exact counts also rule out a deletion of 0xA2 and a second release of
  // either key.
  ASSERT_EQ(deletes.size(), 1u);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(deletes[0].handle, 0xA1u);
  EXPECT_EQ(releases[0].handle, 0xA1u);
  EXPECT_EQ(releases[1].handle, 0xA2u);
  expectEverythingReleased();
}

}  // namespace
