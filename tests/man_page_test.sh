#!/usr/bin/env bash
# man_page_test.sh BUILD_DIR: installs the build into a temporary prefix and
# renders the installed manual page with man, which must give no warning and
# must document every option that the help text leaves out; and checks that
# the installed program finds the installed vectors.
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
for text in "--report=FILE" "--strict" "--cleanup" "--bench=N" "--trace=FILE" "--vectors" "EXIT STATUS" "REPORT FILES" \
    "BENCHMARK" "A RUN CUT SHORT" "CONFORMANCE VECTORS" "TOKENS" "VARNOK_PKCS11_REGISTRY" "--summary" "--cleanup=list" "ON A TERMINAL" "HTML" "--call-timeout=SECONDS" \
    "WHEN A PROVIDER ENDS THE RUN"; do
  grep -qF -- "$text" "$prefix/page.txt" || { echo "the page does not show $text" >&2; exit 1; }
done
# The installed program finds the installed vectors: the option is taken
# (a provider that cannot be opened then ends the run normally), and without
# them it is refused with the paths it looked in.
export HOME=$prefix VARNOK_PKCS11_REGISTRY=$prefix/no-registry
"$prefix/bin/Varnok" --vectors NoSuchProvider >"$prefix/run.txt" 2>&1 ||
  { echo "the installed program did not take --vectors:" >&2; cat "$prefix/run.txt" >&2; exit 1; }
grep -qxF "Error during opening KSP 'NoSuchProvider'." "$prefix/run.txt" ||
  { echo "unexpected output:" >&2; cat "$prefix/run.txt" >&2; exit 1; }
rm -rf "$prefix/share/varnok/wycheproof"
if "$prefix/bin/Varnok" --vectors NoSuchProvider >"$prefix/run.txt" 2>&1; then
  echo "--vectors was taken without the installed vectors" >&2
  exit 1
fi
grep -qF "E: --vectors: the shipped vectors are in neither '$prefix/bin/wycheproof/testvectors_v1' nor '$prefix/share/varnok/wycheproof/testvectors_v1'." \
  "$prefix/run.txt" || { echo "unexpected error:" >&2; cat "$prefix/run.txt" >&2; exit 1; }
