// POSIX: the PIN is asked for on the controlling terminal.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pin_callback.h"
#include "pin_prompt.h"
#include "progress.h"
#include "report.h"
#include "secret_bytes.h"
#include "stop_request.h"
#include "stop_signals.h"
#include "utf8.h"
#include "write_all.h"

namespace varnok {
namespace {

// While echo is off, a signal first gives the terminal its settings back and
// then has the effect it had before: a handler installed before runs (a
// stop request, say), a default action ends the process.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

volatile sig_atomic_t gTerminal = -1;
termios gSaved{};
struct sigaction gPrevious[kSignalCount];

extern "C" void restoreAndPassOn(int signal, siginfo_t* info, void* context) {
  if (gTerminal >= 0) tcsetattr(gTerminal, TCSANOW, &gSaved);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal) continue;
    const struct sigaction& previous = gPrevious[i];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
      // Delivered once this handler returns, with the default action.
      ::signal(signal, SIG_DFL);
      raise(signal);
    } else if (previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
    }
  }
}

std::string shownName(const wchar_t* tokenName) {
  return base::toUtf8(displayable(tokenName != nullptr ? tokenName : L""));
}

bool writeText(int fd, const std::string& text) { return base::writeAll(fd, text.data(), text.size()); }

// readLine reads one line from the terminal into pin, byte by byte, so that
// nothing beyond it is read: true only when it ended with Enter. A line
// longer than capacity is read to its end and refused.
bool readLine(int fd, const termios& quiet, unsigned char* pin, std::size_t capacity, std::size_t& size) {
  size = 0;
  bool tooLong = false;
  for (;;) {
    // A stop that comes after the prompt showed and before the read began
    // ends the wait instead of leaving the read blocked.
    if (!waitForDescriptor(fd, [&] { tcsetattr(fd, TCSANOW, &quiet); })) return false;
    unsigned char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) {
      if (base::stopRequested()) return false;
      // A signal that asked for no stop may have given echo back.
      tcsetattr(fd, TCSANOW, &quiet);
      continue;
    }
    if (got <= 0) return false;  // the input ended before the line did
    if (c == '\n') break;
    if (size < capacity) {
      pin[size++] = c;
    } else {
      tooLong = true;
    }
    base::secureZero(&c, sizeof c);
  }
  if (size > 0 && pin[size - 1] == '\r') --size;
  return !tooLong;
}

bool askOnTerminal(keystore::PinPrompt prompt, const wchar_t* tokenName, unsigned char* pin, std::size_t capacity,
                   std::size_t* size) {
  if (base::stopRequested()) return false;
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // The live progress line stays off the terminal while the prompt is on it.
  const progress::Hold hold;
  if (prompt == keystore::PinPrompt::OnReader) {
    writeText(fd, "Enter the PIN of " + shownName(tokenName) + " on the token's own reader.\n");
    close(fd);
    return true;
  }
  termios saved{};
  if (pin == nullptr || size == nullptr || tcgetattr(fd, &saved) != 0) {
    close(fd);
    return false;
  }
  gSaved = saved;
  gTerminal = fd;
  struct sigaction restore {};
  restore.sa_sigaction = restoreAndPassOn;
  restore.sa_flags = SA_SIGINFO;  // no SA_RESTART: a signal ends the read
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &restore, &gPrevious[i]);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;
  // Echo goes off before the prompt shows: what is typed (or pasted) as soon
  // as the prompt appears is then neither echoed nor flushed away.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  writeText(fd, "PIN for " + shownName(tokenName) + ": ");
  std::size_t read = 0;
  const bool ended = readLine(fd, quiet, pin, capacity, read);
  tcsetattr(fd, TCSAFLUSH, &saved);
  for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  gTerminal = -1;
  writeText(fd, "\n");
  close(fd);
  if (!ended || read == 0) {
    base::secureZero(pin, capacity);
    return false;
  }
  *size = read;
  return true;
}

}  // namespace

void installPinPrompt() { keystore::setPinCallback(askOnTerminal); }

}  // namespace varnok
