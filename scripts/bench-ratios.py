#!/usr/bin/env python3
"""Ratios of the command benchmark (docs/performance.md), from its JSON output.

    build/default/bench/qx_bench --benchmark_repetitions=5 \\
        --benchmark_format=json --benchmark_out=bench.json
    scripts/bench-ratios.py bench.json [more.json ...]

With repetitions (and several files), each case counts with its best run (the least disturbed by
the rest of the machine). One-thread costs are CPU time, which a busy
machine disturbs least; throughput with T threads is wall time from the
first read of the group to its last (the counter reads_per_s). Scaling is
also given against the floor's: the floor shares nothing between threads, so
its scaling is what the machine, with its load, offers at that moment.
"""
import json
import re
import sys


def load(paths):
    """Best real and CPU time of each case over every run of every file."""
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    best, contexts = {}, []
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        contexts.append(doc.get("context", {}))
        merge(doc, best, unit)
    return contexts, best


def merge(doc, best, unit):
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        scale = unit[b["time_unit"]]
        real, cpu = b["real_time"] * scale, b["cpu_time"] * scale
        if b.get("reads_per_s"):
            real = 1e9 / b["reads_per_s"]  # the group's own wall time (see the benchmark)
        old = best.get(name)
        best[name] = (min(old[0], real), min(old[1], cpu)) if old else (real, cpu)


def threads_of(name):
    m = re.search(r"threads:(\d+)", name)
    return int(m.group(1)) if m else 1


def series(best, prefix, cpu=False):
    """Thread count -> ns per item for one case (wall time over all threads, or CPU time)."""
    out = {}
    for name, (real, cpu_ns) in best.items():
        if name.startswith(prefix + "/real_time") or name == prefix:
            out[threads_of(name)] = cpu_ns if cpu else real
    return out


def main():
    contexts, best = load(sys.argv[1:] or ["/dev/stdin"])
    for ctx in contexts:
        load_avg = ", ".join(f"{x:.1f}" for x in ctx.get("load_avg", []))
        print(f"run {ctx.get('date', '?')}: {ctx.get('num_cpus', '?')} cores, load average {load_avg}")
    lib1 = series(best, "BM_CtrlInfoOwnController/latency_us:0", cpu=True).get(1)
    sim1 = series(best, "BM_CtrlInfoSimulatorDirect", cpu=True).get(1)
    floor1 = series(best, "BM_FloorAllocZeroCopy", cpu=True).get(1)
    look1 = series(best, "BM_CtrlLookup", cpu=True).get(1)
    if lib1 and sim1:
        print(f"one thread (CPU): library {lib1:.0f} ns, simulator {sim1:.0f} ns, "
              f"library / simulator {lib1 / sim1:.2f}, library beyond the simulator {lib1 - sim1:.0f} ns")
    if floor1:
        print(f"floor (allocation, zeroing, two copies) {floor1:.0f} ns")
    if look1:
        print(f"one controller lookup {look1:.0f} ns, the three of a command {3 * look1:.0f} ns")
    scratch1 = series(best, "BM_FloorScratchRecord", cpu=True).get(1)
    if lib1 and sim1 and floor1 and scratch1 and look1:
        # What the read must cost by its definition, and what is left.
        bound = sim1 + floor1 + scratch1 + 3 * look1
        print(f"simulator + floor + scratch record {scratch1:.0f} ns + three lookups = {bound:.0f} ns "
              f"(library / simulator at least {bound / sim1:.2f}); the rest of the road {lib1 - bound:.0f} ns")
    floor = series(best, "BM_FloorAllocZeroCopy")
    for latency in (0, 20, 200):
        own = series(best, f"BM_CtrlInfoOwnController/latency_us:{latency}")
        one = series(best, f"BM_CtrlInfoOneController/latency_us:{latency}")
        if 1 not in own:
            continue
        print(f"latency {latency} us, one thread {own[1] / 1e3:.2f} us per read (wall):")
        for t in sorted(own):
            speedup = own[1] / own[t]  # throughput of T threads over one thread's
            line = f"  T={t}: own controllers {speedup:.2f}x = {speedup / t:.2f} of linear"
            if t in floor and 1 in floor:
                line += f" (floor {floor[1] / floor[t]:.2f}x)"
            if t in one and 1 in one:
                line += f"; one controller {one[1] / one[t]:.2f}x"
            print(line)
    for name in ("BM_CtrlInfoSimulatorDirect", "BM_CtrlLookup"):
        s = series(best, name)
        if 1 in s:
            print(f"{name}: " + ", ".join(f"T={t} {s[1] / ns:.2f}x" for t, ns in sorted(s.items())))
    for name, (real, cpu) in sorted(best.items()):
        if name.startswith("BM_StartUp"):
            print(f"{name}: {cpu / 1e3:.0f} us CPU, {real / 1e3:.0f} us wall")
        elif name.startswith("BM_DebugLog"):
            print(f"{name}: {cpu:.2f} ns")


if __name__ == "__main__":
    main()
