#!/usr/bin/env python3
"""Replacement benchmark (not a test): one picture replaced by another at the
same place by its hotkey, what the screen shows and when, measured from
outside.

Each program given runs on its own Xvfb (1920x1080x24) with its own xcompmgr
(bench_common's Run.xserver): one room whose one section shows one item at a
time, two items of their own colour at the same 128x128 rectangle, on F1 and
F2. The probe (bench/floor's xprobe or ../shared/perf's) sends the key of the
item not shown with XTest and polls the root window until the new item's
colour is on screen; `xprobe --watch` logs every map and unmap of the
display's windows on the same clock. Per trial: key -> the new picture's
pixels, key -> the old window's unmap, and the old window's unmap less the new
picture's pixels (what the old picture is kept on screen after the new one is
there: below zero, the screen showed neither for that long). The first two
trials make the windows, the others reuse them. With several programs every
trial runs on all of them back to back, the order rotating, so the machine's
noise hits all alike.

With --photos N the room also holds N large photos at the same rectangle
(6000x4000 JPEG of noise, the item's colour over its middle three quarters,
about 20 MB), and after the trials each photo's first show replaces the first
picture (shown again just before, its window reused): key -> the photo's
pixels, and what the old picture is kept after them, as above. The photo's
window is made ahead, as every new window is once the program is up: the
first picture's show and the photo's are --photo-pause apart.

Run (from the project's root):
    python3 bench/replace_bench.py --xprobe build-perf/xprobe --out /tmp/replace-1 \
        --velmora build/src/shell/velmora [--velmora OTHER_BUILD/src/shell/velmora] [--trials 60] [--photos 8]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import KEYS, Run, centre, loadavg, pct, program_env, rect, wait  # noqa: E402

COLOURS = [(230, 60, 40), (40, 90, 230)]
PHOTO_COLOURS = [(40, 200, 80), (200, 60, 200), (240, 200, 40), (40, 220, 220),
                 (250, 130, 20), (120, 40, 220), (150, 230, 40), (230, 40, 130)]


def photo_writer(colour):
    """Writes a large noisy photo with `colour` over its middle three quarters
    into a folder; answers its file name."""
    def write(folder):
        name = "photo-%02x%02x%02x.jpg" % colour
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=0x808080:s=6000x4000:d=1",
                        "-vf", "noise=alls=100:allf=u,drawbox=x=iw/8:y=ih/8:w=iw*3/4:h=ih*3/4:color=0x%02X%02X%02X@1:t=fill"
                        % colour, "-frames:v", "1", "-q:v", "2", "-pix_fmt", "yuvj444p", os.path.join(folder, name)],
                       check=True, timeout=120)
        return name
    return write


def room_home(run, name, photos):
    """A home whose room has two pictures and `photos` large photos at rect(0), one shown at a time."""
    colours = COLOURS + PHOTO_COLOURS[:photos]
    return run.program_home(name, len(colours), room_name="换", colours=colours, rect_of=lambda k: rect(0),
                            section_lines="",
                            pictures={len(COLOURS) + p: photo_writer(c) for p, c in enumerate(PHOTO_COLOURS[:photos])})


class Watch:
    """xprobe --watch on one display: (kind, window, ms) of every map and unmap."""

    def __init__(self, run, xprobe, display):
        self.events = []
        self.p = run.spawn([xprobe, "--watch", display], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            f = line.split()
            if len(f) == 3 and f[0] in ("map", "unmap"):
                self.events.append((f[0], f[1], float(f[2])))

    def first(self, kind, after, other_than=None):
        for k, w, t in list(self.events):
            if k == kind and t >= after and w != other_than:
                return w, t
        return None, None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--velmora", action="append", required=True, help="a program (give it again for another)")
    ap.add_argument("--xprobe", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--trials", type=int, default=60)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--photos", type=int, default=0, help="large photos' first shows after the trials (at most %d)"
                    % len(PHOTO_COLOURS))
    ap.add_argument("--photo-pause", type=float, default=2.0)
    args = ap.parse_args()
    args.photos = max(0, min(args.photos, len(PHOTO_COLOURS)))
    run = Run(args.out)
    n = len(args.velmora)
    samples = [[] for _ in range(n)]
    photo_samples = [[] for _ in range(n)]
    try:
        displays, watches = [], []
        for j, exe in enumerate(args.velmora):
            d = run.xserver()
            h = room_home(run, "p%d" % j, args.photos)
            env = program_env(h, d, "replace%d" % j)
            env["VELMORA_TRAY_WAIT_SECONDS"] = "3600"  # no tray host: no settings window beside the shows
            err = os.path.join(h, "stderr")
            run.spawn([exe], env=env, stdout=subprocess.DEVNULL, stderr=open(err, "w"))
            if not wait(lambda: "快捷键注册完成" in open(err, encoding="utf-8", errors="replace").read(), 90):
                raise SystemExit("%s did not register its hotkeys" % exe)
            displays.append(d)
            watches.append(Watch(run, args.xprobe, d))
        time.sleep(args.settle)
        probe = subprocess.Popen([args.xprobe] + displays, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        x, y = centre(0)
        colours = COLOURS + PHOTO_COLOURS

        def trial(j, t, k, sink, bound=5000):
            mods, sym = KEYS[k]
            probe.stdin.write("trial %d %s %s %d %d %02x%02x%02x appear %d\n" % ((j, mods, sym, x, y) + colours[k]
                                                                                 + (bound,)))
            probe.stdin.flush()
            f = probe.stdout.readline().split()
            if f[0] != "ok":
                print("  program %d trial %d: %s" % (j, t, " ".join(f)), file=sys.stderr)
                return
            t0, pix = float(f[1]), float(f[3])
            time.sleep(0.4)
            new_win, _ = watches[j].first("map", t0)
            _, gone = watches[j].first("unmap", t0, other_than=new_win)
            if sink is not None:
                sink.append({"trial": t, "pixels": pix, "old_unmap": gone - t0 if gone is not None else None,
                             "load": loadavg()})

        for t in range(args.trials):
            for j in [(t + r) % n for r in range(n)]:
                trial(j, t, t % 2, samples[j])
            time.sleep(0.2)
        for p in range(args.photos):
            order = [(p + r) % n for r in range(n)]
            for j in order:
                trial(j, p, 0, None)  # the first picture back
            time.sleep(args.photo_pause)  # the window made ahead is ready again
            for j in order:
                trial(j, p, len(COLOURS) + p, photo_samples[j], bound=10000)
        probe.stdin.write("quit\n")
        probe.stdin.flush()
        probe.wait(timeout=5)
    finally:
        run.stop_all()
    with open(os.path.join(args.out, "samples.json"), "w") as f:
        json.dump({"programs": args.velmora, "samples": samples, "photos": photo_samples}, f, indent=1)

    def fig(v):
        return "median %7.2f  p95 %7.2f  (n=%d)" % (statistics.median(v), pct(v, 0.95), len(v)) if v else "n=0"
    for j, exe in enumerate(args.velmora):
        for name, rows in (("new windows", samples[j][:2]), ("reused windows", samples[j][2:]),
                           ("large photos' first shows", photo_samples[j])):
            if not rows:
                continue
            pix = [s["pixels"] for s in rows]
            gone = [s["old_unmap"] for s in rows if s["old_unmap"] is not None]
            kept = [s["old_unmap"] - s["pixels"] for s in rows if s["old_unmap"] is not None]
            loads = [float(s["load"].split()[0]) for s in rows]
            print("%s, %s (load1 %.1f-%.1f):" % (exe, name, min(loads or [0]), max(loads or [0])))
            print("  key -> new picture's pixels   %s" % fig(pix))
            print("  key -> old window unmapped    %s" % fig(gone))
            print("  old kept after new on screen  %s; %d of %d trials with neither on screen" % (
                fig(kept), sum(1 for v in kept if v < 0), len(kept)))


if __name__ == "__main__":
    main()
