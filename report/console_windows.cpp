// Windows: the narrow streams are the runtime's own; the wide streams are our
// own std::wostreams that write onto the narrow streams' byte buffers.
//
// The runtime's std::wcout converts each wide character through the C
// locale, which the program never changes. A character above U+00FF has no
// byte there: the conversion fails, the stream turns bad and drops the rest of
// that write, its line end included, and everything after it. (Seen under
// Wine 8.0 with mingw-w64's runtime: L"A\u20ACB" writes "A" and then nothing.)
// Clearing the state after each write would still lose the rest of the line.
//
// So each wide character becomes one byte here: U+0000 to U+00FF the byte of
// the same value, which is exactly what the runtime's conversion gives for
// them, and anything else '?', one per code point. The bytes go through the
// narrow stream's buffer of the moment, so wide and narrow lines keep their
// order, and the C runtime still turns "\n" into the console's "\r\n".
#include <cstdint>
#include <iostream>
#include <string>

#include "console.h"

namespace varnok::console {
namespace {

// ByteStreamBuf is a wide stream buffer without a buffer of its own: every
// wide character is turned into one byte and handed at once to the buffer
// that target has at that moment. It fails only when that buffer does.
class ByteStreamBuf : public std::wstreambuf {
 public:
  explicit ByteStreamBuf(std::ostream& target) : target_(target) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char_type c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char_type* s, std::streamsize n) override {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (std::streamsize i = 0; i < n; ++i) {
      const auto code = static_cast<std::uint32_t>(static_cast<std::uint16_t>(s[i]));
      if (code <= 0xFFu) {
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(code)));
        continue;
      }
      // A surrogate pair is one code point, shown as one '?'.
      if (code >= 0xD800u && code <= 0xDBFFu && i + 1 < n) {
        const auto low = static_cast<std::uint32_t>(static_cast<std::uint16_t>(s[i + 1]));
        if (low >= 0xDC00u && low <= 0xDFFFu) ++i;
      }
      bytes.push_back('?');
    }
    std::streambuf* target = target_.rdbuf();
    if (target == nullptr) return 0;
    const auto size = static_cast<std::streamsize>(bytes.size());
    return target->sputn(bytes.data(), size) == size ? n : 0;
  }

  int sync() override {
    std::streambuf* target = target_.rdbuf();
    return target == nullptr ? -1 : target->pubsync();
  }

 private:
  std::ostream& target_;
};

}  // namespace

std::ostream& narrowOut() { return std::cout; }
std::ostream& narrowErr() { return std::cerr; }

std::wostream& wideOut() {
  static ByteStreamBuf buffer(std::cout);
  static std::wostream stream(&buffer);
  return stream;
}

std::wostream& wideErr() {
  static ByteStreamBuf buffer(std::cerr);
  static std::wostream stream(&buffer);
  return stream;
}

}  // namespace varnok::console
