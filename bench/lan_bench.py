#!/usr/bin/env python3
"""LAN benchmark of the real program (not a test): remote tap -> state frame at
the last of N event-stream clients, beside the event-stream floor.

The real program runs on a private Xvfb with xcompmgr, a tray host and a session
bus (bench_common's desktop), its LAN server on a port it picks itself (port
0, read back from its start line; control token "s3cret"), with a room of ten pictures in one section (each
on its own hotkey, shown one by one). Beside it runs the floor (bench/floor
sse_floor: one Boost.Asio thread that flips a visibility on POST /api/action and
queues a frame as long as the program's state frame to every client). The probe
(bench/floor sse_probe) holds N clients on each server and taps both, alternating
which goes first: each tap shows, then hides item 0 (a real cue through the
cue engine, its window shown and hidden). Then the same beside one more client
that never reads (its buffers filled first). With --xprobe the plain run also
logs the X map / unmap of the item's window and splits the program's time at it.

The report names the kernel's access monitor (DAMON) when one runs. On a
shadow-paging virtual machine each of its sampling passes (every 500 ms here)
makes the next wake of a process with many anonymous 4 KiB pages cost up to a
few ms for about 300 ms after the pass; the program (a web-engine process) has
about 57 MB of them, the floor under 1 MB, so the tap's tail follows it.

bench/lan_bench (C++) stays: it times the LAN server alone with a fake engine.

Build the floor programs first:
    cmake -S bench/floor -B build-floor -G Ninja && cmake --build build-floor
Run (from the project's root, the program built in build/):
    python3 bench/lan_bench.py --velmora build/src/shell/velmora --floor-dir build-floor \
        --out /tmp/lan-1 [--clients 50] [--taps 1000] [--prefill 1400]
"""
import os
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (KEYS, Run, bench_args, bound_web_port, hotkey_text, loadavg, memory_monitor, pct,  # noqa: E402
                          program_env, ratio, wait)

N_ITEMS = 10
BLOCK = 300


def rows(path):
    """sse_probe's raw rows: (last_ms, first_ms, reply_ms, t0_ms, wanted)."""
    out = []
    for line in open(path):
        f = line.split()
        out.append((float(f[0]) / 1000, float(f[1]) / 1000, float(f[2]) / 1000, float(f[4]), int(f[5])))
    return out


def figure(name, floor, program):
    fl, pr = [r[0] for r in floor], [r[0] for r in program]
    if not fl or not pr:
        return "%-40s no samples (floor %d, program %d)" % (name, len(fl), len(pr))
    f50, f99, p50, p99 = statistics.median(fl), pct(fl, .99), statistics.median(pr), pct(pr, .99)
    line = "%-40s floor p50 %6.2f p99 %6.2f  program p50 %6.2f p99 %6.2f ms  ratio %5.2f / %5.2f  (n=%d/%d)" % (
        name, f50, f99, p50, p99, ratio(p50, f50), ratio(p99, f99), len(fl), len(pr))
    # A p99 of a few hundred taps is their third-worst: the same ratio over
    # consecutive blocks shows how far it swings from block to block.
    n = min(len(fl), len(pr))
    blocks = [ratio(pct(pr[i:i + BLOCK], .99), pct(fl[i:i + BLOCK], .99)) for i in range(0, n - BLOCK + 1, BLOCK)]
    if len(blocks) > 1:
        line += "\n  p99 ratio per block of %d taps: %s" % (BLOCK, " ".join("%.2f" % b for b in blocks))
    return line


def split(program_rows, xevents):
    """The program's tap -> last client, split at the window's MapNotify / UnmapNotify."""
    ev = [line.split() for line in open(xevents)]
    maps = sorted(float(e[2]) for e in ev if e[0] == "map")
    unmaps = sorted(float(e[2]) for e in ev if e[0] == "unmap")
    out = []
    for what, want, pool in (("show", 1, maps), ("hide", 0, unmaps)):
        before, after = [], []
        for last, _, _, t0, wanted in program_rows:
            if wanted != want:
                continue
            hit = [x for x in pool if t0 <= x < t0 + 2000]
            if not hit:
                continue
            before.append(hit[0] - t0)
            after.append(t0 + last - hit[0])
        if before:
            out.append("  %s: POST -> X %s p50 %.2f p99 %.2f ms; X event -> last client p50 %.2f p99 %.2f ms (n=%d)" % (
                what, "map" if want else "unmap", statistics.median(before), pct(before, .99),
                statistics.median(after), pct(after, .99), len(before)))
    return out


