#!/usr/bin/env bash
# wine_smoke.sh: runs the real Varnok.exe under Wine and compares its whole
# output (standard output and standard error, byte for byte, and the exit
# status) with what the program prints given Wine 8.0's answers.
#
#   tests/wine_smoke.sh path/to/Varnok.exe path/to/standin/ncrypt.dll
#
# The console cases at the end run a copy of Varnok.exe against the stand-in
# ncrypt.dll of tests/ncrypt_standin.cpp, whose one provider has a name above
# U+007F, once redirected and once on a console (a pseudo-terminal made by
# script(1), which Wine turns into one): redirected, the name arrives as bytes
# (Latin-1, '?' beyond); on the console, as the characters themselves.
#
# VARNOK_SMOKE_FRAME_ONLY=1 runs only the front end's own cases; such a run
# is not the whole and ends with status 77 (ctest: skipped) when they pass.
#
# WINEPREFIX: the Wine prefix to use, ready (wineboot done). When it is unset
# the script makes a prefix of its own in a temporary directory and removes it
# afterwards. WINEDEBUG is forced to -all, stdin is /dev/null and no display
# is needed. Each run is bounded by VARNOK_WINE_TIMEOUT seconds (default 60).
#
# Wine 8.0's key storage library, as observed, and what the expected lines
# below assume of it:
#   NCryptOpenStorageProvider        0 for any name, so every name opens
#   NCryptEnumAlgorithms             NTE_NOT_SUPPORTED for every class
#   NCryptEnumKeys                   NTE_NOT_SUPPORTED on the first call
#   NCryptCreatePersistedKey("RSA")  0, also for a name in use (nothing persists)
#   NCryptCreatePersistedKey("DH"), ("ECDH_P256")   NTE_NOT_SUPPORTED
#   NCryptSetProperty("Version"), ("Export Policy") 0; GetProperty("Version")
#                                    0 and the value that was set (v3.51)
#   NCryptFinalizeKey                0 (NTE_INVALID_HANDLE the second time)
#   NCryptOpenKey                    NTE_NOT_SUPPORTED, handle left at 0
#   NCryptExportKey                  0, policy not checked: public blob 155
#                                    bytes, private blob 283 (1024-bit RSA)
#   NCryptImportKey                  0 for both blobs; NTE_INVALID_PARAMETER for
#                                    any ECC blob
#   NCryptEncrypt (OAEP), NCryptDecrypt  NTE_NOT_SUPPORTED
#   NCryptSignHash (PKCS#1, "MD5")   0, 128-byte signature
#   NCryptVerifySignature (PKCS#1, "MD5")  NTE_BAD_SIGNATURE
#   NCryptVerifySignature, NCryptSignHash with PKCS#1 and SHA-1 or SHA-2, PSS
#                                    with SHA-2: right; PSS with SHA-1:
#                                    NTE_INTERNAL_ERROR for a valid signature
#   NCryptDeleteKey                  NTE_NOT_SUPPORTED, for a key and for 0;
#                                    the handle stays live
#   NCryptFreeObject                 0 for a live handle, NTE_INVALID_HANDLE
#                                    for 0 or a handle already released
#   NCryptFreeBuffer                 NTE_NOT_SUPPORTED
#   FormatMessageA                   no text for any NTE_ code
#   NCryptEnumStorageProviders, NCryptSecretAgreement, NCryptDeriveKey
#                                    stubs: a call ends the process
#                                    ("unimplemented function")
#
# The seam answers NTE_NOT_SUPPORTED for those three there, without the call
# (keystore/windows/forward.cpp), so that "-listKSP", "-general", a run
# without a provider name (the prompt), "-secret", "-a", "--vectors" and
# "--contract" end normally, with the lines a provider that supports none of
# them gets.
set -uo pipefail

usage="usage: wine_smoke.sh path/to/Varnok.exe path/to/standin/ncrypt.dll"
exe=${1:?$usage}
standin=${2:?$usage}
[ -f "$exe" ] || { echo "wine_smoke: no such file: $exe" >&2; exit 2; }
[ -f "$standin" ] || { echo "wine_smoke: no such file: $standin" >&2; exit 2; }
wine=${VARNOK_WINE:-wine}
limit=${VARNOK_WINE_TIMEOUT:-60}
export WINEDEBUG=-all

