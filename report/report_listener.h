// report_listener.h: what a record of the run hears from the report.
//
// The console lines are the report that people read; a listener sees the same
// run as events, for a record that a machine reads. Nothing here writes to a
// stream, and with no listener installed nothing happens at all.
#pragma once

#include "report.h"

namespace varnok {

// ReportListener hears each status line that printStatus writes and the end
// of each enumeration that a listing runs. The program has one thread; the
// listener is called on it, right after the status line has been written.
class ReportListener {
 public:
  // statusLine: one status line, with the label and status it showed.
  virtual void statusLine(const char* label, Status status) = 0;
  // enumerationEnded: a listing's enumeration with the platform function
  // `function` stopped with `status`; `normally` is false when it stopped
  // for any reason but the end of the list.
  virtual void enumerationEnded(const char* function, Status status, bool normally) = 0;
  // misbehaviour: the error line (its text, without indent and tag) that
  // says a provider's answer could not be read (answers.h). The item it
  // came in fails, as the console shows.
  virtual void misbehaviour(const char* text) { static_cast<void>(text); }

 protected:
  ~ReportListener() = default;
};

// setReportListener installs a listener (null removes it) and returns the one
// it replaces.
ReportListener* setReportListener(ReportListener* listener);

// noteEnumerationEnd tells the installed listener, if any, how an enumeration
// ended. It writes no line: the console shows an enumeration's end as the
// listing specifies, if at all.
void noteEnumerationEnd(const char* function, Status status, bool normally);

// printMisbehaviour writes the error line of a provider's answer that cannot
// be read (printError, at indent) and tells the installed listener, if any:
// the console and the record of the run hear the one decision.
void printMisbehaviour(const char* text, Indent indent);

}  // namespace varnok
