#!/usr/bin/env python3
"""Growth tables of docs/performance.md from the JSON output of the growth
benchmarks (qx_config_bench, qx_host_bench, qx_topology_bench, qx_sim_bench).

    build/default/bench/qx_config_bench --benchmark_format=json --benchmark_out=config.json
    ...
    scripts/bench-growth.py --before before/*.json --after after/*.json

Each case counts with its best run (CPU time) over every file given for its
side. For every case of a library command the table gives the firmware
commands and bytes per call counted at the device seam, the floor (what the
same answer needs when every record is read once: the per-opcode counts
below, with each record's bytes as measured) and the ratio, and the time
before and after. For the simulator's frames it gives the time per frame
against the smallest size.
"""
import argparse
import json
import re

OP_CTRL, OP_PD_LIST, OP_PD_INFO = 0x01010000, 0x02010000, 0x02020000
OP_LD_LIST, OP_LD_INFO, OP_CONFIG = 0x03010000, 0x03020000, 0x04010000
OP_REBUILD, OP_PROGRESS, OP_CFG_OPS = 0x030B0100, 0x03080000, 0x04070000


def floor_counts(name, n):
    """Direct commands by opcode that the answer of `name` needs; None: as measured."""
    if name.startswith("BM_AllLdAllowedOps"):
        return {OP_CTRL: 1, OP_LD_LIST: 1, OP_LD_INFO: n, OP_REBUILD: 1, OP_CONFIG: 2}
    if name.startswith("BM_ConfigAllowedOps"):
        if n >= 256:  # no configuration can be added: the drives and space are not looked at
            return {OP_CFG_OPS: 1, OP_LD_LIST: 1, OP_LD_INFO: n}
        return {OP_CFG_OPS: 1, OP_CTRL: 1, OP_PD_LIST: 1, OP_PD_INFO: n, OP_LD_LIST: 1, OP_LD_INFO: n, OP_CONFIG: 2}
    if name.startswith("BM_VolumeMap"):
        return {OP_CTRL: 1, OP_LD_LIST: 1, OP_LD_INFO: n, OP_CONFIG: 2}
    if name.startswith("BM_Partitions"):
        return {OP_PD_INFO: 1, OP_PROGRESS: 1, OP_CONFIG: 2}
    return None


def parse_label(label):
    """{opcode: (count per call, bytes per call)} from the seam counter's label."""
    out = {}
    for op, count, size in re.findall(r"0x([0-9A-F]{8}) x([0-9.]+) ([0-9]+) B", label or ""):
        out[int(op, 16)] = (float(count), float(size))
    return out


def load(paths):
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    best = {}
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        for b in doc["benchmarks"]:
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            name = b.get("run_name", b["name"])
            cpu = b["cpu_time"] * unit[b["time_unit"]]
            if name not in best or cpu < best[name]["cpu_ns"]:
                best[name] = dict(b, cpu_ns=cpu)
    return best


def size_of(name):
    m = re.search(r"(volumes|gpt_entries|expanders):?(\d+)", name) or re.search(r"/(\d+)$", name)
    return int(m.groups()[-1]) if m else 0


def fmt_time(ns):
    for div, u in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if ns >= div:
            return f"{ns / div:.3g} {u}"
    return f"{ns:.3g} ns"


def command_row(name, b, a):
    n = size_of(name)
    cmds, mb = b.get("fw_cmds", 0), b.get("MB", 0)
    ops = parse_label(b.get("label"))
    fl = floor_counts(name, n)
    if fl is None:
        fcmds, fmb = cmds, mb
    else:
        other_cmds = cmds - sum(c for c, _ in ops.values())  # pass-through frames
        other_bytes = mb * 1e6 - sum(s for _, s in ops.values())  # host-disk IOCTLs and reads
        fcmds = other_cmds + sum(fl.values())
        fbytes = other_bytes
        for op, want in fl.items():
            count, size = ops.get(op, (0, 0))
            fbytes += size / count * want if count else 0
        fmb = fbytes / 1e6
    extra = ""
    if "reads" in b:
        extra = f" + {b['reads']:.0f} reads"
        if "gpt_entries" in b:
            # MBR, header, then the array in reads of 64 KiB at most.
            floor_reads = 2 + -(-int(b["gpt_entries"]) * 128 // 65536)
            extra += f" (floor {floor_reads})"
    if "discover_per_walk" in b:
        extra = f" ({b['discover_per_walk']:.0f} DISCOVER, {b['report_general_per_walk']:.0f} REPORT GENERAL)"
    after = fmt_time(a["cpu_ns"]) if a else ""
    return (f"| {name} | {cmds:.0f}{extra} | {fcmds:.0f} | {cmds / fcmds if fcmds else 0:.2f} | "
            f"{mb:.3g} | {fmb:.3g} | {mb / fmb if fmb else 0:.2f} | {fmt_time(b['cpu_ns'])} | {after} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", nargs="+", required=True)
    ap.add_argument("--after", nargs="*", default=[])
    args = ap.parse_args()
    before, after = load(args.before), load(args.after)
    print("| case | firmware commands | floor | ratio | MB | floor MB | ratio | time before | time after |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, b in before.items():
        if name.startswith("BM_Sim") or "fw_cmds" not in b:
            continue
        print(command_row(name, b, after.get(name)))
    print()
    print("| frame | size | before | after | after ÷ smallest size |")
    print("|---|---|---|---|---|")
    smallest = {}
    for name, b in list(before.items()) + [(k, None) for k in after if k not in before]:
        if not name.startswith("BM_Sim"):
            continue
        family = name.rsplit("/", 1)[0]
        a = after.get(name)
        t_after = a["cpu_ns"] if a else None
        if t_after is not None:
            smallest.setdefault(family, t_after)
        ratio = f"{t_after / smallest[family]:.2f}" if t_after is not None else ""
        print(f"| {family} | {size_of(name)} | {fmt_time(b['cpu_ns']) if b else ''} | "
              f"{fmt_time(t_after) if t_after is not None else ''} | {ratio} |")


if __name__ == "__main__":
    main()