work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-smoke.XXXXXX")
own_prefix=
cleanup() {
  if [ -n "$own_prefix" ]; then
    WINEPREFIX=$own_prefix timeout 30 wineserver -k >/dev/null 2>&1
    rm -rf "$own_prefix"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d "${TMPDIR:-/tmp}/varnok-wine.XXXXXX")
  export WINEPREFIX=$own_prefix
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || { echo "wine_smoke: wineboot failed" >&2; exit 2; }
fi

# status LABEL RESULT INDENT: the status line as the report writes it, the
# label filled to the 64th column.
status() {
  local width=$((64 - $3))
  printf '%*s%-*s%s\n' "$3" '' "$width" "$1" "$2"
}

banner() { printf -- '------------------------------\n>>> CNG: VARNOK  <<<\n------------------------------\n\n'; }
opened() { printf '\n'; }
empty() { printf '\n'; }
closing() { printf 'I: Application is done.\n'; }
done_line() { printf 'DONE\n\n'; }
bad_params() { printf 'E: Bad params.\n'; }
nothing() { :; }

help_text() {
  printf '%s\n' "Name:       CNG: Varnok" "Version:    1.0" "Released:   05/2011" \
    "Author:     Varnok developers" "Copyright:  Varnok developers"
  printf '%s\n' "" "" "Varnok [params]" " Params:" \
    "  -listKSP          List all present KSP" \
    "  -listKey          List all present keys" \
    "  -listAlgs         List all supported algorithms" \
    "  -general          General functions test" \
    "  -basicKey         Basic key operations test" \
    "  -impexp           Import & export key test" \
    "  -encdec           Encryption & decryption test" \
    "  -secret           Secret agreement test" \
    "  -sign             Digital signature test" \
    "" \
    "  -a|--all          Perform all tests" \
    "  -r|--results      Show extended information" \
    "  -h|--help         Print this help" \
    ""
}

# What each item prints between its frame lines under Wine, with and
# without extended results ($1 = 1 for "-r"). NOT_SUPPORTED and
# BAD_SIGNATURE have names of their own, so no status line carries system
# text either way.
alg_headers=("LIST - Symmetric encryption algorithms:" "LIST - Hash algorithms:"
             "LIST - Assymetric cryptographic algorithms:" "LIST - Secret agreement algorithms:"
             "LIST - Signature algorithms:")
list_algs_out() {
  local header
  for header in "${alg_headers[@]}"; do
    printf '%s\n\n' "$header"
  done
}
# The same with both streams on one: each class's error line stands between
# its header and its empty line.
list_algs_merged() {
  local header
  for header in "${alg_headers[@]}"; do
    printf '%s\n E: Cannot get algorithm list.\n\n' "$header"
  done
}
list_algs_err() { for _ in 1 2 3 4 5; do printf ' E: Cannot get algorithm list.\n'; done; }

# The first enumeration call fails; FormatMessageA has no text for the code,
# so no system text line stands above the status line.
list_key_out() {
  printf 'LIST - Cryptographic keys:\n'
  status "NCryptEnumKeys()" " NOT_SUPPORTED" 1
}

# The reopening fails, so the test holds no usable handle and leaves out the
# deletion and the last release.
basic_key_out() {
  printf 'TEST - Basic key operations:\n'
  status "NCryptCreatePersistedKey(RSA)" " OK" 1
  status "NCryptSetProperty(Version = 3.51)" " OK" 1
  status "NCryptFinalizeKey()" " OK" 1
  status "NCryptGetProperty(Version)" " OK" 1
  [ "$1" = 1 ] && printf '  I: Version = v3.51\n'
  status "NCryptFreeObject()" " OK" 1
  status "NCryptOpenKey()" " NOT_SUPPORTED" 1
  done_line
}

# Export and import succeed; the deletion of the exported key is never
# reported, the deletion of the imported one is.
imp_exp_out() {
  printf 'TEST - Key import/export:\n'
  status "NCryptExportKey(public RSA)" " OK" 1
  status "NCryptImportKey(public RSA)" " OK" 1
  status "NCryptDeleteKey()" " NOT_SUPPORTED" 1
  printf '\n'
  status "NCryptExportKey(private RSA)" " OK" 1
  status "NCryptImportKey(private RSA)" " OK" 1
  status "NCryptDeleteKey()" " NOT_SUPPORTED" 1
  done_line
}

