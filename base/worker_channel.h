// worker_channel.h: the worker's side of its channel to the supervisor
// (base/supervision.h), on POSIX a socket of ordered records.
//
// Varnok's own output goes through the channel, never to descriptors 1 and
// 2, which are a pipe that the supervisor reads and that the providers'
// modules may write to as they like. Each piece of the program's standard
// output or standard error is one record (or several for a long piece),
// which the supervisor writes to the real stream and answers with the
// outcome: so the program's own writes succeed and fail as they would on
// the real streams, at the same line, and nothing the worker writes to the
// terminal itself (a PIN prompt) can overtake them. Other records (the run's
// record for the reports, the provider's name) get no answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "supervision.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace base::supervision {

// A record begins with its type and flags.
enum Record : unsigned char {
  kOut = 1,         // the program's standard output; answered
  kErr = 2,         // its standard error; answered
  kJournal = 3,     // a piece of the run's record (runrecord/), for the reports
  kProvider = 4,    // the name of the provider the run opens (UTF-8)
  kReport = 5,      // a report file the run writes (UTF-8)
  kForkedCopy = 6,  // a forked copy of the worker came back to Varnok's code
};
constexpr unsigned char kContinued = 0x80;   // in the type byte: the piece goes on in the next record
constexpr std::size_t kRecordPiece = 16384;  // at most this many bytes of a piece per record

// The worker's ends of what the supervisor gave it.
struct Worker {
  int channel = -1;                 // the socket of records; -1: no supervisor
  int moduleOutput = -1;            // the reading end of the pipe that descriptors 1 and 2 write to
  std::mutex lock;                  // one piece at a time on the channel, with its answer
  std::atomic<bool> forked{false};  // this process is a copy that a fork made of the worker
  std::atomic<unsigned> forksMade{0};  // forks this process made
};

inline Worker& worker() {
  static Worker* mine = new Worker();  // never destroyed: output is written at exit too
  return *mine;
}

inline bool hasChannel() { return worker().channel >= 0; }

#if !defined(_WIN32)

namespace detail {

inline bool sendAll(int fd, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

// sendPiece sends one piece as records of at most kRecordPiece bytes; the
// caller holds the worker's lock. answered: wait for the supervisor's answer
// to each record; the first failure's error number is the outcome.
inline int sendPiece(Worker& w, unsigned char type, const char* data, std::size_t size, bool answered) {
  int outcome = 0;
  std::size_t at = 0;
  do {
    const std::size_t part = size - at > kRecordPiece ? kRecordPiece : size - at;
    const bool last = at + part == size;
    unsigned char record[kRecordPiece + 1];
    record[0] = static_cast<unsigned char>(type | (last ? 0 : kContinued));
    if (part != 0) std::memcpy(record + 1, data + at, part);
    if (!sendAll(w.channel, record, part + 1)) return EPIPE;
    at += part;
    if (!answered) continue;
    std::int32_t answer = 0;
    for (;;) {
      const ssize_t got = ::recv(w.channel, &answer, sizeof answer, 0);
      if (got == static_cast<ssize_t>(sizeof answer)) break;
      if (got < 0 && errno == EINTR) continue;
      return EPIPE;  // the supervisor is gone
    }
    if (answer != 0 && outcome == 0) outcome = answer;
  } while (at < size);
  return outcome;
}

}  // namespace detail

// writeStream writes the program's own output (stream 1 or 2) through the
// supervisor: true when it was written; else false with errno set to why.
inline bool writeStream(int stream, const char* data, std::size_t size) {
  Worker& w = worker();
  int outcome = 0;
  {
    std::lock_guard<std::mutex> guard(w.lock);
    outcome = detail::sendPiece(w, stream == 1 ? kOut : kErr, data, size, /*answered=*/true);
  }
  if (outcome == 0) return true;
  errno = outcome;
  return false;
}

// sendRecord sends a piece that gets no answer (a copy that a fork made of
// the worker sends nothing).
inline void sendRecord(Record type, const std::string& piece) {
  Worker& w = worker();
  if (w.channel < 0 || w.forked.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(w.lock);
  detail::sendPiece(w, type, piece.data(), piece.size(), /*answered=*/false);
}

// OwnFork marks, for its lifetime, a fork that Varnok's own code makes on
// this thread (the contract's probes): its child is no copy of the worker
// but a helper of its own, which publishes its calls on a page of its own
// and uses neither the channel nor the modules' pipe.
class OwnFork {
 public:
  OwnFork() { own() = true; }
  ~OwnFork() { own() = false; }
  OwnFork(const OwnFork&) = delete;
  OwnFork& operator=(const OwnFork&) = delete;
  static bool& own() {
    thread_local bool flag = false;
    return flag;
  }
};

// copyStarted (in a copy a fork made, at once) and forkMade (in the process
// that forked) are the worker's fork handlers.
inline void copyStarted() {
  if (OwnFork::own()) {
    static Page helpers;
    pageSlot() = &helpers;
    detail::threadSlot() = detail::ThreadSlot{};
    worker().channel = -1;
    worker().moduleOutput = -1;
    return;
  }
  worker().forked.store(true);
  Page& p = page();
  const std::uint32_t at = p.copiesStarted.fetch_add(1);
  if (at < Page::kCopies) p.copies[at].store(static_cast<std::int32_t>(::getpid()));
}
inline void forkMade() {
  if (!OwnFork::own()) worker().forksMade.fetch_add(1);
}

namespace detail {

inline std::string exeOf(const std::string& process) {
  char path[4096];
  const ssize_t size = ::readlink(("/proc/" + process + "/exe").c_str(), path, sizeof path);
  return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

// copyDone: the copy of that process id came back to Varnok's code (and
// said so), has ended, or runs another program now.
inline bool copyDone(std::int32_t copy, const std::string& ours) {
  if (page().forkedCopy.load() != 0) return true;
  if (::kill(copy, 0) != 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(copy), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == copy) {
    return true;
  }
  return exeOf(std::to_string(copy)) != ours;
}

}  // namespace detail

// awaitCopies waits, after a call into a module in which the module forked,
// until each copy has come back to Varnok's code (and ended: the
// supervisor then hears of it before the worker goes on), has ended, or
// runs another program: at most two seconds.
inline void awaitCopies(unsigned forksBefore) {
  const unsigned made = worker().forksMade.load();
  if (made == forksBefore) return;
  const std::string ours = detail::exeOf("self");
  for (int waited = 0; waited < 2000; ++waited) {
    Page& p = page();
    const std::uint32_t started = p.copiesStarted.load();
    bool done = started >= made;
    for (std::uint32_t i = 0; done && i < started && i < Page::kCopies; ++i) {
      done = detail::copyDone(p.copies[i].load(), ours);
    }
    if (done) return;
    ::usleep(1000);
  }
}

// endForkedCopy ends, at once, a copy that a fork in a call into a module
// made of the worker, as it comes back to Varnok's code: it tells the
// supervisor the call it came back from, and nothing else of the run's is
// done twice.
[[noreturn]] inline void endForkedCopy() {
  page().forkedInListing.store(Listing::inProcess().load() > 0 ? 1 : 0);
  page().forkedCopy.store(detail::threadSlot().word | kInModuleCall);
  const unsigned char record = kForkedCopy;
  if (worker().channel >= 0) ::send(worker().channel, &record, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::_exit(0);
}

#else

inline bool writeStream(int, const char*, std::size_t) { return false; }
inline void awaitCopies(unsigned) {}
[[noreturn]] inline void endForkedCopy() { std::abort(); }
inline void sendRecord(Record, const std::string&) {}

#endif

}  // namespace base::supervision
