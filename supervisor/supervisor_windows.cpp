// Windows: the worker is the program itself, started again with
// CreateProcess: it finds in its environment (VARNOK_WORKER) the handles it
// inherited: the shared page (a file mapping), the pipe of its records and
// the pipe of the supervisor's answers, and whether it does the run or the
// cleanup after it. Its standard output and standard error are a pipe that
// the supervisor reads all the time (the last 64 KiB kept for the line
// after a death), its standard input the supervisor's. Both processes share
// the console: a console event reaches both.
#include "windows_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <iostream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "console.h"
#include "console_windows.h"
#include "ending.h"
#include "report.h"
#include "secret_bytes.h"
#include "stop_request.h"
#include "supervision.h"
#include "supervisor.h"
#include "terminal.h"
#include "utf8.h"
#include "worker_channel.h"

namespace varnok::supervisor {
namespace {

namespace sv = base::supervision;
using Clock = std::chrono::steady_clock;

const wchar_t kWorkerVariable[] = L"VARNOK_WORKER";

// ---- console events ------------------------------------------------------

// The events by the signal that stands for them, as the run's own handlers
// count them (signal.h: SIGINT 2, SIGTERM 15, SIGBREAK 21).
int signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return 2;
    case CTRL_BREAK_EVENT: return 21;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return 15;
    default: return 0;
  }
}

std::string signalName(int number) {
  switch (number) {
    case 2: return "Ctrl-C";
    case 21: return "Ctrl-Break";
    case 15: return "the console's closing or the session's end";
    default: return "signal " + std::to_string(number);
  }
}

std::atomic<int> gStops{0};
std::atomic<int> gFirstStop{0};
std::atomic<int> gLatestStop{0};
HANDLE gWake = nullptr;  // set at every event
// Set when the supervisor is done: a closing's handler waits for it.
HANDLE gDone = nullptr;

BOOL WINAPI onSupervisorEvent(DWORD event) {
  const int number = signalOf(event);
  if (number == 0) return FALSE;
  int none = 0;
  gFirstStop.compare_exchange_strong(none, number);
  gLatestStop.store(number);
  gStops.fetch_add(1);
  base::requestStop(number);
  if (gWake != nullptr) SetEvent(gWake);
  // The system ends the process when the handler of a closing returns: it
  // waits while the run winds down, within the system's grace period.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (gDone != nullptr) WaitForSingleObject(gDone, INFINITE);
  }
  return TRUE;
}

std::string howEnded(DWORD code) {
  char text[64];
  // An exception's code (0xC0000005, an access violation) is no exit status.
  if ((code & 0xF0000000u) == 0xC0000000u) {
    std::snprintf(text, sizeof text, "ended by exception 0x%08lx", static_cast<unsigned long>(code));
  } else {
    std::snprintf(text, sizeof text, "exit status %lu", static_cast<unsigned long>(code));
  }
  return text;
}

// ---- the worker ------------------------------------------------------------

HANDLE inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

std::wstring handleText(HANDLE handle) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(handle)); }

HANDLE handleOf(const std::wstring& text) {
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != L'\0') return nullptr;
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) ? handle : nullptr;
}

struct Worker {
  HANDLE process = nullptr;
  HANDLE mapping = nullptr;
  sv::Page* page = nullptr;
  HANDLE records = nullptr;  // the supervisor's reading end
  HANDLE answers = nullptr;  // the supervisor's writing end
  HANDLE output = nullptr;   // the supervisor's reading end of the worker's standard output and error
  bool exited = false;
  DWORD status = 0;
};

// Output keeps the last 64 KiB of what the worker's providers wrote, read
// by a thread of its own, so that the pipe never fills.
struct Output {
  std::mutex lock;
  std::string last;
  std::thread reader;
};

// Records holds what the worker sent, read by a thread of its own: the
// records in order, and whether the pipe ended.
struct Records {
  std::mutex lock;
  std::deque<std::string> queue;
  bool ended = false;
  HANDLE ready = nullptr;  // set when a record or the end came
  std::thread reader;
};

