/*
 * Runs a program as a child process over three pipes and gathers its output while the test goes
 * on. The constructor forks and executes it; the waiting methods then go through pump, which
 * drains both output pipes, so a child that fills one while the test waits for the other is not
 * blocked. A closed descriptor member and a reaped process id become -1, which tells the
 * destructor what is left to do.
 */
#include "child_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testing_support {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends; holding the write end of
  // its own input, it would never see that input end. The copies dup2 makes do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> argp, envp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setsid();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The test writes nothing to a child that went away; it must not die of it.
  ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  if (n == 0) return false;
  // A timeout or an interrupted poll is not the end of the output, so callers keep their own
  // deadlines.
  if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    const bool isOut = fds[i].fd == out_fd_;
    if (got > 0) {
      (isOut ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else {
      close(fds[i].fd);
      (isOut ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

bool Child::readUntil(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out_.find(text) == std::string::npos) {
    if (out_fd_ < 0 || std::chrono::steady_clock::now() > deadline || !pump(100)) return false;
  }
  return true;
}

bool Child::readLines(std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) < lines) {
    if (out_fd_ < 0 || std::chrono::steady_clock::now() > deadline || !pump(100)) return false;
  }
  return true;
}

void Child::closeOutput() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

void Child::signal(int number) { kill(pid_, number); }

void Child::signalGroup(int number) { kill(-pid_, number); }

// Both outputs are read to their end before waitpid, since a child blocked on a full pipe would
// never exit.
Finished Child::finish() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (pump(100)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return {out_, err_, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace testing_support