def main():
    ap = bench_args(__doc__.splitlines()[0])
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--taps", type=int, default=1000)
    ap.add_argument("--gap", type=int, default=100, help="ms between taps")
    ap.add_argument("--prefill", type=int, default=1400, help="untimed taps that fill the never-reading client")
    ap.add_argument("--no-stalled", action="store_true", help="skip the run with a client that never reads")
    ap.add_argument("--xprobe", action="store_true", help="split the program's time at the X map / unmap")
    args = ap.parse_args()
    run = Run(args.out)
    tool = lambda name: os.path.join(args.floor_dir, name)  # noqa: E731
    report = []
    try:
        display, extra = run.desktop()
        h = run.program_home("lan", N_ITEMS, {"auto_start_server": True, "control_token": "s3cret"})
        # Port 0 (program_env): the program binds a free port and logs it.
        env = dict(program_env(h, display, "lan"), **extra)
        err = os.path.join(h, "stderr")
        run.spawn([args.velmora], env=env, stdout=open(os.path.join(h, "stdout"), "w"), stderr=open(err, "w"))
        port = wait(lambda: bound_web_port(open(err, encoding="utf-8", errors="replace").read()), 90)
        if not port:
            raise SystemExit("the program's LAN server did not start")

        def state_ok():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        if not wait(state_ok, 90):
            raise SystemExit("the program's LAN server does not answer")
        wait(lambda: "快捷键注册完成" in open(err, encoding="utf-8", errors="replace").read(), 30)
        time.sleep(3)
        with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=2) as r:
            doc = r.read()
        key = hotkey_text(*KEYS[0])
        fout = os.path.join(args.out, "sse_floor.out")
        run.spawn([tool("sse_floor"), "0", "s0/p0.png", str(len(doc) + 8)], stdout=open(fout, "w"))
        wait(lambda: open(fout).read().startswith("sse_floor: port"), 10)
        fport = int(open(fout).read().split()[2])
        report.append("lan_bench: remote tap -> state frame at the last of %d event-stream clients; "
                      "state document %d bytes; floor sse_floor on port %d, program on port %d" % (
                          args.clients, len(doc), fport, port))
        report.append("kernel access monitor: %s" % memory_monitor())
        for stalled in ([False] if args.no_stalled else [False, True]):
            name = "stalled" if stalled else "plain"
            raw = os.path.join(args.out, "raw-" + name)
            argv = [tool("sse_probe"), "%d,%d" % (fport, port), "s3cret", key, "s0/p0.png", str(args.clients),
                    str(args.taps), str(args.gap), "--raw", raw]
            if stalled:
                argv += ["--stalled", "--prefill", str(args.prefill)]
            l0 = loadavg()
            watcher = None
            if args.xprobe and not stalled:
                watcher = run.spawn([tool("xprobe"), "--watch", display],
                                    stdout=open(os.path.join(args.out, "xevents.txt"), "w"))
            r = subprocess.run(argv, capture_output=True, text=True, timeout=7200)
            if watcher:
                run.end(watcher)
            with open(os.path.join(args.out, "sse_probe-%s.txt" % name), "w") as f:
                f.write(r.stdout + r.stderr)
            fl, pr = rows(raw + "-0.txt"), rows(raw + "-1.txt")
            label = "%d clients%s" % (args.clients, " + 1 never reading" if stalled else "")
            report.append(figure("tap -> last client, " + label, fl, pr))
            report.append("%-40s floor p50 %6.2f  program p50 %6.2f ms" % (
                "tap -> answer, " + label, statistics.median([x[2] for x in fl]) if fl else float("nan"),
                statistics.median([x[2] for x in pr]) if pr else float("nan")))
            for what, want in (("show", 1), ("hide", 0)):
                f, p = [x[2] for x in fl if x[4] == want], [x[2] for x in pr if x[4] == want]
                if f and p:
                    report.append("  %s taps: answer p50 / p90 floor %.2f / %.2f  program %.2f / %.2f ms" % (
                        what, statistics.median(f), pct(f, .9), statistics.median(p), pct(p, .9)))
            report.append("  load before %s, after %s" % (l0, loadavg()))
            if watcher:
                report.extend(split(pr, os.path.join(args.out, "xevents.txt")))
    finally:
        run.stop_all()
    print("\n".join(report))


if __name__ == "__main__":
    main()
