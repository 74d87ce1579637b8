#!/usr/bin/env python3
"""Ratios of the command benchmark (docs/performance.md), from its JSON output.

    build/default/bench/qx_bench --benchmark_repetitions=5 \\
        --benchmark_format=json --benchmark_out=bench.json
    scripts/bench-ratios.py bench.json

With repetitions, each case counts with its best run (the least disturbed by
the rest of the machine); the ratios are what compares across machines.
"""
import json
import re
import sys


def load(path):
    with open(path) as f:
        doc = json.load(f)
    best = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        best[name] = min(best.get(name, ns), ns)
    return doc.get("context", {}), best


def threads_of(name):
    m = re.search(r"threads:(\d+)", name)
    return int(m.group(1)) if m else 1


def series(best, prefix):
    """Thread count -> ns per item (real time over all threads) for one case."""
    out = {}
    for name, ns in best.items():
        if name.startswith(prefix + "/real_time") or name == prefix:
            out[threads_of(name)] = ns
    return out


def main():
    ctx, best = load(sys.argv[1] if len(sys.argv) > 1 else "/dev/stdin")
    print(f"machine: {ctx.get('num_cpus', '?')} cores, load average {ctx.get('load_avg', '?')}")
    lib = series(best, "BM_CtrlInfoOwnController/latency_us:0")
    sim = series(best, "BM_CtrlInfoSimulatorDirect")
    floor = series(best, "BM_FloorAllocZeroCopy")
    if 1 in lib and 1 in sim:
        print(f"one thread: library {lib[1]:.0f} ns, simulator {sim[1]:.0f} ns, "
              f"library / simulator {lib[1] / sim[1]:.2f}")
    if 1 in lib and 1 in sim and 1 in floor:
        print(f"library road beyond the simulator {lib[1] - sim[1]:.0f} ns, "
              f"floor {floor[1]:.0f} ns")
    for latency in (0, 20, 200):
        own = series(best, f"BM_CtrlInfoOwnController/latency_us:{latency}")
        one = series(best, f"BM_CtrlInfoOneController/latency_us:{latency}")
        if 1 not in own:
            continue
        cells = []
        for t in sorted(own):
            # Throughput of T threads over T times one thread's: 1.0 is linear.
            speedup = own[1] / own[t]
            cells.append(f"T={t}: own {speedup:.2f}x ({speedup / t:.2f} of linear)")
            if t in one:
                cells[-1] += f", one controller {one[1] / one[t]:.2f}x"
        print(f"latency {latency} us: " + "; ".join(cells))
    for t, ns in sorted(sim.items()):
        print(f"simulator alone, T={t}: {sim[1] / ns:.2f}x one thread")
    for name, ns in sorted(best.items()):
        if name.startswith("BM_StartUp") or name.startswith("BM_DebugLog"):
            print(f"{name}: {ns / 1e3:.1f} us" if ns > 1e4 else f"{name}: {ns:.2f} ns")


if __name__ == "__main__":
    main()
