// fuzz_parse_arguments: arbitrary argument vectors through parseArguments,
// against the scripted provider of the fake seam.
//
// Input: one control byte, then fields, each ended by a NUL byte or by the
// end of the input. The low two bits of the control byte say what the
// provider enumeration answers if the command line leads to the prompt:
//   0  the first enumeration fails
//   1  no provider is registered
//   2  the first enumeration lists one provider, the second fails
//   3  both list (control >> 2) & 7 providers, named by the first fields;
//      the field after them is standard input at the prompt
// Bit 5 makes a failing enumeration hand out a list all the same. The other
// fields are the arguments after the program's path, each decoded from bytes
// as main does on Linux (and the decoding checked on its own).
//
// The result, the options (the options for CI too), the stored name and
// every line on standard error are compared with a model of the option table; each list handed out must be
// given back exactly once.
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "app.h"
#include "console.h"
#include "extra_options.h"
#include "fake_keystore.h"
#include "fuzz_support.h"
#include "run_options.h"

namespace {

using fuzzing::splitFields;
using varnok::RunOptions;
using varnok::runOptions;

const char kMissing[] = "E: Missing KSP name - execute 'Varnok -listKSP' to get a name list.\n";

enum class Effect { Set, All, Help };

struct Form {
  const char* text;  // lowercase
  Effect effect;
  bool RunOptions::*flag;
};

// The forms as the help text and the option table name them, lowercased.
const Form kForms[] = {
    {"-listksp", Effect::Set, &RunOptions::listKsp},   {"-listkey", Effect::Set, &RunOptions::listKey},
    {"-listalgs", Effect::Set, &RunOptions::listAlgs}, {"-general", Effect::Set, &RunOptions::general},
    {"-basickey", Effect::Set, &RunOptions::basicKey}, {"-impexp", Effect::Set, &RunOptions::impExp},
    {"-import", Effect::Set, &RunOptions::impExp},     {"-export", Effect::Set, &RunOptions::impExp},
    {"-encdec", Effect::Set, &RunOptions::encDec},     {"-encrypt", Effect::Set, &RunOptions::encDec},
    {"-decrypt", Effect::Set, &RunOptions::encDec},    {"-secagree", Effect::Set, &RunOptions::secret},
    {"-secret", Effect::Set, &RunOptions::secret},     {"-sign", Effect::Set, &RunOptions::sign},
    {"-a", Effect::All, nullptr},                      {"--all", Effect::All, nullptr},
    {"-r", Effect::Set, &RunOptions::results},         {"--results", Effect::Set, &RunOptions::results},
    {"-h", Effect::Help, nullptr},                     {"--help", Effect::Help, nullptr},
};

// "-a" selects the seven provider items and extended results; the two
// exclusive modes keep their own switches.
bool RunOptions::*const kAllFlags[] = {&RunOptions::listAlgs, &RunOptions::listKey, &RunOptions::basicKey,
                                       &RunOptions::impExp,   &RunOptions::encDec,  &RunOptions::secret,
                                       &RunOptions::sign,     &RunOptions::results};

bool RunOptions::*const kEveryFlag[] = {
    &RunOptions::listKsp, &RunOptions::listKey, &RunOptions::listAlgs, &RunOptions::general, &RunOptions::basicKey,
    &RunOptions::impExp,  &RunOptions::encDec,  &RunOptions::secret,   &RunOptions::sign,    &RunOptions::results};

// matchForm compares without regard to case as _wcsicmp does in the C
// locale: only A to Z fold.
const Form* matchForm(const std::wstring& argument) {
  for (const Form& form : kForms) {
    const std::size_t length = std::char_traits<char>::length(form.text);
    if (argument.size() != length) continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) {
      wchar_t c = argument[i];
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      same = c == static_cast<wchar_t>(form.text[i]);
    }
    if (same) return &form;
  }
  return nullptr;
}

