// console.h: the four standard streams that the program writes to.
//
// Lines are written to wide standard output (report lines, listings, the
// prompt), narrow standard output (the usage block of the help), narrow
// standard error (warnings and errors) and wide standard error (the line for a
// provider that cannot be opened). On Linux the wide streams are our own
// std::wostreams that encode UTF-8 onto the narrow stream's bytes, so wide and
// narrow lines keep their order and no character ever makes a stream fail. On
// Windows the narrow streams are the runtime's own and the wide streams are
// our own: a stream that is a console gets wide text through WriteConsoleW,
// so the console shows every character whatever its code page; a redirected
// one gets each character up to U+00FF as the byte of the same value (as the
// runtime's conversion does) and any other as '?', over the narrow stream's
// buffer. No character silences later output there either
// (console_windows.h).
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace varnok::console {

std::wostream& wideOut();
std::ostream& narrowOut();
std::ostream& narrowErr();
std::wostream& wideErr();

// endLine writes the stream's newline character and flushes, so that lines on
// different streams reach the console in the order in which they were written.
void endLine(std::wostream& stream);
void endLine(std::ostream& stream);

// flush flushes the stream, for text that ends without a line (the prompt).
void flush(std::wostream& stream);

// A write to standard output that fails (a closed pipe, a full disk) is
// noticed where a line ends (endLine, flush): it requests the run's stop
// (base::requestStop with base::kOutputFailed), once. Later writes to the
// failed stream do nothing; they neither block nor end the process.
// standardOutputError is the system's text for that failure ("Broken pipe"),
// empty when none was noticed or the system has none.
const std::string& standardOutputError();

// attachToSupervisor (Windows) makes the four streams of a worker write
// through its supervisor (base/worker_channel.h), which writes each piece
// to its own real stream: a console there gets wide text as a console does.
void attachToSupervisor();

// failedWriteText is the system's text for the error of the write that has
// just failed (errno on Linux, GetLastError on Windows), in ASCII and without
// a closing period; empty when the system has none.
std::string failedWriteText();

// Utf8StreamBuf is a wide stream buffer without a buffer of its own: every wide
// character is encoded as UTF-8 and handed to the target byte buffer at once.
// A value that is no Unicode scalar (a lone surrogate, or above 0x10FFFF) is
// written as U+FFFD, so no character makes the wide stream fail.
class Utf8StreamBuf : public std::wstreambuf {
 public:
  explicit Utf8StreamBuf(std::streambuf* target) : target_(target) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* target_;
};

// Capture swaps the buffers of all four streams for its lifetime, so that a test
// sees what each stream received. out() holds both standard output streams in
// the order written, err() both standard error streams; wide text is UTF-8.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& wideOutOnly() const { return wideOut_; }
  const std::string& narrowOutOnly() const { return narrowOut_; }

 private:
  class Tee : public std::streambuf {
   public:
    Tee(std::string& own, std::string& merged) : own_(own), merged_(merged) {}

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    std::string& own_;
    std::string& merged_;
  };

  std::string out_, err_, wideOut_, narrowOut_, wideErr_, narrowErr_;
  Tee wideOutTee_{wideOut_, out_};
  Tee narrowOutTee_{narrowOut_, out_};
  Tee wideErrTee_{wideErr_, err_};
  Tee narrowErrTee_{narrowErr_, err_};
  Utf8StreamBuf wideOutBuf_{&wideOutTee_};
  Utf8StreamBuf wideErrBuf_{&wideErrTee_};
  std::wstreambuf* savedWideOut_;
  std::streambuf* savedNarrowOut_;
  std::wstreambuf* savedWideErr_;
  std::streambuf* savedNarrowErr_;
};

// Silence sends what is written to the four streams nowhere for its
// lifetime, and then gives each stream back the buffer it had.
class Silence {
 public:
  Silence();
  ~Silence();
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  template <typename Char>
  class Discard : public std::basic_streambuf<Char> {
   protected:
    using typename std::basic_streambuf<Char>::int_type;
    int_type overflow(int_type ch) override { return std::basic_streambuf<Char>::traits_type::not_eof(ch); }
    std::streamsize xsputn(const Char*, std::streamsize n) override { return n; }
  };

  Discard<char> narrow_;
  Discard<wchar_t> wide_;
  std::wstreambuf* savedWideOut_;
  std::streambuf* savedNarrowOut_;
  std::wstreambuf* savedWideErr_;
  std::streambuf* savedNarrowErr_;
};

}  // namespace varnok::console
