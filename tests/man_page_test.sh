#!/usr/bin/env bash
# man_page_test.sh BUILD_DIR: installs the build into a temporary prefix and
# renders the installed manual page with man, which must give no warning and
# must document every option that the help text leaves out.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/varnok-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
page=$prefix/share/man/man1/Varnok.1
test -f "$page" || { echo "no manual page at share/man/man1/Varnok.1" >&2; exit 1; }
test -x "$prefix/bin/Varnok" || { echo "no program at bin/Varnok" >&2; exit 1; }
MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$prefix/page.txt" 2>"$prefix/warnings.txt"
if [ -s "$prefix/warnings.txt" ]; then
  cat "$prefix/warnings.txt" >&2
  exit 1
fi
for text in "--report=FILE" "--strict" "--cleanup" "--bench=N" "EXIT STATUS" "REPORT FILES" "BENCHMARK" "A RUN CUT SHORT"; do
  grep -qF -- "$text" "$prefix/page.txt" || { echo "the page does not show $text" >&2; exit 1; }
done
