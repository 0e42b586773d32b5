// The record of a run against the scripted provider: the verdict rule,
// which call a status line's duration belongs to, the benchmark's rows and
// figures, and the parsing of the options that ask for them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "deciding_call.h"
#include "extra_options.h"
#include "ksp_crypto.h"
#include "ksp_key_manage.h"
#include "module_notes.h"
#include "report.h"
#include "report_files.h"
#include "run_options.h"
#include "run_record.h"
#include "test_support.h"

namespace {

using testing_support::Args;
using testing_support::FakeSeamTest;

const wchar_t kProvider[] = L"Microsoft Software Key Storage Provider";

fake::Reply withStatus(keystore::SECURITY_STATUS status) {
  fake::Reply reply;
  reply.status = status;
  return reply;
}

fake::Reply oneKey() {
  fake::Reply reply;
  reply.keyName = L"KEY";
  reply.keyAlgorithm = L"RSA";
  return reply;
}

// The verdict of one item: passed when every status line was OK and every
// enumeration ended at the end of its list. "--strict" makes it the exit
// status and changes nothing on the console. Each case scripts the provider
// for one option; the cases come from the ways each item can end.
TEST_F(FakeSeamTest, VerdictOfEachItem) {
  struct Case {
    const char* name;
    const wchar_t* option;
    std::function<void(fake::FakeKeystore&)> script;
    bool passed;
  };
  const Case cases[] = {
      {"keys listed to the end", L"-listKey", [](fake::FakeKeystore& ks) { ks.script("NCryptEnumKeys", oneKey()); },
       true},
      {"no keys at all", L"-listKey", [](fake::FakeKeystore&) {}, true},
      {"first key enumeration fails", L"-listKey",
       [](fake::FakeKeystore& ks) { ks.script("NCryptEnumKeys", withStatus(NTE_INVALID_HANDLE)); }, false},
      // No status line shows this one: only the enumeration's end fails it.
      {"a later key enumeration fails", L"-listKey",
       [](fake::FakeKeystore& ks) {
         ks.script("NCryptEnumKeys", oneKey());
         ks.script("NCryptEnumKeys", withStatus(NTE_INVALID_HANDLE));
       },
       false},
      {"every algorithm class listed", L"-listAlgs", [](fake::FakeKeystore&) {}, true},
      {"one algorithm class fails", L"-listAlgs",
       [](fake::FakeKeystore& ks) {
         ks.script("NCryptEnumAlgorithms", fake::Reply());
         ks.script("NCryptEnumAlgorithms", withStatus(NTE_NOT_SUPPORTED));
       },
       false},
      // A list that the console says cannot be read fails its item though
      // its enumeration succeeded: a count that is garbage, a count
      // without a list.
      {"an algorithm count above the bound", L"-listAlgs",
       [](fake::FakeKeystore& ks) {
         fake::Reply garbage;
         garbage.algorithms.push_back({L"AES", 0, 0});
         garbage.count = 4097;
         ks.script("NCryptEnumAlgorithms", garbage);
       },
       false},
      {"an algorithm count without a list", L"-listAlgs",
       [](fake::FakeKeystore& ks) {
         fake::Reply none;
         none.count = 5;
         none.nullList = true;
         ks.script("NCryptEnumAlgorithms", fake::Reply());
         ks.script("NCryptEnumAlgorithms", none);
       },
       false},
      {"a provider count above the bound", L"-listKSP",
       [](fake::FakeKeystore& ks) {
         fake::Reply list;
         list.providers.push_back({L"KSP", std::nullopt});
         ks.script("NCryptEnumStorageProviders", list);
         list.count = 0xFFFFFFFFu;
         ks.script("NCryptEnumStorageProviders", list);
       },
       false},
      {"a key without its record", L"-listKey",
       [](fake::FakeKeystore& ks) {
         fake::Reply missing = oneKey();
         missing.nullList = true;
         ks.script("NCryptEnumKeys", missing);
       },
       false},
      {"basic key operations succeed", L"-basicKey", [](fake::FakeKeystore&) {}, true},
      {"the key exists already", L"-basicKey",
       [](fake::FakeKeystore& ks) { ks.script("NCryptCreatePersistedKey", withStatus(NTE_EXISTS)); }, false},
      {"a later status line fails", L"-basicKey",
       [](fake::FakeKeystore& ks) { ks.script("NCryptGetProperty", withStatus(NTE_NOT_SUPPORTED)); }, false},
      {"signature refused", L"-sign",
       [](fake::FakeKeystore& ks) { ks.script("NCryptVerifySignature", withStatus(NTE_BAD_SIGNATURE)); }, false},
      // The finalization has no status line: a test that then writes none
      // at all has checked nothing, and fails.
      {"signature key not finalized", L"-sign",
       [](fake::FakeKeystore& ks) { ks.script("NCryptFinalizeKey", withStatus(NTE_NOT_SUPPORTED)); }, false},
      {"encryption key not finalized", L"-encdec",
       [](fake::FakeKeystore& ks) { ks.script("NCryptFinalizeKey", withStatus(NTE_NOT_SUPPORTED)); }, false},
      {"encryption and decryption succeed", L"-encdec", [](fake::FakeKeystore&) {}, true},
      {"providers listed", L"-listKSP",
       [](fake::FakeKeystore& ks) {
         fake::Reply list;
         list.providers.push_back({L"KSP", std::nullopt});
         ks.script("NCryptEnumStorageProviders", list);
         ks.script("NCryptEnumStorageProviders", list);
       },
       true},
      {"second provider enumeration fails", L"-listKSP",
       [](fake::FakeKeystore& ks) {
         fake::Reply list;
         list.providers.push_back({L"KSP", std::nullopt});
         ks.script("NCryptEnumStorageProviders", list);
         ks.script("NCryptEnumStorageProviders", withStatus(NTE_FAIL));
       },
       false},
      {"general functions", L"-general", [](fake::FakeKeystore&) {}, true},
      {"general functions, enumeration fails", L"-general",
       [](fake::FakeKeystore& ks) { ks.script("NCryptEnumStorageProviders", withStatus(NTE_FAIL)); }, false},
  };
  for (const Case& c : cases) {
    std::string plainOut, plainErr;
    for (const bool strict : {false, true}) {
      capture_.reset();  // the old capture gives the streams back first
      capture_ = std::make_unique<varnok::console::Capture>();
      ks().reset();
      c.script(ks());
      // The name first: "-listKSP" refuses a name after it.
      std::vector<std::wstring> words{kProvider, c.option};
      if (strict) words.insert(words.begin(), L"--strict");
      Args args(words);
      const int exitStatus = varnok::runApplication(args.argc(), args.argv());
      if (!strict) {
        EXPECT_EQ(exitStatus, 0) << c.name;
        plainOut = out();
        plainErr = err();
      } else {
        EXPECT_EQ(exitStatus, c.passed ? 0 : 3) << c.name;
        EXPECT_EQ(out(), plainOut) << c.name;
        EXPECT_EQ(err(), plainErr) << c.name;
      }
      expectEverythingReleased();
    }
  }
}

// The cleanup is an item of its own: it fails when a leftover key cannot be
// deleted, and a key the provider does not hold is no failure.
TEST_F(FakeSeamTest, VerdictOfTheCleanup) {
  struct Case {
    const char* name;
    std::vector<keystore::SECURITY_STATUS> opens;
    keystore::SECURITY_STATUS deletion;
    std::string lines;
    int exitStatus;
  };
  using testing_support::status;
  // The opens answer for "TEST_RSA", "TEST_ECDH" and the two keys of the
  // conformance vectors, in that order.
  const Case cases[] = {
      {"none held", {NTE_BAD_KEYSET, NTE_NOT_FOUND, NTE_BAD_KEYSET, NTE_BAD_KEYSET}, 0, " I: No leftover test keys.\n", 0},
      {"one held and deleted",
       {NTE_BAD_KEYSET, 0, NTE_BAD_KEYSET, NTE_BAD_KEYSET},
       0,
       status("NCryptOpenKey(TEST_ECDH)", " OK", 1) + status("NCryptDeleteKey(TEST_ECDH)", " OK", 1),
       0},
      {"a key of the vectors held and deleted",
       {NTE_BAD_KEYSET, NTE_BAD_KEYSET, NTE_BAD_KEYSET, 0},
       0,
       status("NCryptOpenKey(VARNOK_VECTOR_PEER)", " OK", 1) + status("NCryptDeleteKey(VARNOK_VECTOR_PEER)", " OK", 1),
       0},
      {"deletion refused",
       {0, NTE_BAD_KEYSET, NTE_BAD_KEYSET, NTE_BAD_KEYSET},
       NTE_NOT_SUPPORTED,
       status("NCryptOpenKey(TEST_RSA)", " OK", 1) + status("NCryptDeleteKey(TEST_RSA)", " NOT_SUPPORTED", 1),
       3},
      {"opening fails otherwise", {NTE_BAD_KEYSET, NTE_INVALID_PARAMETER, NTE_BAD_KEYSET, NTE_BAD_KEYSET}, 0,
       status("NCryptOpenKey(TEST_ECDH)", " INVALID_PARAMETER", 1), 3},
  };
  for (const Case& c : cases) {
    capture_.reset();  // the old capture gives the streams back first
    capture_ = std::make_unique<varnok::console::Capture>();
    ks().reset();
    for (keystore::SECURITY_STATUS open : c.opens) ks().script("NCryptOpenKey", withStatus(open));
    ks().script("NCryptDeleteKey", withStatus(c.deletion));
    Args args({L"--cleanup", L"--strict", kProvider});
    EXPECT_EQ(varnok::runApplication(args.argc(), args.argv()), c.exitStatus) << c.name;
    EXPECT_EQ(out(), std::string(testing_support::kBanner) + "\nCLEANUP - Leftover test keys:\n" + c.lines +
                         "DONE\n\nI: Application is done.\n")
        << c.name;
    std::vector<std::wstring> opened;
    for (const fake::Call& call : ks().callsOf("NCryptOpenKey")) opened.push_back(*call.text);
    EXPECT_EQ(opened, (std::vector<std::wstring>{L"TEST_RSA", L"TEST_ECDH", L"VARNOK_VECTOR_KEY", L"VARNOK_VECTOR_PEER"}))
        << c.name;
    expectEverythingReleased();
  }
}

// A status line's duration is that of the most recent seam call, when that
// call is of the function that the label names and no line claimed it yet.
TEST_F(FakeSeamTest, StatusLineDurationBelongsToTheCallItReports) {
  varnok::RunRecord record(kProvider);
  record.beginItem("basicKey", "TEST - Basic key operations", /*test=*/true);
  keystore::NCRYPT_KEY_HANDLE key = 0;
  keystore::NCryptOpenKey(1, &key, L"K", 0, 0);
  varnok::printStatus("NCryptOpenKey()", 0, 1, false);           // the call just made
  varnok::printStatus("NCryptOpenKey()", 0, 1, false);           // already claimed
  keystore::NCryptFreeObject(key);
  varnok::printStatus("NCryptDeleteKey()", NTE_EXISTS, 1, false);  // not the call made
  keystore::NCryptFinalizeKey(key, 0);
  varnok::printStatus("NCryptFinalizeKey(RSA)", 0, 1, false);  // a variant in parentheses
  keystore::NCryptFinalizeKey(key, 0);
  varnok::printStatus("NCryptFinalizeKeys()", 0, 1, false);    // another name that begins alike
  record.endItem();
  varnok::printStatus("NCryptFreeObject()", NTE_INVALID_HANDLE, 0, false);  // outside the items

  ASSERT_EQ(record.items().size(), 1u);
  const std::vector<varnok::StatusLineRecord>& lines = record.items()[0].statusLines;
  ASSERT_EQ(lines.size(), 5u);
  const bool timed[] = {true, false, false, true, false};
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].nanoseconds.has_value(), timed[i]) << i;
  EXPECT_EQ(lines[2].status, NTE_EXISTS);
  EXPECT_FALSE(record.items()[0].passed());
  ASSERT_EQ(record.otherStatusLines().size(), 1u);
  EXPECT_FALSE(record.otherStatusLines()[0].nanoseconds.has_value());
  EXPECT_FALSE(record.passed());
}

