#!/usr/bin/env bash
# package_test.sh: the packages that scripts/release.sh made, as a user gets
# them. The Debian package is unpacked into a throw-away root (dpkg -x) and
# its program run from there: the help, --version, and the shipped vectors
# against the built-in store, which the installed program must find in the
# installed place. Then its file list, its control fields and lintian.
#
#   tests/package_test.sh DEB
set -euo pipefail
deb=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(Varnok VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
vector_files=$(find "$source_dir/third_party/wycheproof/testvectors_v1" -name '*_test.json' | wc -l)

work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

dpkg -x "$deb" "$work/root"
program=$work/root/usr/bin/Varnok
[ -x "$program" ] || fail "no /usr/bin/Varnok in $deb"
# The built-in store in a home of its own, and no token of the machine.
mkdir -p "$work/home" "$work/registry"
run() { env -u XDG_DATA_HOME HOME="$work/home" VARNOK_PKCS11_REGISTRY="$work/registry" "$program" "$@"; }

status=0
run -h >"$work/help" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "-h ended with $status, not 1"
grep -qx "Version:    $version" "$work/help" || fail "-h does not show version $version"
grep -qx "Varnok \[params\]" "$work/help" || fail "-h shows no usage block"

[ "$(run --version)" = "Varnok $version" ] || fail "--version does not print 'Varnok $version'"

status=0
run --vectors --strict "Microsoft Software Key Storage Provider" >"$work/vectors" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$work/vectors" >&2; fail "--vectors --strict ended with $status"; }
ran=$(grep -c '^ [a-z0-9_]*_test\.json: [0-9]* agreed, 0 disagreed, 0 not supported, [0-9]* not applicable$' \
  "$work/vectors" || true)
[ "$ran" -eq "$vector_files" ] || { cat "$work/vectors" >&2; fail "--vectors ran $ran of $vector_files files"; }

dpkg-deb --contents "$deb" | awk '{print $NF}' >"$work/contents"
for path in ./usr/bin/Varnok ./usr/share/man/man1/Varnok.1.gz ./usr/share/doc/varnok/copyright \
            ./usr/share/doc/varnok/changelog.gz ./usr/share/varnok/wycheproof/LICENSE \
            ./usr/share/varnok/wycheproof/README.md; do
  grep -qx -- "$path" "$work/contents" || fail "$deb lacks $path"
done
shipped=$(grep -c '^\./usr/share/varnok/wycheproof/testvectors_v1/.*_test\.json$' "$work/contents" || true)
[ "$shipped" -eq "$vector_files" ] || fail "$deb carries $shipped of $vector_files vector files"
! grep -q '\.1$' "$work/contents" || fail "$deb has a manual page that is not compressed"
grep -q 'Apache-2.0' "$work/root/usr/share/doc/varnok/copyright" || fail "the copyright file names no Apache licence"
gzip -t "$work/root/usr/share/man/man1/Varnok.1.gz" || fail "the manual page is no gzip file"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libssl3 libp11-kit0 libc6; do
  case "$depends" in *"$library"*) ;; *) fail "Depends ($depends) lacks $library" ;; esac
done
[ "$(dpkg-deb -f "$deb" Suggests)" = "softhsm2, p11-kit-modules" ] || fail "Suggests is not the tokens' packages"

# lintian: no error and no warning; what it notes as information the README
# explains.
if ! lintian --allow-root --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  fail "lintian finds the above in $deb"
fi
echo "package test: $deb passes ($vector_files vector files from the installed place)"