# The encryption is refused: no data lines, no decryption.
enc_dec_out() {
  printf 'TEST - Encryption & decryption:\n'
  status 'NCryptEncrypt("1234TEST6789")' " NOT_SUPPORTED" 2
  status "NCryptDeleteKey()" " NOT_SUPPORTED" 1
  done_line
}

# Neither key can be made: no agreement is tried.
secret_out() {
  printf 'TEST - Secret agreement:\n'
  status "NCryptCreatePersistedKey(DH)" " NOT_SUPPORTED" 1
  printf '\n'
  status "NCryptCreatePersistedKey(ECDH_P256)" " NOT_SUPPORTED" 1
  done_line
}

# The enumeration is refused; the opening and the release succeed.
general_out() {
  printf 'TEST - General functions:\n'
  status "NCryptEnumStorageProviders()" " NOT_SUPPORTED" 1
  status "NCryptOpenStorageProvider()" " OK" 1
  status "NCryptFreeObject()" " OK" 1
  done_line
}
# With extended results each key that cannot be made gets an error line.
secret_err() {
  [ "$1" = 1 ] && printf ' E: Cannot create Diffie-Hellman key.\n E: Cannot create ECDH_P256 key.\n'
  :
}
no_ksp_list() { printf 'E: Cannot get KSP list.\n'; }
no_ksp_name() { no_ksp_list; printf "E: Missing KSP name - execute 'Varnok -listKSP' to get a name list.\n"; }

# Wine signs, but its PKCS#1 verification with "MD5" refuses its own signature.
sign_out() {
  printf 'TEST - Digital signature:\n'
  status "NCryptSignHash(RSA + MD5)" " OK" 2
  [ "$1" = 1 ] && printf '   I: Data hash was sucessfully signed by RSA key.\n'
  status "NCryptVerifySignature()" " BAD_SIGNATURE" 2
  status "NCryptDeleteKey()" " NOT_SUPPORTED" 1
  done_line
}

provider="Microsoft Software Key Storage Provider"
failures=0
cases=0

# crlf: the C runtime writes "\n" as "\r\n" on its text-mode streams.
crlf() { sed 's/$/\r/'; }

# check NAME EXPECTED_STATUS OUT ERR ARGS...: runs the program ($program,
# else $exe) once with ARGS and compares the exit status and both streams
# byte for byte with what the shell commands OUT and ERR print.
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  cases=$((cases + 1))
  eval "$want_out" | crlf >"$work/want.out"
  eval "$want_err" | crlf >"$work/want.err"
  timeout "$limit" "$wine" "${program:-$exe}" "$@" </dev/null >"$work/got.out" 2>"$work/got.err"
  local got_status=$?
  local ok=1
  if [ "$got_status" != "$want_status" ]; then
    echo "FAIL $name: exit status $got_status, expected $want_status"
    ok=0
  fi
  local stream
  for stream in out err; do
    if ! cmp -s "$work/want.$stream" "$work/got.$stream"; then
      echo "FAIL $name: standard $stream differs (- expected, + got):"
      diff -u <(cat -A "$work/want.$stream") <(cat -A "$work/got.$stream") | tail -n +3
      ok=0
    fi
  done
  if [ "$ok" = 1 ]; then echo "ok   $name"; else failures=$((failures + 1)); fi
}

# check_merged NAME OUT ARGS...: runs the program once with both streams on
# one file and compares it with what OUT prints: every line is flushed as it
# is written, so lines of the two streams arrive in the order written.
check_merged() {
  local name=$1 want=$2
  shift 2
  cases=$((cases + 1))
  eval "$want" | crlf >"$work/want.all"
  timeout "$limit" "$wine" "$exe" "$@" </dev/null >"$work/got.all" 2>&1
  if cmp -s "$work/want.all" "$work/got.all"; then
    echo "ok   $name"
  else
    echo "FAIL $name: the merged streams differ (- expected, + got):"
    diff -u <(cat -A "$work/want.all") <(cat -A "$work/got.all") | tail -n +3
    failures=$((failures + 1))
  fi
}

