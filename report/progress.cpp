#include "progress.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "terminal.h"

#if !defined(_WIN32)
#include "worker_channel.h"
#include "write_all.h"
#endif

namespace varnok::progress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kUpdate = std::chrono::milliseconds(200);

// State is the one live line. Its lock orders every write to the terminal:
// the line's own (on the ticker's thread, or the thread that calls show) and
// the console's (ConsoleWrite), so that no two mix.
struct State {
  std::mutex lock;
  std::condition_variable wake;
  bool active = false;    // a Line owns the terminal
  bool stopping = false;  // its ticker is to end
  std::thread ticker;
  std::string item, now;
  std::size_t done = 0, total = 0;
  Clock::time_point start;
  std::string drawn;       // the text on the terminal now; empty: none
  std::size_t cells = 0;   // the columns it covers there
  int holds = 0;
  // The program's last write ended within a line (a prompt, or a line
  // longer than a buffer): the live line waits, since taking it off again
  // would wipe that line's start.
  bool midLine = false;
};

// The state outlives every static object, as the console's buffers do:
// a line written at exit still takes its lock.
State& state() {
  static State* made = new State;
  return *made;
}

void writeTerminal(const std::string& bytes) {
#if defined(_WIN32)
  static_cast<void>(bytes);
#else
  // A worker's standard error is its supervisor's (base/worker_channel.h).
  if (base::supervision::hasChannel()) {
    static_cast<void>(base::supervision::writeStream(2, bytes.data(), bytes.size()));
    return;
  }
  static_cast<void>(base::writeAll(STDERR_FILENO, bytes.data(), bytes.size()));
#endif
}

// erase takes the line off the terminal; the caller holds the lock.
void erase(State& s) {
  if (s.cells == 0) return;
  writeTerminal("\r" + std::string(s.cells, ' ') + "\r");
  s.cells = 0;
  s.drawn.clear();
}

// textOf is the line as it shows now, in printable ASCII, cut to fit one
// line of the terminal (the last column stays free, so that no terminal
// wraps it).
std::string textOf(const State& s) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.start).count();
  std::string text = "[" + elapsedText(seconds) + "] " + s.item;
  if (s.total != 0) text += " " + std::to_string(s.done) + "/" + std::to_string(s.total);
  if (!s.now.empty()) text += ": " + s.now;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  const unsigned columns = console::standardErrorColumns();
  const std::size_t room = columns > 1 ? columns - 1 : 1;
  if (text.size() > room) text.resize(room);
  return text;
}

// draw puts the line on the terminal when it changed or is off it; the
// caller holds the lock.
void draw(State& s) {
  if (!s.active || s.holds != 0 || s.midLine) return;
  const std::string text = textOf(s);
  if (text == s.drawn && s.cells != 0) return;
  // Written over what stood there, blanks covering a longer earlier text.
  const std::size_t cells = std::max(s.cells, text.size());
  writeTerminal("\r" + text + std::string(cells - text.size(), ' '));
  s.drawn = text;
  s.cells = cells;
}

#if !defined(_WIN32)
void tick() {
  State& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  while (!s.stopping) {
    draw(s);
    s.wake.wait_for(guard, kUpdate);
  }
}
#endif

}  // namespace

std::string elapsedText(long long seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return text;
}

Line::Line(const std::string& item) {
#if !defined(_WIN32)
  if (!console::standardErrorIsTerminal()) return;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.active) return;
  s.active = true;
  s.stopping = false;
  s.item = item;
  s.now.clear();
  s.done = s.total = 0;
  s.start = Clock::now();
  owner_ = true;
  s.ticker = std::thread(tick);
#else
  static_cast<void>(item);
#endif
}

Line::~Line() {
  if (!owner_) return;
  State& s = state();
  std::thread ticker;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.stopping = true;
    ticker = std::move(s.ticker);
  }
  s.wake.notify_all();
  ticker.join();
  std::lock_guard<std::mutex> guard(s.lock);
  erase(s);
  s.active = false;
}

void Line::show(const std::string& now, std::size_t done, std::size_t total) {
  if (!owner_) return;
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.now = now;
  s.done = done;
  s.total = total;
  draw(s);
}

Hold::Hold() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.holds;
  erase(s);
}

Hold::~Hold() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  --s.holds;
}

ConsoleWrite::ConsoleWrite(const char* bytes, std::size_t size) {
  State& s = state();
  s.lock.lock();
  erase(s);
  if (size != 0) s.midLine = bytes[size - 1] != '\n';
}

ConsoleWrite::~ConsoleWrite() { state().lock.unlock(); }

}  // namespace varnok::progress
