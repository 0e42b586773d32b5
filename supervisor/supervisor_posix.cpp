// POSIX: the worker is a fork of the supervisor made before the supervisor
// does anything else, with a socket of records as its channel and a pipe on
// its descriptors 1 and 2; a signal's handler wakes the supervisor's loop
// through a pipe of its own.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "ending.h"
#include "record_mirror.h"
#include "report.h"
#include "report_files.h"
#include "secret_bytes.h"
#include "stop_request.h"
#include "supervision.h"
#include "supervisor.h"
#include "utf8.h"
#include "worker_channel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#define VARNOK_SANITIZER_REPORTS 1
#endif

namespace varnok::supervisor {
namespace {

namespace sv = base::supervision;
using Clock = std::chrono::steady_clock;

// The loop looks at the page this often; a call's time is counted in steps
// of at most twice that, so that a supervisor that was itself stopped
// (Ctrl-Z) counts no time against a call.
constexpr int kTickMilliseconds = 50;
// A worker whose run is over, or that runs its exit handlers, gets this
// long to end.
constexpr int kExitGraceMilliseconds = 5000;

// ---- signals ---------------------------------------------------------

int gWake[2] = {-1, -1};
volatile sig_atomic_t gStops = 0;       // stop signals received
volatile sig_atomic_t gFirstStop = 0;   // the first one's number
volatile sig_atomic_t gLatestStop = 0;  // the latest one's number

void wake() {
  const char byte = 0;
  const ssize_t ignored = ::write(gWake[1], &byte, 1);
  static_cast<void>(ignored);
}

extern "C" void onSupervisorStop(int number) {
  const int saved = errno;
  if (gStops == 0) gFirstStop = number;
  gLatestStop = number;
  gStops = gStops + 1;
  base::requestStop(number);
  wake();
  errno = saved;
}

extern "C" void onSupervisorChild(int) {
  const int saved = errno;
  wake();
  errno = saved;
}

extern "C" void onEarlyWorkerStop(int number) { base::requestStop(number); }

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void installHandlers() {
  if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
  struct sigaction action {};
  action.sa_handler = onSupervisorStop;
  sigemptyset(&action.sa_mask);
  for (int number : kStopSignals) sigaddset(&action.sa_mask, number);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write to the real output ends
  for (int number : kStopSignals) sigaction(number, &action, nullptr);
  struct sigaction child {};
  child.sa_handler = onSupervisorChild;
  sigemptyset(&child.sa_mask);
  child.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &child, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

std::string signalName(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGKILL:
      return "SIGKILL";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    case SIGALRM:
      return "SIGALRM";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "signal " + std::to_string(number);
  }
}

std::string howEnded(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by " + signalName(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "ended";
}

// ---- the standard descriptors ------------------------------------------

// A standard descriptor closed at the start is given /dev/null, so that no
// file the run opens (a trace) takes its number; writes to it still fail
// as they would have.
bool gClosedAtStart[3] = {false, false, false};

void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) continue;
    if (null != fd) {
      dup2(null, fd);
      ::close(null);
    }
    gClosedAtStart[fd] = true;
  }
}

// The terminal's settings at the start, given back after a worker that
// ended without finishing (which may have left echo off at a PIN prompt).
std::optional<termios> gTerminalSettings;
int gTerminal = -1;

void keepTerminalSettings() {
  gTerminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (gTerminal >= 0 && tcgetattr(gTerminal, &settings) == 0) gTerminalSettings = settings;
}

void restoreTerminalSettings() {
  if (gTerminal >= 0 && gTerminalSettings) tcsetattr(gTerminal, TCSANOW, &*gTerminalSettings);
}

// ---- the worker ----------------------------------------------------------

sv::Page* makePage() {
  void* memory = mmap(nullptr, sizeof(sv::Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* page = new (memory) sv::Page();
  page->supervised.store(1);
  page->terminals.store((isatty(1) == 1 && !gClosedAtStart[1] ? 1u : 0u) |
                        (isatty(2) == 1 && !gClosedAtStart[2] ? 2u : 0u));
  winsize size{};
  if (ioctl(2, TIOCGWINSZ, &size) == 0 || ioctl(1, TIOCGWINSZ, &size) == 0) page->terminalColumns.store(size.ws_col);
  return page;
}

extern "C" void onForkedCopy() { sv::copyStarted(); }
extern "C" void onForkMade() { sv::forkMade(); }

// moveTo puts fd on target, close-on-exec.
void moveTo(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  dup3(fd, target, O_CLOEXEC);
}

void closeFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, lowest, ~0u, 0) == 0) return;
#endif
  const long most = sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < (most > 0 ? most : 1024); ++fd) ::close(static_cast<int>(fd));
}

