#!/usr/bin/env bash
# Installs the Debian packages a build needs, when they are missing.
# Usage: scripts/deps.sh [native] [fuzz] [windows]
set -euo pipefail

want=()
for set in "${@:-native}"; do
  case "$set" in
    native)
      want+=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev sg3-utils graphviz pkgconf python3 python3-pytest python3-pip python3-setuptools python3-wheel python3-prometheus-client groff-base fdisk gdisk libcpp-httplib-dev libssl-dev openssl python3-requests) ;;
    fuzz)
      want+=(cmake ninja-build clang libclang-rt-14-dev llvm nlohmann-json3-dev) ;;
    windows)
      want+=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest nlohmann-json3-dev) ;;
    *) echo "deps.sh: unknown package set '$set'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. As root, run:" >&2
  echo "  $line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
