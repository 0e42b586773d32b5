#include "app.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ascii_case.h"
#include "bench_table.h"
#include "console.h"
#include "contract_item.h"
#include "extra_options.h"
#include "keystore.h"
#include "ksp_crypto.h"
#include "ksp_key_manage.h"
#include "module_notes.h"
#include "pin_prompt.h"
#include "pin_value.h"
#include "probes.h"
#include "pkcs11_uri.h"
#include "providercheck.h"
#include "answers.h"
#include "report.h"
#include "report_files.h"
#include "run_options.h"
#include "run_record.h"
#include "secret_bytes.h"
#include "stop_request.h"
#include "stop_signals.h"
#include "supervision.h"
#include "summary_table.h"
#include "trace.h"
#include "vectors_item.h"
#include "worker.h"

namespace varnok {
namespace {

const char kMissingName[] = "Missing KSP name - execute 'Varnok -listKSP' to get a name list.";

// storeProviderName copies a name into runOptions.providerName. A name that
// does not fit whole (260 wide characters or more) is refused, never cut: a
// cut name could open another provider.
bool storeProviderName(const wchar_t* name) {
  const std::size_t length = std::wcslen(name);
  if (length >= kProviderNameSize) return false;
  std::wmemcpy(runOptions.providerName, name, length + 1);
  return true;
}

enum class Action { Set, All, Help };

// The option table: forms in the order in which they are matched.
struct Option {
  const wchar_t* form;
  Action action;
  bool RunOptions::*flag;
};

const Option kOptions[] = {
    {L"-listKSP", Action::Set, &RunOptions::listKsp},
    {L"-listKey", Action::Set, &RunOptions::listKey},
    {L"-listAlgs", Action::Set, &RunOptions::listAlgs},
    {L"-general", Action::Set, &RunOptions::general},
    {L"-basicKey", Action::Set, &RunOptions::basicKey},
    {L"-impexp", Action::Set, &RunOptions::impExp},
    {L"-import", Action::Set, &RunOptions::impExp},
    {L"-export", Action::Set, &RunOptions::impExp},
    {L"-encdec", Action::Set, &RunOptions::encDec},
    {L"-encrypt", Action::Set, &RunOptions::encDec},
    {L"-decrypt", Action::Set, &RunOptions::encDec},
    {L"-secAgree", Action::Set, &RunOptions::secret},
    {L"-secret", Action::Set, &RunOptions::secret},
    {L"-sign", Action::Set, &RunOptions::sign},
    {L"-a", Action::All, nullptr},
    {L"--all", Action::All, nullptr},
    {L"-r", Action::Set, &RunOptions::results},
    {L"--results", Action::Set, &RunOptions::results},
    {L"-h", Action::Help, nullptr},
    {L"--help", Action::Help, nullptr},
};

// "Perform all tests" runs every test of the chosen provider: the seven
// provider items and extended results. The two exclusive modes stay as they
// are, so "-listKSP" or "-general" on the same line still take over.
bool RunOptions::*const kProviderItems[] = {
    &RunOptions::listAlgs, &RunOptions::listKey, &RunOptions::basicKey, &RunOptions::impExp,
    &RunOptions::encDec,   &RunOptions::secret,  &RunOptions::sign,
};

void clearSelection() {
  for (bool RunOptions::*flag : kProviderItems) runOptions.*flag = false;
  runOptions.listKsp = false;
  runOptions.general = false;
}

void printDone() { printLine("DONE\n", 0); }

enum class Tester { KeyManage, Crypto };

// The items of a provider run, in the order in which they run. The id and
// the title name the item in the record of the run.
struct Item {
  bool RunOptions::*flag;
  const char* header;  // nullptr: a listing, followed by an empty line
  Tester tester;
  bool (KSPKeyManage::*keyOperation)();
  bool (KSPCrypto::*cryptoOperation)();
  const char* id;
  const char* title;
};

const Item kItems[] = {
    {&RunOptions::listAlgs, nullptr, Tester::KeyManage, &KSPKeyManage::listAlgorithms, nullptr, "listAlgs",
     "LIST - Algorithms"},
    {&RunOptions::listKey, nullptr, Tester::KeyManage, &KSPKeyManage::listKeys, nullptr, "listKey",
     "LIST - Cryptographic keys"},
    {&RunOptions::basicKey, "TEST - Basic key operations:", Tester::KeyManage, &KSPKeyManage::testBasicKeyOperations,
     nullptr, "basicKey", "TEST - Basic key operations"},
    {&RunOptions::impExp, "TEST - Key import/export:", Tester::KeyManage, &KSPKeyManage::testImportExport, nullptr,
     "impExp", "TEST - Key import/export"},
    {&RunOptions::encDec, "TEST - Encryption & decryption:", Tester::Crypto, nullptr, &KSPCrypto::testEncryptDecrypt,
     "encDec", "TEST - Encryption & decryption"},
    {&RunOptions::secret, "TEST - Secret agreement:", Tester::Crypto, nullptr, &KSPCrypto::testSecretAgreement,
     "secret", "TEST - Secret agreement"},
    {&RunOptions::sign, "TEST - Digital signature:", Tester::Crypto, nullptr, &KSPCrypto::testSignature, "sign",
     "TEST - Digital signature"},
};

void runItem(const Item& item, keystore::NCRYPT_PROV_HANDLE provider) {
  if (item.header != nullptr) printLine(item.header, 0);
  if (item.tester == Tester::KeyManage) {
    KSPKeyManage tester(provider);
    (tester.*item.keyOperation)();
  } else {
    KSPCrypto tester(provider);
    (tester.*item.cryptoOperation)();
  }
  // An item that a stop cut short is not done.
  if (base::stopRequested()) return;
  if (item.header != nullptr) {
    printDone();
  } else {
    printEmptyLine();
  }
}

// inRun: parseArguments runs as a part of runApplication, which may start
// the trace before the prompt lists the providers.
bool inRun = false;

// startRequestedTrace starts the trace that "--trace=FILE" asked for, once:
// false, with an error line, when its file cannot be opened.
bool startRequestedTrace() {
  static std::wstring started;
  if (extraOptions.trace.empty() || extraOptions.trace == started) return true;
  std::string why;
  if (!startTrace(extraOptions.trace, why)) {
    const std::string line = "Cannot open the trace file '" + toUtf8(displayable(extraOptions.trace)) + "': " + why + ".";
    printError(line.c_str(), 0);
    return false;
  }
  started = extraOptions.trace;
  return true;
}

// wipeArgumentPins overwrites, in the argument vector, the value of every
// URI attribute that may carry a PIN: once the name is stored, no other copy
// of the PIN is left there.
void wipeArgumentPins(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) base::pkcs11_uri::wipeSecrets(argv[i], std::wcslen(argv[i]));
}

// hideStoredPin puts the provider name as it may be shown in place of the
// name the provider was opened by: the PIN it may carry was needed for the
// opening alone.
void hideStoredPin() {
  const std::wstring shown = base::hidePinValue(runOptions.providerName);
  base::secureZero(runOptions.providerName, sizeof runOptions.providerName);
  const std::size_t length = std::min(shown.size(), kProviderNameSize - 1);
  std::wmemcpy(runOptions.providerName, shown.c_str(), length);
  runOptions.providerName[length] = L'\0';
}

// ModuleNotes shows the modules' notes after status lines while a run's
// record exists (it is made after the record and goes before it).
struct ModuleNotes {
  ModuleNotes() { startModuleNotesAfterLines(); }
  ~ModuleNotes() { stopModuleNotes(); }
  ModuleNotes(const ModuleNotes&) = delete;
  ModuleNotes& operator=(const ModuleNotes&) = delete;
};

void writeOpenFailure() {
  std::wostream& err = console::wideErr();
  // A URI's PIN never shows, not even in the name that failed.
  err << L"Error during opening KSP '" << displayable(base::hidePinValue(runOptions.providerName)) << L"'.";
  console::endLine(err);
}

// endCutShort writes the one line of a run that a stop cut short, on
// standard error, and gives its exit status.
int endCutShort() {
  const int reason = base::stopReason();
  printError(cutShortText(reason).c_str(), 0);
  return cutShortExitStatus(reason);
}

// Work is one unit of a run as the record sees it: an item, an exclusive
// mode or the cleanup.
struct Work {
  const char* id;
  const char* title;
  bool test;  // a test, not a listing or the cleanup
  std::function<void()> run;
};

// Extras carries out the extra options around the classic run flow, and the
// end of a run that a stop cut short. With none of the options given and no
// stop it holds no record and changes nothing.
class Extras {
 public:
  Extras() {
    // The record gets the name as it may be shown: no copy of a PIN.
    if (extraOptions.needsRecord()) record_.emplace(base::hidePinValue(runOptions.providerName));
    // Under "--strict" a test that judged no answer fails.
    if (record_ && extraOptions.strict) record_->failItemsThatRanNothing();
    if (record_) record_->setOptions(extraOptions.given);
  }

