#!/usr/bin/env python3
"""First-show time by picture size (not a test): key -> pixels of an item's
first show, the real program beside the Qt floor and the X floor in the same
run, quiet and beside a busy loop on every core.

Pictures: a small control (64x48 PNG), a 1920x1080, a 6000x4000 and an
8160x6120 JPEG (the last made as a phone's photo: detail and noise over the
whole frame, 4:2:0, EXIF orientation "rotate 90") and a 12000x12000 PNG, each
with its own colour over its middle half (ffmpeg). Every item has a picture
file of its own (a hard link of its size's picture), so every key is the first
show of a picture the program has not shown before, in a new window at the
same 400x300 place, hidden again before the next.

Three programs, each on its own Xvfb 1920x1080x24 with xcompmgr, a tray host
and a session bus (bench_common's desktop):
  program  the real program; the keys come once its windows made ahead are
           ready and its pictures are prepared (their renditions in its cache);
  floor    bench/floor/floor --spares --close: a Qt WebEngine window per
           show, taken from two kept loaded (as the program takes one of its
           windows made ahead), drawing the picture file as it is: the floor
           of a program that prepares no picture (not given the 12000x12000
           PNG unless --floor-skips is emptied: its decode outlasts a trial's
           bound under load and then holds up the floor's next shows);
  xfloor   bench/floor/xfloor: an ARGB window mapped, no toolkit (the physical
           limit of key -> pixels on this X server and compositor).
The probe (bench/floor/xprobe) presses each key with XTest and polls the root
window until the item's colour is there, then presses it again and waits for
it to go. Every trial runs on the three back to back, the order rotating, and
the sizes rotate within a round, so the machine's noise hits all alike.

Each run starts the three afresh and runs both phases, "quiet" (no busy loops
of the bench's own; other work on the machine goes on) and "loaded" (a busy
loop at normal priority pinned to every core, started and ended here), their
order alternating between runs. Printed per phase: median / p95 per size and
program, each size's ratio to the control, the program's ratio to the floors,
and the load average (1 min) over the phase's trials; every sample in
OUT/samples.json, each program's output under OUT/run-N/.

Build the floor programs first:
    cmake -S bench/floor -B build-floor -G Ninja && cmake --build build-floor
Run (from the project's root, the program built in build/):
    python3 bench/picture_first_show_bench.py --velmora build/src/shell/velmora --floor-dir build-floor \\
        --out /tmp/first-show-1 [--runs 2] [--rounds 6] [--first-run N] [--pictures FOLDER]
Pool the samples of several invocations:
    python3 bench/picture_first_show_bench.py --velmora build/src/shell/velmora --floor-dir build-floor \\
        --out /tmp/first-show-1 --pool /tmp/first-show-1 /tmp/first-show-2
--replacing runs the older measure instead (no floors): each picture replacing
a small one at its place (its window reused), timed by the end-to-end case
first_show_times of tests/e2e/big_pictures_e2e.py.
"""
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (KEYS, Run, bench_args, busy, end_busy, floor_env, loadavg, pct,  # noqa: E402
                          png, program_env, ratio, wait)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, file, width, height, colour over the middle half.
SIZES = (("control", "control.png", 64, 48, (40, 90, 230)),
         ("1920x1080", "p1920.jpg", 1920, 1080, (40, 200, 80)),
         ("6000x4000", "p6000.jpg", 6000, 4000, (200, 60, 200)),
         ("8160x6120", "p8160.jpg", 8160, 6120, (240, 200, 40)),
         ("12000x12000", "p12000.png", 12000, 12000, (40, 220, 220)))
SCREEN = (1920, 1080)
PLACE = (760, 390, 400, 300)
CENTRE = (PLACE[0] + PLACE[2] // 2, PLACE[1] + PLACE[3] // 2)
NAMES = ("program", "floor", "xfloor")
PHASES = ("quiet", "loaded")
# A trial's own bound: a first show later than this is counted as over it and hidden again by its key.
SHOW_BOUND_MS = 30000
SPARES_READY = "[velmora] 备用覆盖窗口已就绪 "
HOTKEYS_READY = "快捷键注册完成"


def exif_rotated(path):
    """Adds an EXIF block (orientation 6: the stored image turned 90 degrees
    clockwise for display) right after the JPEG's start marker, as a phone
    held upright writes it."""
    tiff = b"MM\x00\x2a\x00\x00\x00\x08" + struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) \
        + struct.pack(">I", 0)
    body = b"Exif\x00\x00" + tiff
    data = open(path, "rb").read()
    assert data[:2] == b"\xff\xd8"
    with open(path, "wb") as f:
        f.write(data[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[2:])


def picture(path, w, h, colour):
    """A picture made by ffmpeg: a moving test pattern under strong noise (the
    detail and grain of a photo, what makes its decode cost what a photo's
    does), `colour` over its middle half."""
    box = "drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:color=0x%02X%02X%02X@1:t=fill" % colour
    enc = ["-frames:v", "1"] + (["-q:v", "2", "-pix_fmt", "yuvj420p"] if path.endswith(".jpg")
                               else ["-pix_fmt", "rgb24"])
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=1:d=1" % (w, h),
                    "-vf", "noise=alls=60:allf=u," + box] + enc + [path], check=True, timeout=600)
    if w == 8160:
        exif_rotated(path)


