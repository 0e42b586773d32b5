// bench_main.h: the main of the benchmark programs.
//
// It runs the benchmarks and fails (exit status 1) when one of them could not
// measure (SkipWithError alone would end the program with 0), and it checks
// each figure that a benchmark claims does not grow with the store, as a
// ratio of the same figure at two store sizes: never an absolute time.
//
// Options of ours, before Google Benchmark's own:
//   --brief             a short run for the test command: large stores of
//                       5,000 keys, a tenth of the fixed iteration counts and
//                       0.05 s per benchmark unless --benchmark_min_time says
//                       otherwise
//   --large-store=N     the number of keys in the large stores (default
//                       100,000)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Scale is what a run's options make of the store sizes and iterations.
struct Scale {
  bool brief = false;
  std::int64_t largeStore = 100000;
  // smallStore is the store that a large one is compared with: 1,000 keys, or
  // a tenth of the large store when that is less than 10,000 keys.
  std::int64_t smallStore() const;
  // iterations gives a fixed iteration count for this run: full, or a tenth
  // of it (at least 1) in a brief run.
  std::int64_t iterations(std::int64_t full) const;
};

// Growth is a figure that must not grow with the store: the figure of the
// benchmark at argument large may be at most factor times the figure at
// argument small. The figure is a counter of the benchmark's, or, for "",
// its real time per iteration.
struct Growth {
  std::string benchmark;
  std::string figure;
  std::int64_t small;
  std::int64_t large;
  double factor;
};

// A program's registration: it registers its benchmarks for the scale and
// gives back the growth claims to check.
using Registration = std::function<std::vector<Growth>(const Scale&)>;

// runBenchmarks parses the options, registers, runs and checks; it returns
// the program's exit status: 0, or 1 when a benchmark could not measure, a
// claim does not hold or could be checked only in part, or an option is
// unknown.
int runBenchmarks(int argc, char** argv, const Registration& registration);

}  // namespace bench
