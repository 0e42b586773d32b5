/*
 * Tests the command line from its raw bytes to the exit status, with a scripted key storage fake
 * standing in for the providers. The parser, the numbered provider prompt and whole application
 * runs are each driven mostly by tables of inputs and expected results. A test scripts the fake's
 * replies first, makes the call, then compares the captured output and, where it matters, the
 * recorded calls and the release of what was handed out. The parsed options live in one global
 * record, so the loops that compare it row by row put it back to its defaults before each row.
 */
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "run_options.h"
#include "test_support.h"
#include "utf8.h"

namespace {

using testing_support::FakeSeamTest;
using testing_support::FileInput;
using testing_support::Args;
using testing_support::kBanner;
using testing_support::status;
using varnok::runOptions;

// Comes second on standard error, after the message that says why no provider could be chosen; a
// refused command line gives "E: Bad params." without it.
const char kMissing[] = "E: Missing KSP name - execute 'Varnok -listKSP' to get a name list.\n";
// The help is held in two parts because the capture can tell wide output from narrow output. The
// wide part comes first, and the two joined must equal the whole output.
const char kHelpWide[] =
    "Name:       CNG: Varnok\nVersion:    1.0\nReleased:   05/2011\nAuthor:     Varnok developers\n"
    "Copyright:  Varnok developers\n";
const char kHelpNarrow[] =
    "\n\nVarnok [params]\n Params:\n"
    "  -listKSP          List all present KSP\n"
    "  -listKey          List all present keys\n"
    "  -listAlgs         List all supported algorithms\n"
    "  -general          General functions test\n"
    "  -basicKey         Basic key operations test\n"
    "  -impexp           Import & export key test\n"
    "  -encdec           Encryption & decryption test\n"
    "  -secret           Secret agreement test\n"
    "  -sign             Digital signature test\n"
    "\n"
    "  -a|--all          Perform all tests\n"
    "  -r|--results      Show extended information\n"
    "  -h|--help         Print this help\n"
    "\n";

// Selection is the record's nine flags and `results` in order, as a string of
// 0 and 1, so a table row can state them at a glance.
std::string selection() {
  // The order here fixes what each digit in the tables means, so a flag added in the middle shifts
  // every expected string. "0000010000" is impExp alone, the sixth; "0000000001" is results alone.
  const bool flags[] = {runOptions.listKsp, runOptions.listKey, runOptions.listAlgs, runOptions.general,
                        runOptions.basicKey, runOptions.impExp, runOptions.encDec, runOptions.secret,
                        runOptions.sign, runOptions.results};
  std::string s;
  for (bool f : flags) s += f ? '1' : '0';
  return s;
}

// Command lines that name a provider or hold "-listKSP", so the prompt never
// runs: the flags, the name, the result and what goes to standard error.
struct ParseCase {
  std::vector<std::wstring> args;
  bool result;
  const char* flags;  // listKsp listKey listAlgs general basicKey impExp encDec secret sign results
  // The name expected in the record afterwards, checked for refused command lines too: whatever
  // was stored before the bad argument stays.
  std::wstring name;
  const char* err;
};

// Options match in any letter case, and an unknown word such as "-x" counts as the provider name.
// Only one name is accepted, and an empty one uses up that place: "" followed by "KSP" is refused
// although the stored name is still empty. Order matters for "-listKSP": a name may stand before
// it but not after it. A refusal ends the parsing, so in "a b -h" the help is not reached. A name
// may have 259 characters; with 260 it is refused and nothing of it is stored.
const ParseCase kParseCases[] = {
    {{L"KSP"}, true, "0000000000", L"KSP", ""},
    {{L"-listKSP"}, true, "1000000000", L"", ""},
    {{L"-LISTksp"}, true, "1000000000", L"", ""},
    {{L"KSP", L"-listKey", L"-LISTALGS", L"-General", L"-basickey"}, true, "0111100000", L"KSP", ""},
    {{L"-impexp", L"KSP"}, true, "0000010000", L"KSP", ""},
    {{L"-import", L"KSP"}, true, "0000010000", L"KSP", ""},
    {{L"-EXPORT", L"KSP"}, true, "0000010000", L"KSP", ""},
    {{L"-encdec", L"-encrypt", L"-decrypt", L"KSP"}, true, "0000001000", L"KSP", ""},
    {{L"-secAgree", L"KSP"}, true, "0000000100", L"KSP", ""},
    {{L"-SECRET", L"-secret", L"KSP"}, true, "0000000100", L"KSP", ""},
    {{L"-sign", L"KSP"}, true, "0000000010", L"KSP", ""},
    {{L"-r", L"KSP"}, true, "0000000001", L"KSP", ""},
    {{L"--RESULTS", L"KSP"}, true, "0000000001", L"KSP", ""},
    // "-a" runs every provider item with extended results; the exclusive
    // modes stay as given.
    {{L"-a", L"KSP"}, true, "0110111111", L"KSP", ""},
    {{L"--ALL", L"-listKSP"}, true, "1110111111", L"", ""},
    {{L"KSP", L"-listKSP"}, true, "1000000000", L"KSP", ""},
    {{L"-listKSP", L"KSP"}, false, "1000000000", L"", "E: Bad params.\n"},
    {{L"a", L"b"}, false, "0000000000", L"a", "E: Bad params.\n"},
    {{L"a", L"b", L"-h"}, false, "0000000000", L"a", "E: Bad params.\n"},
    {{L"-x"}, true, "0000000000", L"-x", ""},
    {{L"---listKSP"}, true, "0000000000", L"---listKSP", ""},
    {{L""}, true, "0000000000", L"", ""},
    {{L"", L"KSP"}, false, "0000000000", L"", "E: Bad params.\n"},
    {{std::wstring(259, L'k')}, true, "0000000000", std::wstring(259, L'k'), ""},
    {{std::wstring(260, L'k')}, false, "0000000000", L"", "E: Bad params.\n"},
    {{L"Schl\u00FCssel \u20AC"}, true, "0000000000", L"Schl\u00FCssel \u20AC", ""},
};

class ParseArgumentsTest : public FakeSeamTest {};

TEST_F(ParseArgumentsTest, OptionTable) {
  for (const ParseCase& c : kParseCases) {
    // Without this, flags and name from the row before would show up in this one, since the parser
    // writes into the global record.
    runOptions = varnok::RunOptions();
    varnok::console::Capture one;
    Args args(c.args);
    EXPECT_EQ(varnok::parseArguments(args.argc(), args.argv()), c.result) << testing::PrintToString(c.args);
    EXPECT_EQ(selection(), c.flags) << testing::PrintToString(c.args);
    EXPECT_EQ(std::wstring(runOptions.providerName), c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(one.err(), c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(one.out(), "");
  }
  // The fake is not reset inside the loop, so this one check covers all rows: parsing them never
  // reached a provider.
  EXPECT_TRUE(ks().calls().empty());
}

// "-h" ends the parsing where it stands, whatever follows it.
TEST_F(ParseArgumentsTest, HelpStopsParsing) {
  // The words after the help option would leave a trace if they were parsed: "second" and "third"
  // would be surplus names and put an error on standard error, and "-sign" would set its flag.
  for (const std::vector<std::wstring>& words :
       std::vector<std::vector<std::wstring>>{{L"-h"}, {L"--HELP"}, {L"KSP", L"-h", L"second", L"third"},
                                              {L"-H", L"-sign"}}) {
    runOptions = varnok::RunOptions();
    varnok::console::Capture one;
    Args args(words);
    EXPECT_FALSE(varnok::parseArguments(args.argc(), args.argv()));
    EXPECT_EQ(one.out(), std::string(kHelpWide) + kHelpNarrow);
    EXPECT_EQ(one.wideOutOnly(), kHelpWide);
    EXPECT_EQ(one.narrowOutOnly(), kHelpNarrow);
    EXPECT_EQ(one.err(), "");
    EXPECT_EQ(runOptions.sign, false);
  }
  EXPECT_TRUE(ks().calls().empty());
}

// With no name and no "-listKSP" the parser turns to the provider choice. The scripted failure
// ends that before anything is read from standard input, so the test cannot hang at a prompt. Both
// messages appear in order, and the flag parsed earlier stays set.
TEST_F(ParseArgumentsTest, NoNameOffersTheChoiceAndReportsAFailedOne) {
  ks().scriptStatus("NCryptEnumStorageProviders", NTE_NOT_SUPPORTED);
  Args args({L"-general"});
  EXPECT_FALSE(varnok::parseArguments(args.argc(), args.argv()));
  EXPECT_EQ(err(), std::string("E: Cannot get KSP list.\n") + kMissing);
  EXPECT_TRUE(runOptions.general);
}

// Builds a successful enumeration reply in which each provider carries the same comment, the one
// the listing test expects to see printed. An empty vector gives success with no providers, which
// is a different case from a failed call.
fake::Reply providers(std::vector<std::wstring> names) {
  fake::Reply reply;
  for (std::wstring& name : names) reply.providers.push_back({name, L"comment"});
  return reply;
}

const char kPrompt[] = "Please enter KSP number: ";

// Answers at the prompt, against a list of three providers.
struct PromptCase {
  // The whole input; a row without a newline also covers a number that is ended by the end of the
  // input.
  const char* answer;
  bool chosen;
  const wchar_t* name;
};

// Valid answers are 1 to 3 here. Leading white space, newlines included, is skipped, a plus sign
// is accepted, and reading stops at the first character that is not a digit, so "2abc" picks the
// second. The long numbers must be refused and not wrapped: 4294967297 is 2 to the power 32 plus
// 1, which cut to 32 bits would pick the first provider.
const PromptCase kPromptCases[] = {
    {"", false, L""},          {"0\n", false, L""},        {"-1\n", false, L""},
    {"4\n", false, L""},       {"3\n", true, L"Third"},    {"2abc\n", true, L"Second"},
    {"  \n\t 1\n", true, L"First"}, {"abc\n", false, L""}, {"+2", true, L"Second"},
    {"99999999999999999999\n", false, L""}, {"-99999999999999999999", false, L""},
    {"4294967297\n", false, L""},
};

TEST_F(FakeSeamTest, ChooseProviderAnswers) {
  for (const PromptCase& c : kPromptCases) {
    ks().reset();
    runOptions = varnok::RunOptions();
    // One choice enumerates the providers twice, so the same reply is queued twice. The call list
    // checked below holds for refused answers as well, with each list given back before the next
    // call.
    ks().script("NCryptEnumStorageProviders", providers({L"First", L"Second", L"Third"}));
    ks().script("NCryptEnumStorageProviders", providers({L"First", L"Second", L"Third"}));
    varnok::console::Capture one;
    FileInput input(c.answer);
    EXPECT_EQ(varnok::chooseProviderFrom(input.get()), c.chosen) << c.answer;
    EXPECT_EQ(std::wstring(runOptions.providerName), c.name) << c.answer;
    EXPECT_EQ(one.out(), std::string("KSP choice:\n [1] First\n [2] Second\n [3] Third\n") + kPrompt) << c.answer;
    EXPECT_EQ(one.err(), "");
    EXPECT_EQ(ks().functions(), (std::vector<std::string>{"NCryptEnumStorageProviders", "NCryptFreeBuffer",
                                                          "NCryptEnumStorageProviders", "NCryptFreeBuffer"}));
    expectEverythingReleased();
  }
}

// The character that ended the number must still be there for the next reader of the stream; only
// "2" is used up.
TEST_F(FakeSeamTest, ChooseProviderReadsOnlyTheNumber) {
  ks().script("NCryptEnumStorageProviders", providers({L"First", L"Second"}));
  ks().script("NCryptEnumStorageProviders", providers({L"First", L"Second"}));
  FileInput input("2abc\nrest");
  EXPECT_TRUE(varnok::chooseProviderFrom(input.get()));
  EXPECT_EQ(std::fgetc(input.get()), 'a');
}

// Checks two-digit answers together with the length limit. Entry 10 has 260 characters: it is
// listed in full but refused when chosen, and the stored name stays empty. Entry 11 has 259 and is
// accepted. Two choices at two enumerations each need the four queued replies.
TEST_F(FakeSeamTest, ChooseProviderTenthEntryAndLongNames) {
  std::vector<std::wstring> names;
  for (int i = 1; i <= 9; ++i) names.push_back(L"P" + std::to_wstring(i));
  names.push_back(std::wstring(260, L'n'));
  names.push_back(std::wstring(259, L'm'));
  ks().script("NCryptEnumStorageProviders", providers(names));
  ks().script("NCryptEnumStorageProviders", providers(names));
  ks().script("NCryptEnumStorageProviders", providers(names));
  ks().script("NCryptEnumStorageProviders", providers(names));
  {
    FileInput input("10");
    EXPECT_FALSE(varnok::chooseProviderFrom(input.get()));
    EXPECT_EQ(std::wstring(runOptions.providerName), L"");
  }
  EXPECT_NE(out().find(" [10] " + std::string(260, 'n') + "\n"), std::string::npos);
  FileInput input("11");
  EXPECT_TRUE(varnok::chooseProviderFrom(input.get()));
  EXPECT_EQ(std::wstring(runOptions.providerName), std::wstring(259, L'm'));
  expectEverythingReleased();
}

// In every case nothing is printed to standard output, not even when only the second enumeration
// fails: the list and the prompt wait until both have succeeded. The "1" in the input is thus
// never asked for.
TEST_F(FakeSeamTest, ChooseProviderEnumerationFailures) {
  struct Case {
    std::vector<fake::Reply> replies;
    const char* err;
    const char* out;
    std::vector<std::string> calls;
  };
  fake::Reply failing;
  failing.status = NTE_FAIL;
  // A call that fails and still hands out a list. The buffer must be given back all the same,
  // which is why its rows expect one more free call than those of the plain failure.
  fake::Reply failingWithList = providers({L"First"});
  failingWithList.status = NTE_FAIL;
  failingWithList.listOnFailure = true;
  const std::string enumerate = "NCryptEnumStorageProviders", give = "NCryptFreeBuffer";
  const Case cases[] = {
      {{failing}, "E: Cannot get KSP list.\n", "", {enumerate}},
      {{failingWithList}, "E: Cannot get KSP list.\n", "", {enumerate, give}},
      {{providers({})}, "W: No registered KSP.\n", "", {enumerate, give}},
      {{providers({L"First"}), failing}, "E: Cannot get KSP list.\n", "", {enumerate, give, enumerate}},
      {{providers({L"First"}), failingWithList}, "E: Cannot get KSP list.\n", "", {enumerate, give, enumerate, give}},
  };
  for (const Case& c : cases) {
    ks().reset();
    varnok::console::Capture one;
    for (const fake::Reply& r : c.replies) ks().script(enumerate, r);
    FileInput input("1\n");
    EXPECT_FALSE(varnok::chooseProviderFrom(input.get()));
    EXPECT_EQ(one.err(), c.err);
    EXPECT_EQ(one.out(), c.out);
    EXPECT_EQ(ks().functions(), c.calls);
    expectEverythingReleased();
  }
}

class RunFlowTest : public FakeSeamTest {
 protected:
  int run(std::vector<std::wstring> words) {
    Args args(std::move(words));
    return varnok::runApplication(args.argc(), args.argv());
  }
};

// No test is selected, so the run only opens the named provider and releases it. A release that
// succeeds prints no status line, even with "-r".
TEST_F(RunFlowTest, OpenRunNothingReleaseAndClose) {
  EXPECT_EQ(run({L"-r", L"Microsoft Software Key Storage Provider"}), 0);
  EXPECT_EQ(out(), std::string(kBanner) + "\nI: Application is done.\n");
  EXPECT_EQ(err(), "");
  const auto open = ks().callsOf("NCryptOpenStorageProvider");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(*open[0].text, L"Microsoft Software Key Storage Provider");
  EXPECT_EQ(open[0].flags, 0u);
  EXPECT_EQ(ks().functions(), (std::vector<std::string>{"NCryptOpenStorageProvider", "NCryptFreeObject"}));
  expectEverythingReleased();
  EXPECT_TRUE(runOptions.results);
}

// "-nosuch" is no known option and so becomes the provider name. The escape character in it is
// shown as a dot, which keeps a name from sending control sequences to the terminal. As nothing
// was opened, no release follows, and the exit status is still 0.
TEST_F(RunFlowTest, OpenFailureNamesTheProvider) {
  ks().scriptStatus("NCryptOpenStorageProvider", NTE_NOT_FOUND);
  EXPECT_EQ(run({L"-sign", L"-nosuch\x1b[2J"}), 0);
  EXPECT_EQ(out(), std::string(kBanner) + "I: Application is done.\n");
  EXPECT_EQ(err(), "Error during opening KSP '-nosuch.[2J'.\n");
  EXPECT_EQ(ks().functions(), (std::vector<std::string>{"NCryptOpenStorageProvider"}));
}

// The failed release shows up as a status line with the bare code 0x8009002a; the run still
// finishes with its closing line and status 0.
TEST_F(RunFlowTest, FailedReleaseIsReportedWithoutSystemText) {
  ks().scriptStatus("NCryptFreeObject", NTE_NO_MORE_ITEMS);
  EXPECT_EQ(run({L"-r", L"KSP"}), 0);
  EXPECT_EQ(out(), std::string(kBanner) + "\n" + status("NCryptFreeObject()", " 0x8009002a", 0) +
                       "I: Application is done.\n");
}

// The banner is already out when the parser refuses the arguments, but the closing "Application is
// done" line is not printed.
TEST_F(RunFlowTest, CommandLineFailuresEndWithStatusOne) {
  EXPECT_EQ(run({L"a", L"b"}), 1);
  EXPECT_EQ(out(), kBanner);
  EXPECT_EQ(err(), "E: Bad params.\n");
  EXPECT_TRUE(ks().calls().empty());
}

TEST_F(RunFlowTest, HelpEndsWithStatusOne) {
  EXPECT_EQ(run({L"--Help"}), 1);
  EXPECT_EQ(out(), std::string(kBanner) + kHelpWide + kHelpNarrow);
}

// "--version" prints the version alone and ends with status 0 wherever it
// stands, unless the help comes first; nothing reaches the provider.
TEST_F(RunFlowTest, VersionAloneEndsWithStatusZero) {
  // The row "a b --version" would be refused by the parser, so the version has to be looked for
  // before the arguments are judged. It prints no banner, while the help row does.
  const struct {
    std::vector<std::wstring> words;
    int exitStatus;
    std::string out;
  } cases[] = {
      {{L"--version"}, 0, "Varnok 1.0\n"},
      {{L"--VERSION"}, 0, "Varnok 1.0\n"},
      {{L"-a", L"KSP", L"--Version"}, 0, "Varnok 1.0\n"},
      {{L"a", L"b", L"--version"}, 0, "Varnok 1.0\n"},
      {{L"-h", L"--version"}, 1, std::string(kBanner) + kHelpWide + kHelpNarrow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // Ends the old capture before the next one starts. The assignment alone would construct the
    // new one first and destroy the old one after it.
    capture_.reset();
    capture_ = std::make_unique<varnok::console::Capture>();
    EXPECT_EQ(run(c.words), c.exitStatus);
    EXPECT_EQ(out(), c.out);
    EXPECT_TRUE(ks().calls().empty());
  }
}

// The listing wins over the other three options and needs no provider name: nothing is opened, and
// no closing line follows the list.
TEST_F(RunFlowTest, ListProvidersIsExclusive) {
  ks().script("NCryptEnumStorageProviders", providers({L"First"}));
  ks().script("NCryptEnumStorageProviders", providers({L"First"}));
  EXPECT_EQ(run({L"-sign", L"-general", L"-listKSP", L"-basicKey"}), 0);
  EXPECT_EQ(out(), std::string(kBanner) + "\nKSP list:\n KSP #1\n  Name: First\n  Comment: comment\n\n");
  EXPECT_EQ(ks().callsOf("NCryptOpenStorageProvider").size(), 0u);
  expectEverythingReleased();
}

// Neither "-sign" nor the name "Other KSP" has an effect here: the general test opens the software
// provider by its own fixed name.
TEST_F(RunFlowTest, GeneralIsExclusiveAndOpensTheSoftwareProvider) {
  EXPECT_EQ(run({L"-sign", L"-general", L"Other KSP"}), 0);
  const std::string expected = std::string(kBanner) + "\nTEST - General functions:\n" +
                               status("NCryptEnumStorageProviders()", " OK", 1) +
                               status("NCryptFreeBuffer()", " OK", 1) +
                               status("NCryptOpenStorageProvider()", " OK", 1) +
                               status("NCryptFreeObject()", " OK", 1) + "DONE\n\n";
  EXPECT_EQ(out(), expected);
  const auto open = ks().callsOf("NCryptOpenStorageProvider");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(*open[0].text, L"Microsoft Software Key Storage Provider");
  expectEverythingReleased();
}

// Ill-formed bytes are kept, each as U+DC00 + the byte, so that an argument
// that names a file whose name is not UTF-8 names it still; shown, each is
// U+FFFD.
TEST(DecodeArgument, Utf8AndIllFormedBytes) {
  EXPECT_EQ(varnok::decodeArgument("plain"), L"plain");
  EXPECT_EQ(varnok::decodeArgument("Schl\xC3\xBCssel \xE2\x82\xAC \xF0\x9F\x94\x91"), L"Schl\u00FCssel \u20AC \U0001F511");
  // The marks U+DC80 to U+DCFF are lone surrogates, which well-formed UTF-8 cannot encode, so they
  // never collide with real text and the way back gives the same bytes. The literals are split
  // before "b" because it is a hex digit and would otherwise become part of the escape.
  const struct {
    const char* argument;
    std::wstring decoded;
  } illFormed[] = {
      {"a\xFF" "b", L"a\xDCFF" L"b"},
      {"\xC3", L"\xDCC3"},
      {"\xC0\xAF", L"\xDCC0\xDCAF"},                // overlong
      {"\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},      // surrogate
      {"\xE2\x82" "x", L"\xDCE2\xDC82" L"x"},      // cut short
  };
  for (const auto& c : illFormed) {
    const std::wstring decoded = varnok::decodeArgument(c.argument);
    EXPECT_EQ(decoded, c.decoded) << c.argument;
    EXPECT_EQ(base::toUtf8Lossless(decoded), c.argument);
  }
  // The form for display is one-way: the bad byte becomes the three bytes of U+FFFD, and 0xFF
  // cannot be recovered from it.
  EXPECT_EQ(base::toUtf8(varnok::decodeArgument("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
}

}  // namespace
