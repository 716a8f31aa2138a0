#!/usr/bin/env python3
"""Runs every benchmark program in a folder and prints each figure of ours
beside its outside reference measured in the same run.

Pairs are benchmarks whose names differ only in the path component "ours"
against "ref" (or "ref-<name>" for a second reference, such as "ref-absl":
each reference gets a line). The ratio is ours / ref in throughput (bytes or
items per second when the benchmark reports them, else the inverse of the
time), so above 1 means ours is faster. Counters that a pair's benchmarks
report besides (sizes, counts) follow on lines of their own, with the ratio
ours / ref of their values.

Every figure is the median of several repetitions (TARNWICK_BENCH_REPETITIONS,
3 by default) run in random interleaving, so that a slow moment of the
machine falls on ours and the reference alike.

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


REPETITIONS = int(os.environ.get("TARNWICK_BENCH_REPETITIONS", "3"))


def run(program, extra):
    flags = [f"--benchmark_repetitions={REPETITIONS}", "--benchmark_enable_random_interleaving=true",
             "--benchmark_report_aggregates_only=true"]
    out = subprocess.run([program, "--benchmark_format=json", *flags, *extra],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


def medians(entries):
    """The median of each benchmark's repetitions, by its name, in the order
    the program registers them."""
    found = [e for e in entries if e.get("run_type") == "aggregate" and e.get("aggregate_name") == "median"]
    found.sort(key=lambda e: (e.get("family_index", 0), e.get("per_family_instance_index", 0)))
    return {e["run_name"]: e for e in found}


def references(by_name, parts, at):
    """The references of the figure whose component `at` is "ours"."""
    found = []
    for name in by_name:
        other = name.split("/")
        if (len(other) == len(parts) and (other[at] == "ref" or other[at].startswith("ref-"))
                and other[:at] == parts[:at] and other[at + 1:] == parts[at + 1:]):
            found.append((other[at], name))
    return sorted(found)


def human(value, key):
    if key == "bytes_per_second":
        return f"{value / 2**20:10.1f} MiB/s"
    if key == "items_per_second":
        for scale, unit in ((1e6, "M/s"), (1e3, "k/s")):
            if value >= scale:
                return f"{value / scale:10.3f} {unit}  "
        return f"{value:10.3f} /s   "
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
        by_name = medians(entries)
        print(f"\n{name}")
        print(f"  {'figure':44} {'ours':>16} {'reference':>16} {'ratio':>7}")
        for full, entry in by_name.items():
            parts = full.split("/")
            if "ours" not in parts:
                continue
            at = parts.index("ours")
            refs = references(by_name, parts, at)
            if not refs:
                print(f"  {full:44} (no reference)")
                failed = True
                continue
            for ref_word, ref_name in refs:
                ref = by_name[ref_name]
                ours_v, key = throughput(entry)
                ref_v, _ = throughput(ref)
                label = "/".join(p for p in parts if p != "ours")
                if len(refs) > 1:
                    label += f" [{ref_word}]"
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