def centre_colour(path):
    """The colour at the middle of a picture as its decoder gives it (the
    encoder's colour conversion moves it a level or two from the one asked)."""
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-vf", "crop=2:2:iw/2:ih/2", "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True,
                         timeout=600).stdout
    return tuple(raw[:3])


def make_pictures(folder):
    """Makes the pictures of SIZES in `folder` (kept for later runs); the
    colour at the middle of each, by size name."""
    os.makedirs(folder, exist_ok=True)
    for _, file, w, h, colour in SIZES:
        path = os.path.join(folder, file)
        if not os.path.exists(path):
            t = time.time()
            picture(path + ".part" + os.path.splitext(file)[1], w, h, colour)
            os.rename(path + ".part" + os.path.splitext(file)[1], path)
            print("made %s (%.1f MB) in %.1f s" % (file, os.path.getsize(path) / 1e6, time.time() - t), flush=True)
    known = os.path.join(folder, "colours.json")
    colours = json.load(open(known)) if os.path.exists(known) else {}
    for name, file, *_ in SIZES:
        if name not in colours:
            colours[name] = centre_colour(os.path.join(folder, file))
    with open(known, "w") as f:
        json.dump(colours, f)
    return {name: tuple(c) for name, c in colours.items()}


def item_plan(rounds, run):
    """(phase, round, size index, item index) of every trial of a run: the
    sizes rotate within a round; the phases' order alternates between runs."""
    plan, k = [], 0
    phases = PHASES if run % 2 == 0 else PHASES[::-1]
    for phase in phases:
        for r in range(rounds):
            for j in range(len(SIZES)):
                plan.append((phase, r, (r + j) % len(SIZES), k))
                k += 1
    return plan


def linked(src_folder, folder, plan):
    """Item k's own file in `folder`: a hard link of its size's picture."""
    names = {}
    for _, _, s, k in plan:
        ext = os.path.splitext(SIZES[s][1])[1]
        names[k] = "i%02d_%s%s" % (k, SIZES[s][0], ext)
        dst = os.path.join(folder, names[k])
        if not os.path.exists(dst):
            os.link(os.path.join(src_folder, SIZES[s][1]), dst)
    return names


