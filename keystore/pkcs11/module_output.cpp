#include "module_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "module_messages.h"
#include "modules.h"
#include "trace_line.h"

namespace keystore::pkcs11 {
namespace {

// The anonymous file holds one byte more than a message keeps, so that a
// call that wrote more shows as truncated. It is sealed at that size: a
// write beyond it fails, so a module that writes without end costs no
// memory.
constexpr std::size_t kSinkSize = kMaxModuleMessage + 1;

// Sink is the anonymous file the streams point at during a capture, made at
// the first capture and kept; depth counts captures under way on the thread
// that holds the lock.
struct Sink {
  std::recursive_mutex lock;
  int fd = -2;  // -2: not made yet; -1: cannot be made
  int depth = 0;
  bool written = false;  // the last capture moved the file's offset
  // The program's standard output and standard error, kept as copies made
  // at the first capture (nothing in the program points fds 1 and 2
  // elsewhere), so that a capture costs two dup2 calls each way.
  int saved[2] = {-2, -2};
};

Sink& sink() {
  static Sink* instance = new Sink;  // never destroyed: captures may run at exit
  return *instance;
}

int sinkFd(Sink& s) {
  if (s.fd != -2) return s.fd;
  int fd = memfd_create("varnok-module-output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0 && (ftruncate(fd, static_cast<off_t>(kSinkSize)) != 0 ||
                  fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)) {
    close(fd);
    fd = -1;
  }
  s.fd = fd < 0 ? -1 : fd;
  return s.fd;
}

// What a capture gives back to the program's streams: a
// write that the full sink refused marks a stream failed, which is the
// module's failure, not the program's.
using StreamStates = OutputCapture::StreamStates;

StreamStates statesNow() {
  return {std::ferror(stdout) == 0, std::ferror(stderr) == 0, std::cout.good(), std::cerr.good()};
}

void restore(const StreamStates& before) {
  if (before.stdoutGood) std::clearerr(stdout);
  if (before.stderrGood) std::clearerr(stderr);
  if (before.coutGood) std::cout.clear();
  if (before.cerrGood) std::cerr.clear();
}

}  // namespace

OutputCapture::OutputCapture() {
  Sink& s = sink();
  // The lock is held until the capture ends, so that no other thread takes
  // the streams meanwhile.
  s.lock.lock();
  held_ = true;
  if (++s.depth != 1 || sinkFd(s) < 0) return;
  if (s.written) {
    if (lseek(s.fd, 0, SEEK_SET) != 0) return;
    s.written = false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  states_ = statesNow();
  for (int stream = 1; stream <= 2; ++stream) {
    int& saved = s.saved[stream - 1];
    if (saved == -2) saved = fcntl(stream, F_DUPFD_CLOEXEC, 3);
    saved_[stream - 1] = saved;
    dup2(s.fd, stream);
  }
  active_ = true;
}

OutputCapture::~OutputCapture() {
  std::string dropped;
  bool truncated = false;
  finish(dropped, truncated);
}

void OutputCapture::finish(std::string& text, bool& truncated) {
  text.clear();
  truncated = false;
  if (!held_) return;
  Sink& s = sink();
  if (active_) {
    active_ = false;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 1; stream <= 2; ++stream) {
      const int saved = saved_[stream - 1];
      if (saved >= 0) {
        dup2(saved, stream);
      } else {
        close(stream);  // it was closed before
      }
    }
    restore(states_);
    const off_t written = lseek(s.fd, 0, SEEK_CUR);
    if (written > 0) {
      s.written = true;
      const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(written), kMaxModuleMessage);
      truncated = static_cast<std::size_t>(written) > kMaxModuleMessage;
      text.resize(kept);
      const ssize_t got = pread(s.fd, text.data(), kept, 0);
      text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
  }
  --s.depth;
  held_ = false;
  s.lock.unlock();
}

void deliverModuleOutput(Module& module, const char* function, const std::string& text, bool truncated) {
  traceModuleOutput(module.name, function, text, truncated);
  const ModuleMessageSink target = moduleMessageSinkSlot().load();
  if (target == nullptr) return;
  ModuleMessage message;
  message.kind = ModuleMessage::Kind::Output;
  message.module = module.name.c_str();
  message.function = function;
  message.text = text.data();
  message.size = text.size();
  message.truncated = truncated;
  message.ofOpenProvider = module.openSessions.load() > 0;
  target(message);
}

}  // namespace keystore::pkcs11
