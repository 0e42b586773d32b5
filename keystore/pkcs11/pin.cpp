/*
 * Gets a token's PIN from a file or from the user at the controlling terminal, and writes messages
 * to that terminal. A file source passes through URI decoding, a check of the opened file and a
 * bounded read. The prompt saves the terminal settings in globals, because a signal handler has to
 * restore them if the process is ended while echo is off. Those globals and the process-wide
 * handlers mean that only one prompt may run at a time.
 */
#include "pin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

constexpr std::size_t kMaxPinFile = 4096;
constexpr std::size_t kMaxTypedPin = 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// fileUriPath gives the local path of a file: URI (RFC 8089): false for
// another host or a broken percent sequence.
bool fileUriPath(const std::string& uri, std::string& path) {
  std::string rest = uri.substr(5);  // after "file:"
  if (rest.compare(0, 2, "//") == 0) {
    const std::size_t slash = rest.find('/', 2);
    const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && host != "localhost") return false;
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  path.clear();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must lie within the string before they are read. "%2F" gives 2 * 16 + 15 = 47, a
    // slash.
    if (i + 2 >= rest.size() || hexValue(rest[i + 1]) < 0 || hexValue(rest[i + 2]) < 0) return false;
    path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
    i += 2;
  }
  // Only an absolute path is accepted, so "file:pin" and a URI with a host but no path are
  // refused.
  return !path.empty() && path[0] == '/';
}

void dropLineBreak(base::SecretBytes& pin) {
  // The order matters: "1234\r\n" loses first the \n, then the \r. Just one break goes, so
  // "1234\n\n" keeps a \n.
  if (!pin.empty() && pin.back() == '\n') pin.pop_back();
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
}

// While echo is off, a signal that ends the process first gives the terminal
// its settings back.
int gTerminal = -1;
// Holds the settings to restore; the handler uses it only while gTerminal is not negative.
termios gSaved{};
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndRaise(int signal) {
  if (gTerminal >= 0) tcsetattr(gTerminal, TCSAFLUSH, &gSaved);
  ::signal(signal, SIG_DFL);
  // With the default action back in place, raising the signal again ends the process as that
  // signal would have, so the parent sees the true cause. The signal is blocked while its handler
  // runs and takes effect on return.
  raise(signal);
}

// Goes on after a partial write or an interruption and gives up silently on any other error.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

int openTerminal() { return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

}  // namespace

std::string shownOnTerminal(const std::wstring& name) {
  std::wstring shown = name;
  for (wchar_t& c : shown) {
    // Covers the C0 controls, DEL and the C1 controls, so an escape character (0x1B) in a name
    // cannot start a terminal sequence.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = L'.';
  }
  return base::toUtf8(shown);
}

SECURITY_STATUS readPinSource(const std::string& source, base::SecretBytes& pin) {
  std::string path = source;
  if (source.compare(0, 5, "file:") == 0 && !fileUriPath(source, path)) return NTE_INVALID_PARAMETER;
  if (path.empty() || path[0] == '|') return NTE_INVALID_PARAMETER;
  // Not blocking: a FIFO or a device named as the source must not hang the
  // run; it is refused below as no regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return NTE_INVALID_PARAMETER;
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so it concerns the very file that
  // is read next.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxPinFile)) {
    close(fd);
    return NTE_INVALID_PARAMETER;
  }
  // One byte more than allowed: a file that grew after the size check fills 4097 bytes and is
  // refused below, not cut to 4096.
  pin.assign(kMaxPinFile + 1, 0);
  std::size_t size = 0;
  while (size < pin.size()) {
    const ssize_t got = read(fd, pin.data() + size, pin.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      pin.clear();
      return NTE_INVALID_PARAMETER;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  if (size > kMaxPinFile) {
    pin.clear();
    return NTE_INVALID_PARAMETER;
  }
  pin.resize(size);
  dropLineBreak(pin);
  return pin.empty() ? NTE_INVALID_PARAMETER : ERROR_SUCCESS;
}

bool promptForPin(const std::wstring& tokenName, base::SecretBytes& pin) {
  const int fd = openTerminal();
  if (fd < 0) return false;
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return false;
  }
  gTerminal = fd;
  gSaved = saved;
  struct sigaction previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
  struct sigaction restore {};
  restore.sa_handler = restoreTerminalAndRaise;
  sigemptyset(&restore.sa_mask);
  // The handlers go in after gTerminal and gSaved are set and before echo goes off, so there is no
  // moment with echo off and nothing to restore it.
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    sigaction(kEndingSignals[i], &restore, &previous[i]);
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  // Line mode stays on, so the user can still correct typing before Enter.
  quiet.c_lflag |= ICANON;
  // Echo goes off before the prompt shows: what is typed (or pasted) as soon
  // as the prompt appears is then neither echoed nor flushed away.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  const std::string prompt = "PIN for " + shownOnTerminal(tokenName) + ": ";
  writeAll(fd, prompt.data(), prompt.size());

  pin.clear();
  // Reserving the full limit keeps push_back from moving the PIN to a new buffer as it grows.
  pin.reserve(kMaxTypedPin);
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line like Enter does; the function still returns true
    // with what was read.
    if (got <= 0 || c == '\n') break;
    if (pin.size() < kMaxTypedPin) pin.push_back(static_cast<unsigned char>(c));
    base::secureZero(&c, sizeof c);
  }
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();

  // The settings come back before the old handlers do, so a signal in between still finds a
  // restored terminal.
  tcsetattr(fd, TCSAFLUSH, &saved);
  for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  gTerminal = -1;
  // The user's Enter was not echoed, so the cursor still stands behind the prompt.
  writeAll(fd, "\n", 1);
  close(fd);
  return true;
}

// Writes the line as given; a token's name in it needs shownOnTerminal first.
void tellTerminal(const std::string& line) {
  const int fd = openTerminal();
  if (fd < 0) return;
  writeAll(fd, line.data(), line.size());
  writeAll(fd, "\n", 1);
  close(fd);
}

}  // namespace keystore::pkcs11
