// supervision.h: what the process that does a run's work (the worker) tells
// the process that supervises it (supervisor/), without a message per call.
//
// Varnok runs as two processes: the supervisor owns the console, the signals
// and the exit status; the worker runs the items and calls the providers in
// its own address space. The worker publishes on a page of memory that both
// share (the Page below), with plain atomic stores:
//
//   - per thread, the provider call under way: the seam call (its platform
//     function) and, inside it, the call into a PKCS#11 module (its function
//     and module), with a sequence number that changes at every call, so
//     that a call that never returns shows as a state that stays; and
//     whether the thread waits for the user (a PIN prompt), which is no
//     provider's time;
//   - the run's state: the keys made and not yet deleted, the items done,
//     whether modules are being loaded and listed, and whether the run is
//     over (and its exit status);
//   - the one stop request of the run (base/stop_request.h), which either
//     process may set.
//
// Names (functions, modules) are published once each, as small numbers into
// a table of the page. Without a supervisor (the tests, the benchmarks) the
// same stores go to a page of the process's own, at the same cost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace base::supervision {

constexpr std::uint32_t kSlots = 1024;  // threads that call at once; the load item runs at most 256
constexpr std::uint32_t kNames = 1024;
constexpr std::size_t kNameSize = 64;  // a name's bytes, its NUL included; a longer one is cut

// A slot's state word.
enum : std::uint64_t {
  kInSeamCall = 1,      // a call of the seam is under way
  kInModuleCall = 2,    // inside it, a call into a PKCS#11 module
  kWaitingForUser = 4,  // the thread waits for the user, not for a provider
};
constexpr unsigned kSeamShift = 3, kFunctionShift = 13, kModuleShift = 23, kSequenceShift = 33;
constexpr std::uint64_t kNameMask = 0x3FF;  // ten bits a name
constexpr std::uint64_t kSequenceMask = (std::uint64_t{1} << (64 - kSequenceShift)) - 1;

inline std::uint32_t seamOf(std::uint64_t state) {
  return static_cast<std::uint32_t>((state >> kSeamShift) & kNameMask);
}
inline std::uint32_t functionOf(std::uint64_t state) {
  return static_cast<std::uint32_t>((state >> kFunctionShift) & kNameMask);
}
inline std::uint32_t moduleOf(std::uint64_t state) {
  return static_cast<std::uint32_t>((state >> kModuleShift) & kNameMask);
}

struct Slot {
  std::atomic<std::uint64_t> state{0};
  std::atomic<std::int32_t> thread{0};  // the system's id of the thread
  std::atomic<std::uint32_t> taken{0};  // 1 while a thread holds the slot
};

struct Page {
  std::atomic<int> stopReason{0};           // base::stopReason(), shared by both processes
  std::atomic<std::uint32_t> slotCount{0};  // slots ever taken: a supervisor looks at these
  std::atomic<std::uint32_t> nameCount{0};  // names published
  std::atomic<std::int64_t> keysMade{0};    // keys made by the run and not deleted since
  std::atomic<std::uint32_t> itemsDone{0};
  std::atomic<std::uint32_t> listing{0};   // > 0 while the modules of the registry are loaded and listed
  std::atomic<std::uint32_t> finished{0};  // the run is over; exitStatus is its status
  std::atomic<std::int32_t> exitStatus{0};
  std::atomic<std::uint32_t> exiting{0};  // the worker's exit handlers run
  // The state word of a call into a module after which a forked copy of the
  // worker came back to Varnok's code: 0 while none did.
  std::atomic<std::uint64_t> forkedCopy{0};
  std::atomic<std::uint32_t> forkedInListing{0};  // it came back while modules were loaded and listed
  // The copies that forks made of the worker, as each starts.
  static constexpr std::uint32_t kCopies = 8;
  std::atomic<std::uint32_t> copiesStarted{0};
  std::atomic<std::int32_t> copies[kCopies] = {};
  std::atomic<std::uint32_t> callTimeoutMilliseconds{0};  // 0: the supervisor's default
  std::atomic<std::uint32_t> extendedResults{0};          // "-r": a cleanup after the run shows system texts
  // What the supervisor's real standard output and standard error are
  // (bit 0 and bit 1: a terminal), and the terminal's width, for the worker
  // whose own are pipes.
  std::atomic<std::uint32_t> terminals{0};
  std::atomic<std::uint32_t> terminalColumns{0};
  std::atomic<std::uint32_t> supervised{0};
  char names[kNames][kNameSize];
  Slot slots[kSlots];
};

// pageSlot holds the page in use: a page of the process's own until a
// supervisor gives it the shared one (before the worker starts).
inline Page*& pageSlot() {
  static Page own;  // trivially destroyed: calls are published at exit too
  static Page* page = &own;
  return page;
}
inline Page& page() { return *pageSlot(); }

