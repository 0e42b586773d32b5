// child_support.h: a program that a test talks to while it runs: its
// standard output read as it comes, its standard input held open, a signal
// sent at a moment the test chooses, its reading end closed as "head" does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

struct Finished {
  std::string out;  // everything read from standard output
  std::string err;  // everything read from standard error
  int exitStatus = -1;  // -1 when it did not exit normally
};

class Child {
 public:
  // Child starts argv (argv[0] a path, no shell) with exactly environment,
  // in a session of its own, with pipes for its three standard streams.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  // ~Child kills a child still running and waits for it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // readUntil reads standard output until what was read holds text, the
  // output ends, or 60 seconds pass; true when it holds text.
  bool readUntil(const std::string& text);
  // readLines reads until standard output holds lines lines.
  bool readLines(std::size_t lines);
  const std::string& out() const { return out_; }
  // closeOutput closes the reading end of standard output: the child's
  // next write to it fails.
  void closeOutput();
  void signal(int number);
  // signalGroup sends the signal to every process of the child's session,
  // as a terminal's Ctrl-C reaches every process in the foreground.
  void signalGroup(int number);
  // finish closes standard input, reads both outputs to their end (at most
  // 120 seconds, then the child is killed) and waits for the child.
  Finished finish();

 private:
  // pump reads what is ready within timeoutMs; false once both outputs
  // have ended.
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

}  // namespace testing_support
