// summary_table.h: the closing summary of a run on the console
// ("--summary").
#pragma once

#include "run_record.h"

namespace varnok {

// printSummaryTable writes the header "SUMMARY - Results:", then one table
// at indent 1: a line of column names and one row per item in run order
// (and one for a provider that could not be opened, one for failed status
// lines outside the items, one for a run cut short), each with its result
// ("passed", "FAILED", or "ran nothing" for a test that judged no answer
// and did not fail for it), and for a failed one its first failure
// (RunRecord::firstFailure): the status the call answered, on a token the
// deciding PKCS#11 return value, and the call or what failed. A closing
// information line counts the failed items; the DONE line and an empty line
// end it.
void printSummaryTable(const RunRecord& record);

}  // namespace varnok
