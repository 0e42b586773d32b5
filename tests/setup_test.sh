#!/usr/bin/env bash
# setup_test.sh: scripts/setup.sh against stand-ins for id, dpkg-query and
# apt-get put first on PATH, one case per way the set-up can end: nothing
# missing, missing and not root, apt-get's update or install failing, an
# install that leaves a package missing, and one that works.
#
#   tests/setup_test.sh path/to/scripts/setup.sh
set -uo pipefail
setup=${1:?usage: setup_test.sh path/to/setup.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/varnok-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# The stand-ins read their state from files under $work: the uid, the
# packages not installed (one a line), and how apt-get's steps end.
cat >"$work/bin/id" <<EOF
#!/bin/sh
cat "$work/uid"
EOF
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for last; do :; done
grep -qxF -- "\$last" "$work/missing" && exit 1
printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
case "\$1" in
  update) exit \$(cat "$work/update_status") ;;
  install)
    status=\$(cat "$work/install_status")
    [ "\$status" = 0 ] && [ "\$(cat "$work/install_installs")" = 1 ] && : >"$work/missing"
    exit "\$status" ;;
esac
exit 2
EOF
chmod +x "$work/bin/"*

failures=0
# check NAME UID MISSING UPDATE INSTALL INSTALLS WANT_STATUS WANT_OUT WANT_ERR [ARGS]: one run.
check() {
  local name=$1
  printf '%s\n' "$2" >"$work/uid"
  printf '%s' "$3" | tr ' ' '\n' >"$work/missing"
  printf '%s\n' "$4" >"$work/update_status"
  printf '%s\n' "$5" >"$work/install_status"
  printf '%s\n' "$6" >"$work/install_installs"
  local want_status=$7 want_out=$8 want_err=$9
  shift 9
  PATH="$work/bin:$PATH" bash "$setup" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got_status=$?
  if [ "$got_status" = "$want_status" ] && [ "$(cat "$work/out")" = "$want_out" ] &&
      [ "$(cat "$work/err")" = "$want_err" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: status $got_status (expected $want_status); standard output:"
    cat "$work/out"
    echo "standard error:"
    cat "$work/err"
    failures=$((failures + 1))
  fi
}

line="setup: cannot install the missing Debian packages"
#     name                                uid  missing       update install installs status out err
check "nothing missing, not root"         1000 ""            0      0       1        0 "" ""
check "missing, not root"                 1000 "cmake strace" 0     0       1        1 "" \
  "$line cmake strace: not root (run scripts/setup.sh as root)"
check "missing, apt-get update fails"     0    "cmake"       100    0       1        1 "setup: installing cmake" \
  "$line cmake: apt-get update failed (status 100)"
check "missing, apt-get install fails"    0    "cmake"       0      100     1        1 "setup: installing cmake" \
  "$line cmake: apt-get install failed (status 100)"
check "an install that installs nothing"  0    "cmake"       0      0       0        1 "setup: installing cmake" \
  "$line cmake: apt-get install ended without installing them"
check "missing, installed"                0    "cmake"       0      0       1        0 "setup: installing cmake" ""
check "--build-only: a test package missing is not needed" \
                                          1000 "chromium"    0      0       1        0 "" "" --build-only
[ "$failures" = 0 ]
