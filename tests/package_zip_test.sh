#!/usr/bin/env bash
# package_zip_test.sh: the Windows archive that scripts/release.sh made, as a
# user unpacks it: the program, the README, the manual page as text and the
# vectors beside the program; and, under Wine (WINEPREFIX set up by the
# caller), the unpacked Varnok.exe finds its vectors and runs them against
# the platform library there to a normal end.
#
#   tests/package_zip_test.sh ZIP
set -euo pipefail
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(Varnok VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
vector_files=$(find "$source_dir/third_party/wycheproof/testvectors_v1" -name '*_test.json' | wc -l)

work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "archive test: $*" >&2; exit 1; }

(cd "$work" && cmake -E tar xf "$zip")
folder=$work/varnok-$version-win64
for file in Varnok.exe README.md Varnok.txt wycheproof/LICENSE wycheproof/README.md; do
  [ -f "$folder/$file" ] || fail "$zip lacks varnok-$version-win64/$file"
done
shipped=$(find "$folder/wycheproof/testvectors_v1" -name '*_test.json' | wc -l)
[ "$shipped" -eq "$vector_files" ] || fail "$zip carries $shipped of $vector_files vector files"

# Run from another directory: the program finds the vectors beside itself.
status=0
(cd "$work" && timeout 600 wine "$folder/Varnok.exe" --vectors "Microsoft Software Key Storage Provider" \
  </dev/null >"$work/out" 2>"$work/err") || status=$?
[ "$status" -eq 0 ] || { cat "$work/out" "$work/err" >&2; fail "Varnok.exe --vectors ended with $status"; }
ran=$(tr -d '\r' <"$work/out" | grep -c '^ [a-z0-9_]*_test\.json: [0-9]* agreed, ' || true)
[ "$ran" -eq "$vector_files" ] || { cat "$work/out" "$work/err" >&2; fail "Varnok.exe ran $ran of $vector_files files"; }
echo "archive test: $zip passes (Varnok.exe ran $ran vector files from beside itself under Wine)"
