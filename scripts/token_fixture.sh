#!/usr/bin/env bash
# token_fixture.sh: PKCS#11 tokens for tests, brought up from nothing in a
# directory of their own and torn down by their PIDs.
#
#   token_fixture.sh up DIR TOKEN...   TOKEN: softhsm, softhsm=N (N tokens of
#                                      one label), tpm
#   token_fixture.sh down DIR          stops every process up started in DIR
#
# Everything lives under DIR. up writes:
#   DIR/env             the environment that reaches the tokens, NAME=value
#                       a line (the modules read it; nothing falls back on
#                       the machine's tokens or the home directory)
#   DIR/TOKEN.module    the module's path
#   DIR/TOKEN.label     the tokens' label
#   DIR/TOKEN.pin       the user PIN (random, mode 0600, no line break)
# and, for the TPM token, one PID file per daemon (DIR/*.pid). When up fails
# it stops what it started and says why on standard error.
set -Eeuo pipefail

usage() {
  echo "usage: $0 up DIR softhsm|softhsm=N|tpm... | down DIR" >&2
  exit 2
}

random_pin() { od -An -N8 -tx1 /dev/urandom | tr -d ' \n'; }

find_module() {
  local pattern
  for pattern in "$@"; do
    for candidate in $pattern; do
      [ -e "$candidate" ] && { echo "$candidate"; return 0; }
    done
  done
  return 1
}

write_secret() {  # file value
  (umask 077 && printf '%s' "$2" >"$1")
}

stop_all() {  # dir
  local dir=$1 pidfile pid i
  for pidfile in "$dir"/abrmd.pid "$dir"/dbus.pid "$dir"/swtpm.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(tr -dc '0-9' <"$pidfile")
    rm -f "$pidfile"
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || continue
    for i in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
  done
}

up_softhsm() {  # dir count
  local dir=$1 count=$2 label="Varnok SoftHSM" pin sopin i module
  module=$(find_module '/usr/lib/*/softhsm/libsofthsm2.so' /usr/lib/softhsm/libsofthsm2.so \
                       /usr/local/lib/softhsm/libsofthsm2.so) || { echo "token_fixture: no SoftHSM2 module" >&2; return 1; }
  mkdir -p "$dir/softhsm/tokens"
  cat >"$dir/softhsm/softhsm2.conf" <<EOF
directories.tokendir = $dir/softhsm/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
  pin=$(random_pin)
  sopin=$(random_pin)
  for i in $(seq "$count"); do
    SOFTHSM2_CONF="$dir/softhsm/softhsm2.conf" softhsm2-util --init-token --free --label "$label" \
      --so-pin "$sopin" --pin "$pin" >/dev/null
  done
  echo "SOFTHSM2_CONF=$dir/softhsm/softhsm2.conf" >>"$dir/env"
  echo "$module" >"$dir/softhsm.module"
  echo "$label" >"$dir/softhsm.label"
  write_secret "$dir/softhsm.pin" "$pin"
}

up_tpm() {  # dir
  local dir=$1 label="Varnok TPM" pin sopin module i
  module=$(find_module '/usr/lib/*/pkcs11/libtpm2_pkcs11.so' '/usr/lib/*/libtpm2_pkcs11.so.1' \
                       /usr/lib/pkcs11/libtpm2_pkcs11.so) || { echo "token_fixture: no TPM PKCS#11 module" >&2; return 1; }
  mkdir -p "$dir/tpm/state" "$dir/tpm/store"
  # The swtpm TCTI reaches the TPM's control channel at the socket's path
  # with ".ctrl" appended.
  swtpm socket --tpm2 --tpmstate dir="$dir/tpm/state" \
    --server type=unixio,path="$dir/tpm/sock" --ctrl type=unixio,path="$dir/tpm/sock.ctrl" \
    --flags not-need-init,startup-clear --pid file="$dir/swtpm.pid" --daemon
  dbus-daemon --session --fork --address="unix:path=$dir/tpm/bus" --print-pid=3 3>"$dir/dbus.pid" </dev/null
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/tpm/bus" TSS2_LOG=all+none
  # A resource manager of its own: without one, making a token fails with
  # "out of memory for object contexts".
  tpm2-abrmd --session --allow-root --flush-all --max-transients=100 --tcti="swtpm:path=$dir/tpm/sock" \
    </dev/null >"$dir/tpm/abrmd.log" 2>&1 &
  echo $! >"$dir/abrmd.pid"
  export TPM2TOOLS_TCTI=tabrmd:bus_type=session TPM2_PKCS11_TCTI=tabrmd:bus_type=session \
         TPM2_PKCS11_STORE="$dir/tpm/store"
  for i in $(seq 200); do
    tpm2_getcap properties-fixed >/dev/null 2>&1 && break
    [ "$i" -eq 200 ] && { echo "token_fixture: the TPM does not answer" >&2; return 1; }
    sleep 0.05
  done
  # swtpm locks the token for 1000 s after three wrong PINs otherwise; with
  # a long recovery time the count of failed tries stays readable
  # (TPM2_PT_LOCKOUT_COUNTER) for a test that counts them.
  tpm2_dictionarylockout --setup-parameters --max-tries=1000 --recovery-time=1000 --lockout-recovery-time=1 >/dev/null
  pin=$(random_pin)
  sopin=$(random_pin)
  tpm2_ptool init --path "$dir/tpm/store" >/dev/null
  tpm2_ptool addtoken --pid 1 --label "$label" --sopin "$sopin" --userpin "$pin" --path "$dir/tpm/store" >/dev/null
  {
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    echo "TSS2_LOG=$TSS2_LOG"
    echo "TPM2_PKCS11_TCTI=$TPM2_PKCS11_TCTI"
    echo "TPM2_PKCS11_STORE=$TPM2_PKCS11_STORE"
  } >>"$dir/env"
  echo "$module" >"$dir/tpm.module"
  echo "$label" >"$dir/tpm.label"
  write_secret "$dir/tpm.pin" "$pin"
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2
case "$command" in
  up)
    [ $# -ge 1 ] || usage
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    : >"$dir/env"
    trap 'status=$?; [ "$status" -eq 0 ] || stop_all "$dir"' EXIT
    for token in "$@"; do
      case "$token" in
        softhsm) up_softhsm "$dir" 1 ;;
        softhsm=[1-9]) up_softhsm "$dir" "${token#softhsm=}" ;;
        tpm) up_tpm "$dir" ;;
        *) usage ;;
      esac
    done
    ;;
  down)
    [ $# -eq 0 ] || usage
    stop_all "$dir"
    ;;
  *) usage ;;
esac
