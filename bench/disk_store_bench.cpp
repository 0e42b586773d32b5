// disk_store_bench: the key files alone, without OpenSSL keys: a listing of a
// large store, a load with few and with many keys stored, and the cost of
// writing and removing one key file (both flushed to disk).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_store.h"
#include "disk_store.h"

namespace {

using keystore::soft::DiskStore;
using keystore::soft::StoredKey;
using keystore::soft::StoredKeyEntry;

// The whole listing of a store of state.range(0) keys: one readdir pass, each
// key file read whole and its digest checked.
void BM_DiskList(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string directory = bench::filledStore("disk", count, bench::rsaLikeKey());
  if (directory.empty()) return state.SkipWithError("could not fill the store");
  DiskStore store(directory);
  std::vector<StoredKeyEntry> entries;
  for (auto _ : state) {
    if (store.list(entries) != ERROR_SUCCESS || entries.size() != count) {
      return state.SkipWithError("list failed");
    }
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["us_per_key"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                    benchmark::Counter::kIs1000);
}

// One key loaded by name from a store of state.range(0) keys: the same cost
// for 10 keys as for the large store (one file opened by its name).
void BM_DiskLoad(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string directory = bench::filledStore("disk", count, bench::rsaLikeKey());
  if (directory.empty()) return state.SkipWithError("could not fill the store");
  DiskStore store(directory);
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < count; i += count / 10 + 1) names.push_back(bench::keyName(i));
  StoredKey key;
  std::size_t next = 0;
  for (auto _ : state) {
    if (store.load(names[next], key) != ERROR_SUCCESS) return state.SkipWithError("load failed");
    next = (next + 1) % names.size();
  }
}

// One key file created and removed again, in a store of state.range(0) keys:
// the store's disk work per persisted key (two file and two directory
// flushes).
void BM_DiskCreateRemove(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string directory = bench::filledStore("disk", count, bench::rsaLikeKey());
  if (directory.empty()) return state.SkipWithError("could not fill the store");
  DiskStore store(directory);
  StoredKey key = bench::rsaLikeKey();
  key.name = L"TEST_RSA";
  for (auto _ : state) {
    if (store.create(key, /*overwrite=*/false) != ERROR_SUCCESS || store.remove(key.name) != ERROR_SUCCESS) {
      return state.SkipWithError("create or remove failed");
    }
  }
}
std::vector<bench::Growth> registerAll(const bench::Scale& scale) {
  const std::int64_t large = scale.largeStore;
  const std::int64_t small = scale.smallStore();
  // Real time: the listing works on several threads.
  benchmark::RegisterBenchmark("BM_DiskList", BM_DiskList)
      ->Arg(10)
      ->Arg(small)
      ->Arg(large)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_DiskLoad", BM_DiskLoad)->Arg(10)->Arg(large)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DiskCreateRemove", BM_DiskCreateRemove)
      ->Arg(10)
      ->Arg(large)
      ->Unit(benchmark::kMicrosecond);
  // A listing costs the same per key, and a load the same per key, however
  // many keys the store holds: a cost that grew with the store would show
  // as a ratio near the ratio of the sizes (10 or more).
  return {
      {"BM_DiskList", "us_per_key", small, large, 3.0},
      {"BM_DiskLoad", "", 10, large, 3.0},
  };
}

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv, registerAll); }
