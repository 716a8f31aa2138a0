#!/usr/bin/env python3
"""The archive tool against the parallel archivers of the system, on the
trees peertree.py lays out: making, extracting and verifying archives, and
reading many named files in one process.

  peers.py --kvl <kvl> [--work DIR] [--rounds N] [--scale S] [--big-mib N]
           [--only WORK[,WORK...]] [--json FILE]

Every work is done by kvl and by each peer in turn, round after round, the
order of the programs turned by one each round, so a slow moment of the
machine falls on all alike. Each figure is the median over the rounds:
wall time, CPU time (user and system of every process of a pipeline) and
peak memory (the largest resident set of each process of a pipeline,
added up). The line under each work gives kvl's wall time over the best
peer's (below 1 is faster) and the same ratio for CPU time.

The peers: `tar | pigz`, `tar | lbzip2`, `tar | xz -T0` and their
decompressing pipelines, `mksquashfs`/`unsquashfs` (gzip and xz) and
`bsdtar`. Trees, and the peers' archives of them, are kept in DIR/trees
between runs; kvl's archives and the extracted folders are made anew in
DIR/run and removed at the end.
--only keeps the works whose name holds one of the words (for example
"create", "lzma", "1 GiB").
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peertree  # noqa: E402

DEVNULL = os.devnull
TIME = "/usr/bin/time"


# ---- Running a pipeline and measuring it -------------------------------------------------

class Pipeline:
    """Programs whose output each feeds the next: the first reads `stdin`
    (a path, or nothing), the last writes `stdout` (a path; /dev/null by
    default)."""

    def __init__(self, *stages, stdin=None, stdout=DEVNULL):
        self.stages = [list(map(str, s)) for s in stages]
        self.stdin = stdin
        self.stdout = stdout

    def __str__(self):
        return " | ".join(" ".join(s) for s in self.stages)


class Measure:
    def __init__(self, wall, cpu, peak_kb, ok, error=""):
        self.wall, self.cpu, self.peak_kb, self.ok, self.error = wall, cpu, peak_kb, ok, error


def run(pipeline):
    # Each process runs under GNU time, which reports its own child's
    # figures: a child's peak memory read here would count the memory of
    # this interpreter, which it started as a copy of.
    with tempfile.TemporaryDirectory() as scratch:
        errors_path = os.path.join(scratch, "errors")
        figures = [os.path.join(scratch, f"figures{i}") for i in range(len(pipeline.stages))]
        with open(errors_path, "wb") as errors:
            first_in = open(pipeline.stdin, "rb") if pipeline.stdin else subprocess.DEVNULL
            last_out = open(pipeline.stdout, "wb")
            procs = []
            start = time.perf_counter()
            try:
                feed = first_in
                for i, argv in enumerate(pipeline.stages):
                    last = i == len(pipeline.stages) - 1
                    timed = [TIME, "-q", "-f", "%e %U %S %M %x", "-o", figures[i], *argv]
                    proc = subprocess.Popen(timed, stdin=feed, stdout=last_out if last else subprocess.PIPE,
                                            stderr=errors)
                    if i > 0:
                        feed.close()  # the next stage holds it now
                    feed = proc.stdout
                    procs.append(proc)
            finally:
                if pipeline.stdin:
                    first_in.close()
                last_out.close()
            ok = bool(procs)
            for proc in procs:
                ok = proc.wait() == 0 and ok
            wall = time.perf_counter() - start
        cpu, peak = 0.0, 0
        for path in figures:
            try:
                with open(path) as f:
                    _, user, system, rss, _ = f.read().split()[-5:]
                cpu += float(user) + float(system)
                peak += int(rss)
            except (OSError, ValueError):
                ok = False
        with open(errors_path, "rb") as f:
            text = f.read().decode(errors="replace").strip()
    return Measure(wall, cpu, peak, ok, text)


# ---- The programs ----------------------------------------------------------------------------

class Context:
    def __init__(self, kvl, work):
        self.kvl = kvl
        self.run = os.path.join(work, "run")
        self.trees = os.path.join(work, "trees")

    def archive(self, tree, form):
        """The archive the reading works read: kvl's made anew in each run,
        the peers' kept beside their tree, as they depend on it alone."""
        if form.startswith("kvl"):
            return os.path.join(self.run, f"{tree}.{form}")
        return os.path.join(self.trees, tree, f"peer.{form}")

    def created(self, tree, form):
        """Where a creation work writes; removed after each round."""
        return os.path.join(self.run, f"created-{tree}.{form}")

    def dest(self, label):
        return os.path.join(self.run, "out-" + "".join(c if c.isalnum() else "-" for c in label))


