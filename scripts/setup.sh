#!/usr/bin/env bash
# setup.sh: installs, through apt-get, the Debian packages that a fresh
# machine lacks for building and testing Varnok. It installs only when it runs
# as root and something is missing; otherwise it says what is missing.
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
# and the tests check it with lintian.
build=(g++ cmake make pkg-config libssl-dev openssl nlohmann-json3-dev libtinyxml2-dev libp11-kit-dev)
tokens=(p11-kit p11-kit-modules softhsm2 opensc swtpm swtpm-tools tpm2-tools libtpm2-pkcs11-1
        libtpm2-pkcs11-tools tpm2-abrmd libtss2-tcti-tabrmd0 libtss2-tcti-swtpm0 dbus)
packages=("${build[@]}" libgtest-dev googletest libbenchmark-dev python3 man-db strace "${tokens[@]}"
          clang libclang-rt-14-dev g++-mingw-w64-x86-64 mingw-w64-x86-64-dev wine64 wine
          bsdutils perl-base dpkg-dev file lintian)
if [ "${1:-}" = "--build-only" ]; then
  packages=("${build[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]} (run as root to install them)" >&2
  exit 0
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
