#!/usr/bin/env bash
# release.sh: makes the two packages a user installs, from fresh build
# directories, into dist/:
#   dist/varnok_VERSION_ARCH.deb    the Debian package (cpack -G DEB)
#   dist/varnok-VERSION-win64.zip   the Windows archive (cpack -G ZIP in the
#                                   mingw-w64 cross build)
# and prints their paths and SHA-256 sums. The Linux program is built with
# Debian's hardening flags (dpkg-buildflags), as Debian's own packages are.
# Nothing of an earlier build is reused: build-release/ and
# build-release-windows/ are made anew each time.
#
# It says what it does as it goes: one line per step (configure, compile,
# package) with the seconds since the start, and on a terminal a live line
# of what the step is at (the build's own progress), erased when the step
# ends. Each step's output goes to release.log in its build directory; a step
# that fails shows the end of that log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
started=$SECONDS

# step WHAT LOG COMMAND...: one step of a build.
step() {
  local what=$1 log=$2
  shift 2
  echo "  $what ($((SECONDS - started)) s)"
  local status=0
  if [ -t 1 ]; then
    local columns
    columns=$(tput cols 2>/dev/null || echo 80)
    "$@" 2>&1 | tee -a "$log" | while IFS= read -r line; do
      printf '\r\033[K    %.*s' "$((columns - 5))" "$line"
    done || status=$?
    printf '\r\033[K'
  else
    "$@" >>"$log" 2>&1 || status=$?
  fi
  if [ "$status" != 0 ]; then
    echo "release: $what failed (status $status); the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "release: the work tree has changes that are not committed; the packages include them" >&2
fi

rm -rf build-release build-release-windows dist
mkdir -p dist

echo "== the Debian package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
mkdir build-release
log=build-release/release.log
step "configuring in build-release/ (Debian's hardening flags)" "$log" \
  env CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" cmake -S . -B build-release -DVARNOK_TESTS=OFF -DVARNOK_BENCH=OFF \
  -DVARNOK_FUZZ=OFF -DVARNOK_SANITIZE=OFF -DVARNOK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr
step "compiling Varnok with $jobs jobs" "$log" cmake --build build-release -j"$jobs"
step "packaging with cpack -G DEB" "$log" sh -c 'cd build-release && cpack -G DEB'
mv build-release/*.deb dist/

echo "== the Windows archive"
mkdir build-release-windows
log=build-release-windows/release.log
step "configuring in build-release-windows/ (mingw-w64)" "$log" \
  cmake -S . -B build-release-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVARNOK_TESTS=OFF \
  -DVARNOK_BENCH=OFF -DVARNOK_FUZZ=OFF -DVARNOK_SANITIZE=OFF -DVARNOK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "compiling Varnok.exe with $jobs jobs" "$log" cmake --build build-release-windows -j"$jobs"
step "packaging with cpack -G ZIP" "$log" sh -c 'cd build-release-windows && cpack -G ZIP'
mv build-release-windows/*.zip dist/

echo "== made in $((SECONDS - started)) s"
for package in dist/*.deb dist/*.zip; do
  echo "$(pwd)/$package"
done
(cd dist && sha256sum -- *.deb *.zip)
