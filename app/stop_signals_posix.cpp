// POSIX: the stop signals' handlers, and the prompt's wait with ppoll, which
// unblocks them only while it waits.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stop_request.h"
#include "stop_signals.h"
#include "supervision.h"
#include "worker_channel.h"

namespace varnok {
namespace {

struct StopSignal {
  int number;
  const char* name;
  // What the second one writes: it cannot build a text, being async.
  const char* again;
};

#define VARNOK_AGAIN(name)                                                                      \
  "E: Interrupted again by " name "; ended at once: the keys TEST_RSA and TEST_ECDH may be " \
  "left behind (--cleanup deletes them).\n"

const StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT", VARNOK_AGAIN("SIGINT")},
    {SIGTERM, "SIGTERM", VARNOK_AGAIN("SIGTERM")},
    {SIGHUP, "SIGHUP", VARNOK_AGAIN("SIGHUP")},
};

#undef VARNOK_AGAIN

// signalSeen: a stop signal came already; the next one ends the process.
volatile sig_atomic_t signalSeen = 0;

// passOnToCalls gives the signal, once, to every other thread of a worker
// that is inside a call into a module, so that a module that ends a
// blocking call at a signal ends it on that thread too: the kernel hands a
// signal to the process to one thread of its choice.
volatile sig_atomic_t passedOn = 0;

void passOnToCalls(int number) {
  if (passedOn != 0) return;
  passedOn = 1;
  namespace sv = base::supervision;
  const sv::Page& page = sv::page();
  const std::int32_t self = static_cast<std::int32_t>(::syscall(SYS_gettid));
  const std::uint32_t count = page.slotCount.load();
  for (std::uint32_t i = 0; i < count && i < sv::kSlots; ++i) {
    const std::int32_t thread = page.slots[i].thread.load();
    if (thread == 0 || thread == self || (page.slots[i].state.load() & sv::kInModuleCall) == 0) continue;
    ::syscall(SYS_tgkill, ::getpid(), thread, number);
  }
}

extern "C" void onStopSignal(int number) {
  // In a worker the supervisor tells a second signal from the first: every
  // one here only asks for the stop.
  if (base::supervision::hasChannel()) {
    const int saved = errno;
    base::requestStop(number);
    passOnToCalls(number);
    errno = saved;
    return;
  }
  if (signalSeen != 0) {
    for (const StopSignal& stop : kStopSignals) {
      if (stop.number != number) continue;
      // Best effort: a standard error that cannot be written changes nothing.
      const ssize_t ignored = ::write(STDERR_FILENO, stop.again, std::strlen(stop.again));
      static_cast<void>(ignored);
    }
    ::_exit(128 + number);
  }
  signalSeen = 1;
  base::requestStop(number);
}

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const StopSignal& stop : kStopSignals) sigaddset(&set, stop.number);
  return set;
}

}  // namespace

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // No SA_RESTART: a blocking read (a prompt) returns EINTR, and its reader
  // sees the stop. The other stop signals wait while one is handled.
  action.sa_mask = stopSignalSet();
  action.sa_flags = 0;
  for (const StopSignal& stop : kStopSignals) sigaction(stop.number, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool waitForInput(std::FILE* input) {
  const int fd = fileno(input);
  if (fd < 0) return !base::stopRequested();  // a stream in memory: nothing to wait for
  return waitForDescriptor(fd);
}

bool waitForDescriptor(int fd, const std::function<void()>& interrupted) {
  // The stop signals are held back from the check until ppoll, which lets
  // them through only while it waits: one that comes between the two ends
  // the wait at once instead of being missed.
  const sigset_t stops = stopSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  sigset_t during = previous;
  for (const StopSignal& stop : kStopSignals) sigdelset(&during, stop.number);
  pollfd readable{fd, POLLIN, 0};
  while (!base::stopRequested() && ::ppoll(&readable, 1, /*timeout=*/nullptr, &during) < 0 && errno == EINTR) {
    if (interrupted && !base::stopRequested()) interrupted();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return !base::stopRequested();
}

bool inputStopped(std::FILE*) { return base::stopRequested(); }

std::string stopSignalName(int reason) {
  for (const StopSignal& stop : kStopSignals) {
    if (stop.number == reason) return stop.name;
  }
  return "signal " + std::to_string(reason);
}

}  // namespace varnok
