#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs each target
# for a while from its generated seed corpus. A crash or a broken harness
# invariant stops the run with a non-zero status and leaves the reproducer in
# build/fuzz/runs/. The corpus in build/fuzz/corpus/<target> is kept, so
# repeated runs go on where the last one stopped.
#
# Usage: scripts/fuzz.sh [seconds per target, default 45] [target ...]
#   scripts/fuzz.sh              # the CI short run: all targets, 45 s each
#   scripts/fuzz.sh 3600 packets # an hour of the packet target
# JOBS sets the build parallelism; FUZZ_WORKERS > 1 runs that many fuzzing
# processes per target on a shared corpus (libFuzzer -fork). FUZZ_SEED fixes
# libFuzzer's random seed, so that a gate (CI) walks the same inputs run after
# run instead of failing at random on a finding an earlier run did not reach.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-45}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(packets firmware settings scenario)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"

runs=build/fuzz/runs
mkdir -p "$runs"
extra=()
# A forked run ignores crashes, time-outs and out-of-memory by default; a
# finding must stop it as it stops a single process.
if [ "${FUZZ_WORKERS:-1}" -gt 1 ]; then
  extra+=(-fork="$FUZZ_WORKERS" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
fi
if [ -n "${FUZZ_SEED:-}" ]; then extra+=(-seed="$FUZZ_SEED"); fi
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/fuzz_$t
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  QX_FUZZ_WRITE_SEEDS="$corpus" "$bin" >/dev/null
  echo "=== fuzz_$t: $secs s"
  "$bin" -max_total_time="$secs" -max_len=16384 -print_final_stats=1 -print_coverage=0 \
    -artifact_prefix="$runs/$t-" "${extra[@]}" "$corpus" >"$runs/$t.log" 2>&1 || {
    tail -60 "$runs/$t.log"
    echo "fuzz_$t failed; reproducer in $runs/" >&2
    exit 1
  }
  # The summary: a single process's final statistics and harness counters,
  # or a forked run's last status line (its workers' logs are not kept). The
  # fuzzer's status above is the verdict; a log without these lines is not.
  { grep -E "^stat::|quorix harness:|DONE|^#[0-9]+: cov:|^INFO: (fuzzed for|exiting)" "$runs/$t.log" || true; } | tail -8
done
