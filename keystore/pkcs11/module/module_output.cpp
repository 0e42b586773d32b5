#include "module/module_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module_messages.h"
#include "module/module_identity.h"
#include "program_streams.h"
#include "module/trace_line.h"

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
// under way, made at the first capture and kept. Its lock is held while a
// call or hold begins or ends the sink's use, and while a part is taken.
// A call or hold that begins or ends while another hold keeps the
// descriptors on the sink takes no lock unless it finds something to take,
// so that many threads working within holds do not wait for each other: the
// counts, the offset taken to and the last call are atomic for that.
struct Sink {
  std::mutex lock;
  int fd = -2;                    // -2: not made yet; -1: cannot be made
  // The sink mapped for reading, to see without a system call whether
  // anything was written past a point: null when it cannot be mapped.
  const unsigned char* mapped = nullptr;
  std::atomic<int> underWay{0};   // calls and holds that began and have not ended
  std::atomic<int> calls{0};      // of them, the calls (and the calls within holds)
  bool active = false;            // descriptors 1 and 2 point at the sink
  bool rewound = true;            // the sink's offset is at its start
  std::atomic<off_t> taken{0};    // what calls have taken of the sink so far
  StreamStates states;            // of the C streams when the descriptors were pointed at the sink
  // The last call that ended while the descriptors point at the sink, to
  // which what is left at the end is handed on. The two are stored apart:
  // of calls that end at the same moment, either may be the last.
  std::atomic<ModuleIdentity*> lastModule{nullptr};
  std::atomic<const char*> lastFunction{nullptr};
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
  if (s.fd >= 0) {
    void* view = mmap(nullptr, kSinkSize, PROT_READ, MAP_SHARED, s.fd, 0);
    s.mapped = view == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(view);
  }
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

// The sink is all zero bytes past what was written: what calls take is
// zeroed again (eraseTaken). So the first byte past a point tells whether
// anything was written past it, without a system call (lseek on a file
// that many descriptors share takes a lock in the kernel, which threads
// would wait for). A module's output that begins with a zero byte so goes
// unseen until the next lseek, at the latest when the last call or hold
// ends, which hands it on. Without the mapping, the offset is asked for.
bool writtenSince(const Sink& s, off_t at) {
  if (s.mapped == nullptr || static_cast<std::size_t>(at) >= kSinkSize) return true;
  return __atomic_load_n(s.mapped + at, __ATOMIC_RELAXED) != 0;
}

// offsetNow is where the next write to the sink lands, once anything was
// written past taken.
off_t offsetNow(const Sink& s, off_t taken) { return writtenSince(s, taken) ? lseek(s.fd, 0, SEEK_CUR) : taken; }

// eraseTaken zeroes the sink from from to to, a part taken.
void eraseTaken(const Sink& s, off_t from, off_t to) {
  static const unsigned char kZeros[4096] = {};
  while (from < to) {
    const std::size_t chunk = std::min<std::size_t>(sizeof kZeros, static_cast<std::size_t>(to - from));
    const ssize_t written = pwrite(s.fd, kZeros, chunk, from);
    if (written <= 0) return;
    from += written;
  }
}

// A write that the full sink refused marks a C stream failed, which is the
// module's failure, not the program's.
StreamStates statesNow() { return {std::ferror(stdout) == 0, std::ferror(stderr) == 0}; }

// flushStreams flushes the C streams that hold anything, so that a
// module's stdio output reaches the descriptors; an empty stream costs no
// lock.
void flushStreams() {
  if (__fpending(stdout) > 0) std::fflush(stdout);
  if (__fpending(stderr) > 0) std::fflush(stderr);
}

void restore(const StreamStates& before) {
  if (before.stdoutGood) std::clearerr(stdout);
  if (before.stderrGood) std::clearerr(stderr);
}

// pointAtSink points descriptors 1 and 2 at the sink, whose offset is at
// its start; the program's copies of them are made first
// (program_streams.h).
void pointAtSink(Sink& s) {
  base::programStreamFd(1);
  flushStreams();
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

// joinLocked counts a call or hold in, pointing the descriptors at the sink
// when it is the first: false when nothing is held back.
bool joinLocked(Sink& s) {
  if (sinkFd(s) < 0) return false;
  if (s.underWay.load() == 0) {
    if (!s.rewound) s.rewound = lseek(s.fd, 0, SEEK_SET) == 0;
    s.active = s.rewound;
    if (s.active) pointAtSink(s);
  }
  if (!s.active) return false;
  s.underWay.fetch_add(1);
  return true;
}

// joinAlongside counts a hold in without the lock when another call or hold
// keeps the descriptors on the sink: false when none is under way.
bool joinAlongside(Sink& s) {
  int count = s.underWay.load();
  while (count > 0) {
    if (s.underWay.compare_exchange_weak(count, count + 1)) return true;
  }
  return false;
}

// leaveAlongside counts a hold out without the lock when it is not the last:
// false when it is.
bool leaveAlongside(Sink& s) {
  int count = s.underWay.load();
  while (count > 1) {
    if (s.underWay.compare_exchange_weak(count, count - 1)) return true;
  }
  return false;
}

// Part is what of the sink one end takes.
struct Part {
  std::string text;
  bool truncated = false;
  ModuleIdentity* module = nullptr;
  const char* function = nullptr;
};

// takeLocked takes what was written since the last part was taken, up to
// now, into the part.
void takeLocked(Sink& s, off_t now, Part& part) {
  const off_t from = s.taken.load();
  const std::size_t written = static_cast<std::size_t>(now - from);
  const std::size_t kept = std::min<std::size_t>(written, kMaxModuleMessage);
  part.truncated = written > kMaxModuleMessage || static_cast<std::size_t>(now) >= kSinkSize;
  part.text.resize(kept);
  const ssize_t got = pread(s.fd, part.text.data(), kept, from);
  part.text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  eraseTaken(s, from, now);
  s.taken.store(now);
}

// leaveLocked counts a call or hold out. The last to end takes what no
// call took (for the last call that ended, else for module), points the
// descriptors back and puts the sink's offset back at its start. Once the
// count is down to none, no one joins without the lock.
void leaveLocked(Sink& s, ModuleIdentity& module, Part& leftover) {
  int count = s.underWay.load();
  for (;;) {
    if (count > 1) {
      if (s.underWay.compare_exchange_weak(count, count - 1)) return;
    } else if (s.underWay.compare_exchange_weak(count, 0)) {
      break;
    }
  }
  flushStreams();
  const off_t now = lseek(s.fd, 0, SEEK_CUR);
  if (now > s.taken.load()) {
    takeLocked(s, now, leftover);
    ModuleIdentity* last = s.lastModule.load();
    const char* function = s.lastFunction.load();
    leftover.module = last != nullptr ? last : &module;
    leftover.function = function != nullptr ? function : "its calls";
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

// A thread within a hold of its own may rely on the descriptors staying on
// the sink until its hold ends.
bool withinHold() { return heldMessages().holds > 0; }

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
  message.ofOpenProvider = part.module->inUse.load() > 0;
  target(message);
}

}  // namespace

OutputCapture::OutputCapture(ModuleIdentity& module, const char* function) : module_(module), function_(function) {
  Sink& s = sink();
  // Alone among calls, the call's part begins where the last part taken
  // ended: what was written since, within a hold, came while no call was
  // under way. Else it begins now.
  if (withinHold()) {
    alongside_ = true;
  } else {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!joinLocked(s)) return;
  }
  joined_ = true;
  const bool alone = s.calls.fetch_add(1) == 0;
  const off_t taken = s.taken.load();
  start_ = alone ? taken : offsetNow(s, taken);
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
  flushStreams();
  // Only a call under way since the last part was taken may take the
  // next: then all of it came while this call ran. The lock is taken only
  // to take it, or to count out a call that is no hold's.
  const off_t taken = s.taken.load();
  if (start_ <= taken && writtenSince(s, taken)) {
    std::lock_guard<std::mutex> guard(s.lock);
    const off_t now = lseek(s.fd, 0, SEEK_CUR);
    if (now > s.taken.load() && start_ <= s.taken.load()) takeLocked(s, now, mine);
  }
  s.lastModule.store(&module_);
  s.lastFunction.store(function_);
  s.calls.fetch_sub(1);
  if (!alongside_) {
    std::lock_guard<std::mutex> guard(s.lock);
    leaveLocked(s, module_, leftover);
  }
  text = std::move(mine.text);
  truncated = mine.truncated;
  deliver(leftover);
}

OutputHold::OutputHold(ModuleIdentity& module) : module_(module) {
  Sink& s = sink();
  joined_ = joinAlongside(s);
  if (!joined_) {
    std::lock_guard<std::mutex> guard(s.lock);
    joined_ = joinLocked(s);
  }
  if (joined_) ++heldMessages().holds;
}

OutputHold::~OutputHold() {
  if (!joined_) return;
  Sink& s = sink();
  Part leftover;
  // What is left is only looked for by the last to end.
  if (!leaveAlongside(s)) {
    std::lock_guard<std::mutex> guard(s.lock);
    leaveLocked(s, module_, leftover);
  }
  deliver(leftover);  // after what this thread's calls wrote before it
  HeldMessages& mine = heldMessages();
  if (--mine.holds > 0 || mine.parts == nullptr) return;
  const std::unique_ptr<std::vector<Part>> parts(mine.parts);
  mine.parts = nullptr;
  for (const Part& part : *parts) tellSink(part);
}

void deliverModuleOutput(ModuleIdentity& module, const char* function, const std::string& text, bool truncated) {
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
