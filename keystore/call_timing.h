// call_timing.h: how long each call of the seam takes, measured in the seam.
//
// Every implementation of keystore.h (the Windows forwarders, the Linux
// seam, the fake seam of the unit tests) opens a CallTimer at the top of each
// of its functions. When an observer is installed, the timer tells it the
// function's name and the call's duration when the call returns, so what is
// measured is the platform call alone, never the report around it. With no
// observer installed the timer reads no clock.
//
// Many threads may call the seam at once: the observer is called on the
// thread that made the call, possibly on several threads at the same time,
// so it must be safe for that (keep what it gathers per thread, or lock),
// and must not call the seam itself. An observer that replaces another and
// wants it to go on hearing calls passes each call on to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "supervision.h"

namespace keystore {

// CallObserver receives one finished seam call: the platform function's name
// as the platform spells it ("NCryptSignHash") and the call's duration in
// nanoseconds.
using CallObserver = void (*)(const char* function, std::uint64_t nanoseconds);

// callObserverSlot is the one installed observer, shared by every
// translation unit (a function-local static of an inline function).
inline std::atomic<CallObserver>& callObserverSlot() {
  static std::atomic<CallObserver> observer{nullptr};
  return observer;
}

// setCallObserver installs an observer (null removes it) and returns the one
// it replaces. Calls already under way on other threads may still report to
// the one replaced.
inline CallObserver setCallObserver(CallObserver observer) { return callObserverSlot().exchange(observer); }

// pausedTimeSlot is the time this thread has spent waiting for the user
// (a PIN prompt) within seam calls, which no call's duration includes.
inline std::chrono::steady_clock::duration& pausedTimeSlot() {
  thread_local std::chrono::steady_clock::duration paused{};
  return paused;
}

// userWaitsSlot counts the waits for the user under way on all threads, so
// that a watch on a call from another thread (the contract item's bound on
// every call) can leave the user's time out too.
inline std::atomic<int>& userWaitsSlot() {
  static std::atomic<int> waits{0};
  return waits;
}

// CallTimerPause marks the time from its construction to its destruction as
// the user's, not the seam call's in progress.
// It is no provider's time for a supervisor either (base/supervision.h).
class CallTimerPause {
 public:
  CallTimerPause() : start_(std::chrono::steady_clock::now()) { ++userWaitsSlot(); }
  ~CallTimerPause() {
    pausedTimeSlot() += std::chrono::steady_clock::now() - start_;
    --userWaitsSlot();
  }
  CallTimerPause(const CallTimerPause&) = delete;
  CallTimerPause& operator=(const CallTimerPause&) = delete;

 private:
  base::supervision::WaitingForUser waiting_;
  std::chrono::steady_clock::time_point start_;
};

// CallTimer measures one seam call from its construction to its destruction,
// and publishes it as the call under way (base/supervision.h).
class CallTimer {
 public:
  explicit CallTimer(const char* function)
      : underWay_(function), function_(function), observer_(callObserverSlot().load()) {
    if (observer_ != nullptr) start_ = std::chrono::steady_clock::now() - pausedTimeSlot();
  }
  ~CallTimer() {
    if (observer_ == nullptr) return;
    // start_ was moved back by the pauses before the call, so taking all
    // pauses off leaves those during the call off.
    const auto elapsed = std::chrono::steady_clock::now() - start_ - pausedTimeSlot();
    observer_(function_, static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  base::supervision::SeamCall underWay_;
  const char* function_;
  CallObserver observer_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace keystore
