/*
 * Starts a program in a child process and gathers what it writes, how it exits and how much memory
 * it used. Each test object owns a temporary directory that serves as the child's home and is
 * removed with the object. The short form of run only fills an Invocation; the full form prepares
 * arguments and environment, forks, then feeds input and drains output from one poll loop. Only
 * after that loop ends is the child reaped, so its exit status is always the last thing learned.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace e2e {

VarnokTest::VarnokTest() {
  // mkdtemp replaces the X's in this buffer, so after the call it holds the name of the directory
  // really created.
  std::string pattern = (std::filesystem::temp_directory_path() / "varnok-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
}

VarnokTest::~VarnokTest() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets a test compare the result with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> VarnokTest::storedFiles() const {
  std::vector<std::string> names;
  std::error_code ec;
  // A store directory that does not exist sets ec and yields an empty list, not an exception. The
  // names are unsorted, unlike those from entries.
  for (const auto& entry : std::filesystem::directory_iterator(storeDirectory(), ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

namespace {

void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

std::vector<std::string> VarnokTest::runEnvironment(const std::vector<std::string>& more) const {
  std::vector<std::string> environment = more;
  for (const std::string& fixed : {"HOME=" + home_, std::string("LC_ALL=C"), std::string("PATH=/usr/bin:/bin"),
                                   "VARNOK_PKCS11_REGISTRY=" + home_ + "/pkcs11-registry"}) {
    // The name keeps its "=", so only a whole name matches: "PATH=/opt" in more displaces the
    // fixed PATH, while "PATHEXT=x" does not.
    const std::string name = fixed.substr(0, fixed.find('=') + 1);
    bool given = false;
    for (const std::string& e : more) given = given || e.compare(0, name.size(), name) == 0;
    if (!given) environment.push_back(fixed);
  }
  return environment;
}

RunResult VarnokTest::run(const std::vector<std::string>& args, const std::string& input, bool merge) {
  Invocation invocation;
  invocation.args = args;
  invocation.input = input;
  invocation.merge = merge;
  return run(invocation);
}

RunResult VarnokTest::run(const Invocation& invocation) {
  const bool merge = invocation.merge;
  const std::string& input = invocation.input;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) setCloseOnExec(fd);
  int master = -1;
  std::string slaveName;
  if (invocation.terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slaveName = ptsname(master);
    setCloseOnExec(master);
  }

  // argv and envp only point into these strings, so the vectors that own them must stay unchanged
  // until execve.
  std::vector<std::string> argvStorage{invocation.program.empty() ? std::string(VARNOK_BINARY) : invocation.program};
  argvStorage.insert(argvStorage.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = runEnvironment(invocation.environment);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // A session of its own: no terminal of the test's, so nothing can
    // prompt there; a pseudo-terminal opened now becomes its terminal.
    setsid();
    if (!slaveName.empty() && open(slaveName.c_str(), O_RDWR) < 0) _exit(126);
    // The copies made by dup2 lack close-on-exec, so they survive execve while the original pipe
    // ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(merge ? out[1] : err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never meet end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Held open by the test, the terminal outlives the process, whose
  // settings of it stay to be read.
  const int heldTerminal =
      invocation.terminalSignal != 0 ? open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;

  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult result;
  // sinks and readers share an index: 0 is standard output, 1 standard error, 2 the terminal. A
  // reader of -1 is closed or was never there.
  std::string* sinks[3] = {merge ? &result.merged : &result.out, &result.err, &result.terminal};
  int readers[3] = {out[0], err[0], master};
  bool typed = invocation.terminalInput.empty() && invocation.terminalSignal == 0;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(invocation.timeoutSeconds);
  bool killed = false;
  // The terminal does not keep the loop going; it ends once both output pipes are closed. After a
  // timed kill it continues, to collect output still in the pipes.
  while (readers[0] >= 0 || readers[1] >= 0) {
    if (!killed && invocation.killAfterMs >= 0 &&
        std::chrono::steady_clock::now() >= started + std::chrono::milliseconds(invocation.killAfterMs)) {
      kill(child, SIGKILL);
      killed = true;
    }
    pollfd fds[4];
    int n = 0;
    for (int r : readers) {
      if (r >= 0) fds[n++] = {r, POLLIN, 0};
    }
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    // While a timed kill is pending, poll wakes every 5 ms to be punctual; otherwise once a second
    // is enough to notice the deadline.
    const int ready = poll(fds, static_cast<nfds_t>(n), invocation.killAfterMs >= 0 && !killed ? 5 : 1000);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        const ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      const int which = fds[i].fd == readers[0] ? 0 : fds[i].fd == readers[1] ? 1 : 2;
      if (r > 0) {
        sinks[which]->append(buffer, static_cast<std::size_t>(r));
      } else {
        // A failed read counts as the end too: on Linux, a master whose other side is closed gives
        // EIO, not 0.
        close(readers[which]);
        readers[which] = -1;
      }
      // The prompt is sought at the end of everything the terminal has shown so far, so it may
      // arrive in pieces. Once typed is true, later prompts get no answer.
      if (which == 2 && !typed && result.terminal.size() >= 2 &&
          result.terminal.compare(result.terminal.size() - 2, 2, ": ") == 0) {
        const std::string& text = invocation.terminalInput;
        if (invocation.terminalDelayMs > 0) usleep(static_cast<useconds_t>(invocation.terminalDelayMs) * 1000);
        if (invocation.terminalSignal != 0) {
          typed = kill(child, invocation.terminalSignal) == 0;
        } else {
          typed = write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        }
      }
    }
  }
  for (int fd : {in[1], readers[0], readers[1]}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reports the resource usage of this child alone, and also reaps it after a kill, when
  // exitStatus becomes -1.
  wait4(child, &status, 0, &usage);
  // Read while the terminal's other end is still open.
  if (heldTerminal >= 0) {
    termios settings{};
    result.terminalEchoes = tcgetattr(heldTerminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    close(heldTerminal);
  }
  if (readers[2] >= 0) close(readers[2]);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.maxRssKiB = usage.ru_maxrss;
  if (merge) result.out = result.merged;
  return result;
}

}  // namespace e2e
