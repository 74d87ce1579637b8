#!/usr/bin/env bash
# The load benchmark: starts quorixd on a free loopback port against the
# built-in simulated system with a throw-away account, runs quorixd_load
# against it and stops it. Not run by ctest.
#   tools/quorixd/bench/load.sh [BUILD_DIR] [CLIENTS] [SECONDS]
set -euo pipefail
build=${1:-build/default}
clients=${2:-50}
seconds=${3:-30}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
echo 'bench password' > "$dir/password"
"$build/tools/quorixd/quorixd" --add-account "$dir/accounts" bench --role read < "$dir/password" 2>/dev/null
printf '{"limits": {"maxSessions": %d}}\n' $((clients + 8)) > "$dir/config.json"
QUORIX_SYSTEM_DIR="$dir" "$build/tools/quorixd/quorixd" --listen 127.0.0.1:0 --accounts "$dir/accounts" \
  --config "$dir/config.json" 2> "$dir/stderr" &
pid=$!
for _ in $(seq 100); do
  grep -q 'library initialised' "$dir/stderr" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/stderr")
"$build/tools/quorixd/bench/quorixd_load" --port "$port" --user bench --password-file "$dir/password" \
  --clients "$clients" --seconds "$seconds"
