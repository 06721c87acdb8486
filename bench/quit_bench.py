#!/usr/bin/env python3
"""Quit time (not a test): from ctrl+shift+q to the end of the process, at the
end of a full show (the end-to-end case quit_after_show: a picture, the
editor's peek, an insert and its end, a video playing, a room save from the
editor one second before the quit) and in the simple case (quit_flush: a hide
and the quit). Each run is a fresh private X server and home; programs given
with several --velmora are run interleaved, run by run. Prints each run and
the median and worst per program and case, with the load average.

Run (from the project's root, the program built in build/):
    python3 bench/quit_bench.py --velmora build/src/shell/velmora [--velmora OTHER] [--runs 5]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
E2E = os.path.join(ROOT, "tests", "e2e")
CASES = {"full show": ("quit_after_show", r"quit after a full show: ended with \d+ ([\d.]+) s"),
         "simple": ("quit_flush", r"quit: ended with \d+ ([\d.]+) s")}


def one(exe, case):
    name, pattern = CASES[case]
    r = subprocess.run([os.path.join(E2E, "xvfb_run.sh"), "-s", "-screen 0 1920x1080x24", sys.executable,
                        os.path.join(E2E, "desktop_e2e.py"), name, "--velmora", os.path.abspath(exe)],
                       capture_output=True, text=True, timeout=600)
    found = re.findall(pattern, r.stderr)
    if r.returncode != 0 or not found:
        print("%s %s: failed (%d)\n%s" % (exe, case, r.returncode, r.stderr[-2000:]), file=sys.stderr)
        return None
    return float(found[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", action="append", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    times = {(exe, case): [] for exe in args.velmora for case in CASES}
    for n in range(args.runs):
        for case in CASES:
            for exe in args.velmora:
                t = one(exe, case)
                if t is not None:
                    times[(exe, case)].append(t)
                print("run %d %-9s %-40s %s s  (load %s)" % (n + 1, case, exe, "-" if t is None else "%.2f" % t,
                      " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
    print()
    for (exe, case), v in times.items():
        if v:
            print("%-9s %-40s median %.2f s, worst %.2f s over %d runs" % (case, exe, statistics.median(v), max(v),
                                                                        len(v)))


if __name__ == "__main__":
    main()
