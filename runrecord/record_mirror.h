// record_mirror.h: the record of a run kept in a second process.
//
// A worker (supervisor/) tells its supervisor every change of its run's
// record as it is made, one piece per change, through a journal sink; the
// supervisor rebuilds the record from the pieces, so that a run whose worker
// died still has its record, up to the death, for the report files.
#pragma once

#include <memory>
#include <string>

#include "run_record.h"

namespace varnok {

// JournalSink takes one piece of the journal (a change of the record).
using JournalSink = void (*)(const std::string& piece);

// setRecordJournal makes every record from then on tell its changes to
// sink (null: none).
void setRecordJournal(JournalSink sink);

// RecordMirror rebuilds a record from a worker's journal.
class RecordMirror {
 public:
  RecordMirror();
  ~RecordMirror();
  RecordMirror(const RecordMirror&) = delete;
  RecordMirror& operator=(const RecordMirror&) = delete;

  // take applies one piece; a piece that cannot be read is left out.
  void take(const std::string& piece);
  // any: a record was begun.
  bool any() const { return record_ != nullptr; }
  // record is the record as the pieces made it; any() must hold.
  RunRecord& record() { return *record_; }
  // forget drops the record (a worker that starts the run again).
  void forget();

 private:
  std::unique_ptr<RunRecord> record_;
};

}  // namespace varnok