# How each program makes an archive of a tree: (label, form, pipeline maker).
def makers(ctx, codec):
    kvl = lambda tree, path, out: Pipeline([ctx.kvl, "create", out, path, "--compression", codec])
    tar = lambda *coder: (lambda tree, path, out: Pipeline(["tar", "-cf", "-", "-C", path, "."], list(coder), stdout=out))
    squash = lambda comp: (lambda tree, path, out: Pipeline(
        ["mksquashfs", path, out, "-comp", comp, "-noappend", "-quiet", "-no-progress"]))
    return {
        "zlib": [("kvl", "kvl-zlib", kvl), ("tar | pigz", "tgz", tar("pigz")),
                 ("mksquashfs -comp gzip", "gzip.sqfs", squash("gzip"))],
        "bzip2": [("kvl", "kvl-bzip2", kvl), ("tar | lbzip2", "tbz", tar("lbzip2"))],
        "lzma": [("kvl", "kvl-lzma", kvl), ("tar | xz -T0", "txz", tar("xz", "-T0")),
                 ("mksquashfs -comp xz", "xz.sqfs", squash("xz"))],
    }[codec]


def form_maker(ctx, form):
    for codec in ("zlib", "bzip2", "lzma"):
        for label, f, maker in makers(ctx, codec):
            if f == form:
                return maker
    raise KeyError(form)


def extractors(ctx, codec):
    """(label, form, pipeline maker(archive, dest)); the destination does not
    exist when it runs."""
    kvl = lambda a, d: Pipeline([ctx.kvl, "extract", a, d])
    untar = lambda *decoder: (lambda a, d: (os.makedirs(d), Pipeline(list(decoder) + [a], ["tar", "-xf", "-", "-C", d]))[1])
    unsquash = lambda a, d: Pipeline(["unsquashfs", "-q", "-no-progress", "-d", d, a])
    bsdtar = lambda a, d: (os.makedirs(d), Pipeline(["bsdtar", "-xf", a, "-C", d]))[1]
    return {
        "zlib": [("kvl", "kvl-zlib", kvl), ("pigz -d | tar", "tgz", untar("pigz", "-dc")),
                 ("unsquashfs (gzip)", "gzip.sqfs", unsquash), ("bsdtar", "tgz", bsdtar)],
        "bzip2": [("kvl", "kvl-bzip2", kvl), ("lbzip2 -d | tar", "tbz", untar("lbzip2", "-dc"))],
        "lzma": [("kvl", "kvl-lzma", kvl), ("xz -d -T0 | tar", "txz", untar("xz", "-dc", "-T0")),
                 ("unsquashfs (xz)", "xz.sqfs", unsquash)],
    }[codec]


def verifiers(ctx, codec):
    kvl = lambda a: Pipeline([ctx.kvl, "verify", a])
    return {
        "zlib": [("kvl", "kvl-zlib", kvl), ("pigz -t", "tgz", lambda a: Pipeline(["pigz", "-t", a])),
                 ("bsdtar -xOf", "tgz", lambda a: Pipeline(["bsdtar", "-xOf", a]))],
        "bzip2": [("kvl", "kvl-bzip2", kvl), ("lbzip2 -t", "tbz", lambda a: Pipeline(["lbzip2", "-t", a]))],
        "lzma": [("kvl", "kvl-lzma", kvl), ("xz -t -T0", "txz", lambda a: Pipeline(["xz", "-t", "-T0", a]))],
    }[codec]


def readers(ctx, codec, names):
    """Programs writing the named files one after the other to standard output."""
    kvl = lambda a: Pipeline([ctx.kvl, "cat", a, *names])
    tar = lambda *decoder: (lambda a: Pipeline(list(decoder) + [a], ["tar", "-xOf", "-", *["./" + n for n in names]]))
    squash = lambda a: Pipeline(["unsquashfs", "-cat", a, *names])
    return {
        "zlib": [("kvl", "kvl-zlib", kvl), ("unsquashfs -cat (gzip)", "gzip.sqfs", squash),
                 ("pigz -d | tar -xO", "tgz", tar("pigz", "-dc"))],
        "lzma": [("kvl", "kvl-lzma", kvl), ("unsquashfs -cat (xz)", "xz.sqfs", squash),
                 ("xz -d -T0 | tar -xO", "txz", tar("xz", "-dc", "-T0"))],
    }[codec]


# ---- Works ----------------------------------------------------------------------------------

