#!/usr/bin/env bash
# fuzz.sh: builds the libFuzzer targets of fuzz/ with clang, under
# AddressSanitizer and UndefinedBehaviorSanitizer, in build-fuzz, and runs
# them.
#
# Usage: scripts/fuzz.sh [--explore] [target...]   (default: every target with a corpus)
#
# Without --explore (what CI runs), each target first replays every input of
# its corpus, fuzz/corpus/<target>/, and then runs FUZZ_RUNS inputs (default
# 100000) made from a fixed seed (FUZZ_SEED, default 1), with the address
# space laid out the same way every time: the same commit gives the same
# result, and the stage fails only for an input that fails.
#
# --explore runs each target for FUZZ_SECONDS seconds (default 600) from a
# random seed, to look further than the fixed runs do.
#
# The runs work on a copy of the corpus in build-fuzz/runs/<target>/. An
# input that fails (a crash, a leak, a timeout, a broken check), in either
# mode, is copied into fuzz/corpus/<target>/ as regression-<kind>-<sha1>, so
# that every later run replays it: fix the fault and commit the input with
# the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
explore=0
if [ "${1:-}" = "--explore" ]; then
  explore=1
  shift
fi
runs=${FUZZ_RUNS:-100000}
seed=${FUZZ_SEED:-1}
seconds=${FUZZ_SECONDS:-600}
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

# The fixed runs are the same only where the addresses are: values that the
# targets compare (pointers among them) feed the fuzzer's choices.
fixed=()
if [ "$explore" = 0 ]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed=(setarch "$(uname -m)" -R)
  else
    echo "fuzz: address space randomization cannot be turned off here; the fixed runs may differ between runs" >&2
  fi
fi

# A 16384-bit RSA blob takes seconds to check; a minute still catches a hang.
# libFuzzer also keeps every input slower than -report_slow_units as an
# artifact; the targets that do real file I/O can take seconds on a loaded
# machine, so only an input that reaches the timeout itself counts. The
# corpus is not read again while a run goes (-reload=0): nothing else writes
# to it.
options=(-timeout=60 -report_slow_units=60 -rss_limit_mb=2048 -reload=0)

# keep copies the failing inputs of a run into the target's corpus.
keep() {
  local target=$1 artifacts=$2 file kind sum
  for file in "$artifacts"/*; do
    [ -f "$file" ] || continue
    kind=$(basename "$file")
    kind=${kind%%-*}
    sum=$(sha1sum "$file" | cut -c1-40)
    cp "$file" "fuzz/corpus/$target/regression-$kind-$sum"
    echo "fuzz: $target: the failing input is now fuzz/corpus/$target/regression-$kind-$sum" >&2
  done
}

failed=()
for target in "${targets[@]}"; do
  run=build-fuzz/runs/$target
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts" "$run/tmp"
  cp -R "fuzz/corpus/$target/." "$run/corpus/"
  ok=1
  # The targets that reach the store make their own home under TMPDIR.
  if [ "$explore" = 1 ]; then
    echo "== fuzz $target for ${seconds}s from a random seed"
    TMPDIR="$PWD/$run/tmp" "./build-fuzz/fuzz/$target" "${options[@]}" -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$PWD/$run/artifacts/" "$run/corpus" >"$run/log" 2>&1 || ok=0
  else
    echo "== fuzz $target: its corpus, then $runs runs from seed $seed"
    inputs=()
    for file in "fuzz/corpus/$target"/*; do inputs+=("$file"); done
    TMPDIR="$PWD/$run/tmp" "${fixed[@]}" "./build-fuzz/fuzz/$target" "${options[@]}" \
      -artifact_prefix="$PWD/$run/artifacts/" "${inputs[@]}" >"$run/replay.log" 2>&1 || ok=0
    if [ "$ok" = 1 ]; then
      TMPDIR="$PWD/$run/tmp" "${fixed[@]}" "./build-fuzz/fuzz/$target" "${options[@]}" -seed="$seed" \
        -runs="$runs" -print_final_stats=1 -artifact_prefix="$PWD/$run/artifacts/" "$run/corpus" \
        >"$run/log" 2>&1 || ok=0
    else
      cp "$run/replay.log" "$run/log"
    fi
  fi
  if [ "$ok" = 1 ] && [ -z "$(ls -A "$run/artifacts")" ]; then
    # The figures that tell two runs apart: the coverage reached and the
    # corpus made.
    grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log" | sed -E 's/[[:space:]]+exec\/s:.*//' || true
  else
    echo "fuzz: $target failed; log in $run/log, inputs in $run/artifacts/" >&2
    grep -E -A40 'ERROR|check failed|WARNING: MemorySanitizer|runtime error' "$run/log" | head -60 >&2 || tail -40 "$run/log" >&2
    keep "$target" "$run/artifacts"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
