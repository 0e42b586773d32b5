#include "watchdog.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "call_timing.h"

namespace contract {

struct Watchdog::State {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;
  const char* function = nullptr;  // the call under way, or null
  std::uint64_t call = 0;          // counts the calls, so that the watcher tells one from the next
};

namespace {

// The work's thread finds its watchdog's state here.
thread_local Watchdog::State* current = nullptr;

constexpr std::chrono::milliseconds kPoll(20);

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds bound) : bound_(bound), state_(std::make_shared<State>()) {}

Watchdog::~Watchdog() = default;

bool Watchdog::run(std::function<void()> work) {
  std::shared_ptr<State> state = state_;
  std::thread worker([state, work = std::move(work)] {
    current = state.get();
    work();
    current = nullptr;
    std::lock_guard<std::mutex> guard(state->lock);
    state->done = true;
    state->changed.notify_all();
  });
  // The watcher counts a call's time in steps while nobody waits for the
  // user, so that a prompt in the call does not count.
  std::uint64_t watched = 0;
  std::chrono::steady_clock::duration spent{};
  auto last = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(state->lock);
  while (!state->done) {
    state->changed.wait_for(guard, kPoll);
    const auto now = std::chrono::steady_clock::now();
    const auto step = now - last;
    last = now;
    if (state->done) break;
    if (state->function == nullptr) {
      spent = {};
      continue;
    }
    if (state->call != watched) {
      watched = state->call;
      spent = {};
    }
    if (keystore::userWaitsSlot().load() == 0) spent += step;
    if (spent > bound_) {
      state->abandoned = true;
      hungCall_ = state->function;
      guard.unlock();
      // The thread stays in the provider's call; it ends on its own, if
      // ever, and touches only the shared state it holds.
      worker.detach();
      return false;
    }
  }
  guard.unlock();
  worker.join();
  return true;
}

bool Watchdog::speak(const std::function<void()>& f) {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->abandoned) return false;
  f();
  return true;
}

void Watchdog::locked(const std::function<void()>& f) {
  std::lock_guard<std::mutex> guard(state_->lock);
  f();
}

WatchedCall::WatchedCall(const char* function) {
  if (current == nullptr) return;
  std::unique_lock<std::mutex> guard(current->lock);
  // Work that was given up makes no more calls.
  while (current->abandoned) current->changed.wait(guard);
  current->function = function;
  ++current->call;
}

WatchedCall::~WatchedCall() {
  if (current == nullptr) return;
  std::unique_lock<std::mutex> guard(current->lock);
  // A call that comes back after the work was given up goes no further:
  // what the work would touch next is gone.
  while (current->abandoned) current->changed.wait(guard);
  current->function = nullptr;
}

}  // namespace contract
