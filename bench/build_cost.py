#!/usr/bin/env python3
"""Where a cold build's time goes (not a test): the project built from
nothing, without ccache, every compile's CPU time recorded, then the figures
by part (the core, the platform layer, the Qt shell, the test fakes, each
test binary's sources, the e2e helpers, the benchmarks) and the costliest
objects.

The normal build (as `make build`) or the sanitizer build (as
`make build SANITIZE=1`: the core and the tests only). CPU time, not wall
time: it is what a build on a small machine waits for, whatever runs beside.

Run (from the project's root):
    python3 bench/build_cost.py --out /tmp/cost [--sanitize] [--jobs 3] [--top 20]
"""
import argparse
import collections
import os
import shutil
import stat
import subprocess
import sys
import time

LAUNCHER = """#!/bin/bash
# Records one compile's CPU time (user, system), its wall time and its object.
out=""
prev=""
for a in "$@"; do
  [[ "$prev" == "-o" ]] && out="$a"
  prev="$a"
done
exec /usr/bin/time -a -o "$VELMORA_BUILD_COST_LOG" -f "%U %S %e $out" "$@"
"""


def part_of(obj):
    """The part of the project an object belongs to."""
    if "/velmora_core.dir/" in obj:
        return "core"
    if "/velmora_platform.dir/" in obj or "/velmora_x11.dir/" in obj:
        return "platform"
    if obj.startswith("src/shell/"):
        return "shell"
    if "/velmora_fakes.dir/" in obj:
        return "test fakes"
    if "/test_" in obj and obj.startswith("tests/CMakeFiles/"):
        return "tests: " + obj.split("/test_", 1)[1].split(".dir", 1)[0]
    if obj.startswith("tests/e2e/"):
        return "e2e programs"
    if obj.startswith("tests/"):
        return "other test programs"
    return "benchmarks and the rest"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, help="a new folder for the build tree and the log")
    ap.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--sanitize", action="store_true", help="the sanitizer build (core and tests)")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--top", type=int, default=20)
    ap.add_argument("--keep", action="store_true", help="keep the build tree (OUT/build), e.g. to run its tests")
    args = ap.parse_args()
    if os.path.exists(args.out) and os.listdir(args.out):
        raise SystemExit("build_cost: %s is not empty" % args.out)
    os.makedirs(args.out, exist_ok=True)
    launcher = os.path.join(args.out, "record_compile.sh")
    with open(launcher, "w") as f:
        f.write(LAUNCHER)
    os.chmod(launcher, os.stat(launcher).st_mode | stat.S_IXUSR)
    log = os.path.join(args.out, "compiles.log")
    tree = os.path.join(args.out, "build")
    flags = ["-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher, "-DCMAKE_C_COMPILER_LAUNCHER=" + launcher]
    if args.sanitize:
        flags += ["-DVELMORA_SANITIZE=ON", "-DVELMORA_BUILD_SHELL=OFF", "-DVELMORA_BUILD_BENCH=OFF"]
    subprocess.run(["cmake", "-S", args.source, "-B", tree, "-G", "Ninja"] + flags, check=True,
                   stdout=subprocess.DEVNULL)
    t0 = time.monotonic()
    before = os.times()
    subprocess.run(["ninja", "-C", tree, "-j", str(args.jobs)], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, VELMORA_BUILD_COST_LOG=log))
    after = os.times()
    wall = time.monotonic() - t0
    cpu_all = (after.children_user - before.children_user) + (after.children_system - before.children_system)

    objects = []
    for line in open(log):
        fields = line.split()
        if len(fields) != 4 or not fields[3].endswith(".o"):
            continue
        user, system, _, obj = fields
        objects.append((float(user) + float(system), obj))
    compile_cpu = sum(c for c, _ in objects)
    parts = collections.Counter()
    counts = collections.Counter()
    for c, obj in objects:
        parts[part_of(obj)] += c
        counts[part_of(obj)] += 1
    print("%s build from nothing, -j%d: %.1f min wall, %.1f CPU min in all (%.1f in %d compiles, the rest links"
          " and generators)" % ("sanitizer" if args.sanitize else "normal", args.jobs, wall / 60, cpu_all / 60,
                                compile_cpu / 60, len(objects)))
    print("by part (CPU min, objects, share):")
    for part, c in parts.most_common():
        print("  %-28s %7.1f %5d %5.1f%%" % (part, c / 60, counts[part], 100 * c / compile_cpu))
    print("costliest objects (CPU s):")
    for c, obj in sorted(objects, reverse=True)[:args.top]:
        print("  %7.1f  %s" % (c, obj))
    if not args.keep:
        shutil.rmtree(tree, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
