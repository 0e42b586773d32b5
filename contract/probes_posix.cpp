// Linux: each child is a fork that makes the strikes' calls with the
// handles the parent prepared, and writes one record per answer to a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "probes.h"
#include "worker_channel.h"

namespace contract {
namespace {

bool writeRecord(int fd, const StrikeRecord& record) {
  const auto* bytes = reinterpret_cast<const char*>(&record);
  std::size_t done = 0;
  while (done < sizeof record) {
    const ssize_t n = write(fd, bytes + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// readRecord reads one record, waiting at most until deadline: 1 read, 0 at
// the end of the pipe, -1 when the deadline passed.
int readRecord(int fd, StrikeRecord& record, std::chrono::steady_clock::time_point deadline) {
  auto* bytes = reinterpret_cast<char*>(&record);
  std::size_t done = 0;
  while (done < sizeof record) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return -1;
    if (ready < 0) return 0;
    const ssize_t n = read(fd, bytes + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  return 1;
}

[[noreturn]] void runChild(int fd, const std::vector<Strike>& strikes, std::size_t first, const ProbeHandles& handles) {
  // A provider that crashes the child ends it by its signal, whatever
  // handlers the process had (a sanitizer's turns a crash into an exit).
  for (int crash : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(crash, SIG_DFL);
  for (std::size_t i = first; i < strikes.size(); ++i) {
    bool ran = false;
    const keystore::SECURITY_STATUS status = makeStrike(strikes[i], handles, ran);
    if (!writeRecord(fd, StrikeRecord{static_cast<std::int32_t>(i), status, ran ? 1 : 0})) break;
  }
  // No exit handlers, no flush of buffers the parent owns.
  _exit(0);
}

pid_t waitFor(pid_t pid, int& how) {
  for (;;) {
    const pid_t done = waitpid(pid, &how, 0);
    if (done >= 0 || errno != EINTR) return done;
  }
}

}  // namespace

std::vector<StrikeResult> runStrikes(const std::vector<Strike>& strikes, const ProbeHandles& handles,
                                     const std::wstring& /*providerName: the fork has the handles*/,
                                     std::chrono::milliseconds bound) {
  std::vector<StrikeResult> results(strikes.size());
  std::size_t next = 0;
  while (next < strikes.size()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      for (std::size_t i = next; i < strikes.size(); ++i) results[i].why = std::string("pipe: ") + std::strerror(errno);
      break;
    }
    pid_t pid = -1;
    {
      // The child is the item's own, no copy of the worker that a module
      // made (base/worker_channel.h).
      const base::supervision::OwnFork own;
      pid = fork();
    }
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      for (std::size_t i = next; i < strikes.size(); ++i) results[i].why = std::string("fork: ") + std::strerror(errno);
      break;
    }
    if (pid == 0) {
      close(fds[0]);
      runChild(fds[1], strikes, next, handles);
    }
    close(fds[1]);
    std::size_t expected = next;
    bool hung = false;
    while (expected < strikes.size()) {
      StrikeRecord record{};
      const int read = readRecord(fds[0], record, std::chrono::steady_clock::now() + bound);
      if (read < 0) {
        hung = true;
        kill(pid, SIGKILL);
        break;
      }
      if (read == 0 || record.index < 0 || static_cast<std::size_t>(record.index) != expected) break;
      StrikeResult& result = results[expected];
      if (record.ran != 0) {
        result.outcome = Outcome::Answered;
        result.status = record.status;
      }
      ++expected;
    }
    close(fds[0]);
    int how = 0;
    const bool waited = waitFor(pid, how) == pid;
    if (expected == strikes.size()) break;
    // The call under way when the child went is the provider's fault.
    StrikeResult& blamed = results[expected];
    if (hung) {
      blamed.outcome = Outcome::Hung;
    } else if (waited && WIFSIGNALED(how)) {
      blamed.outcome = Outcome::Crashed;
      blamed.code = static_cast<unsigned long>(WTERMSIG(how));
    } else {
      blamed.outcome = Outcome::Ended;
      blamed.code = waited && WIFEXITED(how) ? static_cast<unsigned long>(WEXITSTATUS(how)) : 0;
    }
    next = expected + 1;
  }
  // A strike that did not run says why.
  for (std::size_t i = 0; i < strikes.size(); ++i) {
    if (results[i].outcome == Outcome::NotRun && results[i].why.empty()) results[i].why = missingWhy(strikes[i], handles);
  }
  return results;
}

bool isProbeChild(int, wchar_t**) { return false; }

int runProbeChild(int, wchar_t**) { return 1; }

}  // namespace contract
