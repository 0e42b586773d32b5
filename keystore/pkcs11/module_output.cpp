#include "module_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module_messages.h"
#include "modules.h"
#include "program_streams.h"
#include "trace_line.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#define VARNOK_SANITIZER_REPORTS 1
#endif

namespace keystore::pkcs11 {
namespace {

// The anonymous file holds one byte more than a message keeps, so that a
// call that wrote more shows as truncated. It is sealed at that size: a
// write beyond it fails, so a module that writes without end costs no
// memory.
constexpr std::size_t kSinkSize = kMaxModuleMessage + 1;

using StreamStates = OutputCapture::StreamStates;

// Sink is the anonymous file the streams point at while calls or holds are
// under way, made at the first capture and kept. Its lock guards the
// fields, and is held only while a call or hold begins or ends.
struct Sink {
  std::mutex lock;
  int fd = -2;          // -2: not made yet; -1: cannot be made
  int underWay = 0;     // calls and holds that began and have not ended
  int calls = 0;        // of them, the calls
  bool active = false;  // descriptors 1 and 2 point at the sink
  bool rewound = true;  // the sink's offset is at its start
  off_t taken = 0;      // what calls have taken of the sink so far
  StreamStates states;  // of the C streams when the descriptors were pointed at the sink
  // The last call that ended while the descriptors point at the sink, to
  // which what is left at the end is handed on.
  Module* lastModule = nullptr;
  const char* lastFunction = nullptr;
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
#ifdef VARNOK_SANITIZER_REPORTS
  // A sanitizer's report, written while the descriptors point at the sink,
  // goes to the program's standard error, not into a module's output.
  const int programErrors = base::programStreamFd(2);
  if (s.fd >= 0 && programErrors >= 0) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(programErrors)));
  }
#endif
  return s.fd;
}

// A write that the full sink refused marks a C stream failed, which is the
// module's failure, not the program's.
StreamStates statesNow() { return {std::ferror(stdout) == 0, std::ferror(stderr) == 0}; }

void restore(const StreamStates& before) {
  if (before.stdoutGood) std::clearerr(stdout);
  if (before.stderrGood) std::clearerr(stderr);
}

// pointAtSink points descriptors 1 and 2 at the sink, whose offset is at
// its start; the program's copies of them are made first
// (program_streams.h).
void pointAtSink(Sink& s) {
  base::programStreamFd(1);
  std::fflush(stdout);
  std::fflush(stderr);
  s.states = statesNow();
  dup2(s.fd, 1);
  dup2(s.fd, 2);
  s.taken = 0;
  s.lastModule = nullptr;
  s.lastFunction = nullptr;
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

// join counts a call or hold in, pointing the descriptors at the sink when
// it is the first: false when nothing is held back.
bool join(Sink& s) {
  if (sinkFd(s) < 0) return false;
  if (s.underWay == 0) {
    if (!s.rewound) s.rewound = lseek(s.fd, 0, SEEK_SET) == 0;
    s.active = s.rewound;
    if (s.active) pointAtSink(s);
  }
  if (!s.active) return false;
  ++s.underWay;
  return true;
}

// Part is what of the sink one end takes.
struct Part {
  std::string text;
  bool truncated = false;
  Module* module = nullptr;
  const char* function = nullptr;
};

// takeLocked takes what was written since the last part was taken, up to
// now, into the part.
void takeLocked(Sink& s, off_t now, Part& part) {
  const std::size_t written = static_cast<std::size_t>(now - s.taken);
  const std::size_t kept = std::min<std::size_t>(written, kMaxModuleMessage);
  part.truncated = written > kMaxModuleMessage || static_cast<std::size_t>(now) >= kSinkSize;
  part.text.resize(kept);
  const ssize_t got = pread(s.fd, part.text.data(), kept, s.taken);
  part.text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  s.taken = now;
}

// leaveLocked counts a call or hold out. The last to end takes what no
// call took (for the last call that ended, else for module), points the
// descriptors back and puts the sink's offset back at its start.
void leaveLocked(Sink& s, off_t now, Module& module, Part& leftover) {
  if (--s.underWay != 0) return;
  if (now > s.taken) {
    takeLocked(s, now, leftover);
    leftover.module = s.lastModule != nullptr ? s.lastModule : &module;
    leftover.function = s.lastFunction != nullptr ? s.lastFunction : "its calls";
  }
  pointBack(s);
  s.active = false;
  s.rewound = now == 0 || lseek(s.fd, 0, SEEK_SET) == 0;
}

void deliver(const Part& part) {
  if (!part.text.empty() && part.module != nullptr) {
    deliverModuleOutput(*part.module, part.function, part.text, part.truncated);
  }
}

// The messages of the calls a thread makes within its holds wait for the
// end of its last hold, so that the sink hears them as it would hear a call
// made alone: once the call is over and the descriptors are (as far as this
// thread is concerned) the program's again. Kept without a destructor, as
// holds may be taken at exit, after the thread's own objects are gone; the
// waiting messages exist only while a hold does.
struct HeldMessages {
  int holds;
  std::vector<Part>* parts;
};

HeldMessages& heldMessages() {
  thread_local HeldMessages held{0, nullptr};
  return held;
}

void tellSink(const Part& part) {
  const ModuleMessageSink target = moduleMessageSinkSlot().load();
  if (target == nullptr) return;
  ModuleMessage message;
  message.kind = ModuleMessage::Kind::Output;
  message.module = part.module->name.c_str();
  message.function = part.function;
  message.text = part.text.data();
  message.size = part.text.size();
  message.truncated = part.truncated;
  message.ofOpenProvider = part.module->openSessions.load() > 0;
  target(message);
}

}  // namespace