// supervised: this process is a worker under a supervisor.
inline bool supervised() { return page().supervised.load(std::memory_order_relaxed) != 0; }

// nameText is the published name of an id (0: none): "" for none.
inline const char* nameText(const Page& p, std::uint32_t id) {
  if (id == 0 || id > p.nameCount.load(std::memory_order_acquire) || id > kNames) return "";
  return p.names[id - 1];
}

namespace detail {

// The ids of the names this process published, by the address of the text
// (names are string literals or texts that live as long as the process), so
// that a call finds its id in a few loads.
struct NameCache {
  static constexpr std::size_t kSize = 4096;
  std::atomic<const char*> texts[kSize] = {};
  std::atomic<std::uint32_t> ids[kSize] = {};
  std::mutex lock;
};

inline NameCache& nameCache() {
  static NameCache* cache = new NameCache();  // never destroyed
  return *cache;
}

inline std::size_t slotOf(const char* text) {
  const auto value = reinterpret_cast<std::uintptr_t>(text);
  return static_cast<std::size_t>((value >> 3) ^ (value >> 15)) % NameCache::kSize;
}

inline std::uint32_t publishName(const char* text) {
  Page& p = page();
  const std::uint32_t count = p.nameCount.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::strncmp(p.names[i], text, kNameSize - 1) == 0) return i + 1;
  }
  if (count >= kNames || count >= kNameMask) return 0;
  std::strncpy(p.names[count], text, kNameSize - 1);
  p.names[count][kNameSize - 1] = '\0';
  p.nameCount.store(count + 1, std::memory_order_release);
  return count + 1;
}

}  // namespace detail

// nameId gives the id of a name, publishing it the first time: 0 for a null
// name, or when the table is full.
inline std::uint32_t nameId(const char* text) {
  if (text == nullptr) return 0;
  detail::NameCache& cache = detail::nameCache();
  std::size_t at = detail::slotOf(text);
  for (std::size_t probe = 0; probe < 8; ++probe, at = (at + 1) % detail::NameCache::kSize) {
    const char* seen = cache.texts[at].load(std::memory_order_acquire);
    if (seen == text) return cache.ids[at].load(std::memory_order_relaxed);
    if (seen == nullptr) break;
  }
  std::lock_guard<std::mutex> guard(cache.lock);
  const std::uint32_t id = detail::publishName(text);
  at = detail::slotOf(text);
  for (std::size_t probe = 0; probe < 8; ++probe, at = (at + 1) % detail::NameCache::kSize) {
    const char* seen = cache.texts[at].load(std::memory_order_relaxed);
    if (seen == text) break;
    if (seen == nullptr) {
      cache.ids[at].store(id, std::memory_order_relaxed);
      cache.texts[at].store(text, std::memory_order_release);
      break;
    }
  }
  return id;
}

// nameCacheForgetAll forgets the ids (a new page, in a worker that starts
// with a table of its own).
inline void nameCacheForgetAll() {
  detail::NameCache& cache = detail::nameCache();
  for (std::size_t i = 0; i < detail::NameCache::kSize; ++i) cache.texts[i].store(nullptr, std::memory_order_relaxed);
}

namespace detail {

struct ThreadSlot {
  Slot* slot = nullptr;
  std::uint64_t word = 0;  // what the slot shows, without its sequence
  std::uint64_t sequence = 0;
};

inline Slot& overflowSlot() {
  static Slot* slot = new Slot();
  return *slot;
}

inline ThreadSlot& threadSlot() {
  thread_local ThreadSlot mine;
  return mine;
}

// SlotRelease gives a thread's slot back when the thread ends, unless it
// ends inside a call (an exit() in a module): the call stays under way, so
// that the exit handlers after it call no more into that module.
struct SlotRelease {
  ~SlotRelease() {
    ThreadSlot& mine = threadSlot();
    if ((mine.word & (kInSeamCall | kInModuleCall)) != 0) return;
    if (mine.slot != nullptr && mine.slot != &overflowSlot()) {
      mine.slot->state.store(0, std::memory_order_relaxed);
      mine.slot->thread.store(0, std::memory_order_relaxed);
      mine.slot->taken.store(0, std::memory_order_release);
    }
    mine.slot = nullptr;
  }
};

inline Slot& takeSlot(ThreadSlot& mine) {
  thread_local SlotRelease release;
  (void)release;
  Page& p = page();
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    std::uint32_t free = 0;
    if (!p.slots[i].taken.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
#if defined(_WIN32)
    p.slots[i].thread.store(0, std::memory_order_relaxed);
#else
    p.slots[i].thread.store(static_cast<std::int32_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
#endif
    std::uint32_t count = p.slotCount.load(std::memory_order_relaxed);
    while (count < i + 1 && !p.slotCount.compare_exchange_weak(count, i + 1, std::memory_order_release)) {
    }
    mine.slot = &p.slots[i];
    return *mine.slot;
  }
  mine.slot = &overflowSlot();
  return *mine.slot;
}

inline void show(std::uint64_t word) {
  ThreadSlot& mine = threadSlot();
  Slot& slot = mine.slot != nullptr ? *mine.slot : takeSlot(mine);
  mine.word = word;
  mine.sequence = (mine.sequence + 1) & kSequenceMask;
  slot.state.store(word | (mine.sequence << kSequenceShift), std::memory_order_relaxed);
}

}  // namespace detail

// SeamCall publishes a call of the seam for its lifetime; the seam's call
// timer (keystore/call_timing.h) opens one in every seam function.
class SeamCall {
 public:
  explicit SeamCall(const char* function) : before_(detail::threadSlot().word) {
    detail::show((before_ & kWaitingForUser) | kInSeamCall | (std::uint64_t{nameId(function)} << kSeamShift));
  }
  ~SeamCall() { detail::show(before_); }
  SeamCall(const SeamCall&) = delete;
  SeamCall& operator=(const SeamCall&) = delete;