# The front end's own cases, in which no listing or test takes part.
frame_cases() {
  check "help" 1 "banner; help_text" nothing -h
  check "help, mixed case, ends the parsing" 1 "banner; help_text" nothing --HeLp second third
  check "bad params: two names" 1 banner bad_params "$provider" other
  check "bad params: a name after -listKSP" 1 banner bad_params -listKSP "$provider"
  check "-r and a name, no items" 0 "banner; opened; closing" nothing -r "$provider"
  check "an unknown option word is the name, and opens" 0 "banner; opened; closing" nothing -noSuchOption
}

# What enumerates the providers: the listing, the general test and the
# prompt of a run without a name, which has nothing to offer.
provider_list_cases() {
  check "-listKSP" 0 "banner; opened" no_ksp_list -listKSP
  check "-listKSP -r" 0 "banner; opened" no_ksp_list -listKSP -r
  check "-general" 0 "banner; opened; general_out" nothing -general "$provider"
  check "no provider name: the prompt" 1 banner no_ksp_name
  check "no provider name, with an item" 1 banner no_ksp_name -sign
}

# One case per item, with and without "-r", and all six together in an order
# other than the run's. A listing is followed by an empty line of the run's.
item_cases() {
  local r
  for r in 0 1; do
    local flag=() tag=""
    if [ "$r" = 1 ]; then flag=(-r); tag=" -r"; fi
    check "-listAlgs$tag" 0 "banner; opened; list_algs_out; empty; closing" list_algs_err \
      "${flag[@]}" -listAlgs "$provider"
    check "-listKey$tag" 0 "banner; opened; list_key_out; empty; closing" nothing "${flag[@]}" -listKey "$provider"
    check "-basicKey$tag" 0 "banner; opened; basic_key_out $r; closing" nothing "${flag[@]}" -basicKey "$provider"
    check "-impexp$tag" 0 "banner; opened; imp_exp_out; closing" nothing "${flag[@]}" -impexp "$provider"
    check "-encdec$tag" 0 "banner; opened; enc_dec_out; closing" nothing "${flag[@]}" -encdec "$provider"
    check "-sign$tag" 0 "banner; opened; sign_out $r; closing" nothing "${flag[@]}" -sign "$provider"
    check "-secret$tag" 0 "banner; opened; secret_out; closing" "secret_err $r" "${flag[@]}" -secret "$provider"
  done
  check_merged "-listAlgs, both streams on one" "banner; opened; list_algs_merged; empty; closing" \
    -listAlgs "$provider"
  check "all six items with -r, run in the run's order" 0 \
    "banner; opened; list_algs_out; empty; list_key_out; empty; basic_key_out 1; imp_exp_out; enc_dec_out; sign_out 1; closing" \
    list_algs_err "$provider" -sign -encdec -impexp -basicKey -listKey -listAlgs -r
  check "-a: all seven items" 0 \
    "banner; opened; list_algs_out; empty; list_key_out; empty; basic_key_out 1; imp_exp_out; enc_dec_out; secret_out; sign_out 1; closing" \
    "list_algs_err; secret_err 1" -a "$provider"
}

# The console: one provider name with "é" (in Latin-1 and in the console's
# code page) and "€" (in neither), from the stand-in library, on standard
# output (-listKSP) and on standard error (the open failure).
name=$(printf 'Caf\xc3\xa9 \xe2\x82\xac KSP')   # UTF-8, as the command line takes it
name_bytes=$(printf 'Caf\xe9 ? KSP')              # as a redirected stream writes it
standin_dir="$work/standin"
mkdir -p "$standin_dir"
cp "$exe" "$standin_dir/Varnok.exe"
cp "$standin" "$standin_dir/ncrypt.dll"

listed() { printf '\nKSP list:\n KSP #1\n  Name: %s\n\n' "$1"; }
refused() { printf "Error during opening KSP '%s'.\n" "$1"; }

