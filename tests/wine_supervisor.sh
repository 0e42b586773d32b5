#!/usr/bin/env bash
# wine_supervisor.sh: the supervisor of Varnok.exe under Wine, against a
# stand-in ncrypt.dll (tests/ncrypt_dying.cpp) whose NCryptSignHash ends,
# hangs or breaks the worker, one way at a time: each gives its line on
# standard error, what the provider wrote last, the cleanup in a fresh
# worker, a report written as cut short, and exit status 4, in bounded time.
#
#   tests/wine_supervisor.sh path/to/Varnok.exe path/to/dying/ncrypt.dll
#
# WINEPREFIX: as tests/wine_smoke.sh takes it (a prefix of its own when
# unset). Each run is bounded by VARNOK_WINE_TIMEOUT seconds (default 60).
set -uo pipefail

usage="usage: wine_supervisor.sh path/to/Varnok.exe path/to/dying/ncrypt.dll"
exe=${1:?$usage}
dying=${2:?$usage}
[ -f "$exe" ] || { echo "wine_supervisor: no such file: $exe" >&2; exit 2; }
[ -f "$dying" ] || { echo "wine_supervisor: no such file: $dying" >&2; exit 2; }
# shellcheck source=tests/wine_prefix.sh
. "$(dirname "$0")/wine_prefix.sh" wine_supervisor
# Wine's debugger would stop at a crash to show it: no debugger here.
WINEDEBUG=-all timeout 60 "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ \
  /d 0 /f </dev/null >/dev/null 2>&1
WINEDEBUG=-all timeout 60 "$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /f </dev/null >/dev/null 2>&1

# The program beside the stand-in, which Wine then prefers to its own.
cp "$exe" "$work/Varnok.exe"
cp "$dying" "$work/ncrypt.dll"
export WINEDLLOVERRIDES=ncrypt=n

status() {
  local width=$((64 - $3))
  printf '%*s%-*s%s\n' "$3" '' "$width" "$1" "$2"
}

failed=0
fail() {
  echo "wine_supervisor: $*" >&2
  failed=1
}

# The cases: the way, the line on standard error (first), what the provider
# wrote last ("" for nothing), the report's reason.
cases=(
  "exit|E: The provider ended the run in NCryptSignHash: exit status 0; the run was cut short.|dying ncrypt: exit(0) in NCryptSignHash|providerEnded"
  "abort|E: The provider ended the run in NCryptSignHash: exit status 3; the run was cut short.|ncrypt_dying.cpp:70: NCryptSignHash: Assertion \`key' failed.|providerEnded"
  "crash|E: The provider ended the run in NCryptSignHash: ended by exception 0xc0000005; the run was cut short.||providerEnded"
  "hang|E: The provider call NCryptSignHash did not return within 2 s; the run was cut short.||callTimedOut"
)
cleaned=$(printf 'CLEANUP - Leftover test keys:\n'; status "NCryptOpenKey(TEST_RSA)" " OK" 1;
  status "NCryptDeleteKey(TEST_RSA)" " OK" 1; printf 'DONE\n')
for entry in "${cases[@]}"; do
  IFS='|' read -r way line last reason <<<"$entry"
  rm -f "$work/r.json"
  start=$(date +%s)
  (cd "$work" && VARNOK_DYING_WAY=$way timeout "$limit" "$wine" Varnok.exe -sign --call-timeout=2 \
    --report=r.json "Dying KSP" </dev/null >"$work/out" 2>"$work/err")
  code=$?
  took=$(($(date +%s) - start))
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
  [ "$code" = 4 ] || fail "$way: exit status $code, not 4; standard error: $err"
  [ "$took" -lt 30 ] || fail "$way: took $took s"
  # Wine's own report of an unhandled exception goes to the process's
  # standard error beside ours (and its debugger's to the worker's pipe):
  # the line stands among them.
  grep -qxF "$line" <<<"$err" || fail "$way: no line '$line' in: $err"
  if [ -n "$last" ]; then
    grep -qxF " I: The provider wrote last: $last" <<<"$err" || fail "$way: no last words '$last' in: $err"
  fi
  grep -qF "$cleaned" <<<"$out" || fail "$way: no cleanup in: $out"
  grep -qF "\"reason\": \"$reason\"" "$work/r.json" 2>/dev/null || fail "$way: the report is not cut short for $reason"
done

# A run that the provider lets finish is the run as one process makes it.
(cd "$work" && timeout "$limit" "$wine" Varnok.exe -listKSP </dev/null >"$work/out" 2>"$work/err")
code=$?
expected=$(printf -- '------------------------------\n>>> CNG: VARNOK  <<<\n------------------------------\n\n\nKSP list:\n KSP #1\n  Name: Dying KSP\n\n')
[ "$code" = 0 ] || fail "-listKSP: exit status $code"
[ "$(tr -d '\r' <"$work/out")" = "$expected" ] || fail "-listKSP: $(tr -d '\r' <"$work/out")"
[ ! -s "$work/err" ] || fail "-listKSP: standard error: $(cat "$work/err")"

exit "$failed"
