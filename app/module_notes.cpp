#include "module_notes.h"

#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "deciding_call.h"
#include "module_messages.h"
#include "report.h"
#include "report_listener.h"
#include "run_options.h"
#include "utf8.h"

namespace varnok {
namespace {

struct Note {
  std::string module;
  std::string function;
  std::string text;
  bool truncated;
};

// The notes held until the next status line. A seam call on another thread
// (the load item's) may add one while the program's thread shows them.
struct Held {
  std::mutex lock;
  std::vector<Note> notes;
};

Held& held() {
  static Held instance;
  return instance;
}

constexpr Indent kNoteIndent = 2;

void show(const Note& note) {
  const std::wstring prefix = L"I: Module " + displayable(base::fromUtf8(note.module)) + L" wrote during " +
                              displayable(base::fromUtf8(note.function)) + L": ";
  std::size_t at = 0;
  while (at < note.text.size()) {
    std::size_t end = note.text.find('\n', at);
    if (end == std::string::npos) end = note.text.size();
    std::wostream& out = console::wideOut();
    out << std::wstring(kNoteIndent, L' ') << prefix
        << displayable(base::fromUtf8(reinterpret_cast<const unsigned char*>(note.text.data()) + at, end - at));
    console::endLine(out);
    at = end + 1;
  }
  if (note.truncated) {
    const std::string line = "Module " + note.module + " wrote more during " + note.function + "; the rest was dropped.";
    printInfo(line.c_str(), kNoteIndent);
  }
}

void showHeld() {
  std::vector<Note> notes;
  {
    std::lock_guard<std::mutex> guard(held().lock);
    notes.swap(held().notes);
  }
  for (const Note& note : notes) show(note);
}

// showDecidingCall shows, after a failed status line, the provider's own
// call whose answer decided it, when one did: "  I: (C_Decrypt:
// CKR_GENERAL_ERROR)". The line itself stays as it is.
void showDecidingCall(const char* label, Status status) {
  keystore::DecidingCall& deciding = keystore::decidingCallSlot();
  if (!runOptions.results || deciding.told || !keystore::decides(deciding, label, status)) return;
  deciding.told = true;
  const std::string text = "(" + keystore::decidingCallText(deciding) + ")";
  printInfo(text.c_str(), kNoteIndent);
}

void hear(const keystore::ModuleMessage& message) {
  if (!runOptions.results) return;
  if (message.kind == keystore::ModuleMessage::Kind::InitializeFailed) {
    const std::string line = std::string("PKCS#11 module '") + message.module + "' failed to initialize:" +
                             statusResultText(message.status) + " (" + message.returnValue + ").";
    printWarning(line.c_str(), 0);
    return;
  }
  if (message.kind == keystore::ModuleMessage::Kind::SlotListFailed) {
    std::string line = std::string("PKCS#11 module '") + message.module + "' failed to list its slots:" +
                       statusResultText(message.status) + " (" + message.function + ": " + message.returnValue;
    if (message.finding != nullptr) line += std::string(", ") + message.finding;
    line += ").";
    printWarning(line.c_str(), 0);
    return;
  }
  if (!message.ofOpenProvider) return;
  Note note{message.module, message.function, std::string(message.text, message.size), message.truncated};
  std::lock_guard<std::mutex> guard(held().lock);
  held().notes.push_back(std::move(note));
}

}  // namespace

// ModuleNotesAfterLines passes every event on to the listener installed
// before it (the run record), and shows the held notes after each status
// line.
class ModuleNotesAfterLines : public ReportListener {
 public:
  void start() {
    if (active_) return;
    previous_ = setReportListener(this);
    active_ = true;
  }
  void stop() {
    if (!active_) return;
    setReportListener(previous_);
    previous_ = nullptr;
    active_ = false;
  }
  void statusLine(const char* label, Status status) override {
    if (previous_ != nullptr) previous_->statusLine(label, status);
    showDecidingCall(label, status);
    showHeld();
  }
  void enumerationEnded(const char* function, Status status, bool normally) override {
    if (previous_ != nullptr) previous_->enumerationEnded(function, status, normally);
  }
  void misbehaviour(const char* text) override {
    if (previous_ != nullptr) previous_->misbehaviour(text);
  }

 private:
  ReportListener* previous_ = nullptr;
  bool active_ = false;
};

namespace {

ModuleNotesAfterLines& listener() {
  static ModuleNotesAfterLines instance;
  return instance;
}

}  // namespace

void installModuleNotes() { keystore::setModuleMessageSink(hear); }

void startModuleNotesAfterLines() { listener().start(); }

void stopModuleNotes() {
  listener().stop();
  showHeld();
}

}  // namespace varnok
