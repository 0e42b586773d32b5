#!/usr/bin/env bash
# main-job.sh: builds Varnok and runs every provider test, with extended
# results, against the built-in software provider.
#
# It builds in build-main/, a directory of its own: a cache without the tests
# must never be one that scripts/test.sh picks up.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --build-only
cmake -S . -B build-main -DVARNOK_TESTS=OFF -DVARNOK_BENCH=OFF -DVARNOK_FUZZ=OFF -DVARNOK_SANITIZE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-main -j"$(nproc)" --target Varnok >/dev/null
exec ./build-main/Varnok -a -r "Microsoft Software Key Storage Provider"