struct Worker {
  pid_t pid = -1;
  int channel = -1;  // the supervisor's end
  int output = -1;   // the reading end of the worker's descriptors 1 and 2
  sv::Page* page = nullptr;
  bool exited = false;
  int status = 0;
};

// becomeWorker sets the child of the fork up as a worker and runs body in
// it; it never returns.
[[noreturn]] void becomeWorker(pid_t supervisor, int channel, int outputRead, int outputWrite,
                               const std::function<int()>& body) {
#ifdef VARNOK_SANITIZER_REPORTS
  const int reportsTo = fcntl(2, F_DUPFD_CLOEXEC, 100);
#endif
  struct sigaction basic {};
  basic.sa_handler = onEarlyWorkerStop;
  sigemptyset(&basic.sa_mask);
  for (int number : kStopSignals) sigaction(number, &basic, nullptr);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The worker never outlives its supervisor.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != supervisor) _exit(1);
  dup2(outputWrite, 1);
  dup2(outputWrite, 2);
  // Its own ends on 3 and 4, and nothing else of the supervisor's: no copy
  // of the real standard output stays open here (a process the module
  // starts would keep it open), nor the terminal's settings.
  const int channelHigh = fcntl(channel, F_DUPFD_CLOEXEC, 100);
  const int outputHigh = fcntl(outputRead, F_DUPFD_CLOEXEC, 100);
  moveTo(channelHigh, 3);
  moveTo(outputHigh, 4);
#ifdef VARNOK_SANITIZER_REPORTS
  if (reportsTo >= 0) moveTo(reportsTo, 5);
  closeFrom(reportsTo >= 0 ? 6 : 5);
  const int reportsTo5 = reportsTo >= 0 ? 5 : -1;
#else
  closeFrom(5);
#endif
  sv::Worker& w = sv::worker();
  w.channel = 3;
  w.moduleOutput = 4;
#ifdef VARNOK_SANITIZER_REPORTS
  // A sanitizer's report goes to the supervisor's standard error, never
  // into the modules' pipe.
  if (reportsTo5 >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportsTo5)));
#endif
  pthread_atfork(nullptr, onForkMade, onForkedCopy);
  // What a module writes with stdio reaches the pipe at once, also when it
  // aborts right after.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int status = body();
  sv::runOver(status);
  std::exit(status);
}