// The provider's call that decided a failed status line: the seam keeps a
// note of it (deciding_call.h), which the line takes when it reports that
// seam call and that status. The record keeps it for the reports, and "-r"
// shows it after the line, which stays as it was. The cases: the line of
// the call, a line of another function, of another status, and a success.
TEST_F(FakeSeamTest, TheDecidingCallOfAFailedLine) {
  struct Case {
    const char* label;
    keystore::SECURITY_STATUS status;
    const char* finding;
    bool decided;
  };
  const Case cases[] = {
      {"NCryptOpenKey(TEST_RSA)", NTE_FAIL, nullptr, true},
      {"NCryptOpenKey(TEST_RSA)", NTE_BAD_DATA, "a result of the wrong length", true},
      {"NCryptDeleteKey()", NTE_FAIL, nullptr, false},
      {"NCryptOpenKey()", NTE_BAD_KEY, nullptr, false},
      {"NCryptOpenKey()", 0, nullptr, false},
  };
  varnok::runOptions.results = true;
  for (const Case& c : cases) {
    const std::string what = std::string(c.label) + " " + std::to_string(c.status);
    varnok::RunRecord record(kProvider);
    // As a run has them: the notes after the lines pass each line on to
    // the record.
    varnok::startModuleNotesAfterLines();
    record.beginItem("basicKey", "TEST - Basic key operations", /*test=*/true);
    ks().script("NCryptOpenKey", withStatus(c.status));
    keystore::DecidingCall& note = keystore::decidingCallSlot();
    note = keystore::DecidingCall{};
    note.seamFunction = "NCryptOpenKey";
    note.function = "C_FindObjects";
    note.returnValue = 0x5;  // CKR_GENERAL_ERROR
    note.returnValueName = "CKR_GENERAL_ERROR";
    note.finding = c.finding;
    note.status = c.status == NTE_BAD_KEY ? NTE_FAIL : c.status;
    keystore::NCRYPT_KEY_HANDLE key = 0;
    keystore::NCryptOpenKey(1, &key, L"TEST_RSA", 0, 0);
    varnok::console::Capture one;
    varnok::printStatus(c.label, c.status, 1, false);
    varnok::stopModuleNotes();
    record.endItem();
    const std::string reason =
        std::string("C_FindObjects: CKR_GENERAL_ERROR") + (c.finding != nullptr ? std::string(", ") + c.finding : "");
    const std::string line = one.out().substr(0, one.out().find('\n') + 1);
    EXPECT_EQ(one.out(), line + (c.decided ? "  I: (" + reason + ")\n" : "")) << what;
    ASSERT_EQ(record.items().size(), 1u) << what;
    const varnok::StatusLineRecord& recorded = record.items()[0].statusLines.at(0);
    ASSERT_EQ(recorded.decidingCall.has_value(), c.decided) << what;
    const std::string json = varnok::jsonReport(record);
    if (!c.decided) {
      EXPECT_NE(json.find("\"decidingCall\": null"), std::string::npos) << what << json;
      continue;
    }
    EXPECT_EQ(recorded.decidingCall->function, "C_FindObjects") << what;
    EXPECT_EQ(recorded.decidingCall->returnValue, "CKR_GENERAL_ERROR") << what;
    EXPECT_EQ(recorded.decidingCall->finding, c.finding != nullptr ? c.finding : "") << what;
    EXPECT_NE(json.find("\"function\": \"C_FindObjects\""), std::string::npos) << what << json;
    EXPECT_NE(json.find(std::string("\"finding\": ") + (c.finding != nullptr ? "\"" + std::string(c.finding) + "\"" : "null")),
              std::string::npos)
        << what << json;
    if (varnok::junitBuilt()) {
      EXPECT_NE(varnok::junitReport(record).find("(" + reason + ")"), std::string::npos) << what;
    }
  }
  varnok::runOptions.results = false;
  keystore::decidingCallSlot() = keystore::DecidingCall{};
}