  // perform runs the work unless a stop was requested: after a stop nothing
  // new starts. Work that a stop reaches winds down itself (it deletes what
  // it made), and the record notes it as cut short.
  void perform(const Work& work) {
    if (base::stopRequested()) return;
    if (record_) record_->beginItem(work.id, work.title, work.test);
    work.run();
    base::supervision::itemDone();
    if (!record_) return;
    noteStop();
    record_->endItem();
  }

  void providerOpenFailed(keystore::SECURITY_STATUS status) {
    opened_ = false;
    if (record_) record_->providerOpenFailed(status);
  }

  // bench repeats the work with its output suppressed, timing every call.
  void bench(const std::vector<Work>& works) {
    if (!record_ || extraOptions.benchRuns == 0 || base::stopRequested()) return;
    record_->beginBench(extraOptions.benchRuns);
    console::Silence silence;
    for (unsigned run = 0; run < extraOptions.benchRuns && !base::stopRequested(); ++run) {
      for (const Work& work : works) perform(work);
    }
  }

  // vectorSink gives each file of the conformance vectors to the record.
  vectors::FileSink vectorSink() {
    return [this](const vectors::FileResult& result) {
      if (record_) record_->addVectorFile(result);
    };
  }

  // addContract records the contract item's checks in the current item.
  void addContract(const contract::ContractResult& result) {
    if (record_) record_->addContract(result);
  }

