#!/usr/bin/env python3
"""The show under a hammer, the long run (not a test): the seeded, randomized
run of the end-to-end case on_air_hammer (tests/e2e/hammer_e2e.py) with many
steps: hotkeys, phone taps through the LAN server, take changes, inserts,
the editor's saves and room switches, over pictures, a large photo and a
picture that fails. After every step the screen's pixels (under xcompmgr),
/api/state and .state.json must agree within a bound. Prints the seed, the
number of steps and of disagreements, and how long agreement took (each
disagreement is printed as it happens, on stderr).

Run (from the project's root, the program built in build/):
    python3 bench/on_air_hammer_bench.py --velmora build/src/shell/velmora [--steps 500] [--seed N] [--openbox]
Without --seed a seed is drawn and printed.
"""
import argparse
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--steps", type=int, default=500)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--openbox", action="store_true", help="run under openbox as well")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print("on-air hammer bench: seed %d, %d steps%s" % (seed, args.steps, ", openbox" if args.openbox else ""),
          flush=True)
    env = dict(os.environ, ON_AIR_HAMMER_STEPS=str(args.steps), ON_AIR_HAMMER_SEED=str(seed),
               ON_AIR_HAMMER_OPENBOX="1" if args.openbox else "0")
    e2e = os.path.join(ROOT, "tests", "e2e")
    r = subprocess.run([os.path.join(e2e, "xvfb_run.sh"), "-s", "-screen 0 1920x1080x24", sys.executable,
                        os.path.join(e2e, "hammer_e2e.py"), "on_air_hammer",
                        "--velmora", os.path.abspath(args.velmora)], env=env)
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