class Probe:
    def __init__(self, exe, displays):
        self.p = subprocess.Popen([exe] + displays, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def trial(self, d, k, colour, want, timeout=SHOW_BOUND_MS):
        mods, sym = KEYS[k]
        f = self.ask("trial %d %s %s %d %d %02x%02x%02x %s %d" % ((d, mods, sym) + CENTRE + colour + (want, timeout)))
        if f[0] == "pre":
            return {"status": "pre"}
        return {"status": f[0], "map": float(f[2]), "pix": float(f[3])}

    def colour_at(self, d):
        f = self.ask("look %d %d %d" % ((d,) + CENTRE))
        return f[1] if len(f) > 1 else ""

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.flush()
        self.p.wait(timeout=5)


def start_program(run, args, display, extra, plan, pictures):
    def write(k):
        return lambda folder: linked(pictures, folder, [p for p in plan if p[3] == k])[k]
    h = run.program_home("program", len(plan), rect_of=lambda k: PLACE,
                         pictures={k: write(k) for _, _, _, k in plan})
    err = os.path.join(h, "stderr")
    p = run.spawn([args.velmora], env=dict(program_env(h, display, "first-show"), **extra),
                  stdout=open(os.path.join(h, "stdout"), "w"), stderr=open(err, "w"))

    def said(text):
        return lambda: text in open(err, encoding="utf-8", errors="replace").read()
    if not wait(said(HOTKEYS_READY), 120) or not wait(said(SPARES_READY), 120):
        raise SystemExit("the program did not get ready (see %s)" % err)
    cache = os.path.join(h, ".config", "velmora", "picture_cache")
    larger = sum(1 for _, _, s, _ in plan if SIZES[s][2] > SCREEN[0] or SIZES[s][3] > SCREEN[1])
    t = time.time()

    def prepared():
        return os.path.isdir(cache) and len([f for f in os.listdir(cache) if not f.endswith(".part")]) >= larger
    if not wait(prepared, 1200, step=0.5):
        raise SystemExit("the program did not prepare its %d pictures (see %s)" % (larger, err))
    print("  program: %d renditions made in %.1f s after its windows were ready (load %s)"
          % (larger, time.time() - t, loadavg()), flush=True)
    return p


def start_floor(run, args, display, extra, plan, pictures, colours, x):
    name = "xfloor" if x else "floor"
    h = run.home(name)
    pngdir = os.path.join(h, "png")
    os.makedirs(pngdir, exist_ok=True)
    if x:
        # The X floor fills its window with the first pixel of the item's PNG.
        names = {}
        for _, _, s, k in plan:
            names[k] = "c%02d.png" % k
            png(os.path.join(pngdir, names[k]), 8, 8, colours[SIZES[s][0]] + (255,))
    else:
        names = linked(pictures, pngdir, plan)
    table = os.path.join(h, "keys.txt")
    with open(table, "w") as f:
        for _, _, _, k in plan:
            f.write("%s %s %d %d %d %d %s\n" % (KEYS[k] + PLACE + (names[k],)))
    out = os.path.join(h, "stdout")
    p = run.spawn([os.path.join(args.floor_dir, name), table, pngdir] + ([] if x else ["--spares", "--close"]),
                  env=dict(floor_env(h, display), **extra), stdout=open(out, "w"),
                  stderr=open(os.path.join(h, "stderr"), "w"))
    if not wait(lambda: "floor: ready" in open(out).read(), 60):
        raise SystemExit("%s did not start" % name)
    return p


def one_run(args, n, pictures, colours, samples):
    plan = item_plan(args.rounds, n)
    run = Run(os.path.join(args.out, "run-%d" % n))
    loops = []
    try:
        desktops = [run.desktop() for _ in NAMES]
        procs = [start_program(run, args, *desktops[0], plan, pictures),
                 start_floor(run, args, *desktops[1], plan, pictures, colours, False),
                 start_floor(run, args, *desktops[2], plan, pictures, colours, True)]
        time.sleep(args.settle)
        probe = Probe(os.path.join(args.floor_dir, "xprobe"), [d for d, _ in desktops])
        phase_now = None
        for i, (phase, r, s, k) in enumerate(plan):
            if phase != phase_now:
                end_busy(loops)
                loops = []
                if phase == "loaded":
                    loops = [busy(cpu) for cpu in sorted(os.sched_getaffinity(0))]
                    time.sleep(3.0)
                phase_now = phase
                print("  run %d %s: load %s" % (n, phase, loadavg()), flush=True)
            colour = colours[SIZES[s][0]]
            for j in range(len(NAMES)):
                d = (i + j) % len(NAMES)
                if NAMES[d] == "floor" and SIZES[s][0] in args.floor_skips:
                    continue
                got = probe.trial(d, k, colour, "appear")
                got.update(load=float(loadavg().split()[0]), run=n, round=r)
                samples[phase][NAMES[d]][SIZES[s][0]].append(got)
                if got["status"] != "ok":
                    print("  %s %s item %d: %s" % (NAMES[d], SIZES[s][0], k, got["status"]), file=sys.stderr,
                          flush=True)
                    # Its key again ends the late show (the floor closes the window, the program hides it).
                    mods, sym = KEYS[k]
                    subprocess.run(["xdotool", "key", (mods + "+" if mods != "-" else "") + sym],
                                   env=dict(os.environ, DISPLAY=desktops[d][0]), check=False)
                    time.sleep(1.0)
                probe.trial(d, k, colour, "vanish")
            line = " ".join("%s %.0f" % (name, samples[phase][name][SIZES[s][0]][-1].get("pix", -1))
                            for name in NAMES if samples[phase][name][SIZES[s][0]])
            print("  %s r%d %-12s %s ms (load %s)" % (phase, r, SIZES[s][0], line, loadavg()), flush=True)
        end_busy(loops)
        loops = []
        probe.close()
        alive = [p.poll() is None for p in procs]
        print("  run %d: programs alive at the end %s" % (n, alive), flush=True)
    finally:
        end_busy(loops)
        run.stop_all()


def report(samples):
    def pix(phase, name, size):
        return [x["pix"] for x in samples[phase][name][size] if x["status"] == "ok"]
    lines = []
    for phase in PHASES:
        loads = [x["load"] for name in NAMES for size in samples[phase][name]
                 for x in samples[phase][name][size]]
        if not loads:
            continue
        lines.append("%s: load1 over the trials %.1f .. %.1f" % (phase, min(loads), max(loads)))
        lines.append("| picture | program median / p95 (ms) | Qt floor median / p95 | xfloor median / p95 | "
                     "program / Qt floor (median) | size / control: program, Qt floor, xfloor (median) | "
                     "program within 2x control |")
        lines.append("|---|---|---|---|---|---|---|")
        control = {name: statistics.median(pix(phase, name, "control") or [float("nan")]) for name in NAMES}
        for size, *_ in SIZES:
            cells, med = [], {}
            for name in NAMES:
                v = pix(phase, name, size)
                fails = len(samples[phase][name][size]) - len(v)
                med[name] = statistics.median(v) if v else float("nan")
                cells.append("%.0f / %.0f (n=%d%s)" % (med[name], pct(v, 0.95) if v else float("nan"), len(v),
                                                       ", %d over %d s" % (fails, SHOW_BOUND_MS // 1000)
                                                       if fails else ""))
            within = med["program"] <= 2 * control["program"]
            lines.append("| %s | %s | %.2f | %s | %s |" % (
                size, " | ".join(cells), ratio(med["program"], med["floor"]),
                ", ".join("%.2f" % ratio(med[n], control[n]) for n in NAMES), "yes" if within else "NO"))
        lines.append("")
    return "\n".join(lines)


def replacing(args):
    """The older measure: tests/e2e/big_pictures_e2e.py first_show_times, one new start a round."""
    e2e = os.path.join(ROOT, "tests", "e2e")
    table = {}
    for phase in PHASES:
        loops = [busy(cpu) for cpu in sorted(os.sched_getaffinity(0))] if phase == "loaded" else []
        try:
            for k in range(args.rounds):
                r = subprocess.run([os.path.join(e2e, "xvfb_run.sh"), "-s", "-screen 0 1920x1080x24", sys.executable,
                                    os.path.join(e2e, "big_pictures_e2e.py"), "first_show_times", "--velmora",
                                    args.velmora], env=dict(os.environ, VELMORA_FIRST_SHOW_BENCH="1"),
                                   stdout=subprocess.PIPE, text=True)
                for line in r.stdout.splitlines():
                    if line.startswith("first-show "):
                        _, name, secs = line.split()
                        table.setdefault((phase, name), []).append(float(secs))
                print(phase, k, "rc", r.returncode, "load", loadavg(), flush=True)
        finally:
            end_busy(loops)
    for (phase, name), v in sorted(table.items()):
        print("%-8s %-12s median %.3f s %s" % (phase, name, statistics.median(v), ["%.2f" % x for x in v]))


def main():
    ap = bench_args(__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=2, help="fresh starts of the three programs")
    ap.add_argument("--rounds", type=int, default=6, help="trials of every size per phase and run (at most 6)")
    ap.add_argument("--settle", type=float, default=10.0, help="seconds for the floor's windows made ahead")
    ap.add_argument("--first-run", type=int, default=0,
                    help="number of the first run (an odd one starts loaded), to go on from an earlier invocation")
    ap.add_argument("--pool", nargs="+", metavar="OUT", help="only print the table of these runs' samples together")
    ap.add_argument("--floor-skips", nargs="*", default=["12000x12000"],
                    help="sizes the Qt floor is not given: its decode of a 12000x12000 PNG outlasts the trial's "
                         "bound under load and then holds up its next shows in the shared renderer (default "
                         "12000x12000; none with an empty list)")
    ap.add_argument("--pictures", help="folder of the pictures, made there when missing (default OUT/pictures)")
    ap.add_argument("--replacing", action="store_true", help="the older measure, without floors")
    args = ap.parse_args()
    # Ended from outside: the busy loops and every process started are ended on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    args.velmora = os.path.abspath(args.velmora)
    if args.replacing:
        replacing(args)
        return
    if args.pool:
        pooled = {phase: {name: {size[0]: [] for size in SIZES} for name in NAMES} for phase in PHASES}
        for out in args.pool:
            got = json.load(open(os.path.join(out, "samples.json")))
            for phase in PHASES:
                for name in NAMES:
                    for size in SIZES:
                        pooled[phase][name][size[0]] += got[phase][name][size[0]]
        print(report(pooled))
        return
    if 2 * args.rounds * len(SIZES) > len(KEYS):
        raise SystemExit("at most %d rounds" % (len(KEYS) // (2 * len(SIZES))))
    os.makedirs(args.out, exist_ok=True)
    pictures = os.path.abspath(args.pictures or os.path.join(args.out, "pictures"))
    colours = make_pictures(pictures)
    samples = {phase: {name: {size[0]: [] for size in SIZES} for name in NAMES} for phase in PHASES}
    try:
        for n in range(args.first_run, args.first_run + args.runs):
            print("run %d (load %s)" % (n, loadavg()), flush=True)
            one_run(args, n, pictures, colours, samples)
    finally:
        with open(os.path.join(args.out, "samples.json"), "w") as f:
            json.dump(samples, f, indent=1)
        print("\nfirst show, key -> pixels (ms); every item a picture not shown before, in a new window\n")
        print(report(samples))


if __name__ == "__main__":
    main()