  // addLoad records the load item's table in the current item.
  void addLoad(std::vector<LoadRow> rows, std::vector<LoadSetupFailure> notRun) {
    if (record_) record_->addLoad(std::move(rows), std::move(notRun));
  }

  void printBench() const {
    if (record_ && extraOptions.benchRuns != 0 && !base::stopRequested()) printBenchTable(*record_);
  }

  // finish ends the run: the closing line when asked for and no stop came,
  // the reports (which see a closing line that could not be written too),
  // and for a run cut short its one line. It returns the exit status.
  int finish(bool closingLine) {
    if (record_ && extraOptions.summary && !base::stopRequested()) printSummaryTable(*record_);
    if (closingLine && !base::stopRequested()) printInfo("Application is done.", 0);
    if (record_) noteStop();
    writeReports();
    noteTraceFailure();
    return base::stopRequested() ? endCutShort() : exitStatus();
  }

  // noteTraceFailure gives a trace that could not be written its error
  // line: an output the user asked for failed, and the exit status is 2.
  void noteTraceFailure() {
    const std::string& why = traceFailure();
    if (why.empty()) return;
    const std::string line = "Cannot write the trace file '" + toUtf8(displayable(extraOptions.trace)) + "': " + why + ".";
    printError(line.c_str(), 0);
    reportFailed_ = true;
  }

  // writeReports writes each report file; a file that cannot be written
  // gets an error line, and the run's exit status becomes 2.
  void writeReports() {
    if (!record_) return;
    for (const std::wstring& path : extraOptions.reports) {
      std::string why;
      if (writeReport(*record_, path, why)) continue;
      const std::string line = "Cannot write the report '" + toUtf8(displayable(path)) + "': " + why + ".";
      printError(line.c_str(), 0);
      reportFailed_ = true;
    }
  }

