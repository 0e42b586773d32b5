// stop_signals.h: how a user's interruption reaches the run: the handlers
// that turn a signal (Linux) or a console control event (Windows) into the
// run's stop request (base/stop_request.h), and the provider prompt's wait
// for its answer, which a stop ends.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace varnok {

// installStopHandlers makes SIGINT, SIGTERM and SIGHUP request the run's
// stop (their number is the reason), without restarting the system call
// they interrupt, and makes a closed pipe a failed write instead of the end
// of the process (SIGPIPE ignored). On Windows the console's control events
// request it: Ctrl-C as SIGINT, Ctrl-Break as SIGBREAK, the closing of the
// console, a log-off and a shutdown as SIGTERM. A second signal or event
// ends the process at once with exit status 128 + its number, after one
// line on standard error. Called once, before the run.
void installStopHandlers();

// waitForInput waits until input has something to read (or its end), and
// tells whether it may be read: false when a stop was requested before or
// during the wait. A stop that arrives just before the wait ends it too; no
// interruption can be missed between the check and the wait.
bool waitForInput(std::FILE* input);

#ifndef _WIN32
// waitForDescriptor is that wait on a descriptor (POSIX): until fd has
// something to read (or has ended or hung up), false when a stop was
// requested. interrupted, when given, runs after each signal that ended the
// wait without asking for a stop, before it goes on.
bool waitForDescriptor(int fd, const std::function<void()>& interrupted = {});
#endif

// inputStopped tells, after a read from input, whether a stop was requested.
// On Windows a Ctrl-C ends a console read before its handler has run on a
// thread of its own: a read that ended there gives the handler a moment.
bool inputStopped(std::FILE* input);

// stopSignalName names the signal or event of a stop reason as the user
// knows it ("SIGINT", "Ctrl-C"); "signal N" for another number.
std::string stopSignalName(int reason);

// cutShortExitStatus is the exit status of a run cut short for reason: 2
// for standard output that failed, 128 + the signal's number otherwise.
int cutShortExitStatus(int reason);

// cutShortText is the one line that tells why the run was cut short,
// without its tag:
//   "Interrupted by SIGINT; the run was cut short."
//   "Standard output cannot be written (Broken pipe); the run was cut short."
std::string cutShortText(int reason);

}  // namespace varnok