// An answer that cannot be read fails its item in both reports, with the
// error line that the console showed for it.
TEST_F(FakeSeamTest, AMisbehaviourIsInTheReports) {
  fake::Reply garbage;
  garbage.algorithms.push_back({L"AES", 0, 0});
  garbage.count = 4097;
  ks().script("NCryptEnumAlgorithms", garbage);
  varnok::RunRecord record(kProvider);
  varnok::KSPKeyManage tester(1);
  record.beginItem("listAlgs", "LIST - Algorithms", /*test=*/false);
  tester.listAlgorithms();
  record.endItem();
  const std::string line = "Algorithm list claims 4097 entries, more than 4096; not read.";
  EXPECT_EQ(err(), " E: " + line + "\n");
  ASSERT_EQ(record.items().size(), 1u);
  EXPECT_EQ(record.items()[0].misbehaviours, std::vector<std::string>{line});
  EXPECT_FALSE(record.items()[0].passed());
  EXPECT_FALSE(record.passed());
  EXPECT_NE(varnok::jsonReport(record).find("\"misbehaviours\": [\n        \"" + line + "\"\n      ]"), std::string::npos)
      << varnok::jsonReport(record);
  if (varnok::junitBuilt()) {
    EXPECT_NE(varnok::junitReport(record).find("<failure message=\"" + line + "\">"), std::string::npos)
        << varnok::junitReport(record);
  }
}

