/*
 * Runs a program's benchmarks and turns the outcome into an exit status. runBenchmarks first takes
 * its own options out of argv, since Google Benchmark would reject them, then lets the library
 * parse the rest, calls the registration and runs what it registered through a Recorder. The
 * Recorder keeps the smallest figures by run name, and each growth claim is then looked up there
 * at its two store sizes. Failed runs and broken claims gather in one list, which must be empty
 * for status 0.
 */
#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace bench {
namespace {

// Recorder prints as the console reporter does and keeps each run's figures:
// the smallest of its repetitions, the one least disturbed by the machine.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates over the repetitions are passed over: a standard deviation, for one, could be
      // smaller than the times themselves and be kept as the smallest.
      if (run.run_type != Run::RT_Iteration) continue;
      // Built from the function and its argument alone, without suffixes such as /real_time, so
      // that figure() can rebuild it: BM_DiskList at 10 is BM_DiskList/10.
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.error_occurred) {
        failures_.push_back(run.benchmark_name() + " could not measure: " + run.error_message);
        continue;
      }
      std::map<std::string, double> figures;
      // The accumulated time is in seconds, whatever unit a benchmark displays. It goes under the
      // empty name, by which a Growth asks for time.
      if (run.iterations > 0) figures[""] = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [counter, value] : run.counters) figures[counter] = value.value;
      auto& kept = figures_[name];
      for (const auto& [figure, value] : figures) {
        auto it = kept.find(figure);
        // The minimum is taken per figure, so the figures kept for one run may come from different
        // repetitions.
        if (it == kept.end() || value < it->second) kept[figure] = value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const std::vector<std::string>& failures() const { return failures_; }

  // figure finds one figure of one run; false when that run did not take
  // place or has no such figure.
  bool figure(const std::string& benchmark, std::int64_t arg, const std::string& name, double& value) const {
    const auto run = figures_.find(benchmark + "/" + std::to_string(arg));
    if (run == figures_.end()) return false;
    const auto it = run->second.find(name);
    if (it == run->second.end()) return false;
    value = it->second;
    return true;
  }

 private:
  std::vector<std::string> failures_;
  std::map<std::string, std::map<std::string, double>> figures_;
};

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// parseScale takes our own options out of argv; false on a malformed one.
bool parseScale(int& argc, char** argv, Scale& scale, bool& minTimeGiven) {
  int kept = 1;
  bool largeGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--brief") == 0) {
      scale.brief = true;
    } else if (startsWith(arg, "--large-store=")) {
      char* end = nullptr;
      const long long value = std::strtoll(arg + std::strlen("--large-store="), &end, 10);
      // An empty number parses as 0 and fails the lower bound; 5000x fails because parsing stops
      // at the x.
      if (*end != '\0' || value < 100) {
        std::fprintf(stderr, "bench: --large-store needs a number of at least 100: %s\n", arg);
        return false;
      }
      scale.largeStore = value;
      largeGiven = true;
    } else {
      if (startsWith(arg, "--benchmark_min_time")) minTimeGiven = true;
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  // Decided after the loop, so that --brief and --large-store work in either order.
  if (scale.brief && !largeGiven) scale.largeStore = 5000;
  return true;
}

}  // namespace

std::int64_t Scale::smallStore() const { return std::min<std::int64_t>(1000, largeStore / 10); }

std::int64_t Scale::iterations(std::int64_t full) const { return brief ? std::max<std::int64_t>(1, full / 10) : full; }

int runBenchmarks(int argc, char** argv, const Registration& registration) {
  Scale scale;
  bool minTimeGiven = false;
  if (!parseScale(argc, argv, scale, minTimeGiven)) return 1;
  // A copy, because an option may be appended and argv has no room for one.
  std::vector<char*> args(argv, argv + argc);
  char briefMinTime[] = "--benchmark_min_time=0.05";
  if (scale.brief && !minTimeGiven) args.push_back(briefMinTime);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  const std::vector<Growth> claims = registration(scale);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::vector<std::string> failures = recorder.failures();
  for (const Growth& claim : claims) {
    double small = 0, large = 0;
    const bool haveSmall = recorder.figure(claim.benchmark, claim.small, claim.figure, small);
    const bool haveLarge = recorder.figure(claim.benchmark, claim.large, claim.figure, large);
    const std::string what = claim.benchmark + " " + (claim.figure.empty() ? "time per iteration" : claim.figure) +
                             " at " + std::to_string(claim.large) + " against " + std::to_string(claim.small);
    // Both are absent when, for example, --benchmark_filter left the benchmark out, which is no
    // failure; runs that reported an error are in the list already.
    if (!haveSmall && !haveLarge) {
      std::printf("bench: not run, so not checked: %s\n", what.c_str());
      continue;
    }
    if (!haveSmall || !haveLarge || !(small > 0)) {
      failures.push_back(what + ": only one of the two figures was measured");
      continue;
    }
    const double ratio = large / small;
    std::printf("bench: %s: ratio %.2f (at most %.1f)\n", what.c_str(), ratio, claim.factor);
    // Negated so that a NaN ratio fails too. With a factor of 3, figures of 2 and 5 give 2.5 and
    // pass.
    if (!(ratio <= claim.factor)) failures.push_back(what + " grows: ratio " + std::to_string(ratio));
  }
  for (const std::string& failure : failures) std::fprintf(stderr, "bench: FAILED: %s\n", failure.c_str());
  return failures.empty() ? 0 : 1;
}

}  // namespace bench
