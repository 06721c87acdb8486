#!/usr/bin/env python3
"""Overlay benchmark (not a test): key -> pixels on the X screen and memory, the
real program beside the floor program, measured the same way from outside.

Three programs run at once, each on its own Xvfb (1920x1080x24) with its own
xcompmgr, tray host and session bus (bench_common's desktop): the floor (bench/floor/floor: the least a Qt WebEngine overlay program
does), the floor keeping two prepared windows (floor --spares, the floor of the
program's prepared-window design) and the real program. All get the same 60
items: item k has its own hotkey, its own 128x128 rectangle and a 64x64 picture
of its own colour. The probe (bench/floor/xprobe) sends each key with XTest on
its own connection and polls the root window with XGetImage until the item's
colour is on screen (appear) or gone (vanish): what the streaming software would
capture, compositor included. Every trial runs on the three programs back to
back, the order rotating, so the machine's noise hits all alike.

Phases: settle; ten new windows (keys 1 s apart) with the memory of each process
tree (PSS, USS = private clean + dirty, RSS) at 0 / 1 / 5 / 10 shown; the ten
hidden; --reused show / hide trials of reused windows; 50 fresh windows (keys
>= 1 s apart). Printed: median / p95 of each figure per program, the ratios to
the floors, memory and the load averages; every sample in OUT/samples.json.
USS counts the pages that no other process maps, so it falls when anything
else on the machine maps the same libraries (a second instance, a test run, a
browser of the same web engine): compare figures of one run only, on an
otherwise idle machine.

Build the floor programs first:
    cmake -S bench/floor -B build-floor -G Ninja && cmake --build build-floor
Run (from the project's root, the program built in build/):
    python3 bench/overlay_bench.py --velmora build/src/shell/velmora --floor-dir build-floor \
        --out /tmp/overlay-1 [--reused 80] [--settle 3]
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (KEYS, Run, bench_args, centre, colour, floor_env, loadavg, memory_mb,  # noqa: E402
                          program_env, ratio, row, stats, wait)

N_ITEMS = 60
NAMES = ["floor", "floor-spares", "program"]


class Probe:
    def __init__(self, exe, displays):
        self.p = subprocess.Popen([exe] + displays, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def trial(self, d, k, want, timeout=5000):
        mods, sym = KEYS[k]
        x, y = centre(k)
        r, g, b = colour(k)
        self.p.stdin.write("trial %d %s %s %d %d %02x%02x%02x %s %d\n" % (d, mods, sym, x, y, r, g, b, want, timeout))
        self.p.stdin.flush()
        f = self.p.stdout.readline().split()
        if f[0] == "pre":
            return {"status": "pre", "k": k, "want": want}
        return {"status": f[0], "t0": float(f[1]), "map": float(f[2]), "pix": float(f[3]), "k": k, "want": want}

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        self.p.wait(timeout=5)


def start_floor(run, args, display, extra, spares):
    name = "floor-spares" if spares else "floor"
    h, table, pngdir = run.floor_home(name, N_ITEMS)
    out = os.path.join(h, "stdout")
    p = run.spawn([os.path.join(args.floor_dir, "floor"), table, pngdir] + (["--spares"] if spares else []),
                  env=dict(floor_env(h, display), **extra), stdout=open(out, "w"), stderr=open(os.path.join(h, "stderr"), "w"))
    if not wait(lambda: "floor: ready" in open(out).read(), 60):
        raise SystemExit("the floor did not start")
    return p


def start_program(run, args, display, extra):
    h = run.program_home("program", N_ITEMS)
    err = os.path.join(h, "stderr")
    p = run.spawn([args.velmora], env=dict(program_env(h, display, "overlay"), **extra), stdout=open(os.path.join(h, "stdout"), "w"),
                  stderr=open(err, "w"))
    if not wait(lambda: "快捷键注册完成" in open(err, encoding="utf-8", errors="replace").read(), 90):
        raise SystemExit("the program did not register its hotkeys")
    return p


def main():
    ap = bench_args(__doc__.splitlines()[0])
    ap.add_argument("--reused", type=int, default=80)
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()
    run = Run(args.out)
    samples = {n: {"reused_show": [], "reused_hide": [], "new_show": [], "new_hide": [], "first_show": [],
                   "memory": {}} for n in NAMES}
    try:
        desktops = [run.desktop() for _ in NAMES]
        displays = [d for d, _ in desktops]
        procs = [start_floor(run, args, *desktops[0], False), start_floor(run, args, *desktops[1], True),
                 start_program(run, args, *desktops[2])]
        time.sleep(args.settle)
        probe = Probe(os.path.join(args.floor_dir, "xprobe"), displays)

        def each(i, k, want, key, pause=0.0):
            n = len(NAMES)
            for j in range(n):
                d = (i + j) % n
                r = probe.trial(d, k, want)
                r["load"] = loadavg()
                samples[NAMES[d]][key].append(r)
                if r["status"] != "ok":
                    print("  %s %s k=%d %s" % (NAMES[d], key, k, r["status"]), file=sys.stderr)
            if pause:
                time.sleep(pause)

        def memory(count):
            for d, p in enumerate(procs):
                m = memory_mb(p.pid)
                m["load"] = loadavg()
                samples[NAMES[d]]["memory"][count] = m

        memory(0)
        for k in range(10):
            each(k, k, "appear", "first_show", 1.0)
            if k + 1 in (1, 5, 10):
                time.sleep(2.0)
                memory(k + 1)
        for k in range(10):
            each(k, k, "vanish", "reused_hide", 0.3)
        for r in range(args.reused):
            k = r % 10
            each(r, k, "appear", "reused_show", 0.3)
            each(r, k, "vanish", "reused_hide", 0.3)
        for k in range(10, N_ITEMS):
            t = time.time()
            each(k, k, "appear", "new_show", 0.5)
            each(k, k, "vanish", "new_hide")
            time.sleep(max(0.0, 1.05 - (time.time() - t)))
        probe.close()
        alive = [p.poll() is None for p in procs]
    finally:
        run.stop_all()
    with open(os.path.join(args.out, "samples.json"), "w") as f:
        json.dump(samples, f, indent=1)

    def pix(name, key):
        return [s["pix"] for s in samples[name][key] if s["status"] == "ok"]

    loads = [float(s["load"].split()[0]) for n in NAMES for k in ("reused_show", "new_show") for s in samples[n][k]]
    print("overlay_bench: key -> pixels on the X screen (ms, median / p95); programs alive at the end: %s;"
          " load1 during the trials %.1f .. %.1f, now %s" % (alive, min(loads), max(loads), loadavg()))
    for key, floor in (("reused_show", "floor"), ("reused_hide", "floor"), ("new_show", "floor-spares"),
                       ("new_hide", "floor-spares"), ("first_show", "floor-spares"), ("new_show", "floor")):
        print(row("%s (floor: %s)" % (key, floor), pix(floor, key), pix("program", key)))
    for n in NAMES:
        fails = sum(1 for k in ("reused_show", "reused_hide", "new_show", "new_hide", "first_show")
                    for s in samples[n][k] if s["status"] != "ok")
        print("  %-12s reused show %s | fails %d" % (n, stats(pix(n, "reused_show")), fails))
    print("memory of the process tree (MB), n overlay windows made:")
    for c in (0, 1, 5, 10):
        parts = []
        for n in NAMES:
            m = samples[n]["memory"].get(c)
            if m:
                parts.append("%s PSS %6.1f USS %6.1f RSS %6.1f (%d procs)" % (n, m["pss"], m["uss"], m["rss"],
                                                                               m["processes"]))
        print("  %2d: %s" % (c, " | ".join(parts)))
    for c in (1, 5, 10):
        p = samples["program"]["memory"].get(c)
        if not p:
            continue
        for floor in ("floor", "floor-spares"):
            f = samples[floor]["memory"][c]
            print("  ratio program / %-12s %2d overlays: USS %.2f  PSS %.2f  RSS %.2f  (load %s)" % (
                floor, c, ratio(p["uss"], f["uss"]), ratio(p["pss"], f["pss"]), ratio(p["rss"], f["rss"]), p["load"]))


if __name__ == "__main__":
    main()
