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
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "release: the work tree has changes that are not committed; the packages include them" >&2
fi

rm -rf build-release build-release-windows dist
mkdir -p dist

echo "== the Debian package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
CXXFLAGS=$cxxflags LDFLAGS=$ldflags cmake -S . -B build-release -DVARNOK_TESTS=OFF -DVARNOK_BENCH=OFF \
  -DVARNOK_FUZZ=OFF -DVARNOK_SANITIZE=OFF -DVARNOK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-release -j"$jobs" >/dev/null
(cd build-release && cpack -G DEB >/dev/null)
mv build-release/*.deb dist/

echo "== the Windows archive"
cmake -S . -B build-release-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVARNOK_TESTS=OFF \
  -DVARNOK_BENCH=OFF -DVARNOK_FUZZ=OFF -DVARNOK_SANITIZE=OFF -DVARNOK_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-release-windows -j"$jobs" >/dev/null
(cd build-release-windows && cpack -G ZIP >/dev/null)
mv build-release-windows/*.zip dist/

echo "== made"
for package in dist/*.deb dist/*.zip; do
  echo "$(pwd)/$package"
done
(cd dist && sha256sum -- *.deb *.zip)
