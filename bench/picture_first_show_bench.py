#!/usr/bin/env python3
"""First-show time by picture size (not a test): a small control picture, a
1920x1080, a 6000x4000 and an 8160x6120 JPEG and a 12000x12000 PNG (ffmpeg
noise with a colour over the middle half, so that they weigh what photos
weigh), each replacing a small picture at the same place, measured from
outside: the key (xdotool) to the picture's colour in a 50 fps grab of the
root window under xcompmgr. Each round is a new start of the program on its
own Xvfb (tests/e2e/big_pictures_e2e.py, case first_show_times), quiet and
then beside a busy loop on every core. Prints every figure and the median
per size and load.

Run (from the project's root, the program built in build/):
    python3 bench/picture_first_show_bench.py --velmora build/src/shell/velmora [--rounds 3]
"""
import argparse
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def busy_loops():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def one_round(velmora, unprepared):
    e2e = os.path.join(ROOT, "tests", "e2e")
    env = dict(os.environ, VELMORA_FIRST_SHOW_BENCH="unprepared" if unprepared else "1")
    r = subprocess.run([os.path.join(e2e, "xvfb_run.sh"), "-s", "-screen 0 1920x1080x24", sys.executable,
                        os.path.join(e2e, "big_pictures_e2e.py"), "first_show_times", "--velmora", velmora],
                       env=env, stdout=subprocess.PIPE, text=True)
    out = {}
    for line in r.stdout.splitlines():
        if line.startswith("first-show "):
            _, name, secs = line.split()
            out[name] = float(secs)
    if r.returncode != 0:
        print("round failed (%d)" % r.returncode, file=sys.stderr)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--unprepared", action="store_true",
                    help="a build that does not prepare pictures: the keys come without waiting for it")
    args = ap.parse_args()
    velmora = os.path.abspath(args.velmora)
    table = {}
    for load in ("quiet", "loaded"):
        loops = busy_loops() if load == "loaded" else []
        try:
            for k in range(args.rounds):
                got = one_round(velmora, args.unprepared)
                print(load, k, got, flush=True)
                for name, secs in got.items():
                    table.setdefault((load, name), []).append(secs)
        finally:
            for p in loops:
                p.kill()
                p.wait()
    print("\n%-8s %-12s %s" % ("load", "picture", "median s (all)"))
    for (load, name), v in sorted(table.items()):
        print("%-8s %-12s %.3f %s" % (load, name, statistics.median(v), ["%.2f" % x for x in v]))


if __name__ == "__main__":
    main()
