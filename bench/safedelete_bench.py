#!/usr/bin/python3
"""Deletes a tree of small files with `rm -r`, once as it is and once with
the file-safety layer preloaded (every file then becomes a move to the trash
with its .trashinfo record), side by side in the same rounds, and prints both
times and their ratio.

    /usr/bin/python3 bench/safedelete_bench.py BUILD_DIR [--files 10000] [--rounds 5] [--dir DIR]

BUILD_DIR holds bin/libklimora-safedelete.so (any build; the release preset
gives the figures worth quoting). DIR, where the trees and the trash live
(default BUILD_DIR/safedelete-bench), must lie outside the temporary roots
($TMPDIR, /tmp), or the layer deletes for good. Goal: with the layer at most
5 times the time without it.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_tree(root, files):
    """files small files, 100 to a folder, in folders two levels deep."""
    per_dir = 100
    for i in range(files):
        d = os.path.join(root, "d%02d" % (i // (per_dir * 10)), "s%d" % ((i // per_dir) % 10))
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file%05d.txt" % i), "wb") as f:
            f.write(b"small file %d\n" % i)


def timed_rm(tree, env):
    """Wall time and processor time (user + system) of one rm -r."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    result = subprocess.run(["rm", "-r", tree], env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0 or os.path.exists(tree):
        sys.exit("rm -r failed: %s" % result.stderr[:2000])
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir")
    args = ap.parse_args()

    library = os.path.abspath(os.path.join(args.build_dir, "bin", "libklimora-safedelete.so"))
    if not os.path.exists(library):
        sys.exit("no layer at %s" % library)
    base = os.path.abspath(args.dir or os.path.join(args.build_dir, "safedelete-bench"))
    real = os.path.realpath(os.path.dirname(base))
    for root in {"/tmp", os.path.realpath(tempfile.gettempdir())}:
        if real == root or real.startswith(root + "/"):
            sys.exit("%s lies below the temporary root %s: the layer would delete for good" % (base, root))
    if os.path.exists(base):
        shutil.rmtree(base)
    os.makedirs(base)
    data_home = os.path.join(base, "data")
    plain_env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLO_", "LD_PRELOAD"))}
    plain_env.pop("HOST_APP_SESSION_ID", None)
    layer_env = dict(plain_env)
    layer_env.update(
        LD_PRELOAD=library,
        QUILLO_SESSION_ID="bench",
        XDG_DATA_HOME=data_home,
        HOME=base,
        TROVE_TRASH_DIR=os.path.join(base, "no-utility"),
    )

    plain, layered = [], []
    try:
        for r in range(args.rounds):
            # Alternate which goes first, so that neither always meets a warm cache.
            for which in (("plain", "layer") if r % 2 == 0 else ("layer", "plain")):
                tree = os.path.join(base, "tree-" + which)
                make_tree(tree, args.files)
                subprocess.run(["sync"])
                if which == "plain":
                    plain.append(timed_rm(tree, plain_env))
                else:
                    layered.append(timed_rm(tree, layer_env))
                    kept = len(os.listdir(os.path.join(data_home, "Trash", "files")))
                    if kept < args.files:
                        sys.exit("only %d of %d files reached the trash" % (kept, args.files))
                    shutil.rmtree(os.path.join(data_home, "Trash"))
    finally:
        shutil.rmtree(base, ignore_errors=True)

    print("rm -r of %d small files in %s, %d rounds (median; min-max)" % (args.files, base, args.rounds))
    ratios = []
    for label, k in (("wall time", 0), ("processor time", 1)):
        p = statistics.median(t[k] for t in plain)
        l = statistics.median(t[k] for t in layered)
        print("  %s" % label)
        for name, v, all_ in (("without the layer", p, plain), ("with the layer", l, layered)):
            lo, hi = min(t[k] for t in all_), max(t[k] for t in all_)
            print("    %-18s %8.3f s  (%.3f-%.3f)  %7.1f us per file" % (name, v, lo, hi, v / args.files * 1e6))
        ratios.append(l / p if p > 0 else float("inf"))
        print("    %-18s %8.2f x" % ("cost ratio", ratios[-1]))
        # The best round of each is the one least disturbed by other work on the machine.
        best_p, best_l = min(t[k] for t in plain), min(t[k] for t in layered)
        print("    %-18s %8.2f x  (%.3f s against %.3f s)" % ("best of each", best_l / best_p if best_p > 0 else float("inf"), best_l, best_p))
    print("  goal: at most 5 x")
    print("  load average at the end: %.2f %.2f %.2f on %d processors" % (os.getloadavg() + (os.cpu_count() or 0,)))


if __name__ == "__main__":
    main()
