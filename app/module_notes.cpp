#include "module_notes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "deciding_call.h"
#include "host_work.h"
#include "module_messages.h"
#include "report.h"
#include "report_listener.h"
#include "run_options.h"
#include "utf8.h"

namespace varnok {
namespace {

struct Note {
  std::string module;
  std::string function;  // empty: between calls
  std::string text;
  std::uint64_t dropped;  // bytes more that the module wrote then
};

// The notes held until the next status line, at most kMaxHeld bytes of
// them (a noisy module under load writes without a status line for long);
// what comes beyond is counted. A seam call on another thread (the load
// item's) may add one while the program's thread shows them.
constexpr std::size_t kMaxHeld = 16 * keystore::kMaxModuleMessage;

struct Held {
  std::mutex lock;
  std::vector<Note> notes;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;  // beyond kMaxHeld
  std::string droppedModule;
};

Held& held() {
  static Held instance;
  return instance;
}

constexpr Indent kNoteIndent = 2;

std::wstring whenOf(const Note& note) {
  if (note.function.empty()) return L"between calls";
  return L"during " + displayable(base::fromUtf8(note.function));
}

void show(const Note& note) {
  const std::wstring prefix =
      L"I: Module " + displayable(base::fromUtf8(note.module)) + L" wrote " + whenOf(note) + L": ";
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
  if (note.dropped != 0) {
    std::wostream& out = console::wideOut();
    out << std::wstring(kNoteIndent, L' ') << L"I: Module " << displayable(base::fromUtf8(note.module)) << L" wrote "
        << note.dropped << L" bytes more " << whenOf(note) << L"; they were dropped.";
    console::endLine(out);
  }
}

void showHeld() {
  std::vector<Note> notes;
  std::uint64_t dropped = 0;
  std::string droppedModule;
  {
    std::lock_guard<std::mutex> guard(held().lock);
    notes.swap(held().notes);
    held().bytes = 0;
    dropped = held().dropped;
    droppedModule = held().droppedModule;
    held().dropped = 0;
  }
  for (const Note& note : notes) show(note);
  if (dropped != 0) {
    std::wostream& out = console::wideOut();
    out << std::wstring(kNoteIndent, L' ') << L"I: Module " << displayable(base::fromUtf8(droppedModule))
        << L" wrote " << dropped << L" bytes more than were kept for this line; they were dropped.";
    console::endLine(out);
  }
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
  if (message.kind == keystore::ModuleMessage::Kind::LeftOut) {
    // A module left out for what it did to the process, or for a function
    // list it cannot be called by, is named with or without "-r".
    const std::string line = std::string("PKCS#11 module '") + message.module + "' was left out: " +
                             std::string(message.text, message.size) + ".";
    printWarning(line.c_str(), 0);
    return;
  }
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
  std::lock_guard<std::mutex> guard(held().lock);
  Held& h = held();
  if (h.bytes + message.size > kMaxHeld) {
    h.dropped += message.size + message.dropped;
    h.droppedModule = message.module;
    return;
  }
  h.bytes += message.size;
  h.notes.push_back(Note{message.module, message.betweenCalls ? std::string() : std::string(message.function),
                         std::string(message.text, message.size), message.dropped});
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
    // Seen before the record takes it: the call's padding was the host's.
    const bool hostPadding = (keystore::hostWorkSlot() & keystore::kHostOaepPadding) != 0;
    if (previous_ != nullptr) previous_->statusLine(label, status);
    showDecidingCall(label, status);
    if (hostPadding) {
      printInfo("OAEP padded and checked on the host around the token's raw RSA (CKM_RSA_X_509), which the token "
                "does not do itself: no verdict of the token's padding",
                kNoteIndent);
    }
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
  // Shows notes that came after the last status line, even if the listener was never started.
  showHeld();
}

}  // namespace varnok