void readOutput(HANDLE pipe, Output* output) {
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
    std::lock_guard<std::mutex> guard(output->lock);
    output->last.append(buffer, got);
    if (output->last.size() > 131072) output->last.erase(0, output->last.size() - 65536);
  }
}

void readRecords(HANDLE pipe, Records* records) {
  for (;;) {
    std::uint32_t length = 0;
    std::string record;
    bool whole = sv::detail::readWhole(pipe, &length, sizeof length) && length >= 1 &&
                 length <= 1 + sv::kRecordPiece;
    if (whole) {
      record.resize(length);
      whole = sv::detail::readWhole(pipe, record.data(), length);
    }
    std::lock_guard<std::mutex> guard(records->lock);
    if (!whole) {
      records->ended = true;
      SetEvent(records->ready);
      return;
    }
    records->queue.push_back(std::move(record));
    SetEvent(records->ready);
  }
}

// launch starts the worker, in mode "run" or "cleanup"; stop, when not 0, is
// a stop it starts with.
bool launch(const std::wstring& mode, Worker& worker, int stop, std::uint32_t results) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  worker = Worker{};
  worker.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(sizeof(sv::Page)), nullptr);
  if (worker.mapping == nullptr) return false;
  void* view = MapViewOfFile(worker.mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(sv::Page));
  if (view == nullptr) return false;
  worker.page = new (view) sv::Page();
  worker.page->supervised.store(1);
  worker.page->stopReason.store(stop);
  worker.page->extendedResults.store(results);
  const bool outConsole = console::isConsole(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool errConsole = console::isConsole(GetStdHandle(STD_ERROR_HANDLE));
  worker.page->terminals.store((outConsole ? 1u : 0u) | (errConsole ? 2u : 0u));
  worker.page->terminalColumns.store(console::standardErrorColumns());
  sv::pageSlot() = worker.page;
  base::stopReasonSlot.store(&worker.page->stopReason);

  HANDLE recordsRead = nullptr, recordsWrite = nullptr, answersRead = nullptr, answersWrite = nullptr;
  HANDLE outputRead = nullptr, outputWrite = nullptr;
  if (!CreatePipe(&recordsRead, &recordsWrite, &inherit, 0) || !CreatePipe(&answersRead, &answersWrite, &inherit, 0) ||
      !CreatePipe(&outputRead, &outputWrite, &inherit, 1 << 20)) {
    return false;
  }
  // The supervisor's ends stay its own.
  SetHandleInformation(recordsRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(answersWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  // Standard input stays the worker's: the prompt reads it there.
  HANDLE input = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  const bool ownInput = input != nullptr;
  if (!ownInput) input = GetStdHandle(STD_INPUT_HANDLE);

  const std::wstring value = handleText(worker.mapping) + L"," + handleText(recordsWrite) + L"," +
                             handleText(answersRead) + L"," + mode;
  SetEnvironmentVariableW(kWorkerVariable, value.c_str());
  wchar_t program[32768];
  const DWORD length = GetModuleFileNameW(nullptr, program, static_cast<DWORD>(std::size(program)));
  std::wstring commandLine = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outputWrite;
  startup.hStdError = outputWrite;
  PROCESS_INFORMATION started{};
  const BOOL made = length != 0 && CreateProcessW(program, commandLine.data(), nullptr, nullptr, /*bInheritHandles=*/TRUE,
                                                   0, nullptr, nullptr, &startup, &started);
  SetEnvironmentVariableW(kWorkerVariable, nullptr);
  CloseHandle(recordsWrite);
  CloseHandle(answersRead);
  CloseHandle(outputWrite);
  if (ownInput) CloseHandle(input);
  if (!made) {
    CloseHandle(recordsRead);
    CloseHandle(answersWrite);
    CloseHandle(outputRead);
    return false;
  }
  CloseHandle(started.hThread);
  worker.process = started.hProcess;
  worker.records = recordsRead;
  worker.answers = answersWrite;
  worker.output = outputRead;
  return true;
}

void release(Worker& worker) {
  for (HANDLE* handle : {&worker.process, &worker.records, &worker.answers, &worker.output}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
}

// ---- the run ----------------------------------------------------------

// The output streams as the supervisor writes them: a failure stays.
DWORD gStreamFailure[3] = {0, 0, 0};

// relay writes a piece of the worker's own output to the real stream, as
// its own stream would: narrow bytes to the narrow stream, wide text to the
// wide one (to a console or as bytes). It gives 0 or the failure's code.
DWORD relay(unsigned char type, const char* data, std::size_t size) {
  const bool wide = type == sv::kWideOut || type == sv::kWideErr;
  const int stream = type == sv::kOut || type == sv::kWideOut ? 1 : 2;
  if (gStreamFailure[stream] != 0) return gStreamFailure[stream];
  SetLastError(0);
  bool bad = false;
  if (wide) {
    std::wostream& out = stream == 1 ? console::wideOut() : console::wideErr();
    out.write(reinterpret_cast<const wchar_t*>(data), static_cast<std::streamsize>(size / sizeof(wchar_t)));
    out.flush();
    bad = out.bad();
  } else {
    std::ostream& out = stream == 1 ? console::narrowOut() : console::narrowErr();
    out.write(data, static_cast<std::streamsize>(size));
    out.flush();
    bad = out.bad();
  }
  if (!bad) return 0;
  const DWORD error = GetLastError();
  gStreamFailure[stream] = error != 0 ? error : ERROR_WRITE_FAULT;
  return gStreamFailure[stream];
}

class Supervision {
 public:
  Supervision(Worker& worker, Learned& learned, unsigned defaultBoundMs)
      : w_(worker), learned_(learned), defaultBoundMs_(defaultBoundMs), passedOn_(gStops.load() > 0) {
    records_.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    records_.reader = std::thread(readRecords, w_.records, &records_);
    output_.reader = std::thread(readOutput, w_.output, &output_);
  }
  ~Supervision() {
    // The readers end with their pipes; a process the provider started may
    // hold them open, so they are left to it.
    if (records_.reader.joinable()) records_.reader.detach();
    if (output_.reader.joinable()) output_.reader.detach();
  }

  Outcome run() {
    Clock::time_point last = Clock::now();
    Clock::time_point endingSince{};
    bool ending = false;
    for (;;) {
      HANDLE waits[3] = {w_.process, records_.ready, gWake};
      WaitForMultipleObjects(3, waits, FALSE, kTickMilliseconds);
      handleEvents();
      if (outcome_.ending == Ending::AtOnce) break;
      takeRecords();
      if (outcome_.ending == Ending::AtOnce) break;
      if (WaitForSingleObject(w_.process, 0) == WAIT_OBJECT_0) break;
      const Clock::time_point now = Clock::now();
      const double step =
          std::min<double>(std::chrono::duration<double, std::milli>(now - last).count(), 2.0 * kTickMilliseconds);
      last = now;
      if (w_.page->finished.load() != 0 || w_.page->exiting.load() != 0) {
        if (!ending) endingSince = now;
        ending = true;
        if (now - endingSince > std::chrono::milliseconds(kExitGraceMilliseconds)) {
          outcome_.ending = w_.page->finished.load() != 0 ? Ending::AfterRun : Ending::Hung;
          outcome_.call = callUnderWay(*w_.page);
          outcome_.bound = kExitGraceMilliseconds / 1000.0;
          TerminateProcess(w_.process, 1);
          break;
        }
        continue;
      }
      const bool stopping = base::stopRequested();
      if (watch_.check(*w_.page, step, boundOf(*w_.page, defaultBoundMs_, stopping), stopping && gStops.load() > 0,
                       outcome_)) {
        TerminateProcess(w_.process, 1);
        break;
      }
    }
    WaitForSingleObject(w_.process, INFINITE);
    w_.exited = true;
    GetExitCodeProcess(w_.process, &w_.status);
    // What the worker sent before it ended still comes (for a second at
    // most: a process it started may hold the pipe).
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      takeRecords();
      {
        std::lock_guard<std::mutex> guard(records_.lock);
        if (records_.ended && records_.queue.empty()) break;
      }
      if (Clock::now() > until) break;
      WaitForSingleObject(records_.ready, 50);
    }
    return outcome_;
  }

  // lastWords is what the worker's providers wrote last.
  std::string lastWords() {
    // The reader takes what is left in the pipe: a moment for it.
    Sleep(50);
    std::lock_guard<std::mutex> guard(output_.lock);
    return output_.last;
  }

 private:
  void handleEvents() {
    const int stops = gStops.load();
    if (stops == 0 || w_.exited) return;
    if (stops >= 2) {
      TerminateProcess(w_.process, 1);
      outcome_.ending = Ending::AtOnce;
      return;
    }
    // The console's event reached the worker too; the stop is on the page.
    passedOn_ = true;
  }

  void answer(DWORD outcome) {
    const std::uint32_t value = outcome;
    sv::detail::writeWhole(w_.answers, &value, sizeof value);
  }

  void takeRecords() {
    for (;;) {
      std::string record;
      {
        std::lock_guard<std::mutex> guard(records_.lock);
        if (records_.queue.empty()) return;
        record = std::move(records_.queue.front());
        records_.queue.pop_front();
      }
      const auto typeByte = static_cast<unsigned char>(record[0]);
      const unsigned char type = typeByte & static_cast<unsigned char>(~sv::kContinued);
      const bool continued = (typeByte & sv::kContinued) != 0;
      const char* data = record.data() + 1;
      const std::size_t size = record.size() - 1;
      if (type == sv::kOut || type == sv::kErr || type == sv::kWideOut || type == sv::kWideErr) {
        const DWORD outcome = relay(type, data, size);
        handleEvents();
        if (outcome_.ending == Ending::AtOnce) return;
        answer(outcome);
        continue;
      }
      bool forked = false;
      pieces_.add(type, continued, data, size, learned_, forked);
    }
  }

  Worker& w_;
  Learned& learned_;
  unsigned defaultBoundMs_;
  Outcome outcome_;
  bool passedOn_;
  CallWatch watch_;
  Pieces pieces_;
  Records records_;
  Output output_;
};

// cleanUp deletes, in a fresh worker, what the run made on its provider.
void cleanUp(Learned& learned, const sv::Page& last, bool afterStop) {
  Worker worker;
  const bool launched = launch(L"cleanup", worker, 0, last.extendedResults.load());
  if (launched) {
    // The provider's name (its PIN, if any, with it) goes through the
    // answers' pipe, never the command line.
    const std::uint32_t size = static_cast<std::uint32_t>(learned.provider.size());
    sv::detail::writeWhole(worker.answers, &size, sizeof size);
    sv::detail::writeWhole(worker.answers, learned.provider.data(), learned.provider.size());
  }
  base::secureZero(learned.provider.data(), learned.provider.size());
  learned.provider.clear();
  if (!launched) {
    printError(
        "The cleanup after it could not start: the keys TEST_RSA and TEST_ECDH may be left behind "
        "(--cleanup deletes them).",
        0);
    return;
  }
  const unsigned boundMs = afterStop ? kStopGraceSeconds * 1000u : last.callTimeoutMilliseconds.load();
  Outcome outcome;
  {
    Supervision supervision(worker, learned, boundMs != 0 ? boundMs : kDefaultCallTimeoutSeconds * 1000u);
    outcome = supervision.run();
  }
  if (outcome.ending != Ending::Finished || worker.page->finished.load() == 0) {
    const std::string line = cleanupEndedLine(outcome, howEnded(worker.status), signalName(gLatestStop.load()));
    printError(line.c_str(), 0);
  }
  release(worker);
}

// ---- in the worker -------------------------------------------------------

// workerHandles reads what a supervisor gave the worker: false in a
// process that is no worker.
bool workerHandles(HANDLE& mapping, HANDLE& records, HANDLE& answers, std::wstring& mode) {
  wchar_t value[256];
  const DWORD length = GetEnvironmentVariableW(kWorkerVariable, value, static_cast<DWORD>(std::size(value)));
  if (length == 0 || length >= std::size(value)) return false;
  // The providers and whatever the run starts do not see it.
  SetEnvironmentVariableW(kWorkerVariable, nullptr);
  std::vector<std::wstring> parts;
  std::wstring part;
  for (const wchar_t* c = value; *c != L'\0'; ++c) {
    if (*c == L',') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(*c);
    }
  }
  parts.push_back(part);
  if (parts.size() != 4) return false;
  mapping = handleOf(parts[0]);
  records = handleOf(parts[1]);
  answers = handleOf(parts[2]);
  mode = parts[3];
  return mapping != nullptr && records != nullptr && answers != nullptr;
}

[[noreturn]] void becomeWorker(const Work& work, HANDLE mapping, HANDLE records, HANDLE answers,
                               const std::wstring& mode) {
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(sv::Page));
  if (view == nullptr) std::exit(2);
  auto* page = static_cast<sv::Page*>(view);
  sv::pageSlot() = page;
  base::stopReasonSlot.store(&page->stopReason);
  sv::Worker& w = sv::worker();
  w.records = records;
  w.answers = answers;
  console::attachToSupervisor();
  console::setStandardErrorTerminal((page->terminals.load() & 2) != 0, page->terminalColumns.load());
  int status = 2;
  if (mode == L"cleanup") {
    std::uint32_t size = 0;
    std::string provider;
    if (sv::detail::readWhole(answers, &size, sizeof size) && size <= 4096) {
      provider.resize(size);
      if (sv::detail::readWhole(answers, provider.data(), size)) status = work.cleanUp(provider);
    }
    base::secureZero(provider.data(), provider.size());
  } else {
    status = work.run();
  }
  sv::runOver(status);
  std::exit(status);
}

}  // namespace