# check_console NAME LINE ARGS...: runs the copy on a console and looks for
# LINE, whole, among the lines the terminal shows (control sequences taken
# out; the rest of the output is the redirected cases' to check).
check_console() {
  local name=$1 want=$2
  shift 2
  cases=$((cases + 1))
  local quoted
  quoted=$(printf '%q ' "$wine" "$standin_dir/Varnok.exe" "$@")
  WINEDLLOVERRIDES=ncrypt=n timeout "$limit" script --quiet --return --command "$quoted" "$work/console.log" \
    </dev/null >/dev/null
  local got_status=$?
  perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g; s/\e\][^\a]*\a//g; s/\r//g' \
    "$work/console.log" >"$work/console.txt"
  if [ "$got_status" = 0 ] && grep -qxF -- "$want" "$work/console.txt"; then
    echo "ok   $name"
  else
    echo "FAIL $name: exit status $got_status; no line \"$want\" among:"
    cat -A "$work/console.txt"
    failures=$((failures + 1))
  fi
}

console_cases() {
  if ! command -v script >/dev/null || ! command -v perl >/dev/null; then
    echo "wine_smoke: the console cases need script(1) and perl; not run"
    return 1
  fi
  program=$standin_dir/Varnok.exe WINEDLLOVERRIDES=ncrypt=n \
    check "a name above U+007F, listed, redirected" 0 "banner; listed '$name_bytes'" nothing -listKSP
  program=$standin_dir/Varnok.exe WINEDLLOVERRIDES=ncrypt=n \
    check "a name above U+007F, refused, redirected" 0 "banner; closing" "refused '$name_bytes'" "$name"
  check_console "a name above U+007F, listed, on a console" "  Name: $name" -listKSP
  check_console "a name above U+007F, refused, on a console" "$(refused "$name")" "$name"
}

# The conformance vectors against Wine's library: the run must end normally
# (its agreement and derivation are stubs that would end the process), and
# each vector must come out as the files and Wine's answers say
# (tests/vector_expectations.py, profile "wine": no ECC blobs, no
# decryption, PSS with SHA-1 an internal error for every signature, which is
# no verdict).
vectors_cases() {
  cases=$((cases + 1))
  local source_dir report
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  report="$work/vectors.json"
  timeout 300 "$wine" "$exe" --vectors "--report=$(winepath -w "$report" 2>/dev/null || echo "$report")" "$provider" \
    </dev/null >"$work/got.out" 2>"$work/got.err"
  local got_status=$? ok=1
  tr -d '\r' <"$work/got.out" >"$work/got.txt"
  if [ "$got_status" != 0 ]; then
    echo "FAIL --vectors: exit status $got_status, expected 0"
    ok=0
  fi
  if [ "$(head -n 6 "$work/got.txt")" != "$(banner; opened; printf 'TEST - Conformance vectors:\n')" ] ||
      [ "$(tail -n 3 "$work/got.txt")" != "$(done_line; closing)" ]; then
    echo "FAIL --vectors: the item's frame differs:"
    cat -A "$work/got.txt" | head -n 8
    ok=0
  fi
  local checked
  checked=$(python3 "$source_dir/tests/vector_expectations.py" wine "$source_dir/third_party/wycheproof/testvectors_v1" \
    "$report" 2>&1)
  if [ "$checked" != "checked 42 files, 7921 vectors" ]; then
    echo "FAIL --vectors: the vectors differ from Wine's expected answers:"
    printf '%s\n' "$checked" | head -n 20
    ok=0
  fi
  if [ "$ok" = 1 ]; then echo "ok   --vectors"; else failures=$((failures + 1)); fi
}

