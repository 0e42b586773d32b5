// fuzz_support.h: what the fuzz targets share: a check that stops the run
// with a message libFuzzer shows, splitting an input into fields, and the
// independent models the targets compare the program against.
#pragma once

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzing {

// FUZZ_CHECK stops the run (libFuzzer records the input as a crash) when a
// property the program promises does not hold.
#define FUZZ_CHECK(condition, what)                                                       \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #condition, \
                   std::string(what).c_str());                                            \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// splitFields cuts data into fields, each ended by a NUL byte or by the end
// of the data; an empty tail after the last NUL is no field, so "" gives no
// field, "a" and "a\0" one, "a\0\0" two ("a" and "").
inline std::vector<std::string> splitFields(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) fields.push_back(current);
  return fields;
}

// Iconv converts with the C library's iconv, an encoder of its own that shares
// nothing with the program's; it stops the run when iconv refuses the input.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    FUZZ_CHECK(cd_ != reinterpret_cast<iconv_t>(-1), std::string("iconv_open ") + from + " to " + to);
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  std::string convert(const void* data, std::size_t size) {
    std::string out;
    char* in = const_cast<char*>(static_cast<const char*>(data));
    std::size_t left = size;
    char chunk[4096];
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (left > 0) {
      char* at = chunk;
      std::size_t room = sizeof chunk;
      const std::size_t done = iconv(cd_, &in, &left, &at, &room);
      out.append(chunk, static_cast<std::size_t>(at - chunk));
      FUZZ_CHECK(done != static_cast<std::size_t>(-1) || errno == E2BIG, "iconv refused the input");
    }
    return out;
  }

 private:
  iconv_t cd_;
};

// utf8 is the UTF-8 form of wide text as the console writes it; a value that
// is no Unicode scalar shows as U+FFFD. The encoding is iconv's.
inline std::string utf8(std::wstring text) {
  static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");
  for (wchar_t& w : text) {
    const auto cp = static_cast<std::uint32_t>(w);
    if ((cp >= 0xD800u && cp <= 0xDFFFu) || cp > 0x10FFFFu) w = static_cast<wchar_t>(0xFFFD);
  }
  static Iconv fromWide("UTF-8", "WCHAR_T");
  return fromWide.convert(text.data(), text.size() * sizeof(wchar_t));
}

// widenedUtf8 is narrow text as the wide console shows it: each byte is the
// character of the same value, that is Latin-1, converted by iconv.
inline std::string widenedUtf8(const std::string& text) {
  static Iconv fromLatin1("UTF-8", "ISO-8859-1");
  return fromLatin1.convert(text.data(), text.size());
}

// shownName is a name as listings show it: control characters as '.'.
inline std::wstring shownName(std::wstring name) {
  for (wchar_t& c : name) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code < 0x20u || (code >= 0x7Fu && code <= 0x9Fu)) c = L'.';
  }
  return name;
}

// Answer is what reading one "%d" number from some input must give.
struct Answer {
  bool endOfInput = false;  // only white space before the end
  bool anyDigit = false;
  bool negative = false;
  // The magnitude, held at kCap once it grows past it (more than any int).
  unsigned long long magnitude = 0;
  std::size_t consumed = 0;  // bytes read and not given back
  static constexpr unsigned long long kCap = 1ull << 40;
};

// modelAnswer reads a number as the C runtime's "%d" does: white space
// skipped, an optional sign, then digits up to the first other byte, which
// stays unread.
inline Answer modelAnswer(const std::string& input) {
  Answer answer;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < input.size() && space(input[i])) ++i;
  if (i == input.size()) {
    answer.endOfInput = true;
    answer.consumed = i;
    return answer;
  }
  if (input[i] == '-' || input[i] == '+') answer.negative = input[i++] == '-';
  while (i < input.size() && input[i] >= '0' && input[i] <= '9') {
    answer.anyDigit = true;
    if (answer.magnitude < Answer::kCap) answer.magnitude = answer.magnitude * 10 + static_cast<unsigned>(input[i] - '0');
    if (answer.magnitude > Answer::kCap) answer.magnitude = Answer::kCap;
    ++i;
  }
  answer.consumed = i;
  return answer;
}

// chosenNumber is the provider number an answer picks from count entries, or
// 0 when the answer is to be rejected.
inline std::size_t chosenNumber(const Answer& answer, std::size_t count) {
  if (answer.endOfInput || !answer.anyDigit || answer.negative) return 0;
  if (answer.magnitude == 0 || answer.magnitude > count) return 0;
  return static_cast<std::size_t>(answer.magnitude);
}

// promptOutput is what the provider choice writes on standard output.
inline std::string promptOutput(const std::vector<std::wstring>& names) {
  std::string out = "KSP choice:\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += " [" + std::to_string(i + 1) + "] " + utf8(shownName(names[i])) + "\n";
  }
  return out + "Please enter KSP number: ";
}

// MemoryInput is a read-only stream over bytes (fmemopen).
class MemoryInput {
 public:
  explicit MemoryInput(const std::string& bytes) : bytes_(bytes.empty() ? std::string(1, '\0') : bytes) {
    file_ = fmemopen(bytes_.data(), bytes.size(), "r");
    FUZZ_CHECK(file_ != nullptr, "fmemopen");
  }
  ~MemoryInput() { std::fclose(file_); }
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::string bytes_;
  std::FILE* file_;
};

}  // namespace fuzzing
