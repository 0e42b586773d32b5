#include "module_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "module_messages.h"
#include "modules.h"
#include "program_streams.h"
#include "trace_line.h"

namespace keystore::pkcs11 {
namespace {

// The anonymous file holds one byte more than a message keeps, so that a
// call that wrote more shows as truncated. It is sealed at that size: a
// write beyond it fails, so a module that writes without end costs no
// memory.
constexpr std::size_t kSinkSize = kMaxModuleMessage + 1;

using StreamStates = OutputCapture::StreamStates;

// Sink is the anonymous file the streams point at while calls are under
// way, made at the first capture and kept. Its lock guards the fields, and
// is held only while a call begins or ends.
struct Sink {
  std::mutex lock;
  int fd = -2;         // -2: not made yet; -1: cannot be made
  int underWay = 0;    // calls that began and have not ended
  bool active = false;  // descriptors 1 and 2 point at the sink
  off_t taken = 0;     // what calls have taken of the sink so far
  StreamStates states;  // of the C streams when the descriptors were pointed at the sink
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

// A write that the full sink refused marks a C stream failed, which is the
// module's failure, not the program's.
StreamStates statesNow() { return {std::ferror(stdout) == 0, std::ferror(stderr) == 0}; }

void restore(const StreamStates& before) {
  if (before.stdoutGood) std::clearerr(stdout);
  if (before.stderrGood) std::clearerr(stderr);
}

// pointAtSink points descriptors 1 and 2 at the sink, from the start; the
// program's copies of them are made first (program_streams.h).
bool pointAtSink(Sink& s) {
  base::programStreamFd(1);
  if (lseek(s.fd, 0, SEEK_SET) != 0) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  s.states = statesNow();
  dup2(s.fd, 1);
  dup2(s.fd, 2);
  s.taken = 0;
  return true;
}

void pointBack(Sink& s) {
  for (int stream = 1; stream <= 2; ++stream) {
    const int saved = base::programStreamFd(stream);
    if (saved >= 0) {
      dup2(saved, stream);
    } else {
      close(stream);  // it was closed before
    }
  }
  restore(s.states);
}

}  // namespace

OutputCapture::OutputCapture() {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  if (sinkFd(s) < 0) return;
  if (s.underWay == 0) s.active = pointAtSink(s);
  if (!s.active) return;
  ++s.underWay;
  joined_ = true;
  start_ = lseek(s.fd, 0, SEEK_CUR);
}

OutputCapture::~OutputCapture() {
  std::string dropped;
  bool truncated = false;
  finish(dropped, truncated);
}

void OutputCapture::finish(std::string& text, bool& truncated) {
  text.clear();
  truncated = false;
  if (!joined_) return;
  joined_ = false;
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  std::fflush(stdout);
  std::fflush(stderr);
  const off_t now = lseek(s.fd, 0, SEEK_CUR);
  // Only a call under way since the last part was taken may take the next:
  // then all of it came while this call ran.
  if (now > s.taken && start_ <= s.taken) {
    const std::size_t written = static_cast<std::size_t>(now - s.taken);
    const std::size_t kept = std::min<std::size_t>(written, kMaxModuleMessage);
    truncated = written > kMaxModuleMessage || static_cast<std::size_t>(now) >= kSinkSize;
    text.resize(kept);
    const ssize_t got = pread(s.fd, text.data(), kept, s.taken);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    s.taken = now;
  }
  if (--s.underWay == 0) {
    pointBack(s);
    s.active = false;
  }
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
