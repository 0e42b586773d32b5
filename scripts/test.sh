#!/usr/bin/env bash
# test.sh: everything CI checks, from a fresh machine: the packages, the build
# with warnings as errors, every test, the benchmarks briefly, the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, the seam from many
# threads under ThreadSanitizer, the fuzz targets (their corpora and fixed runs), the Debian package
# and the Windows archive as a user installs them, and the Windows
# cross-build under Wine.
#
# Each build sets every option it relies on, so that a cache left by another
# command (scripts/main-job.sh, a build by hand) cannot change what runs; and
# ctest fails when it finds no tests, so that no pass can be empty.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -DVARNOK_TESTS=ON -DVARNOK_WERROR=ON -DVARNOK_BENCH=ON -DVARNOK_SANITIZE=OFF \
  -DVARNOK_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs"

echo "== benchmarks, briefly and alone: each must measure, no figure may grow with the store"
build/bench/disk_store_bench --brief
build/bench/seam_bench --brief
build/bench/pkcs11_bench --brief
build/bench/pkcs11_threads_bench --brief
build/bench/pkcs11_listing_bench --brief
build/bench/store_openssl_bench --brief
build/bench/vectors_bench --brief
build/bench/vectors_token_bench --brief

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DVARNOK_TESTS=ON -DVARNOK_WERROR=ON -DVARNOK_SANITIZE=ON -DVARNOK_BENCH=OFF \
  -DVARNOK_FUZZ=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs"

echo "== the seam from many threads, and the load item, under ThreadSanitizer"
cmake -S . -B build-tsan -DVARNOK_TESTS=ON -DVARNOK_WERROR=ON -DVARNOK_TSAN=ON -DVARNOK_SANITIZE=OFF -DVARNOK_BENCH=OFF \
  -DVARNOK_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j"$jobs" --target seam_stress_tests unit_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/seam_stress_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/unit_tests --gtest_filter='*Load*'

echo "== fuzz each target: its corpus, then a fixed number of runs from a fixed seed"
bash scripts/fuzz.sh

echo "== the packages a user installs, made from fresh build directories, and the Debian one tried out"
bash scripts/release.sh
bash tests/package_test.sh dist/varnok_*.deb

echo "== cross-build for Windows (mingw-w64), unit tests and smoke test under Wine"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVARNOK_TESTS=ON \
  -DVARNOK_WERROR=ON -DVARNOK_SANITIZE=OFF -DVARNOK_BENCH=OFF -DVARNOK_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-windows -j"$jobs"
# A Wine prefix of our own, removed afterwards with the Wine processes that
# run in it. No display and no standard input are needed.
wineprefix=$(mktemp -d "${TMPDIR:-/tmp}/varnok-wine.XXXXXX")
cleanup_wine() {
  WINEPREFIX=$wineprefix timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wineprefix"
}
trap cleanup_wine EXIT
export WINEPREFIX=$wineprefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
if ! timeout 300 wineboot -i </dev/null >"$wineprefix.boot.log" 2>&1; then
  echo "wineboot failed:" >&2
  cat "$wineprefix.boot.log" >&2
  rm -f "$wineprefix.boot.log"
  exit 1
fi
rm -f "$wineprefix.boot.log"
# The whole smoke test, never the cut-down one.
unset VARNOK_SMOKE_FRAME_ONLY
ctest --test-dir build-windows --output-on-failure --no-tests=error -j"$jobs" --timeout 600 </dev/null
echo "== the Windows archive, unpacked, under Wine"
bash tests/package_zip_test.sh dist/varnok-*-win64.zip
