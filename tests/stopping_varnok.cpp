// stopping_varnok: the real program (the same libraries as Varnok, the same
// entry), stopped at a moment that a test chooses, so that a run cut short
// is tested at exactly that point and never by sleeping and hoping.
//
// The moment is the end of a line on standard output:
//   VARNOK_STOP_AFTER_LINE=N   once the N-th line has reached standard output
//   VARNOK_STOP_ACTION=        what happens then:
//     SIGINT, SIGTERM, SIGHUP  the signal is raised, as a user's Ctrl-C would
//     SIGINT-twice             SIGINT twice in a row (the second ends the run)
//     closed-pipe              waits until the reader has closed standard
//                              output (a pipe), as "head -n N" does
//     full-disk                the program's standard output becomes /dev/full
// Lines are counted as the program writes them to standard output; a flush
// that holds several lines counts them all before the moment is looked at.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

#include "app.h"
#include "console.h"
#include "worker_channel.h"

namespace {

class LineGate : public std::streambuf {
 public:
  LineGate(std::streambuf* target, long line, std::string action)
      : target_(target), line_(line), action_(std::move(action)) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] == '\n') ++seen_;
    }
    return target_->sputn(s, n);
  }

  int sync() override {
    const int synced = target_->pubsync();
    if (!acted_ && seen_ >= line_) {
      acted_ = true;
      act();
    }
    return synced;
  }

 private:
  void act() {
    // The real standard output is the supervisor's: the moment is when a
    // line reaches it, and what happens then happens there, as a user's
    // Ctrl-C or a reader's exit reaches the program. The supervisor answers
    // each of the worker's lines once it is written, so the worker goes on
    // only after the moment has come.
    if (base::supervision::hasChannel()) return;
    if (action_ == "SIGINT" || action_ == "SIGTERM" || action_ == "SIGHUP") {
      ::raise(action_ == "SIGINT" ? SIGINT : action_ == "SIGTERM" ? SIGTERM : SIGHUP);
    } else if (action_ == "SIGINT-twice") {
      ::raise(SIGINT);
      ::raise(SIGINT);
    } else if (action_ == "closed-pipe") {
      // A pipe's writing end polls as an error once its reader is gone;
      // asked for no event, poll waits for that alone (at most a minute).
      pollfd out{STDOUT_FILENO, /*events=*/0, 0};
      ::poll(&out, 1, /*timeout=*/60000);
    } else if (action_ == "full-disk") {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full >= 0) ::dup2(full, STDOUT_FILENO);
    }
  }

  std::streambuf* target_;
  long line_;
  std::string action_;
  long seen_ = 0;
  bool acted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const char* line = std::getenv("VARNOK_STOP_AFTER_LINE");
  const char* action = std::getenv("VARNOK_STOP_ACTION");
  // Both standard output streams reach this buffer: the wide one takes the
  // narrow one's buffer when it is first used, which is after this. It is
  // never destroyed, as the console's streams are not.
  if (line != nullptr) {
    std::ostream& out = varnok::console::narrowOut();
    out.rdbuf(new LineGate(out.rdbuf(), std::strtol(line, nullptr, 10), action != nullptr ? action : ""));
  }
  std::exit(varnok::runProgram(argc, argv));
}
