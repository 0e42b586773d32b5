// fuzz_choose_provider: arbitrary standard input at the provider prompt.
//
// Input: one control byte, then the bytes of standard input. The low three
// bits of the control byte give the number of registered providers (0 to 7);
// bits 3 and 4 give the length of the last one's name: as listed, 259
// characters (fits), 260 (does not fit) or 4096.
//
// The choice must pick the entry whose number a "%d" read of the input gives,
// and only a name that fits whole; the read must leave the first byte after
// the number unread. readDecimal is checked on its own against the same
// model, for numbers of any size.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "app.h"
#include "console.h"
#include "fake_keystore.h"
#include "fuzz_support.h"
#include "run_options.h"

namespace {

// The names cover a plain one, one with a terminal escape sequence and one
// beyond ASCII.
std::vector<std::wstring> providerNames(std::uint8_t control) {
  static const wchar_t* const kNames[] = {
      L"Microsoft Software Key Storage Provider", L"KSP\x1b[2J two", L"Fournisseur \x00e9t\x00e9 \x4e09",
      L"KSP 4", L"KSP 5", L"KSP 6", L"KSP 7",
  };
  std::vector<std::wstring> names(kNames, kNames + (control & 7));
  static const std::size_t kLastLength[] = {0, 259, 260, 4096};
  const std::size_t length = kLastLength[(control >> 3) & 3];
  if (!names.empty() && length != 0) names.back() = std::wstring(length, L'n');
  return names;
}

std::string shown(const std::string& input) {
  return "input of " + std::to_string(input.size()) + " bytes: " + input.substr(0, 80);
}

void checkReadDecimal(const std::string& input, const fuzzing::Answer& answer) {
  fuzzing::MemoryInput stream(input);
  const int untouched = 0x5eed;
  int value = untouched;
  const bool read = varnok::readDecimal(stream.get(), value);
  FUZZ_CHECK(read == !answer.endOfInput, shown(input));
  FUZZ_CHECK(std::ftell(stream.get()) == static_cast<long>(answer.consumed), shown(input));
  if (!answer.anyDigit) {
    FUZZ_CHECK(value == untouched, shown(input));
    return;
  }
  // A number that does not fit an int is held at the nearest end, so it can
  // never pass for a small one.
  long long expected = static_cast<long long>(answer.magnitude);
  if (answer.negative) expected = -expected;
  if (expected > INT_MAX) expected = INT_MAX;
  if (expected < INT_MIN) expected = INT_MIN;
  FUZZ_CHECK(value == expected, shown(input) + " read " + std::to_string(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::wstring> names = providerNames(data[0]);
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const fuzzing::Answer answer = fuzzing::modelAnswer(input);
  checkReadDecimal(input, answer);

  fake::store().reset();
  fake::Reply list;
  for (const std::wstring& name : names) list.providers.push_back({name, std::nullopt});
  fake::store().script("NCryptEnumStorageProviders", list);
  fake::store().script("NCryptEnumStorageProviders", list);
  varnok::runOptions = varnok::RunOptions();

  fuzzing::MemoryInput stream(input);
  bool chosen = false;
  std::string out, err;
  {
    varnok::console::Capture capture;
    chosen = varnok::chooseProviderFrom(stream.get());
    out = capture.out();
    err = capture.err();
  }

  const std::wstring stored = varnok::runOptions.providerName;
  if (names.empty()) {
    FUZZ_CHECK(!chosen, shown(input));
    FUZZ_CHECK(err == "W: No registered KSP.\n", err);
    FUZZ_CHECK(out.empty(), out);
  } else {
    const std::size_t number = fuzzing::chosenNumber(answer, names.size());
    const bool fits = number != 0 && names[number - 1].size() < varnok::kProviderNameSize;
    FUZZ_CHECK(chosen == fits, shown(input) + " number " + std::to_string(number));
    FUZZ_CHECK(stored == (fits ? names[number - 1] : std::wstring()), shown(input));
    FUZZ_CHECK(std::ftell(stream.get()) == static_cast<long>(answer.consumed), shown(input));
    FUZZ_CHECK(err.empty(), err);
    FUZZ_CHECK(out == fuzzing::promptOutput(names), out);
  }
  FUZZ_CHECK(fake::store().outstandingBuffers() == 0, shown(input));
  FUZZ_CHECK(fake::store().badFrees() == 0, shown(input));
  return 0;
}
