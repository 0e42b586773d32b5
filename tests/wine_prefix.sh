# wine_prefix.sh: sourced by the scripts that run Varnok.exe under Wine, with
# the script's name: a work directory of the script's own ($work) and a
# Wine prefix, the script's own when WINEPREFIX is unset, both removed at
# exit; $wine is VARNOK_WINE (default wine) and $limit VARNOK_WINE_TIMEOUT
# (default 60 seconds a run). WINEDEBUG is forced to -all.
script_name=$1
wine=${VARNOK_WINE:-wine}
limit=${VARNOK_WINE_TIMEOUT:-60}
export WINEDEBUG=-all

work=$(mktemp -d "${TMPDIR:-/tmp}/$script_name.XXXXXX")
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
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || { echo "$script_name: wineboot failed" >&2; exit 2; }
fi
