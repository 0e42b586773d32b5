// Windows: the console's control events, handled on a thread that the
// system starts for each event.
#include "windows_api.h"

#include <io.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include "stop_request.h"
#include "stop_signals.h"
#include "worker_channel.h"

namespace varnok {
namespace {

// The events by the signal that stands for them (signal.h: SIGINT 2,
// SIGTERM 15, SIGBREAK 21).
struct StopEvent {
  DWORD event;
  int number;
  const char* name;
};

const StopEvent kStopEvents[] = {
    {CTRL_C_EVENT, SIGINT, "Ctrl-C"},
    {CTRL_BREAK_EVENT, SIGBREAK, "Ctrl-Break"},
    {CTRL_CLOSE_EVENT, SIGTERM, "the console's closing or the session's end"},
    {CTRL_LOGOFF_EVENT, SIGTERM, "the console's closing or the session's end"},
    {CTRL_SHUTDOWN_EVENT, SIGTERM, "the console's closing or the session's end"},
};

std::atomic<bool> eventSeen{false};
// Set with the stop, for a prompt whose read the event ended.
HANDLE stopEvent = nullptr;
// The thread that runs the program, and whether it waits for the prompt's
// answer: a read of a pipe or a file is not ended by a console event, so the
// handler cancels it (and only it: other I/O of that thread, a provider's
// among it, is never cancelled).
HANDLE mainThread = nullptr;
std::atomic<bool> waitingForInput{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  const StopEvent* stop = nullptr;
  for (const StopEvent& candidate : kStopEvents) {
    if (candidate.event == event) stop = &candidate;
  }
  if (stop == nullptr) return FALSE;
  // A worker's supervisor tells a second event from the first: here every
  // one only asks for the stop.
  if (eventSeen.exchange(true) && !base::supervision::hasChannel()) {
    const char kAgain[] =
        "E: Interrupted again; ended at once: the keys TEST_RSA and TEST_ECDH may be left behind (--cleanup "
        "deletes them).\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kAgain, static_cast<DWORD>(sizeof kAgain - 1), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + stop->number));
  }
  base::requestStop(stop->number);
  if (stopEvent != nullptr) SetEvent(stopEvent);
  // The read may not have begun yet when the first cancellation comes: the
  // handler tries again until the wait is over, for a second at most.
  for (int tries = 0; tries < 100 && waitingForInput.load() && mainThread != nullptr; ++tries) {
    CancelSynchronousIo(mainThread);
    Sleep(10);
  }
  // The system ends the process as soon as the handler of a closing, a
  // log-off or a shutdown returns: it waits here, within the system's grace
  // period, while the run winds down and ends the process itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void installStopHandlers() {
  stopEvent = CreateEventW(/*lpEventAttributes=*/nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE,
                           /*lpName=*/nullptr);
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread,
                       /*dwDesiredAccess=*/0, /*bInheritHandle=*/FALSE, DUPLICATE_SAME_ACCESS)) {
    mainThread = nullptr;
  }
  SetConsoleCtrlHandler(onConsoleEvent, /*Add=*/TRUE);
}

bool waitForInput(std::FILE*) {
  waitingForInput.store(true);
  if (!base::stopRequested()) return true;
  waitingForInput.store(false);
  return false;
}

bool inputStopped(std::FILE* input) {
  waitingForInput.store(false);
  if (base::stopRequested()) return true;
  // Only a console read that a Ctrl-C ended looks like the end of input.
  const bool ended = std::feof(input) != 0 || std::ferror(input) != 0;
  const int fd = _fileno(input);
  DWORD mode = 0;
  const bool console =
      fd >= 0 && GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
  if (ended && console && stopEvent != nullptr) WaitForSingleObject(stopEvent, /*dwMilliseconds=*/250);
  return base::stopRequested();
}

std::string stopSignalName(int reason) {
  for (const StopEvent& stop : kStopEvents) {
    if (stop.number == reason) return stop.name;
  }
  return "signal " + std::to_string(reason);
}

}  // namespace varnok