OutputCapture::OutputCapture(Module& module, const char* function) : module_(module), function_(function) {
  Sink& s = sink();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!join(s)) return;
  joined_ = true;
  // Alone among calls, the call's part begins where the last part taken
  // ended: what was written since, within a hold, came while no call was
  // under way. Else it begins now.
  start_ = s.calls == 0 ? s.taken : lseek(s.fd, 0, SEEK_CUR);
  ++s.calls;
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
  Part mine, leftover;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    std::fflush(stdout);
    std::fflush(stderr);
    const off_t now = lseek(s.fd, 0, SEEK_CUR);
    // Only a call under way since the last part was taken may take the
    // next: then all of it came while this call ran.
    if (now > s.taken && start_ <= s.taken) takeLocked(s, now, mine);
    --s.calls;
    s.lastModule = &module_;
    s.lastFunction = function_;
    leaveLocked(s, now, module_, leftover);
  }
  text = std::move(mine.text);
  truncated = mine.truncated;
  deliver(leftover);
}

OutputHold::OutputHold(Module& module) : module_(module) {
  Sink& s = sink();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    joined_ = join(s);
  }
  if (joined_) ++heldMessages().holds;
}

OutputHold::~OutputHold() {
  if (!joined_) return;
  Sink& s = sink();
  Part leftover;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // What is left is only looked for by the last to end.
    if (s.underWay == 1) {
      std::fflush(stdout);
      std::fflush(stderr);
    }
    const off_t now = s.underWay == 1 ? lseek(s.fd, 0, SEEK_CUR) : 0;
    leaveLocked(s, now, module_, leftover);
  }
  deliver(leftover);  // after what this thread's calls wrote before it
  HeldMessages& mine = heldMessages();
  if (--mine.holds > 0 || mine.parts == nullptr) return;
  const std::unique_ptr<std::vector<Part>> parts(mine.parts);
  mine.parts = nullptr;
  for (const Part& part : *parts) tellSink(part);
}

void deliverModuleOutput(Module& module, const char* function, const std::string& text, bool truncated) {
  traceModuleOutput(module.name, function, text, truncated);
  if (moduleMessageSinkSlot().load() == nullptr) return;
  HeldMessages& mine = heldMessages();
  if (mine.holds > 0) {
    if (mine.parts == nullptr) mine.parts = new std::vector<Part>;
    mine.parts->push_back(Part{text, truncated, &module, function});
    return;
  }
  tellSink(Part{text, truncated, &module, function});
}

}  // namespace keystore::pkcs11
