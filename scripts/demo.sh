#!/usr/bin/env bash
# Builds Quorix and runs qxctl against the built-in simulated system (or the
# scenario file given as the first argument). Every step runs whatever the
# steps before it answered: each one's exit status is printed after it and
# again in the summary at the end (docs/qxctl.md, "Exit codes"; 6 and 7 are
# health's findings on a degraded or failed system, 3 a firmware refusal
# such as a battery status on a controller without one). The demo itself
# exits 0 once every step has run, and non-zero only when it could not build.
#
# QXCTL=PATH runs an already built qxctl instead of installing packages and
# building one.
set -uo pipefail
# A scenario path is the caller's: make it absolute before leaving their directory.
scenario=
if [ $# -ge 1 ]; then
  case "$1" in
    /*) scenario=$1 ;;
    *) scenario=$PWD/$1 ;;
  esac
fi
cd "$(dirname "$0")/.."
if [ -n "${QXCTL:-}" ]; then
  qxctl=$QXCTL
else
  scripts/deps.sh native || exit
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake --preset default >/dev/null || exit
  cmake --build --preset default -j "$jobs" --target qxctl || exit
  qxctl=build/default/tools/qxctl/qxctl
fi
args=()
[ -n "$scenario" ] && args=(--scenario "$scenario")

names=()
codes=()
# step ARGS...: one qxctl command, its output, then its exit status.
step() {
  printf '\n$ qxctl %s\n' "$*"
  "$qxctl" "${args[@]}" "$@"
  record $? "$*"
}
record() {
  printf '[exit %d]\n' "$1"
  codes+=("$1")
  names+=("$2")
}

step version
step ctrl list
step ctrl show 0
step drive list 0
step volume list 0
step battery 0
step array list 0
step enclosure list 0
step events log 0
step health
step disk list
# The export's summary lines; the whole export goes to a file first, so the
# status is the export's own.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '\n$ qxctl export prometheus  (the scrape, drive and volume counts)\n'
"$qxctl" "${args[@]}" export prometheus >"$out"
rc=$?
grep -E '^quorix_(scrape_success|drives|volumes)' "$out"
record "$rc" "export prometheus"
# The devices behind the first board of the built-in system.
if [ -z "$scenario" ]; then
  step scsi inquiry 0 --drive 8 --page 0x83
  step smp report-general 0 0x500A0B2C3D4E5F3F
  step sata identify 0 15
  step nvme identify 0 16
  step topology 0
fi

printf '\nSummary: %d steps, exit status of each\n' "${#codes[@]}"
for i in "${!codes[@]}"; do
  printf '  %3d  qxctl %s\n' "${codes[$i]}" "${names[$i]}"
done
exit 0