// The benchmark's rows: a call with a status line is named by its label,
// one without by its function; a name that comes back within one run of the
// item is a row of its own ("#2"). Every repeated run adds one sample to
// each row, and the normal run none.
TEST_F(FakeSeamTest, BenchRowsOfTheSecretAgreementTest) {
  varnok::RunRecord record(kProvider);
  varnok::KSPCrypto tester(1);
  record.beginItem("secret", "TEST - Secret agreement", /*test=*/true);
  tester.testSecretAgreement();
  record.endItem();
  record.beginBench(2);
  for (int run = 0; run < 2; ++run) {
    record.beginItem("secret", "TEST - Secret agreement", /*test=*/true);
    tester.testSecretAgreement();
    record.endItem();
  }
  ASSERT_EQ(record.items().size(), 1u);
  EXPECT_EQ(record.items()[0].statusLines.size(), 2u);
  ASSERT_EQ(record.benchItems().size(), 1u);
  EXPECT_EQ(record.benchItems()[0].title, "TEST - Secret agreement");
  std::vector<std::string> rows;
  for (const varnok::BenchRow& row : record.benchItems()[0].rows) {
    rows.push_back(row.call);
    EXPECT_EQ(row.samples.size(), 2u) << row.call;
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "NCryptCreatePersistedKey", "NCryptFinalizeKey", "NCryptSecretAgreement()", "NCryptFreeObject",
                      "NCryptDeleteKey", "NCryptFreeObject #2", "NCryptCreatePersistedKey #2", "NCryptFinalizeKey #2",
                      "NCryptSecretAgreement() #2", "NCryptFreeObject #3", "NCryptDeleteKey #2",
                      "NCryptFreeObject #4"}));
}