  // exitStatus: 2 when a report could not be written; with "--strict", 2
  // when the provider could not be opened and 3 when any item failed; else 0.
  int exitStatus() const {
    if (reportFailed_) return 2;  // a report or the trace could not be written
    if (!extraOptions.strict) return 0;
    if (!opened_) return 2;
    return record_->passed() ? 0 : 3;
  }

 private:
  void noteStop() {
    if (base::stopRequested()) record_->cutShort(base::stopReason(), cutShortText(base::stopReason()));
  }

  std::optional<RunRecord> record_;
  bool opened_ = true;
  bool reportFailed_ = false;
};

}  // namespace

void printHelp() {
  printLine("Name:       CNG: Varnok", 0);
  printLine("Version:    " VARNOK_VERSION, 0);
  printLine("Released:   05/2011", 0);
  printLine("Author:     Varnok developers", 0);
  printLine("Copyright:  Varnok developers", 0);
  static const char* const kUsage[] = {
      "",
      "",
      "Varnok [params]",
      " Params:",
      "  -listKSP          List all present KSP",
      "  -listKey          List all present keys",
      "  -listAlgs         List all supported algorithms",
      "  -general          General functions test",
      "  -basicKey         Basic key operations test",
      "  -impexp           Import & export key test",
      "  -encdec           Encryption & decryption test",
      "  -secret           Secret agreement test",
      "  -sign             Digital signature test",
      "",
      "  -a|--all          Perform all tests",
      "  -r|--results      Show extended information",
      "  -h|--help         Print this help",
      "",
  };
  std::ostream& out = console::narrowOut();
  for (const char* line : kUsage) {
    out << line;
    console::endLine(out);
  }
}

bool readDecimal(std::FILE* input, int& value) {
  int c = std::fgetc(input);
  while (c != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) c = std::fgetc(input);
  if (c == EOF) return false;
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = std::fgetc(input);
  }
  long long magnitude = 0;
  bool anyDigit = false;
  while (c >= '0' && c <= '9') {
    anyDigit = true;
    if (magnitude <= static_cast<long long>(INT_MAX) + 1) magnitude = magnitude * 10 + (c - '0');
    c = std::fgetc(input);
  }
  if (c != EOF) std::ungetc(c, input);
  if (!anyDigit) return true;  // a matching failure: the number stays as it was
  if (negative) {
    value = magnitude > static_cast<long long>(INT_MAX) + 1 ? INT_MIN : static_cast<int>(-magnitude);
  } else {
    value = magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
  }
  return true;
}

bool chooseProviderFrom(std::FILE* input) {
  keystore::DWORD count = 0;
  keystore::NCryptProviderName* list = nullptr;
  const keystore::SECURITY_STATUS first = keystore::NCryptEnumStorageProviders(&count, &list, /*dwFlags=*/0);
  // This first enumeration only tells whether any provider is registered;
  // a list it handed out goes back at once, also after a failure.
  if (list != nullptr) keystore::NCryptFreeBuffer(list);
  if (first != 0) {
    printError("Cannot get KSP list.", 0);
    return false;
  }
  if (count == 0) {
    printWarning("No registered KSP.", 0);
    return false;
  }

  count = 0;
  list = nullptr;
  if (keystore::NCryptEnumStorageProviders(&count, &list, /*dwFlags=*/0) != 0) {
    printError("Cannot get KSP list.", 0);
    if (list != nullptr) keystore::NCryptFreeBuffer(list);
    return false;
  }
  // A list that cannot be read offers nothing to choose from.
  if (!listReadable("KSP list", list, count, /*indent=*/0)) {
    if (list != nullptr) keystore::NCryptFreeBuffer(list);
    return false;
  }
  const Entries<keystore::NCryptProviderName> entries(list, count);
  std::wostream& out = console::wideOut();
  printLine("KSP choice:", 0);
  for (keystore::DWORD i = 0; i < entries.size(); ++i) {
    out << L" [" << (i + 1) << L"] " << shownText(entries[i].pszName);
    console::endLine(out);
  }
  out << L"Please enter KSP number: ";
  console::flush(out);

  // A stop (Ctrl-C at the prompt) ends the wait, and no provider is chosen.
  int number = 0;
  const bool read = waitForInput(input) && readDecimal(input, number) && !inputStopped(input);
  // A run started again after this point would wait for an answer given.
  base::supervision::page().answered.store(1);
  bool chosen = false;
  if (read && number > 0 && static_cast<keystore::DWORD>(number) <= entries.size()) {
    // An entry without a name (shown as nothing) names no provider to open.
    const wchar_t* name = entries[number - 1].pszName;
    chosen = name != nullptr && storeProviderName(name);
  }
  if (list != nullptr) keystore::NCryptFreeBuffer(list);
  return chosen;
}

