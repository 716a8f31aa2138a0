#!/usr/bin/env python3
"""Runs every benchmark program in a folder and prints each figure of ours
beside its outside reference measured in the same run.

Pairs are benchmarks whose names differ only in the path component "ours"
against "ref". The ratio is ours / ref in throughput (bytes or items per
second when the benchmark reports them, else the inverse of the time), so
above 1 means ours is faster. Counters that a pair's benchmarks report
besides (sizes, counts) follow on lines of their own, with the ratio ours /
ref of their values.

  compare.py <folder> [program-name-filter] [-- extra benchmark flags]
"""
import json
import os
import subprocess
import sys


def throughput(entry):
    for key in ("bytes_per_second", "items_per_second"):
        if key in entry:
            return entry[key], key
    return 1.0 / entry["real_time"], None


# Keys of Google Benchmark's JSON entries that are not user counters.
STANDARD_KEYS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time",
    "cpu_time", "time_unit", "bytes_per_second", "items_per_second", "label",
    "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
}


def counters(entry):
    return {k: v for k, v in entry.items()
            if k not in STANDARD_KEYS and isinstance(v, (int, float))}


def number(value):
    return f"{value:16,.0f}" if float(value).is_integer() else f"{value:16.4g}"


def run(program, extra):
    out = subprocess.run([program, "--benchmark_format=json", *extra],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


def human(value, key):
    if key == "bytes_per_second":
        return f"{value / 2**20:10.1f} MiB/s"
    if key == "items_per_second":
        return f"{value / 1e6:10.3f} M/s  "
    return f"{1 / value:10.1f} ns    "


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    folder = args[0]
    wanted = args[1] if len(args) > 1 else ""
    programs = sorted(p for p in os.listdir(folder)
                      if p.startswith("bench_") and wanted in p)
    failed = False
    for name in programs:
        entries = run(os.path.join(folder, name), extra)
        by_name = {e["name"]: e for e in entries if e.get("run_type", "iteration") == "iteration"}
        print(f"\n{name}")
        print(f"  {'figure':44} {'ours':>16} {'reference':>16} {'ratio':>7}")
        for full, entry in by_name.items():
            parts = full.split("/")
            if "ours" not in parts:
                continue
            ref_name = "/".join("ref" if p == "ours" else p for p in parts)
            ref = by_name.get(ref_name)
            if ref is None:
                print(f"  {full:44} (no reference)")
                failed = True
                continue
            ours_v, key = throughput(entry)
            ref_v, _ = throughput(ref)
            label = "/".join(p for p in parts if p != "ours")
            print(f"  {label:44} {human(ours_v, key)} {human(ref_v, key)} {ours_v / ref_v:7.2f}")
            ref_counters = counters(ref)
            for counter, value in sorted(counters(entry).items()):
                if counter not in ref_counters:
                    continue
                other = ref_counters[counter]
                ratio = f"{value / other:7.2f}" if other else "      -"
                print(f"    {counter:42} {number(value)} {number(other)} {ratio}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