// The figures of a row, from samples in nanoseconds: median (the mean of the
// two middle samples for an even count), 95th percentile by nearest rank,
// maximum, and operations per second over the samples' total time.
TEST(BenchFigures, OfSamples) {
  struct Case {
    std::vector<std::uint64_t> samples;
    double median, p95, max, perSecond;
  };
  std::vector<std::uint64_t> twenty, twentyOne;
  for (std::uint64_t i = 1; i <= 20; ++i) twenty.push_back(i * 1000);
  twentyOne = twenty;
  twentyOne.push_back(21000);
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{2000}, 2, 2, 2, 500000},
      {{3000, 1000}, 2, 3, 3, 500000},
      {{5000, 1000, 3000}, 3, 5, 5, 1e9 / 3000},
      {twenty, 10.5, 19, 20, 20 * 1e9 / 210000},     // rank ceil(19.0) = 19
      {twentyOne, 11, 20, 21, 21 * 1e9 / 231000},    // rank ceil(19.95) = 20
      {{0, 0}, 0, 0, 0, 2e9},                        // below the clock's resolution
  };
  for (const Case& c : cases) {
    const varnok::BenchFigures figures = varnok::benchFigures(c.samples);
    EXPECT_EQ(figures.count, c.samples.size());
    EXPECT_DOUBLE_EQ(figures.medianMicroseconds, c.median) << c.samples.size();
    EXPECT_DOUBLE_EQ(figures.p95Microseconds, c.p95) << c.samples.size();
    EXPECT_DOUBLE_EQ(figures.maxMicroseconds, c.max) << c.samples.size();
    EXPECT_DOUBLE_EQ(figures.operationsPerSecond, c.perSecond) << c.samples.size();
  }
}