bool chooseProvider() { return chooseProviderFrom(stdin); }

bool versionAsked(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    if (base::equalsIgnoringAsciiCase(argv[i], L"--version")) return true;
    // The help ends the reading of the command line where it stands.
    if (base::equalsIgnoringAsciiCase(argv[i], L"-h") || base::equalsIgnoringAsciiCase(argv[i], L"--help")) {
      return false;
    }
  }
  return false;
}

bool parseArguments(int argc, wchar_t** argv) {
  extraOptions = ExtraOptions();
  bool haveProvider = false;
  for (int i = 1; i < argc; ++i) {
    const wchar_t* argument = argv[i];
    const Option* match = nullptr;
    for (const Option& option : kOptions) {
      if (base::equalsIgnoringAsciiCase(argument, option.form)) {
        match = &option;
        break;
      }
    }
    if (match == nullptr) {
      const ExtraMatch extra = matchExtraOption(argument);
      if (extra == ExtraMatch::Refused) return false;
      if (extra == ExtraMatch::Taken) {
        extraOptions.given.emplace_back(argument);
        continue;
      }
      if (haveProvider || !storeProviderName(argument)) {
        printError("Bad params.", 0);
        return false;
      }
      haveProvider = true;
      continue;
    }
    extraOptions.given.emplace_back(argument);
    switch (match->action) {
      case Action::Set:
        runOptions.*(match->flag) = true;
        if (match->flag == &RunOptions::listKsp) haveProvider = true;
        break;
      case Action::All:
        for (bool RunOptions::*flag : kProviderItems) runOptions.*flag = true;
        runOptions.results = true;
        break;
      case Action::Help:
        printHelp();
        return false;
    }
  }
  if (haveProvider) return true;
  // The prompt's listing is traced too.
  if (inRun && !startRequestedTrace()) return false;
  if (chooseProvider()) return true;
  // A prompt that a stop ended chose nothing, but nothing was missing.
  if (!base::stopRequested()) printError(kMissingName, 0);
  return false;
}

