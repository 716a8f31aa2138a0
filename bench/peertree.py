#!/usr/bin/env python3
"""Lays out the trees the archive tool is measured on against its peers
(peers.py), the same bytes for the same arguments on every run.

  peertree.py <folder> mixed [--scale S]   a game install: about 2,000 files
                                           and 440 MB at scale 1
  peertree.py <folder> small <count>       <count> small files (1-16 KiB)
  peertree.py <folder> big [--mib N]       one file of N MiB (1,024)

The mixed tree holds what an installed game holds:
- compressed blobs (sounds, movies, packed textures): random bytes, which no
  coder shrinks;
- compressible assets (models, uncompressed textures, data tables): bytes of
  a skewed alphabet, which entropy coding shrinks to about half;
- text (scripts, configuration, localisation): words and numbers in lines,
  which dictionary coders shrink to a quarter;
- a few files over 50 MB, some hundreds between 64 KiB and 4 MiB, and many
  small files below 64 KiB, in folders two and three levels deep.

A folder that already holds a tree of the same kind and arguments (its
stamp file says so) is kept as it is.
"""
import argparse
import math
import os
import random
import shutil
import sys

CHUNK = 4 << 20  # bytes generated and written at a time

WORDS = ("player level quest texture sound render shadow light mesh value "
         "return if else while for true false local function end table "
         "client server session patch update window frame camera actor "
         "health damage speed scale rotation position color alpha index").split()
# Line ends and assignments among the words, so text comes in lines.
TOKENS = WORDS + ["=", "=", "\n", "\n", "\n", "{", "}", ",", "0", "1", "100", "0.5"]

# Assets: each random byte mapped onto a small alphabet of falling
# frequencies (half the bytes one value, a quarter the next, ...), about
# four bits of entropy per byte.
ALPHABET = bytes(range(0, 256, 7))
ASSET_TABLE = bytes(ALPHABET[min(len(ALPHABET) - 1, int(-math.log2((i + 0.5) / 256) * 3))] for i in range(256))

STAMP = ".peertree"


def blob(rng, size):
    return rng.randbytes(size)


def asset(rng, size):
    return rng.randbytes(size).translate(ASSET_TABLE)


def text(rng, size):
    # Tokens average about six bytes with their spaces.
    out = " ".join(rng.choices(TOKENS, k=size // 5 + 16)).encode()
    while len(out) < size:
        out += out[: size - len(out)]
    return out[:size]


KINDS = {"blob": blob, "asset": asset, "text": text}
SUFFIX = {"blob": "pak", "asset": "dat", "text": "txt"}


def write_file(path, kind, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = min(CHUNK, left)
            out.write(KINDS[kind](rng, piece))
            left -= piece


def log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def mixed_plan(scale):
    """(relative path, kind, size) of every file of the game-install tree."""
    rng = random.Random(440)
    plan = [
        ("Data/Movies/intro.bik", "blob", 58 << 20),
        ("Data/World/terrain.dat", "asset", 52 << 20),
        ("Data/Sound/music.pak", "blob", 70 << 20),
    ]
    areas = ["Textures", "Models", "Sound", "Maps", "Interface", "Effects", "Fonts", "Locale"]
    middle_kinds = ["blob", "blob", "asset", "asset", "text"]
    middle = []
    for i in range(200):
        area = areas[i % len(areas)]
        kind = middle_kinds[i % len(middle_kinds)]
        middle.append((f"Data/{area}/pack{i // len(areas):02d}/{area.lower()}{i:03d}.{SUFFIX[kind]}",
                       kind, log_uniform(rng, 64 << 10, 4 << 20)))
    small_kinds = ["text", "text", "asset", "blob"]
    small = []
    for i in range(1797):
        kind = small_kinds[i % len(small_kinds)]
        folder = ["Scripts", "Config", "Interface/Icons", "Locale/strings", "Effects/params"][i % 5]
        small.append((f"{folder}/group{i % 23:02d}/item{i:04d}.{SUFFIX[kind]}",
                      kind, log_uniform(rng, 256, 64 << 10)))
    # The middle files take what the large and small ones leave of 440 MB.
    fixed = sum(s for _, _, s in plan) + sum(s for _, _, s in small)
    goal = 440_000_000 - fixed
    factor = goal / sum(s for _, _, s in middle)
    middle = [(p, k, max(1, int(s * factor))) for p, k, s in middle]
    files = plan + middle + small
    return [(p, k, max(1, int(s * scale))) for p, k, s in files]


def small_plan(count):
    rng = random.Random(count)
    kinds = ["text", "text", "asset", "blob"]
    return [(f"dir{i // 100:03d}/file{i:05d}.{SUFFIX[kinds[i % 4]]}", kinds[i % 4], log_uniform(rng, 1 << 10, 16 << 10))
            for i in range(count)]


def big_plan(mib):
    return [("big.dat", "mixed", mib << 20)]


def write_mixed(path, size, rng):
    # One large file of alternating compressible and compressed stretches.
    with open(path, "wb") as out:
        left, turn = size, 0
        while left > 0:
            piece = min(CHUNK, left)
            out.write((asset, text, blob)[turn % 3](rng, piece))
            left -= piece
            turn += 1


def lay_out(folder, plan, seed):
    rng = random.Random(seed)
    for relative, kind, size in plan:
        path = os.path.join(folder, relative)
        if kind == "mixed":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_mixed(path, size, rng)
        else:
            write_file(path, kind, size, rng)


def make(folder, kind, argument):
    """Makes the tree in `folder` unless it is there already; returns the
    list of (relative path, size) of its files."""
    plan = {"mixed": lambda: mixed_plan(argument), "small": lambda: small_plan(int(argument)),
            "big": lambda: big_plan(int(argument))}[kind]()
    stamp = f"{kind} {argument} {len(plan)} {sum(s for _, _, s in plan)}\n"
    stamp_path = os.path.join(folder, STAMP)
    try:
        with open(stamp_path) as existing:
            if existing.read() == stamp:
                return [(p, s) for p, _, s in plan]
    except OSError:
        pass
    shutil.rmtree(folder, ignore_errors=True)
    tree = os.path.join(folder, "tree")
    lay_out(tree, plan, stamp)
    with open(stamp_path, "w") as out:
        out.write(stamp)
    return [(p, s) for p, _, s in plan]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("kind", choices=["mixed", "small", "big"])
    parser.add_argument("count", nargs="?", type=int, default=2000)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--mib", type=int, default=1024)
    args = parser.parse_args()
    argument = {"mixed": args.scale, "small": args.count, "big": args.mib}[args.kind]
    files = make(args.folder, args.kind, argument)
    print(f"{len(files)} files, {sum(s for _, s in files) / 1e6:.1f} MB in {os.path.join(args.folder, 'tree')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