// launch starts a worker that runs body, on a page of its own; stop, when
// not 0, is a stop the worker starts with.
bool launch(const std::function<int()>& body, Worker& worker, int stop = 0) {
  int channel[2];
  int output[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return false;
  }
  // Room for what a module writes between two of the worker's drains.
  fcntl(output[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(output[0], F_SETFL, O_NONBLOCK);
  sv::Page* page = makePage();
  if (page == nullptr) return false;
  page->stopReason.store(stop);
  sv::pageSlot() = page;
  base::stopReasonSlot.store(&page->stopReason);
  const pid_t supervisor = getpid();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(channel[0]);
    ::close(gWake[0]);
    ::close(gWake[1]);
    if (gTerminal >= 0) ::close(gTerminal);
    becomeWorker(supervisor, channel[1], output[0], output[1], body);
  }
  ::close(channel[1]);
  ::close(output[1]);
  fcntl(channel[0], F_SETFL, O_NONBLOCK);
  worker = Worker{};
  worker.pid = pid;
  worker.channel = channel[0];
  worker.output = output[0];
  worker.page = page;
  return true;
}

void release(Worker& worker) {
  if (worker.channel >= 0) ::close(worker.channel);
  if (worker.output >= 0) ::close(worker.output);
  worker.channel = worker.output = -1;
}

// ---- the run ----------------------------------------------------------

// The output streams as the supervisor writes them: a failure stays.
int gStreamFailure[3] = {0, 0, 0};
// What the supervisor wrote of each stream, up to kKeptOutput bytes, and
// what a worker started again repeats of it, which is not written again.
constexpr std::size_t kKeptOutput = 1 << 16;
std::string gWritten[3];
std::string gRepeated[3];
std::size_t gRepeatedAt[3] = {0, 0, 0};

void skipRepeated() {
  for (int stream = 1; stream <= 2; ++stream) {
    gRepeated[stream] = gWritten[stream];
    gRepeatedAt[stream] = 0;
  }
}

// relay writes a piece of the worker's own output to the real stream, and
// gives 0 or the failure's error number.
int relay(int stream, const char* data, std::size_t size) {
  // A worker started again writes what the one before it wrote: what was
  // written already is passed over while it is the same.
  std::string& repeated = gRepeated[stream];
  std::size_t& at = gRepeatedAt[stream];
  while (size > 0 && at < repeated.size() && repeated[at] == *data) {
    ++at;
    ++data;
    --size;
  }
  if (size == 0) return 0;
  repeated.clear();
  at = 0;
  if (gWritten[stream].size() < kKeptOutput) gWritten[stream].append(data, std::min(size, kKeptOutput));
  if (gClosedAtStart[stream]) return EBADF;
  if (gStreamFailure[stream] != 0) return gStreamFailure[stream];
  std::ostream& out = stream == 1 ? console::narrowOut() : console::narrowErr();
  errno = 0;
  out.write(data, static_cast<std::streamsize>(size));
  out.flush();
  if (!out.bad()) return 0;
  gStreamFailure[stream] = errno != 0 ? errno : EIO;
  return gStreamFailure[stream];
}

// What the supervisor learned of the run from its workers.
struct Learned {
  RecordMirror mirror;
  std::string provider;  // the provider the run opened, UTF-8
  std::vector<std::string> reports;
};

// Pieces of records that go on in the next record, by type.
struct Pieces {
  std::string of[8];
};

// Watch follows one slot of the page: the state last seen and how long it
// has stayed.
struct Watch {
  std::uint64_t state = 0;
  double idleMilliseconds = 0;
};

struct Outcome {
  Ending ending = Ending::Finished;
  CallUnderWay call;
  double bound = 0;  // seconds
};

class Supervision {
 public:
  Supervision(Worker& worker, Learned& learned, unsigned defaultBoundMs)
      : w_(worker), learned_(learned), defaultBoundMs_(defaultBoundMs), passedOn_(gStops > 0) {}

  // run follows the worker until it has ended (or was ended) and gives how.
  Outcome run() {
    Clock::time_point last = Clock::now();
    std::optional<Clock::time_point> endingSince;
    for (;;) {
      pollfd fds[2] = {{gWake[0], POLLIN, 0}, {w_.channel, POLLIN, 0}};
      const int ready = ::poll(fds, w_.channel >= 0 ? 2 : 1, kTickMilliseconds);
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        char drained[64];
        while (::read(gWake[0], drained, sizeof drained) > 0) {
        }
      }
      handleSignals();
      if (outcome_.ending == Ending::AtOnce) break;
      readRecords();
      if (outcome_.ending == Ending::AtOnce) break;
      reap();
      if (w_.exited) break;
      if (forked_ || w_.page->forkedCopy.load() != 0) {
        outcome_.ending = Ending::Forked;
        outcome_.call = callOf(*w_.page, w_.page->forkedCopy.load());
        kill(w_.pid, SIGKILL);
        break;
      }
      const Clock::time_point now = Clock::now();
      const double step =
          std::min<double>(std::chrono::duration<double, std::milli>(now - last).count(), 2.0 * kTickMilliseconds);
      last = now;
      // A worker that is done, or runs its exit handlers, gets a while to
      // end.
      if (w_.page->finished.load() != 0 || w_.page->exiting.load() != 0) {
        if (!endingSince) endingSince = now;
        if (now - *endingSince > std::chrono::milliseconds(kExitGraceMilliseconds)) {
          outcome_.ending = w_.page->finished.load() != 0 ? Ending::AfterRun : Ending::Hung;
          outcome_.call = callUnderWay(*w_.page);
          outcome_.bound = kExitGraceMilliseconds / 1000.0;
          kill(w_.pid, SIGKILL);
          break;
        }
        continue;
      }
      if (checkCalls(step)) break;
    }
    // What the worker sent before it ended still comes.
    reap(/*wait=*/true);
    readRecords();
    // A forked copy that came back to Varnok's code breaks the run, also
    // when the worker ended before the supervisor heard of it.
    if (outcome_.ending == Ending::Finished && (forked_ || w_.page->forkedCopy.load() != 0)) {
      outcome_.ending = Ending::Forked;
      outcome_.call = callOf(*w_.page, w_.page->forkedCopy.load());
    }
    return outcome_;
  }

 private:
  // handleSignals passes the program's first stop signal on to the worker,
  // and ends it at once at a second.
  void handleSignals() {
    const int stops = gStops;
    if (stops == 0 || w_.exited) return;
    if (stops >= 2) {
      kill(w_.pid, SIGKILL);
      outcome_.ending = Ending::AtOnce;
      return;
    }
    if (!passedOn_) {
      passedOn_ = true;
      kill(w_.pid, gFirstStop);
    }
  }

  // checkCalls looks at every thread's call: one that has stayed under way
  // longer than its bound ends the worker.
  bool checkCalls(double stepMs) {
    const sv::Page& page = *w_.page;
    const bool stopping = base::stopRequested();
    unsigned boundMs = page.callTimeoutMilliseconds.load();
    if (boundMs == 0) boundMs = defaultBoundMs_;
    if (stopping) boundMs = std::min<unsigned>(boundMs, kStopGraceSeconds * 1000u);
    const std::uint32_t count = std::min(page.slotCount.load(), sv::kSlots);
    if (watches_.size() < count) watches_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t state = page.slots[i].state.load(std::memory_order_relaxed);
      Watch& watch = watches_[i];
      const bool underWay = (state & (sv::kInSeamCall | sv::kInModuleCall)) != 0 && (state & sv::kWaitingForUser) == 0;
      if (state != watch.state || !underWay) {
        watch.state = state;
        watch.idleMilliseconds = 0;
        continue;
      }
      watch.idleMilliseconds += stepMs;
      if (watch.idleMilliseconds < boundMs) continue;
      outcome_.ending = stopping && gStops > 0 ? Ending::StopStuck : Ending::Hung;
      outcome_.call = callOf(page, state);
      outcome_.bound = boundMs / 1000.0;
      kill(w_.pid, SIGKILL);
      return true;
    }
    return false;
  }

  void reap(bool wait = false) {
    if (w_.exited) return;
    int status = 0;
    const pid_t got = waitpid(w_.pid, &status, wait ? 0 : WNOHANG);
    if (got == w_.pid) {
      w_.exited = true;
      w_.status = status;
    }
  }

  void answer(std::int32_t outcome) {
    if (w_.exited) return;
    ::send(w_.channel, &outcome, sizeof outcome, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void readRecords() {
    if (w_.channel < 0) return;
    static unsigned char record[sv::kRecordPiece + 1];
    for (;;) {
      const ssize_t got = ::recv(w_.channel, record, sizeof record, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      const unsigned char type = record[0] & static_cast<unsigned char>(~sv::kContinued);
      const bool continued = (record[0] & sv::kContinued) != 0;
      const char* data = reinterpret_cast<const char*>(record + 1);
      const std::size_t size = static_cast<std::size_t>(got - 1);
      if (type == sv::kOut || type == sv::kErr) {
        const int outcome = relay(type == sv::kOut ? 1 : 2, data, size);
        // A stop that the relay itself brought (a signal while it waited on
        // a full pipe) is seen before the worker goes on.
        handleSignals();
        if (outcome_.ending == Ending::AtOnce) return;
        answer(outcome);
        continue;
      }
      if (type >= 8) continue;
      pieces_.of[type].append(data, size);
      if (continued) continue;
      take(type, pieces_.of[type]);
      pieces_.of[type].clear();
    }
  }

  void take(unsigned char type, const std::string& piece) {
    switch (type) {
      case sv::kJournal:
        learned_.mirror.take(piece);
        break;
      case sv::kProvider:
        learned_.provider = piece;
        break;
      case sv::kReport:
        learned_.reports.push_back(piece);
        break;
      case sv::kForkedCopy:
        forked_ = true;
        break;
      default:
        break;
    }
  }

  Worker& w_;
  Learned& learned_;
  unsigned defaultBoundMs_;
  Outcome outcome_;
  bool passedOn_;        // the first stop signal was passed on to the worker, or came before it
  bool forked_ = false;  // a forked copy of the worker said it came back
  std::vector<Watch> watches_;
  Pieces pieces_;
};

// lastWords reads what the worker's modules wrote that no drain took: what
// a module wrote last before it ended or hung the worker.
std::string lastWords(const Worker& worker) {
  std::string words;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(worker.output, buffer, sizeof buffer);
    if (got <= 0) break;
    words.append(buffer, static_cast<std::size_t>(got));
    // The last 64 KiB are kept.
    if (words.size() > 2 * sizeof buffer) words.erase(0, words.size() - sizeof buffer);
  }
  return words;
}

// showLastWords shows the last lines a module wrote, on standard error.
void showLastWords(const std::string& words, const CallUnderWay& call) {
  constexpr std::size_t kLines = 20;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < words.size()) {
    std::size_t end = words.find('\n', at);
    if (end == std::string::npos) end = words.size();
    lines.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  const std::string who = call.module.empty() ? "The provider" : "Module " + shownText(call.module);
  const std::size_t first = lines.size() > kLines ? lines.size() - kLines : 0;
  if (first > 0) {
    const std::string line = who + " wrote " + std::to_string(first) + " lines more before these.";
    printInfo(line.c_str(), 1);
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string line = who + " wrote last: " + shownText(lines[i]);
    std::ostream& err = console::narrowErr();
    err << " I: " << line;
    console::endLine(err);
  }
}

// ---- after a run that did not finish ---------------------------------------

// The worker ended while the registry's modules were loaded and listed, in
// a call into one of them that it had not left out yet: the run starts
// again without that module.
bool leavesOut(const Outcome& outcome, const sv::Page& page) {
  const bool listing = outcome.ending == Ending::Forked ? page.forkedInListing.load() != 0 : page.listing.load() != 0;
  if (!listing || outcome.call.module.empty()) return false;
  if (outcome.ending != Ending::Died && outcome.ending != Ending::Hung && outcome.ending != Ending::Forked)
    return false;
  for (const sv::LeftOutModule& module : sv::leftOutModules()) {
    if (module.name == outcome.call.module) return false;
  }
  return sv::leftOutModules().size() < 16;
}

// whyLeftOut is what the worker started again says of the module.
std::string whyLeftOut(const Outcome& outcome, const std::string& died) {
  switch (outcome.ending) {
    case Ending::Hung:
      return "its " + outcome.call.function + " did not return within " + seconds(outcome.bound);
    case Ending::Forked:
      return "it forked the process in " + outcome.call.function + ", and the copy went on";
    default:
      return "it ended the process in " + outcome.call.function + " (" + died + ")";
  }
}

// writeReports writes the reports of the run from its mirror, cut short
// for reason with text: false when one could not be written.
bool writeReports(Learned& learned, int reason, const std::string& text) {
  if (learned.reports.empty() || !learned.mirror.any()) return true;
  RunRecord& record = learned.mirror.record();
  record.cutShort(reason, text);
  bool written = true;
  for (const std::string& path : learned.reports) {
    std::string why;
    if (writeReport(record, base::fromUtf8(path), why)) continue;
    const std::string line = "Cannot write the report '" + shownText(path) + "': " + why + ".";
    printError(line.c_str(), 0);
    written = false;
  }
  return written;
}

// cleanUp deletes, in a fresh worker, what the run made on its provider:
// its lines are the cleanup's, and its record goes to the run's.
void cleanUp(const Work& work, Learned& learned, const sv::Page& last, bool afterStop) {
  std::string provider = learned.provider;
  base::secureZero(learned.provider.data(), learned.provider.size());
  learned.provider.clear();
  const std::uint32_t results = last.extendedResults.load();
  Worker worker;
  const bool launched = launch(
      [&work, &provider, results] {
        sv::page().extendedResults.store(results);
        return work.cleanUp(provider);
      },
      worker);
  base::secureZero(provider.data(), provider.size());
  if (!launched) {
    printError(
        "The cleanup after it could not start: the keys TEST_RSA and TEST_ECDH may be left behind "
        "(--cleanup deletes them).",
        0);
    return;
  }
  const unsigned boundMs = afterStop ? kStopGraceSeconds * 1000u : last.callTimeoutMilliseconds.load();
  Supervision supervision(worker, learned, boundMs != 0 ? boundMs : kDefaultCallTimeoutSeconds * 1000u);
  const Outcome outcome = supervision.run();
  const bool finished = worker.page->finished.load() != 0;
  if (outcome.ending != Ending::Finished || !finished || !WIFEXITED(worker.status)) {
    std::string line;
    if (outcome.ending == Ending::AtOnce) {
      line = "Interrupted again by " + signalName(gLatestStop) + "; the cleanup ended at once";
    } else if (outcome.ending == Ending::Hung || outcome.ending == Ending::StopStuck) {
      line = "The cleanup ended: " + describe(outcome.call) + " did not return within " + seconds(outcome.bound);
    } else {
      line = "The cleanup ended: " + howEnded(worker.status);
    }
    line += ": the keys TEST_RSA and TEST_ECDH may be left behind (--cleanup deletes them).";
    printError(line.c_str(), 0);
  }
  release(worker);
}

}  // namespace