 private:
  std::uint64_t before_;
};

// ModuleCall publishes a call into a module, by the ids of its function and
// of the module (nameId), for its lifetime.
class ModuleCall {
 public:
  ModuleCall(std::uint32_t function, std::uint32_t module) : before_(detail::threadSlot().word) {
    const std::uint64_t seam = before_ & ((kNameMask << kSeamShift) | kInSeamCall | kWaitingForUser);
    detail::show(seam | kInModuleCall | (std::uint64_t{function} << kFunctionShift) |
                 (std::uint64_t{module} << kModuleShift));
  }
  ~ModuleCall() { detail::show(before_); }
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

 private:
  std::uint64_t before_;
};

// WaitingForUser marks the thread as waiting for the user for its lifetime:
// a supervisor does not count that time against the call under way.
class WaitingForUser {
 public:
  WaitingForUser() : before_(detail::threadSlot().word) { detail::show(before_ | kWaitingForUser); }
  ~WaitingForUser() { detail::show((detail::threadSlot().word & ~kWaitingForUser) | (before_ & kWaitingForUser)); }
  WaitingForUser(const WaitingForUser&) = delete;
  WaitingForUser& operator=(const WaitingForUser&) = delete;

 private:
  std::uint64_t before_;
};

// inModuleCall: this thread is inside a call into a module. No call into a
// module is made from within another, but in the exit handlers and
// destructors that run after a module called exit() in a call.
inline bool inModuleCall() { return (detail::threadSlot().word & kInModuleCall) != 0; }

// moduleCallUnderWay: some thread of this process is inside a call into the
// module with this id (a call that an exit from within it never ended, say).
inline bool moduleCallUnderWay(std::uint32_t module) {
  const Page& p = page();
  const std::uint32_t count = p.slotCount.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < count && i < kSlots; ++i) {
    const std::uint64_t state = p.slots[i].state.load(std::memory_order_relaxed);
    if ((state & kInModuleCall) != 0 && moduleOf(state) == module) return true;
  }
  return false;
}

// runOver tells that the run is over, with its exit status: what ends the
// worker from here on is no provider's doing (but its exit handlers').
inline void runOver(int status) {
  page().exitStatus.store(status);
  page().finished.store(1);
}

// The run's state.
inline void keyMade() { page().keysMade.fetch_add(1, std::memory_order_relaxed); }
inline void keyDeleted() { page().keysMade.fetch_sub(1, std::memory_order_relaxed); }
inline void itemDone() { page().itemsDone.fetch_add(1, std::memory_order_relaxed); }

// Listing marks, for its lifetime, the loading and listing of the
// registry's modules, in which one module that fails the worker costs that
// module alone: a supervisor starts the run again without it.
class Listing {
 public:
  Listing() {
    page().listing.fetch_add(1, std::memory_order_relaxed);
    ++inProcess();
  }
  ~Listing() {
    page().listing.fetch_sub(1, std::memory_order_relaxed);
    --inProcess();
  }
  // The count of this process alone: a forked copy of the worker reads
  // what it was at the fork, whatever the worker did since.
  static std::atomic<int>& inProcess() {
    static std::atomic<int> count{0};
    return count;
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
};

// A module of the registry that a worker started again leaves out, and
// why: it ended or hung the worker before ("its C_Initialize did not return
// within 600 s").
struct LeftOutModule {
  std::string name;
  std::string why;
};

inline std::vector<LeftOutModule>& leftOutModules() {
  static auto* modules = new std::vector<LeftOutModule>();
  return *modules;
}

}  // namespace base::supervision
