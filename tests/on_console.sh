#!/usr/bin/env bash
# on_console.sh: runs a command on a terminal of its own, a pseudo-terminal
# made by script(1), which Wine turns into a console for the Windows programs
# it starts there. VARNOK_EXPECT_CONSOLE=1 tells the tests that need a console
# that a missing one is a failure here, not a reason to skip.
#
#   tests/on_console.sh COMMAND [ARGUMENT...]
#
# The exit status is the command's. What the terminal showed is printed when
# the command fails, with the terminal's control sequences taken out (a run
# of N blanks may reach the terminal as "move N columns right").
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: on_console.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
log=$(mktemp "${TMPDIR:-/tmp}/varnok-console.XXXXXX")
trap 'rm -f "$log"' EXIT
VARNOK_EXPECT_CONSOLE=1 script --quiet --return --command "$(printf '%q ' "$@")" "$log" </dev/null >/dev/null
status=$?
if [ "$status" != 0 ]; then
  echo "on_console: exit status $status; the terminal showed:"
  perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e\][^\a]*\a//g; s/\r//g' "$log"
fi
exit "$status"
