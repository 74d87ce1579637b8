#!/usr/bin/env bash
# Builds Quorix and runs qxctl against the built-in simulated system (or the
# scenario file given as the first argument).
set -euo pipefail
# A scenario path is the caller's: make it absolute before leaving their directory.
scenario=
if [ $# -ge 1 ]; then
  case "$1" in
    /*) scenario=$1 ;;
    *) scenario=$PWD/$1 ;;
  esac
fi
cd "$(dirname "$0")/.."
scripts/deps.sh native
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target qxctl
qxctl=build/default/tools/qxctl/qxctl
args=()
[ -n "$scenario" ] && args=(--scenario "$scenario")
set -x
"$qxctl" "${args[@]}" version
"$qxctl" "${args[@]}" ctrl list
"$qxctl" "${args[@]}" ctrl show 0
"$qxctl" "${args[@]}" drive list 0
"$qxctl" "${args[@]}" volume list 0
"$qxctl" "${args[@]}" battery 0
"$qxctl" "${args[@]}" array list 0
"$qxctl" "${args[@]}" events log 0
"$qxctl" "${args[@]}" health
"$qxctl" "${args[@]}" disk list
"$qxctl" "${args[@]}" export prometheus | grep -E '^quorix_(scrape_success|drives|volumes)'
# The devices behind the first board of the built-in system.
if [ -z "$scenario" ]; then
  "$qxctl" enclosure list 0
  "$qxctl" scsi inquiry 0 --drive 8 --page 0x83
  "$qxctl" smp report-general 0 0x500A0B2C3D4E5F3F
  "$qxctl" sata identify 0 15
  "$qxctl" nvme identify 0 16
  "$qxctl" topology 0
fi
