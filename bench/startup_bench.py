#!/usr/bin/env python3
"""Start-up benchmark (not a test): program start -> its tray icon on the X screen.

The floor program (bench/floor/floor --tray: Qt shows a tray icon first thing)
and the real program each run on a private Xvfb with xcompmgr and a tray host
(trayer) and a session bus of its own (a desktop has one; without it Qt
starts one through dbus-launch when it builds a tray icon, some 0.3 s). Each
round starts both once, one after the other (the order
alternating), through bench/floor/trayprobe: t0 just before the fork, then
"embedded" (the icon window docked into the tray and mapped) and "painted" (the
icon's colour on the root window in that window's rectangle). The program gets
a prepared home (settings, one room of ten pictures), so each start is an
everyday start, not a first one.

Build the floor programs first:
    cmake -S bench/floor -B build-floor -G Ninja && cmake --build build-floor
Run (from the project's root, the program built in build/):
    python3 bench/startup_bench.py --velmora build/src/shell/velmora --floor-dir build-floor \
        --out /tmp/startup-1 [--rounds 10]
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import Run, bench_args, floor_env, loadavg, program_env, row  # noqa: E402

# The program's tray icon is a #0a84ff rounded square (src/shell/tray_icon.cpp); the floor's the same colour.
ICON = "0a84ff"
N_ITEMS = 10


def main():
    ap = bench_args(__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--timeout", type=float, default=20000, help="ms to wait for a tray icon")
    args = ap.parse_args()
    run = Run(args.out)
    probe = os.path.join(args.floor_dir, "trayprobe")
    figures = {"floor": {"embedded": [], "painted": []}, "program": {"embedded": [], "painted": []}}
    loads = []
    try:
        displays, buses = {}, {}
        for name in ("floor", "program"):
            displays[name], buses[name] = run.desktop()
        time.sleep(1.0)
        fh, table, pngdir = run.floor_home("floor", N_ITEMS)
        ph = run.program_home("program", N_ITEMS)
        starts = {
            "floor": ([os.path.join(args.floor_dir, "floor"), table, pngdir, "--tray"],
                      dict(floor_env(fh, displays["floor"]), **buses["floor"]), "floor"),
            "program": ([args.velmora], dict(program_env(ph, displays["program"], "startup"),
                                             **buses["program"]), "velmora"),
        }
        for r in range(args.rounds):
            order = ("floor", "program") if r % 2 == 0 else ("program", "floor")
            loads.append(loadavg())
            for name in order:
                argv, env, wm_name = starts[name]
                log = open(os.path.join(args.out, "%s-%d.log" % (name, r)), "w")
                p = subprocess.Popen([probe, str(args.timeout), ICON, wm_name, "--"] + argv, env=env,
                                     stdout=subprocess.PIPE, stderr=log, text=True)
                child = run.adopt(int(p.stdout.readline().split()[1]))
                line = p.stdout.readline().split()
                p.wait()
                embedded, painted = float(line[1]), float(line[2])
                if painted >= 0:
                    figures[name]["embedded"].append(embedded)
                    figures[name]["painted"].append(painted)
                else:
                    print("  %s round %d: no tray icon within %.0f ms (embedded %.1f)" % (
                        name, r, args.timeout, embedded), file=sys.stderr)
                time.sleep(0.5)
                run.end(child)
                time.sleep(0.5)
    finally:
        run.stop_all()
    print("startup_bench: start -> tray icon, %d rounds, floor and program alternating; load %s .. %s" % (
        args.rounds, loads[0] if loads else "-", loadavg()))
    print(row("tray icon docked and mapped", figures["floor"]["embedded"], figures["program"]["embedded"]))
    print(row("tray icon painted on screen", figures["floor"]["painted"], figures["program"]["painted"]))
    print("  program, in round order (painted ms): %s" % " ".join("%.0f" % v for v in figures["program"]["painted"]))
    print("  load averages at each round: %s" % " | ".join(loads))


if __name__ == "__main__":
    main()