int supervise(const Work& work) {
  HANDLE mapping = nullptr, records = nullptr, answers = nullptr;
  std::wstring mode;
  if (workerHandles(mapping, records, answers, mode)) becomeWorker(work, mapping, records, answers, mode);

  gWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  gDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onSupervisorEvent, TRUE);
  Learned learned;
  Worker worker;
  if (!launch(L"run", worker, 0, 0)) {
    const std::string line = "Cannot start the process that does the run: error " + std::to_string(GetLastError()) + ".";
    printError(line.c_str(), 0);
    return 2;
  }
  Outcome outcome;
  std::string words;
  {
    Supervision supervision(worker, learned, kDefaultCallTimeoutSeconds * 1000u);
    outcome = supervision.run();
    words = supervision.lastWords();
  }
  const bool finished = worker.page->finished.load() != 0;
  int exitStatus = 0;
  if (outcome.ending == Ending::Finished && finished &&
      worker.status == static_cast<DWORD>(worker.page->exitStatus.load())) {
    exitStatus = static_cast<int>(worker.status);
  } else {
    if (outcome.ending == Ending::Finished) outcome.ending = finished ? Ending::AfterRun : Ending::Died;
    if (!outcome.call.any()) outcome.call = callUnderWay(*worker.page);
    const int first = gFirstStop.load(), latest = gLatestStop.load();
    const Conclusion c = conclude(outcome, howEnded(worker.status), first, signalName(first), latest, signalName(latest));
    printError(c.line.c_str(), 0);
    if (outcome.ending != Ending::AtOnce && !words.empty()) showLastWords(words, outcome.call);
    const sv::Page& last = *worker.page;
    if (c.cleanUp && last.keysMade.load() > 0 && !learned.provider.empty()) {
      cleanUp(learned, last, outcome.ending == Ending::StopStuck);
    }
    writeReports(learned, c.reason, c.line);
    exitStatus = c.exitStatus;
  }
  release(worker);
  // The provider's name may hold a PIN: no copy stays.
  base::secureZero(learned.provider.data(), learned.provider.size());
  SetEvent(gDone);
  return exitStatus;
}

}  // namespace varnok::supervisor
