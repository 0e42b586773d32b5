// Linux: the four streams are our own. The narrow ones write to
// descriptors 1 and 2, or, in a worker under a supervisor (whose 1 and 2 a
// PKCS#11 module may be writing to), through the supervisor's channel
// (base/worker_channel.h); the wide ones encode UTF-8 onto the narrow ones'
// bytes. A C stream's orientation is fixed by its first use, and
// in the C locale a wide character above 127 would put std::wcout into a
// failed state, so the runtime's wide streams are never used.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "console.h"
#include "progress.h"
#include "stop_request.h"
#include "worker_channel.h"
#include "terminal.h"

namespace varnok::console {
namespace {

// DescriptorBuf is a byte stream buffer over a file descriptor: it keeps
// what is written until it is flushed (each line end is) or full. A write
// that fails fails the stream; one interrupted by a signal is tried again
// unless the signal asked the run to stop, so that Ctrl-C ends a write that
// blocks on a full pipe.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int stream) : stream_(stream) { setp(buffer_, buffer_ + sizeof buffer_); }
  DescriptorBuf(const DescriptorBuf&) = delete;
  DescriptorBuf& operator=(const DescriptorBuf&) = delete;

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* at = pbase();
    std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + sizeof buffer_);
    if (size == 0) return true;
    // The live progress line goes off the terminal first.
    const progress::ConsoleWrite write(at, size);
    // A worker writes through its supervisor, which answers as the real
    // stream did (base/worker_channel.h).
    if (base::supervision::hasChannel()) return base::supervision::writeStream(stream_, at, size);
    const int fd = stream_;
    while (size > 0) {
      const ssize_t n = ::write(fd, at, size);
      if (n < 0 && errno == EINTR && !base::stopRequested()) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int stream_;  // 1 or 2
  char buffer_[4096];
};

// The buffers, like the runtime's own streams, outlive every static object
// that might still write at exit; what is left unflushed then is written.
struct Buffers {
  DescriptorBuf out{1};
  DescriptorBuf err{2};
};

extern "C" void flushAtExit();

Buffers& buffers() {
  static Buffers* made = [] {
    auto* b = new Buffers;
    std::atexit(flushAtExit);
    return b;
  }();
  return *made;
}

extern "C" void flushAtExit() {
  buffers().out.pubsync();
  buffers().err.pubsync();
}

}  // namespace

bool ownStandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

unsigned ownStandardErrorColumns() {
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string failedWriteText() { return errno != 0 ? std::strerror(errno) : ""; }

std::ostream& narrowOut() {
  static auto* stream = new std::ostream(&buffers().out);
  return *stream;
}

std::ostream& narrowErr() {
  static auto* stream = new std::ostream(&buffers().err);
  return *stream;
}

// A wide stream writes onto the buffer its narrow stream has when the wide
// one is first used.
std::wostream& wideOut() {
  static auto* stream = new std::wostream(new Utf8StreamBuf(narrowOut().rdbuf()));
  return *stream;
}

std::wostream& wideErr() {
  static auto* stream = new std::wostream(new Utf8StreamBuf(narrowErr().rdbuf()));
  return *stream;
}

}  // namespace varnok::console
