#!/usr/bin/env bash
# setup.sh: installs, through apt-get, the Debian packages that a fresh
# machine lacks for building and testing Varnok. With nothing missing it does
# nothing and ends with status 0. Something missing is installed when it runs
# as root; when it cannot be (not root, or apt-get fails), one line on
# standard error names what is missing and why, and the status is 1, so that
# the cause shows here and not later as a build error.
set -euo pipefail

# wine64 is the 64-bit loader alone; wine brings the wine, wineboot and
# wineserver commands, and is only a recommendation of wine64. The report
# files are written with nlohmann-json3-dev (JSON) and libtinyxml2-dev (JUnit
# XML); the tests read them back with python3, and render the manual page
# with man-db. bsdutils (script) and perl-base run the Windows console tests
# on a pseudo-terminal. strace makes system calls of the key store fail in its
# tests. The PKCS#11 backend builds on p11-kit; the tests bring up SoftHSM2 and
# a TPM token (swtpm, with tpm2-abrmd on a private D-Bus), and opensc's
# pkcs11-tool checks what they leave on a token. scripts/release.sh makes the
# Debian package with dpkg-dev (dpkg-shlibdeps, dpkg-buildflags) and file,
# and the tests check it with lintian. The HTML report is opened in headless
# Chromium by its test.
build=(g++ cmake make pkg-config libssl-dev openssl nlohmann-json3-dev libtinyxml2-dev libp11-kit-dev)
tokens=(p11-kit p11-kit-modules softhsm2 opensc swtpm swtpm-tools tpm2-tools libtpm2-pkcs11-1
        libtpm2-pkcs11-tools tpm2-abrmd libtss2-tcti-tabrmd0 libtss2-tcti-swtpm0 dbus)
packages=("${build[@]}" libgtest-dev googletest libbenchmark-dev python3 man-db strace "${tokens[@]}"
          clang libclang-rt-14-dev g++-mingw-w64-x86-64 mingw-w64-x86-64-dev wine64 wine
          bsdutils perl-base dpkg-dev file lintian chromium)
if [ "${1:-}" = "--build-only" ]; then
  packages=("${build[@]}")
fi

# missing_packages fills `missing` with the packages not installed.
missing_packages() {
  missing=()
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
}
missing_packages
[ ${#missing[@]} -eq 0 ] && exit 0

# cannot ends the set-up with the one line that says why.
cannot() {
  echo "setup: cannot install the missing Debian packages ${missing[*]}: $1" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || cannot "not root (run scripts/setup.sh as root)"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt-get's own errors show above that line.
status=0
apt-get update -qq </dev/null || status=$?
[ "$status" -eq 0 ] || cannot "apt-get update failed (status $status)"
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null || status=$?
[ "$status" -eq 0 ] || cannot "apt-get install failed (status $status)"
missing_packages
[ ${#missing[@]} -eq 0 ] || cannot "apt-get install ended without installing them"