# The calling contract against Wine's library: the run must end normally (the
# checks that may crash it run in child processes, and its agreement and
# derivation are the seam's stand-ins), and each check must give the verdict
# that tests/contract_wine.txt records of Wine 8.0 (tests/contract_table.py
# reads it from the report).
contract_cases() {
  cases=$((cases + 1))
  local source_dir report ok=1
  source_dir=$(cd "$(dirname "$0")/.." && pwd)
  report="$work/contract.json"
  timeout 300 "$wine" "$exe" --contract "--report=$(winepath -w "$report" 2>/dev/null || echo "$report")" "$provider" \
    </dev/null >"$work/got.out" 2>"$work/got.err"
  local got_status=$?
  tr -d '\r' <"$work/got.out" >"$work/got.txt"
  if [ "$got_status" != 0 ]; then
    echo "FAIL --contract: exit status $got_status, expected 0"
    ok=0
  fi
  if [ "$(head -n 7 "$work/got.txt")" != "$(banner; opened; printf 'TEST - Calling contract:\n Keys the item makes:\n')" ] ||
      [ "$(tail -n 3 "$work/got.txt")" != "$(done_line; closing)" ]; then
    echo "FAIL --contract: the item's frame differs:"
    cat -A "$work/got.txt" | head -n 8
    ok=0
  fi
  if ! python3 "$source_dir/tests/contract_table.py" "$report" >"$work/contract.txt" 2>&1 ||
      ! diff -u "$source_dir/tests/contract_wine.txt" "$work/contract.txt" >"$work/contract.diff"; then
    echo "FAIL --contract: the checks differ from Wine's recorded table:"
    head -n 40 "$work/contract.diff" "$work/contract.txt" 2>/dev/null | head -n 40
    ok=0
  fi
  if [ "$ok" = 1 ]; then echo "ok   --contract"; else failures=$((failures + 1)); fi
}

# A run cut short. Standard output on a full disk fails the banner's first
# line: nothing runs, one line, exit status 2 (Wine's text for
# ERROR_DISK_FULL is "Disk full"). Ctrl-C at the prompt (Wine turns SIGINT
# into the console's CTRL_C_EVENT): exit status 130 and one line. Wine
# cannot cancel the prompt's read of a pipe (its CancelSynchronousIo finds
# no I/O to cancel), so the answer is given after the signal, and the run
# ends all the same.
cut_short_cases() {
  cases=$((cases + 1))
  timeout "$limit" "$wine" "$exe" -sign "$provider" </dev/null >/dev/full 2>"$work/got.err"
  local got_status=$?
  printf 'E: Standard output cannot be written (Disk full); the run was cut short.\n' | crlf >"$work/want.err"
  if [ "$got_status" = 2 ] && cmp -s "$work/want.err" "$work/got.err"; then
    echo "ok   standard output on a full disk"
  else
    echo "FAIL standard output on a full disk: exit status $got_status, standard error:"
    cat -A "$work/got.err"
    failures=$((failures + 1))
  fi

  cases=$((cases + 1))
  rm -f "$work/answer"
  mkfifo "$work/answer"
  WINEDLLOVERRIDES=ncrypt=n timeout "$limit" "$wine" "$standin_dir/Varnok.exe" -listAlgs \
    <"$work/answer" >"$work/prompt.out" 2>"$work/prompt.err" &
  local runner=$!
  exec 7>"$work/answer"
  local waited=0
  until grep -q 'Please enter KSP number: ' "$work/prompt.out" 2>/dev/null || [ "$waited" -ge $((limit * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  local child
  child=$(pgrep -P "$runner")
  [ -n "$child" ] && kill -INT "$child"
  # The handler runs on a thread of its own: the answer waits for its line.
  waited=0
  until grep -q 'Interrupted' "$work/prompt.err" 2>/dev/null || [ "$waited" -ge 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  printf '1\r\n' >&7
  exec 7>&-
  wait "$runner"
  got_status=$?
  printf 'E: Interrupted by Ctrl-C; the run was cut short.\n' | crlf >"$work/want.err"
  if [ "$got_status" = 130 ] && cmp -s "$work/want.err" "$work/prompt.err" && ! grep -q 'LIST' "$work/prompt.out"; then
    echo "ok   Ctrl-C at the prompt"
  else
    echo "FAIL Ctrl-C at the prompt: exit status $got_status, standard error:"
    cat -A "$work/prompt.err"
    failures=$((failures + 1))
  fi
}

whole=1
frame_cases
if [ "${VARNOK_SMOKE_FRAME_ONLY:-0}" = 1 ]; then
  echo "wine_smoke: VARNOK_SMOKE_FRAME_ONLY=1: the listing, test and console cases are not run"
  whole=0
else
  provider_list_cases
  item_cases
  vectors_cases
  contract_cases
  console_cases || whole=0
  cut_short_cases
fi
echo "wine_smoke: $((cases - failures)) of $cases cases passed"
[ "$failures" = 0 ] || exit 1
if [ "$whole" = 0 ]; then
  echo "wine_smoke: a cut-down run, not the whole smoke test"
  exit 77
fi
