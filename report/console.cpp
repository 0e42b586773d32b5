// The parts of the console that are the same on every platform: line ends,
// the UTF-8 wide buffer and the capture used by tests.
#include "console.h"

#include "stop_request.h"
#include "terminal.h"

namespace varnok::console {
namespace {

std::string outputError;

// noteFailure requests the stop when a write to standard output has
// failed, unless a stop was requested already. The system still holds the
// failed write's error: no system call has failed since.
void noteFailure(bool failed) {
  if (!failed || base::stopRequested()) return;
  outputError = failedWriteText();
  base::requestStop(base::kOutputFailed);
}

void noteFailure(const std::wostream& stream) { noteFailure(&stream == &wideOut() && stream.bad()); }
void noteFailure(const std::ostream& stream) { noteFailure(&stream == &narrowOut() && stream.bad()); }

}  // namespace

void endLine(std::wostream& stream) {
  stream << L'\n';
  stream.flush();
  noteFailure(stream);
}

void endLine(std::ostream& stream) {
  stream << '\n';
  stream.flush();
  noteFailure(stream);
}

void flush(std::wostream& stream) {
  stream.flush();
  noteFailure(stream);
}

const std::string& standardOutputError() { return outputError; }

namespace {

// The answer that setStandardErrorTerminal gave, if any.
struct TerminalAnswer {
  bool given = false;
  bool isTerminal = false;
  unsigned columns = 0;
};

TerminalAnswer terminalAnswer;

}  // namespace

bool standardErrorIsTerminal() {
  if (terminalAnswer.given) return terminalAnswer.isTerminal;
  static const bool isTerminal = ownStandardErrorIsTerminal();
  return isTerminal;
}

unsigned standardErrorColumns() {
  if (terminalAnswer.given && terminalAnswer.columns != 0) return terminalAnswer.columns;
  const unsigned columns = ownStandardErrorColumns();
  return columns != 0 ? columns : 80;
}

void setStandardErrorTerminal(bool isTerminal, unsigned columns) {
  terminalAnswer = TerminalAnswer{true, isTerminal, columns};
}

namespace {

// encodeUtf8 appends the UTF-8 form of one code point; values that are no
// Unicode scalar become U+FFFD.
void encodeUtf8(std::uint32_t cp, std::string& out) {
  if ((cp >= 0xD800u && cp <= 0xDFFFu) || cp > 0x10FFFFu) cp = 0xFFFDu;
  if (cp < 0x80u) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800u) {
    out.push_back(static_cast<char>(0xC0u | (cp >> 6)));
    out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  } else if (cp < 0x10000u) {
    out.push_back(static_cast<char>(0xE0u | (cp >> 12)));
    out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (cp >> 18)));
    out.push_back(static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  }
}

}  // namespace

Utf8StreamBuf::int_type Utf8StreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char_type c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize Utf8StreamBuf::xsputn(const char_type* s, std::streamsize n) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(n));
  for (std::streamsize i = 0; i < n; ++i) {
    std::uint32_t cp = static_cast<std::uint32_t>(s[i]);
    // A UTF-16 surrogate pair (wchar_t of 16 bits) forms one code point.
    if (sizeof(char_type) == 2 && cp >= 0xD800u && cp <= 0xDBFFu && i + 1 < n) {
      const auto low = static_cast<std::uint32_t>(s[i + 1]);
      if (low >= 0xDC00u && low <= 0xDFFFu) {
        cp = 0x10000u + ((cp - 0xD800u) << 10) + (low - 0xDC00u);
        ++i;
      }
    }
    encodeUtf8(cp, bytes);
  }
  const auto size = static_cast<std::streamsize>(bytes.size());
  if (target_->sputn(bytes.data(), size) != size) return 0;
  return n;
}

int Utf8StreamBuf::sync() { return target_->pubsync(); }

Capture::Tee::int_type Capture::Tee::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  own_.push_back(c);
  merged_.push_back(c);
  return ch;
}

std::streamsize Capture::Tee::xsputn(const char* s, std::streamsize n) {
  own_.append(s, static_cast<std::size_t>(n));
  merged_.append(s, static_cast<std::size_t>(n));
  return n;
}

Capture::Capture()
    : savedWideOut_(wideOut().rdbuf(&wideOutBuf_)),
      savedNarrowOut_(narrowOut().rdbuf(&narrowOutTee_)),
      savedWideErr_(wideErr().rdbuf(&wideErrBuf_)),
      savedNarrowErr_(narrowErr().rdbuf(&narrowErrTee_)) {
  wideOut().clear();
  narrowOut().clear();
  wideErr().clear();
  narrowErr().clear();
}

Capture::~Capture() {
  wideOut().rdbuf(savedWideOut_);
  narrowOut().rdbuf(savedNarrowOut_);
  wideErr().rdbuf(savedWideErr_);
  narrowErr().rdbuf(savedNarrowErr_);
}

Silence::Silence()
    : savedWideOut_(wideOut().rdbuf(&wide_)),
      savedNarrowOut_(narrowOut().rdbuf(&narrow_)),
      savedWideErr_(wideErr().rdbuf(&wide_)),
      savedNarrowErr_(narrowErr().rdbuf(&narrow_)) {}

Silence::~Silence() {
  wideOut().rdbuf(savedWideOut_);
  narrowOut().rdbuf(savedNarrowOut_);
  wideErr().rdbuf(savedWideErr_);
  narrowErr().rdbuf(savedNarrowErr_);
}

}  // namespace varnok::console
