#!/usr/bin/env bash
# fuzz.sh: builds the libFuzzer targets of fuzz/ with clang, under
# AddressSanitizer and UndefinedBehaviorSanitizer, in build-fuzz, and runs
# each for FUZZ_SECONDS seconds (default 30) on a copy of its seed corpus.
# The repository's corpus is never written; new inputs and crash artifacts
# stay in build-fuzz/runs/<target>/. Fails on any crash, leak, timeout or
# broken check.
#
# Usage: scripts/fuzz.sh [target...]   (default: every target with a corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Warnings are gated by the g++ builds; clang's differ, so they do not fail
# this build.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVARNOK_FUZZ=ON -DVARNOK_TESTS=OFF \
  -DVARNOK_WERROR=OFF -DVARNOK_SANITIZE=OFF -DVARNOK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}" >/dev/null

# A 16384-bit RSA blob takes seconds to check; a minute still catches a hang.
# libFuzzer also keeps every input slower than -report_slow_units as an
# artifact; the targets that do real file I/O can take seconds on a loaded
# machine, so only an input that reaches the timeout itself counts.
failed=()
for target in "${targets[@]}"; do
  run=build-fuzz/runs/$target
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp -R "fuzz/corpus/$target/." "$run/corpus/"
  # The targets that reach the store make their own home under TMPDIR.
  mkdir -p "$run/tmp"
  echo "== fuzz $target for ${seconds}s"
  if TMPDIR="$PWD/$run/tmp" \
      "./build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=60 -report_slow_units=60 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$PWD/$run/artifacts/" "$run/corpus" >"$run/log" 2>&1 &&
      [ -z "$(ls -A "$run/artifacts")" ]; then
    grep -E '^stat::number_of_executed_units' "$run/log" || true
  else
    echo "fuzz: $target failed; log in $run/log, inputs in $run/artifacts/" >&2
    grep -E -A40 'ERROR|check failed|WARNING: MemorySanitizer|runtime error' "$run/log" | head -60 >&2 || tail -40 "$run/log" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