class Entry:
    """One program's way to do a work: `prepare` readies the round (and
    returns the pipeline), `after` checks or clears what it left."""

    def __init__(self, label, prepare, after=None, size_of=None):
        self.label, self.prepare, self.after, self.size_of = label, prepare, after, size_of
        self.measures = []


class Work:
    def __init__(self, name, tree, entries):
        self.name, self.tree, self.entries = name, tree, entries


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


# The sizes of the archives the creation works made, by path.
entry_sizes = {}


def create_work(ctx, name, tree, codec):
    entries = []
    for label, form, maker in makers(ctx, codec):
        out = ctx.created(tree, form)
        path = os.path.join(ctx.trees, tree, "tree")

        def prepare(out=out, maker=maker, path=path):
            remove(out)
            return maker(tree, path, out)

        def after(first, out=out):
            entry_sizes[out] = os.path.getsize(out) if os.path.exists(out) else 0
            remove(out)
            return ""

        entries.append(Entry(label, prepare, after, size_of=out))
    return Work(name, tree, entries)


def ensure_archive(ctx, tree, form):
    out = ctx.archive(tree, form)
    if not os.path.exists(out):
        partial = out + ".part"
        measure = run(form_maker(ctx, form)(tree, os.path.join(ctx.trees, tree, "tree"), partial))
        if not measure.ok:
            remove(partial)
            raise RuntimeError(f"making {out} failed: {measure.error[:500]}")
        os.rename(partial, out)
    return out


