// bench_table.h: the benchmark's table on the console.
#pragma once

#include "run_record.h"

namespace varnok {

// printBenchTable writes, through printLine, the header "BENCH - Seam call
// latency over N runs (microseconds):", a line of column names, then for
// each item that made calls its title and one row per call: the row's name,
// then count, median, 95th percentile, maximum (microseconds, one decimal)
// and operations per second, right-aligned; then an empty line. Without
// any call the header is followed by "No calls were made.".
void printBenchTable(const RunRecord& record);

}  // namespace varnok
