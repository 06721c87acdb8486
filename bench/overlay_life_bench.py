#!/usr/bin/env python3
"""Overlay windows' life, the long run (not a test): the randomized sweep of the
end-to-end case overlay_life_sweep (tests/e2e/overlay_views_e2e.py) with many
trials: shows, hides and re-shows of new and reused overlay windows, with and
without an exit effect, by hotkey and by remote tap, at delays from 0 to
1000 ms and around the exit's end; after each trial the mapped overlay windows
are compared with /api/state and .state.json. Prints the number of trials and
of mismatches (each mismatch is printed as it happens, on stderr).

Figures of past runs, and the speed beside the floor: bench/overlay_window_life.md.

Run (from the project's root, the program built in build/):
    python3 bench/overlay_life_bench.py --velmora build/src/shell/velmora [--trials 500] [--seed 7]
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--trials", type=int, default=500)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    env = dict(os.environ, OVERLAY_LIFE_TRIALS=str(args.trials), OVERLAY_LIFE_SEED=str(args.seed))
    e2e = os.path.join(ROOT, "tests", "e2e")
    r = subprocess.run([os.path.join(e2e, "xvfb_run.sh"), "-s", "-screen 0 1920x1080x24", sys.executable,
                        os.path.join(e2e, "overlay_views_e2e.py"), "overlay_life_sweep",
                        "--velmora", os.path.abspath(args.velmora)], env=env)
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
