#!/bin/sh
# Runs the Windows test build under Wine in a throw-away prefix.
#   scripts/wine-ctest.sh [ctest arguments...]
# Defaults to the "mingw" test preset; extra arguments go to ctest (for
# example -j2, -R dll_, --output-on-failure). QX_WINEPREFIX reuses a prefix
# instead of creating one (it is then kept).
set -eu

command -v wine >/dev/null 2>&1 || { echo "wine not found (apt-get install wine wine64)" >&2; exit 2; }
cd "$(dirname "$0")/.."

if [ -n "${QX_WINEPREFIX:-}" ]; then
    WINEPREFIX=$QX_WINEPREFIX
    mkdir -p "$WINEPREFIX"
    keep=1
else
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qx-wine.XXXXXX")
    keep=0
fi
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko installers, no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY 2>/dev/null || true

cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    if [ "$keep" = 0 ]; then rm -rf "$WINEPREFIX"; fi
}
trap cleanup EXIT INT TERM

start=$(date +%s)
# One persistent server for the whole run. Wine's system processes (services,
# device manager, RPC) are started once here with their standard streams on
# /dev/null: started by the first test program instead, they would inherit
# its output pipe, outlive it and keep CTest waiting for end of file forever.
wineserver -p
if [ -f "$WINEPREFIX/system.reg" ]; then
    wineboot </dev/null >/dev/null 2>&1
else
    wineboot -i </dev/null >/dev/null 2>&1
fi
echo "wine prefix ready in $(( $(date +%s) - start )) s: $WINEPREFIX"

if [ $# -eq 0 ]; then
    set -- --preset mingw
elif ! printf '%s\n' "$@" | grep -q -- '^--preset\|^--test-dir'; then
    set -- --preset mingw "$@"
fi
rc=0
ctest "$@" || rc=$?
echo "wine tests finished in $(( $(date +%s) - start )) s"
exit $rc