// The options as parseArguments reads them, without regard to case; the
// file name keeps its own. An argument that is none of them is still the
// provider's name.
TEST_F(FakeSeamTest, ParsingTheExtraOptions) {
  struct Case {
    std::vector<std::wstring> words;
    bool accepted;
    std::vector<std::wstring> reports;
    bool strict, cleanup;
    unsigned runs;
    std::wstring name;
  };
  const Case cases[] = {
      {{L"--REPORT=Out.JSON", L"--report=b.json", L"P"}, true, {L"Out.JSON", L"b.json"}, false, false, 0, L"P"},
      // JUnit where the build writes it; refused as a bad value elsewhere.
      {{L"--report=c.XML", L"P"}, varnok::junitBuilt(), {L"c.XML"}, false, false, 0, L"P"},
      {{L"--Strict", L"--CLEANUP", L"P"}, true, {}, true, true, 0, L"P"},
      {{L"--bench=1", L"--BENCH=1000", L"P"}, true, {}, false, false, 1000, L"P"},
      {{L"--bench=007", L"P"}, true, {}, false, false, 7, L"P"},
      {{L"--strict=yes"}, true, {}, false, false, 0, L"--strict=yes"},
      {{L"--reports=a.json"}, true, {}, false, false, 0, L"--reports=a.json"},
      {{L"--cleanups"}, true, {}, false, false, 0, L"--cleanups"},
      {{L"P", L"--strict=yes"}, false, {}, false, false, 0, L"P"},
      {{L"--bench=1001", L"P"}, false, {}, false, false, 0, L""},
  };
  for (const Case& c : cases) {
    varnok::runOptions = varnok::RunOptions();
    Args args(c.words);
    EXPECT_EQ(varnok::parseArguments(args.argc(), args.argv()), c.accepted) << c.words[0];
    if (!c.accepted) continue;
    EXPECT_EQ(varnok::extraOptions.reports, c.reports) << c.words[0];
    EXPECT_EQ(varnok::extraOptions.strict, c.strict) << c.words[0];
    EXPECT_EQ(varnok::extraOptions.cleanup, c.cleanup) << c.words[0];
    EXPECT_EQ(varnok::extraOptions.benchRuns, c.runs) << c.words[0];
    EXPECT_EQ(std::wstring(varnok::runOptions.providerName), c.name) << c.words[0];
  }
  const std::string noJunit = "E: --report=FILE: this build writes no JUnit XML; name a .json file.\n";
  EXPECT_EQ(err(), (varnok::junitBuilt() ? "" : noJunit) + "E: Bad params.\n" +
                       "E: --bench=N takes a number of runs N from 1 to 1000.\n");
}

// A report file is written whole, replacing the old one, and nothing is
// left beside it; a file that cannot be written says why.
TEST(ReportFile, WrittenWholeAndReplacedAtomically) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() /
      ("varnok-report-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  const std::filesystem::path file = directory / "r.json";
  auto read = [&file] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto names = [&directory] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  };
  std::string error;
  EXPECT_TRUE(varnok::writeFileAtomically(file.wstring(), std::string("first\0\n", 7), error)) << error;
  EXPECT_EQ(read(), std::string("first\0\n", 7));
  EXPECT_TRUE(varnok::writeFileAtomically(file.wstring(), "second", error)) << error;
  EXPECT_EQ(read(), "second");
  EXPECT_EQ(names(), (std::vector<std::string>{"r.json"}));

  EXPECT_FALSE(varnok::writeFileAtomically((directory / "missing" / "r.json").wstring(), "x", error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read(), "second");
  EXPECT_EQ(names(), (std::vector<std::string>{"r.json"}));
  std::filesystem::remove_all(directory);
}

}  // namespace
