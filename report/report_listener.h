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

}  // namespace varnok
