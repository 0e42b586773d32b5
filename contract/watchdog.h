// watchdog.h: the bound on every provider call of the contract item.
//
// A provider may hang in a call, and a call that never returns cannot be
// taken back. So the item's work runs on a thread of its own, which marks
// each provider call it makes (WatchedCall), and the thread that started it
// watches: when one call outlasts the bound, the watcher gives the work up.
// The work's thread is left in the call; from then on nothing it does
// reaches the console (speak): a call that comes back late parks its thread
// for good before any of the work's code runs again, and the watcher ends
// the item. The time a
// call spends waiting for the user (a PIN prompt, keystore's
// CallTimerPause) does not count.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace contract {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds bound);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // run runs work on a thread of its own and waits for it: true when it
  // ended; false when a call outlasted the bound (hungCall names it), and
  // the thread is given up, still in the call.
  bool run(std::function<void()> work);
  // hungCall is the function of the call that outlasted the bound.
  const std::string& hungCall() const { return hungCall_; }
  std::chrono::milliseconds bound() const { return bound_; }

  // speak runs f, which writes to the console, on the work's thread, unless
  // the work was given up: false then, and f does not run. Nothing else
  // writes while f runs.
  bool speak(const std::function<void()>& f);
  // locked runs f with nothing of the work's under way: on the work's thread
  // like speak, on the watcher's after run ended, given up or not.
  void locked(const std::function<void()>& f);

  struct State;

 private:
  std::chrono::milliseconds bound_;
  std::shared_ptr<State> state_;
  std::string hungCall_;
};

// WatchedCall marks one provider call of the work's thread, from its
// construction to its destruction. On another thread it does nothing.
class WatchedCall {
 public:
  explicit WatchedCall(const char* function);
  ~WatchedCall();
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;
};

}  // namespace contract
