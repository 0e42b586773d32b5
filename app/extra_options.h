// extra_options.h: the options that CI runs ask for beyond the classic
// command line: a record of the run in files, an exit status that reflects
// the run, the cleanup of leftover test keys and a benchmark of the calls.
// Each is opt-in: without them the run's output and exit status are those of
// the classic program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnok {

// The benchmark repeats every selected item this many times at most: enough
// for stable percentiles, and a bound on a run's length (an "-a" run
// generates seven keys per repetition).
constexpr unsigned kMaxBenchRuns = 1000;

// The load item runs each thread count for at most an hour, and at most
// kMaxLoadThreads threads at once.
constexpr std::uint32_t kMaxLoadMilliseconds = 3600u * 1000u;
constexpr std::uint32_t kDefaultLoadMilliseconds = 2000;
constexpr unsigned kMaxLoadThreads = 256;

// A provider call may be given at most a day.
constexpr std::uint32_t kMaxCallTimeoutMilliseconds = 86400u * 1000u;

// ExtraOptions is written by parseArguments and only read afterwards, by the
// run flow.
struct ExtraOptions {
  std::vector<std::wstring> reports;  // "--report=FILE", in command-line order
  bool strict = false;                // "--strict"
  bool cleanup = false;               // "--cleanup" or "--cleanup=list"
  // "--cleanup=list": the cleanup lists what it would delete and deletes
  // nothing; given once, it holds whatever else the command line says.
  bool cleanupListOnly = false;
  unsigned benchRuns = 0;             // "--bench=N"; 0 without a benchmark
  std::uint32_t loadMilliseconds = 0;  // "--load[=SECONDS]" per thread count; 0 without the load item
  std::vector<unsigned> loadThreads{1, 2, 4, 8};  // "--threads=LIST", increasing, each once
  std::wstring trace;                 // "--trace=FILE"; empty without a trace
  std::uint32_t callTimeoutMilliseconds = 0;  // "--call-timeout=SECONDS"; 0: the supervisor's default
  bool vectors = false;               // "--vectors" or "--vectors=PATH"
  std::vector<std::wstring> vectorFiles;  // the files the vectors item runs, found when the option was read
  bool summary = false;               // "--summary"
  bool contract = false;              // "--contract"
  // Every option of the command line as it was given, in its order (the
  // provider's name is not one), for the reports that show them.
  std::vector<std::wstring> given;

  // needsRecord: an option reads the record of the run.
  bool needsRecord() const { return !reports.empty() || strict || benchRuns != 0 || summary; }
};

extern ExtraOptions extraOptions;

enum class ExtraMatch { None, Taken, Refused };

// matchExtraOption compares one argument, without regard to case, with the
// extra options: "--report=FILE" (the file name keeps its case), "--strict",
// "--cleanup" or "--cleanup=list", "--bench=N", "--vectors" or
// "--vectors=PATH", "--summary" and "--contract". "--report" and "--bench"
// without a value count as an empty value; "--vectors" without one is the
// shipped selection. It returns None for an argument that is none of them
// (the caller's provider name, then), Taken after storing the option in
// extraOptions, and Refused for a bad value, after printing why with
// printError:
//   an empty file name, a name that ends neither in ".json" nor in ".xml"
//   (or in ".xml" where the build writes no JUnit), and a run count that is
//   not a decimal number from 1 to kMaxBenchRuns; a load duration that is
//   not a decimal number of seconds above 0 and at most an hour with at most
//   three decimals; a thread list that is not decimal counts from 1 to
//   kMaxLoadThreads separated by commas, each once; either load option
//   where the build has no load item (Windows); vectors that cannot be
//   found (an empty PATH, a PATH that does not exist, a directory without
//   vector files, no shipped selection); and "--trace=FILE" with an empty
//   file name or given a second time (the trace's file is opened by the run
//   flow, not here: trace.h); a call timeout that is not a decimal number
//   of seconds above 0 and at most a day with at most three decimals.
// "--load" alone runs the load item for 2 s per thread count; "--threads"
// runs it too. A repeated "--report" adds a file; a repeated "--bench",
// "--load", "--threads" or "--vectors" replaces the value.
ExtraMatch matchExtraOption(const wchar_t* argument);

}  // namespace varnok