def same_tree(left, right):
    return subprocess.run(["diff", "-r", "-q", left, right], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def extract_work(ctx, name, tree, codec):
    entries = []
    source = os.path.join(ctx.trees, tree, "tree")
    for label, form, maker in extractors(ctx, codec):
        dest = ctx.dest(label)

        def prepare(form=form, maker=maker, dest=dest):
            remove(dest)
            return maker(ensure_archive(ctx, tree, form), dest)

        def after(first, dest=dest, label=label):
            # The first round's result is compared with the tree it came from.
            good = not first or same_tree(source, dest)
            remove(dest)
            return "" if good else f"{label}: the extracted tree differs from the original"

        entries.append(Entry(label, prepare, after))
    return Work(name, tree, entries)


def verify_work(ctx, name, tree, codec):
    return Work(name, tree, [Entry(label, lambda form=form, maker=maker: maker(ensure_archive(ctx, tree, form)))
                             for label, form, maker in verifiers(ctx, codec)])


def read_work(ctx, name, tree, codec, names):
    source = os.path.join(ctx.trees, tree, "tree")
    entries = []
    for label, form, maker in readers(ctx, codec, names):
        if label != "kvl":
            entries.append(Entry(label, lambda form=form, maker=maker: maker(ensure_archive(ctx, tree, form))))
            continue
        output = os.path.join(ctx.run, "cat-output")

        def prepare(form=form, maker=maker):
            return maker(ensure_archive(ctx, tree, form))

        def after(first, form=form, maker=maker, output=output):
            # Once, untimed: kvl's output is the named files' bytes, in the
            # order named. The timed rounds write to /dev/null, as the peers do.
            if not first:
                return ""
            pipeline = maker(ensure_archive(ctx, tree, form))
            pipeline.stdout = output
            expected = hashlib.sha256()
            for n in names:
                with open(os.path.join(source, n), "rb") as f:
                    expected.update(f.read())
            got = hashlib.sha256()
            if run(pipeline).ok:
                with open(output, "rb") as f:
                    while piece := f.read(1 << 20):
                        got.update(piece)
            remove(output)
            return "" if got.digest() == expected.digest() else "kvl: cat wrote other bytes than the named files"

        entries.append(Entry(label, prepare, after))
    return Work(name, tree, entries)


def all_works(ctx, args, mixed_files):
    rng = random.Random(1000)
    names = [p for p, _ in rng.sample(mixed_files, min(1000, len(mixed_files)))]
    big = f"big{args.big_mib}"
    works = [create_work(ctx, f"create, {codec}", "mixed", codec) for codec in ("zlib", "bzip2", "lzma")]
    works += [create_work(ctx, f"create, {n:,} small files, zlib", f"small{n}", "zlib") for n in (200, 2000, 20000)]
    works += [extract_work(ctx, f"extract, {codec}", "mixed", codec) for codec in ("zlib", "bzip2", "lzma")]
    works.append(extract_work(ctx, f"extract one {args.big_mib:,} MiB file, zlib", big, "zlib"))
    works += [verify_work(ctx, f"verify, {codec}", "mixed", codec) for codec in ("zlib", "bzip2", "lzma")]
    works.append(verify_work(ctx, f"verify one {args.big_mib:,} MiB file, zlib", big, "zlib"))
    works += [read_work(ctx, f"cat {len(names):,} named files, {codec}", "mixed", codec, names)
              for codec in ("zlib", "lzma")]
    return works


# ---- Report -------------------------------------------------------------------------------

def medians(entry):
    good = [m for m in entry.measures if m.ok]
    if not good:
        return None
    return (statistics.median(m.wall for m in good), statistics.median(m.cpu for m in good),
            statistics.median(m.peak_kb for m in good) / 1024)


def report(work, tree_bytes):
    print(f"\n{work.name}  ({tree_bytes / 1e6:,.1f} MB of files, median of {len(work.entries[0].measures)})")
    print(f"  {'program':26} {'wall s':>9} {'CPU s':>9} {'peak MB':>9} {'archive MB':>11}")
    rows = {}
    for entry in work.entries:
        m = medians(entry)
        size = ""
        if entry.size_of in entry_sizes:
            size = f"{entry_sizes[entry.size_of] / 1e6:11.1f}"
        if m is None:
            failure = next((x.error for x in entry.measures if not x.ok), "")
            print(f"  {entry.label:26} {'failed':>9}  {failure.splitlines()[0][:60] if failure else ''}")
            continue
        rows[entry.label] = m
        print(f"  {entry.label:26} {m[0]:9.3f} {m[1]:9.3f} {m[2]:9.1f} {size}")
    summary = {"work": work.name, "programs": {k: {"wall": v[0], "cpu": v[1], "peak_mb": v[2]} for k, v in rows.items()}}
    peers = {k: v for k, v in rows.items() if k != "kvl"}
    if "kvl" in rows and peers:
        best = min(peers, key=lambda k: peers[k][0])
        ours = rows["kvl"]
        summary.update(best=best, wall_ratio=ours[0] / peers[best][0], cpu_ratio=ours[1] / peers[best][1])
        print(f"  kvl / best peer ({best}): wall {summary['wall_ratio']:.2f}, CPU {summary['cpu_ratio']:.2f}")
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kvl", required=True)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kvl-peers"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="of the mixed tree's file sizes")
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--only", default="")
    parser.add_argument("--json")
    args = parser.parse_args()
    ctx = Context(os.path.abspath(args.kvl), os.path.abspath(args.work))
    wanted = [w.strip() for w in args.only.split(",") if w.strip()]

    os.makedirs(ctx.trees, exist_ok=True)
    mixed = peertree.make(os.path.join(ctx.trees, "mixed"), "mixed", args.scale)
    sizes = {"mixed": sum(s for _, s in mixed)}
    works = [w for w in all_works(ctx, args, mixed) if not wanted or any(x in w.name for x in wanted)]
    for work in works:
        if work.tree not in sizes:
            kind = "big" if work.tree.startswith("big") else "small"
            files = peertree.make(os.path.join(ctx.trees, work.tree), kind, int(work.tree[len(kind):]))
            sizes[work.tree] = sum(s for _, s in files)

    remove(ctx.run)
    os.makedirs(ctx.run)
    failures = []
    summaries = []
    try:
        for work in works:
            for round_ in range(args.rounds):
                turn = round_ % len(work.entries)
                for entry in work.entries[turn:] + work.entries[:turn]:
                    measure = run(entry.prepare())
                    entry.measures.append(measure)
                    if entry.after:
                        problem = entry.after(round_ == 0 and measure.ok)
                        if problem:
                            failures.append(f"{work.name}: {problem}")
                    if not measure.ok and round_ == 0:
                        failures.append(f"{work.name}: {entry.label} failed: {measure.error[:300]}")
            summaries.append(report(work, sizes[work.tree]))
            sys.stdout.flush()
    finally:
        remove(ctx.run)

    print(f"\n{'work':40} {'kvl wall/CPU/MB':>22}  {'best peer':24} {'wall':>6} {'CPU':>6}")
    for s in summaries:
        ours = s["programs"].get("kvl")
        if ours and "best" in s:
            figures = f"{ours['wall']:.2f}/{ours['cpu']:.2f}/{ours['peak_mb']:.0f}"
            print(f"{s['work']:40} {figures:>22}  {s['best']:24} {s['wall_ratio']:6.2f} {s['cpu_ratio']:6.2f}")
        else:
            print(f"{s['work']:40} {'failed':>22}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(summaries, out, indent=1)
    for failure in failures:
        print("peers: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