int runApplication(int argc, wchar_t** argv) {
  // A child that the contract item started to make a call that may crash
  // the provider (Windows): no banner, no run.
  if (contract::isProbeChild(argc, argv)) return contract::runProbeChild(argc, argv);
  if (versionAsked(argc, argv)) {
    std::ostream& out = console::narrowOut();
    out << "Varnok " VARNOK_VERSION;
    console::endLine(out);
    // A version that could not be written (a full disk) is no success.
    return base::stopRequested() ? endCutShort() : 0;
  }
  clearSelection();
  printLine("------------------------------", 0);
  printLine(">>> CNG: VARNOK  <<<", 0);
  printLine("------------------------------", 0);
  printEmptyLine();
  installPinPrompt();
  installModuleNotes();
  inRun = true;
  const bool parsed = parseArguments(argc, argv);
  inRun = false;
  wipeArgumentPins(argc, argv);
  if (!parsed) return base::stopRequested() ? endCutShort() : 1;
  if (!startRequestedTrace()) return 1;
  tellSupervisorOptions();

  Extras extras;
  ModuleNotes notes;
  if (runOptions.listKsp || runOptions.general) {
    std::vector<Work> works;
    if (runOptions.listKsp) {
      works.push_back({"listKsp", "LIST - KSP", /*test=*/false, [] { listProviders(); }});
    } else {
      works.push_back({"general", "TEST - General functions", /*test=*/true, [] {
                         printLine("TEST - General functions:", 0);
                         testGeneralFunctions();
                         if (!base::stopRequested()) printDone();
                       }});
    }
    printEmptyLine();
    extras.perform(works.front());
    extras.bench(works);
    stopModuleNotes();
    extras.printBench();
    return extras.finish(/*closingLine=*/false);
  }

  // A stop that came already (standard output failed at the banner) opens
  // nothing.
  if (base::stopRequested()) return extras.finish(/*closingLine=*/true);
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  tellSupervisorProvider(runOptions.providerName);
  const keystore::SECURITY_STATUS opened =
      keystore::NCryptOpenStorageProvider(&provider, runOptions.providerName, /*dwFlags=*/0);
  // The contract item opens the provider more times, with the name as given:
  // once it is hidden, a URI's PIN is gone from it.
  contract::Target contractTarget;
  if (opened == 0 && extraOptions.contract) contract::openExtraHandles(contractTarget, runOptions.providerName);
  hideStoredPin();
  // A provider call that never returned (the contract item's bound) leaves
  // a thread in the provider: nothing else may call it or unload it.
  bool providerHung = false;
  if (opened != 0) {
    writeOpenFailure();
    extras.providerOpenFailed(opened);
  } else {
    printEmptyLine();
    if (extraOptions.cleanup) {
      const bool listOnly = extraOptions.cleanupListOnly;
      extras.perform({"cleanup",
                      listOnly ? "CLEANUP - Leftover test keys, listed and not deleted" : "CLEANUP - Leftover test keys",
                      /*test=*/false, [provider, listOnly] { cleanUpTestKeys(provider, listOnly); }});
    }
    std::vector<Work> works;
    for (const Item& item : kItems) {
      if (!(runOptions.*(item.flag))) continue;
      // The listings have no header; every test has one.
      works.push_back(
          {item.id, item.title, /*test=*/item.header != nullptr, [&item, provider] { runItem(item, provider); }});
    }
    for (const Work& work : works) extras.perform(work);
    // The conformance vectors run after the items, and no benchmark repeats
    // them.
    if (extraOptions.vectors) {
      extras.perform({kVectorsItemId, "TEST - Conformance vectors", /*test=*/true, [&extras, provider] {
                        vectors::runVectorsItem(provider, extraOptions.vectorFiles, extras.vectorSink());
                      }});
    }
    // The calling contract runs after them, and no benchmark repeats it.
    if (extraOptions.contract) {
      contractTarget.provider = provider;
      contractTarget.providerName = runOptions.providerName;
      extras.perform({kContractItemId, "TEST - Calling contract", /*test=*/true, [&] {
                        contract::Settings settings;
                        settings.results = runOptions.results;
                        // The item's bound stays below the supervisor's, so
                        // that the item names a hung call in its reports.
                        if (extraOptions.callTimeoutMilliseconds != 0) {
                          settings.callBound = std::min(
                              settings.callBound,
                              std::chrono::milliseconds(extraOptions.callTimeoutMilliseconds -
                                                        extraOptions.callTimeoutMilliseconds / 4));
                        }
                        const contract::ContractResult result = contract::runContractItem(contractTarget, settings);
                        providerHung = !result.hungCall.empty();
                        extras.addContract(result);
                      }});
    }
    // The load item runs last, and "--bench" does not repeat it: it is a
    // measurement of its own, seconds long.
    if (extraOptions.loadMilliseconds != 0 && !providerHung) {
      extras.perform({"load", "LOAD - Operations under load", /*test=*/true, [&extras, provider] {
                        runLoadItem(provider, [&extras](std::vector<LoadRow> rows, std::vector<LoadSetupFailure> notRun) {
                          extras.addLoad(std::move(rows), std::move(notRun));
                        });
                      }});
    }
    if (!providerHung) {
      extras.bench(works);
      const keystore::SECURITY_STATUS released = keystore::NCryptFreeObject(provider);
      if (released != 0) printStatus("NCryptFreeObject()", released, 0, /*withSystemText=*/false);
      extras.printBench();
    }
  }
  stopModuleNotes();
  const int status = extras.finish(/*closingLine=*/true);
  // The reports are written; the process ends without its exit handlers,
  // which would unload the provider under the thread still in its call.
  if (providerHung) {
    base::supervision::runOver(status);
    std::_Exit(status);
  }
  return status;
}

}  // namespace varnok
