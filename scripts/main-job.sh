#!/usr/bin/env bash
# main-job.sh: builds Varnok and runs every provider test, with extended
# results, against the built-in software provider.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --build-only
cmake -S . -B build -DVARNOK_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target Varnok >/dev/null
exec ./build/Varnok -a -r "Microsoft Software Key Storage Provider"