// lowerAscii folds A to Z alone, as the C locale does.
std::wstring lowerAscii(const std::wstring& text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

bool endsWith(const std::wstring& text, const std::wstring& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

enum class Extra { None, Taken, Refused };

// modelExtra: the options for CI, for an argument that no classic form took.
// "--report" and "--bench" stand alone or with "=" and a value.
Extra modelExtra(const std::wstring& argument, varnok::ExtraOptions& extras, std::string& err) {
  const std::wstring lower = lowerAscii(argument);
  if (lower == L"--strict") {
    extras.strict = true;
    return Extra::Taken;
  }
  if (lower == L"--cleanup") {
    extras.cleanup = true;
    return Extra::Taken;
  }
  if (lower == L"--cleanup=list") {
    extras.cleanup = true;
    extras.cleanupListOnly = true;
    return Extra::Taken;
  }
  if (lower == L"--summary") {
    extras.summary = true;
    return Extra::Taken;
  }
  if (lower.compare(0, 7, L"--trace") == 0 && (lower.size() == 7 || lower[7] == L'=')) {
    const std::wstring value = argument.size() > 7 ? argument.substr(8) : L"";
    if (value.empty()) {
      err += "E: --trace=FILE needs a file name.\n";
      return Extra::Refused;
    }
    if (!extras.trace.empty()) {
      err += "E: --trace=FILE may be given once.\n";
      return Extra::Refused;
    }
    extras.trace = value;
    return Extra::Taken;
  }
  for (const std::wstring name : {L"--report", L"--bench"}) {
    if (lower.compare(0, name.size(), name) != 0) continue;
    if (lower.size() > name.size() && lower[name.size()] != L'=') continue;
    const std::wstring value = argument.size() > name.size() ? argument.substr(name.size() + 1) : L"";
    if (name == L"--report") {
      const std::wstring ending = lowerAscii(value);
      if (value.empty()) {
        err += "E: --report=FILE needs a file name.\n";
      } else if (!endsWith(ending, L".json") && !endsWith(ending, L".xml") && !endsWith(ending, L".html") &&
                 !endsWith(ending, L".htm")) {
        err += "E: --report=FILE takes a file name ending in .json (JSON), .xml (JUnit XML) or .html (HTML).\n";
      } else {
        extras.reports.push_back(value);
        return Extra::Taken;
      }
      return Extra::Refused;
    }
    const bool digits = !value.empty() && value.find_first_not_of(L"0123456789") == std::wstring::npos;
    const std::size_t first = value.find_first_not_of(L'0');
    // Leading zeros aside, at most four digits can be 1 to 1000.
    const bool inRange =
        digits && first != std::wstring::npos && value.size() - first <= 4 && std::stoul(value.substr(first)) <= 1000;
    if (!inRange) {
      err += "E: --bench=N takes a number of runs N from 1 to 1000.\n";
      return Extra::Refused;
    }
    extras.benchRuns = static_cast<unsigned>(std::stoul(value.substr(first)));
    return Extra::Taken;
  }
  return Extra::None;
}

struct Expected {
  bool result = false;
  varnok::ExtraOptions extras;
  RunOptions options;
  std::wstring name;
  std::string err;
  bool help = false;
  bool prompt = false;
};

struct Script {
  int mode = 0;
  bool listOnFailure = false;
  std::vector<std::wstring> providers;
  std::string answer;
};

void scriptEnumeration(const Script& script) {
  fake::Reply fail;
  fail.status = NTE_FAIL;
  fail.listOnFailure = script.listOnFailure;
  fake::Reply list;
  for (const std::wstring& name : script.providers) list.providers.push_back({name, L"comment"});
  fake::FakeKeystore& ks = fake::store();
  switch (script.mode) {
    case 0:
      ks.script("NCryptEnumStorageProviders", fail);
      break;
    case 1:
      ks.script("NCryptEnumStorageProviders", fake::Reply());
      break;
    case 2: {
      fake::Reply one;
      one.providers.push_back({L"KSP", std::nullopt});
      ks.script("NCryptEnumStorageProviders", one);
      ks.script("NCryptEnumStorageProviders", fail);
      break;
    }
    default:
      ks.script("NCryptEnumStorageProviders", list);
      ks.script("NCryptEnumStorageProviders", list);
      break;
  }
}

// modelChoice is what the provider choice must do under the script.
void modelChoice(const Script& script, Expected& expected) {
  if (script.mode == 0 || script.mode == 2) {
    expected.err += "E: Cannot get KSP list.\n";
  } else if (script.mode == 1 || script.providers.empty()) {
    expected.err += "W: No registered KSP.\n";
  } else {
    expected.prompt = true;
    const std::size_t number = fuzzing::chosenNumber(fuzzing::modelAnswer(script.answer), script.providers.size());
    if (number != 0 && script.providers[number - 1].size() < varnok::kProviderNameSize) {
      expected.name = script.providers[number - 1];
      expected.result = true;
      return;
    }
  }
  expected.err += kMissing;
}

Expected model(const std::vector<std::wstring>& arguments, const Script& script) {
  Expected expected;
  bool haveProvider = false;
  for (const std::wstring& argument : arguments) {
    const Form* form = matchForm(argument);
    if (form == nullptr) {
      const Extra extra = modelExtra(argument, expected.extras, expected.err);
      if (extra == Extra::Refused) return expected;
      if (extra == Extra::Taken) continue;
      if (haveProvider || argument.size() >= varnok::kProviderNameSize) {
        expected.err = "E: Bad params.\n";
        return expected;
      }
      expected.name = argument;
      haveProvider = true;
      continue;
    }
    switch (form->effect) {
      case Effect::Set:
        expected.options.*(form->flag) = true;
        if (form->flag == &RunOptions::listKsp) haveProvider = true;
        break;
      case Effect::All:
        for (bool RunOptions::*flag : kAllFlags) expected.options.*flag = true;
        break;
      case Effect::Help:
        expected.help = true;
        return expected;
    }
  }
  if (haveProvider) {
    expected.result = true;
    return expected;
  }
  modelChoice(script, expected);
  return expected;
}

// wellFormedUtf8 tells whether bytes are UTF-8 as Unicode defines it: no
// overlong form, no surrogate, nothing above U+10FFFF, nothing cut short.
bool wellFormedUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// keptByte: the stand-in of one byte of an ill-formed sequence.
bool keptByte(std::uint32_t cp) { return cp >= 0xDC80u && cp <= 0xDCFFu; }

// checkDecoded: an argument decodes to Unicode scalars, and to the stand-ins
// of the bytes of ill-formed sequences; it gives back exactly its own bytes.
// A well-formed one decodes to its own text; an ill-formed one keeps at least
// one byte, which shows as U+FFFD.
void checkDecoded(const std::string& bytes, const std::wstring& decoded) {
  bool kept = false;
  std::string given;  // the bytes decoded gives back, by iconv's encoding
  for (wchar_t c : decoded) {
    const auto cp = static_cast<std::uint32_t>(c);
    FUZZ_CHECK(cp != 0 && cp <= 0x10FFFFu && (keptByte(cp) || !(cp >= 0xD800u && cp <= 0xDFFFu)), bytes);
    if (keptByte(cp)) {
      kept = true;
      given.push_back(static_cast<char>(cp - 0xDC00u));
    } else {
      given += fuzzing::utf8(std::wstring(1, c));
    }
  }
  FUZZ_CHECK(given == bytes, bytes);
  if (wellFormedUtf8(bytes)) {
    FUZZ_CHECK(!kept && fuzzing::utf8(decoded) == bytes, bytes);
  } else {
    FUZZ_CHECK(kept && fuzzing::utf8(decoded).find("\xEF\xBF\xBD") != std::string::npos, bytes);
  }
}

std::string shownArguments(const std::vector<std::wstring>& arguments) {
  std::string shown;
  for (const std::wstring& a : arguments) shown += "[" + fuzzing::utf8(fuzzing::shownName(a)) + "]";
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::string> fields = splitFields(data + 1, size - 1);

  Script script;
  script.mode = control & 3;
  script.listOnFailure = (control & 0x20) != 0;
  std::size_t next = 0;
  if (script.mode == 3) {
    const std::size_t count = (control >> 2) & 7;
    for (; next < fields.size() && script.providers.size() < count; ++next) {
      script.providers.push_back(varnok::decodeArgument(fields[next].c_str()));
    }
    if (next < fields.size()) script.answer = fields[next++];
  }
  std::vector<std::wstring> arguments;
  for (; next < fields.size(); ++next) {
    arguments.push_back(varnok::decodeArgument(fields[next].c_str()));
    checkDecoded(fields[next], arguments.back());
  }

  fake::store().reset();
  scriptEnumeration(script);
  runOptions = RunOptions();

  std::vector<std::wstring> storage(1, L"Varnok");
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<wchar_t*> argv;
  for (std::wstring& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The prompt reads the process's standard input through the C runtime's
  // stdin; for this one call that is the scripted answer, so that the real
  // standard input is never read.
  fuzzing::MemoryInput answer(script.answer);
  std::FILE* const realInput = stdin;
  stdin = answer.get();
  bool result = false;
  std::string out, err;
  {
    varnok::console::Capture capture;
    result = varnok::parseArguments(static_cast<int>(argv.size() - 1), argv.data());
    out = capture.out();
    err = capture.err();
  }
  stdin = realInput;

  const Expected expected = model(arguments, script);
  const std::string context = shownArguments(arguments) + " mode " + std::to_string(script.mode);

  // Never more than fits: the name ends within its 260 characters.
  FUZZ_CHECK(std::wmemchr(runOptions.providerName, L'\0', varnok::kProviderNameSize) != nullptr, context);
  FUZZ_CHECK(result == expected.result, context);
  FUZZ_CHECK(!(expected.help || expected.err.find("Bad params.") != std::string::npos) || !result, context);
  FUZZ_CHECK(std::wstring(runOptions.providerName) == expected.name, context);
  for (bool RunOptions::*flag : kEveryFlag) FUZZ_CHECK(runOptions.*flag == expected.options.*flag, context);
  if (result) {
    FUZZ_CHECK(varnok::extraOptions.reports == expected.extras.reports, context);
    FUZZ_CHECK(varnok::extraOptions.strict == expected.extras.strict, context);
    FUZZ_CHECK(varnok::extraOptions.cleanup == expected.extras.cleanup, context);
    FUZZ_CHECK(varnok::extraOptions.cleanupListOnly == expected.extras.cleanupListOnly, context);
    FUZZ_CHECK(varnok::extraOptions.summary == expected.extras.summary, context);
    FUZZ_CHECK(varnok::extraOptions.benchRuns == expected.extras.benchRuns, context);
    FUZZ_CHECK(varnok::extraOptions.trace == expected.extras.trace, context);
  }
  FUZZ_CHECK(err == expected.err, context + " err: " + err);
  if (expected.help) {
    FUZZ_CHECK(out.rfind("Name:       CNG: Varnok\n", 0) == 0, context);
    const std::string last = "  -h|--help         Print this help\n\n";
    FUZZ_CHECK(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0, context);
  } else if (expected.prompt) {
    FUZZ_CHECK(out == fuzzing::promptOutput(script.providers), context + " out: " + out);
  } else {
    FUZZ_CHECK(out.empty(), context + " out: " + out);
  }
  // Every list handed out was given back exactly once.
  FUZZ_CHECK(fake::store().outstandingBuffers() == 0, context);
  FUZZ_CHECK(fake::store().badFrees() == 0, context);
  return 0;
}
