// stop_request.h: the one request to end a run early, shared by every layer.
//
// The front end records a request when the user interrupts the run (Ctrl-C,
// SIGTERM, SIGHUP, the console's control events on Windows) or when standard
// output can no longer be written (a closed pipe, a full disk). Work that
// takes long (a test between its calls, a load run, a vector file) asks
// stopRequested() and winds down: it still deletes what it made, and starts
// nothing new.
//
// On Linux the front end's handlers do not restart system calls: a blocking
// read (a prompt waiting for the user) returns EINTR when a stop arrives, and
// the reader asks stopRequested() to tell a stop from any other interruption.
// A second signal ends the process at once, with exit status 128 + signal.
#pragma once

#include <atomic>

namespace base {

// kOutputFailed is the reason of a stop for standard output that failed; any
// other reason is the number of the signal that asked for the stop.
constexpr int kOutputFailed = -1;

// The reasons of a run that a provider cut short, which the supervisor gives
// (supervisor/): never a stop request, only the record's reason.
constexpr int kProviderEnded = -2;  // the worker died, or a forked copy of it came back
constexpr int kCallTimedOut = -3;   // a provider call did not return within its bound

// stopReasonSlot holds the request: a slot of the process's own, or the one
// on the page that a worker shares with its supervisor
// (base/supervision.h), so that either process may request the stop and
// both see it.
// Both are constant-initialized, so a signal handler may use them at any
// time.
inline std::atomic<int> ownStopReason{0};
inline std::atomic<std::atomic<int>*> stopReasonSlot{&ownStopReason};

// requestStop records why the run is to stop; the first reason stays. It is
// async-signal-safe (lock-free atomic operations).
inline void requestStop(int reason) {
  int none = 0;
  stopReasonSlot.load()->compare_exchange_strong(none, reason);
}

// stopRequested tells whether a stop was requested.
inline bool stopRequested() { return stopReasonSlot.load(std::memory_order_relaxed)->load() != 0; }

// stopReason is the reason recorded first: 0 when none was, kOutputFailed,
// or a signal's number.
inline int stopReason() { return stopReasonSlot.load(std::memory_order_relaxed)->load(); }

// clearStopRequest forgets a stop. The program never calls it: a stop, once
// requested, holds until the process ends. Tests that run several runs in one
// process call it between them.
inline void clearStopRequest() { stopReasonSlot.load()->store(0); }

}  // namespace base