int supervise(const Work& work) {
  occupyStandardDescriptors();
  keepTerminalSettings();
  installHandlers();
  Learned learned;
  Worker worker;
  Outcome outcome;
  for (;;) {
    if (!launch(work.run, worker, gStops > 0 ? gFirstStop : 0)) {
      const std::string line = std::string("Cannot start the process that does the run: ") + std::strerror(errno) + ".";
      printError(line.c_str(), 0);
      return 2;
    }
    Supervision supervision(worker, learned, kDefaultCallTimeoutSeconds * 1000u);
    outcome = supervision.run();
    if (outcome.ending == Ending::Finished && worker.page->finished.load() == 0) outcome.ending = Ending::Died;
    if (!outcome.call.any()) outcome.call = callUnderWay(*worker.page);
    if (!leavesOut(outcome, *worker.page)) break;
    // The next worker says what this one could not: it writes what this one
    // wrote up to here again, which was shown already.
    sv::leftOutModules().push_back({outcome.call.module, whyLeftOut(outcome, howEnded(worker.status))});
    learned.mirror.forget();
    learned.reports.clear();
    release(worker);
    skipRepeated();
  }
  const int status = worker.status;
  const bool finished = worker.page->finished.load() != 0;
  const std::string words = lastWords(worker);
  if (outcome.ending == Ending::Finished && finished && WIFEXITED(status) &&
      WEXITSTATUS(status) == worker.page->exitStatus.load()) {
    release(worker);
    return WEXITSTATUS(status);
  }
  restoreTerminalSettings();
  Ending ending = outcome.ending;
  if (ending == Ending::Finished) ending = finished ? Ending::AfterRun : Ending::Died;
  // A worker that died shows on its page the call it died in.
  if (!outcome.call.any()) outcome.call = callUnderWay(*worker.page);
  std::string line;
  int reason = base::kProviderEnded;
  int exitStatus = kProviderEndedStatus;
  if (ending == Ending::AtOnce) {
    line = "Interrupted again by " + signalName(gLatestStop) +
           "; ended at once: the keys TEST_RSA and TEST_ECDH may be left behind (--cleanup deletes them).";
    reason = gLatestStop;
    exitStatus = 128 + gLatestStop;
  } else {
    line = endingLine(ending, outcome.call, howEnded(status), outcome.bound, signalName(gFirstStop));
    if (ending == Ending::Hung) reason = base::kCallTimedOut;
    if (ending == Ending::StopStuck) {
      reason = gFirstStop;
      exitStatus = 128 + gFirstStop;
    }
  }
  printError(line.c_str(), 0);
  if (ending != Ending::AtOnce && !words.empty()) showLastWords(words, outcome.call);
  const sv::Page& last = *worker.page;
  release(worker);
  // What the run made is deleted, unless the user asked to end at once.
  if (ending != Ending::AtOnce && ending != Ending::AfterRun && last.keysMade.load() > 0 && !learned.provider.empty()) {
    cleanUp(work, learned, last, ending == Ending::StopStuck);
  }
  writeReports(learned, reason, line);
  return exitStatus;
}

}  // namespace varnok::supervisor
