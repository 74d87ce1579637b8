#!/usr/bin/env bash
# Builds Quorix and runs every test of the native build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh native
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
