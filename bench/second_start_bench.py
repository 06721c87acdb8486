#!/usr/bin/env python3
"""Second starts on a busy machine (not a test): how long a second start of
the program takes to hand over to the running one, beside a busy loop on
every core it may run on.

The running program starts on a private Xvfb with a prepared home (one room
of ten pictures) and is left to finish its start (its spare overlay window
ready). Then the busy loops start, `--load` per core of `--cpus`, and the
second starts run one after another on those cores. For each: the time from
the spawn to its exit (it must end with 0), the time from the spawn to the
running program's line that it handled the start, and what the second start
itself used (its CPU time and its peak resident memory, from wait4): a start
that builds the toolkit and the web engine's GL set-up shows there.

Run (from the project's root, the program built in build/):
    python3 bench/second_start_bench.py --velmora build/src/shell/velmora --out /tmp/second \
        [--starts 20] [--cpus 6-7] [--load 1]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import Run, busy, end_busy, held_xserver, loadavg, program_env, stats, wait  # noqa: E402

HANDLED = "[velmora] 已处理第二次启动"
SPARE_READY = "[velmora] 备用覆盖窗口已就绪"


def cpu_list(text):
    cpus = set()
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--cpus", default="", help="cores to run on, e.g. 6-7 (default: all)")
    ap.add_argument("--load", type=int, default=1, help="busy loops per core")
    ap.add_argument("--bound", type=float, default=120.0, help="seconds a second start may take")
    args = ap.parse_args()
    velmora = os.path.abspath(args.velmora)
    cpus = cpu_list(args.cpus) or set(range(os.cpu_count()))
    run = Run(args.out)
    loops = []
    try:
        _, display = held_xserver(run)
        home = run.program_home("second", 10)
        env = program_env(home, display, "second")
        log = os.path.join(args.out, "first.stderr")
        first = run.spawn([velmora], env=env, stdout=subprocess.DEVNULL, stderr=open(log, "wb"),
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))

        def text():
            with open(log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        if not wait(lambda: SPARE_READY in text() or first.poll() is not None, args.bound):
            raise SystemExit("the running program did not finish its start")
        if first.poll() is not None:
            raise SystemExit("the running program ended: " + text()[-2000:])
        for cpu in sorted(cpus):
            for _ in range(args.load):
                loops.append(busy(cpu))
        time.sleep(1.0)  # the busy loops take their cores
        exits, handed, cpu_ms, rss_mb, codes = [], [], [], [], []
        for n in range(args.starts):
            before = text().count(HANDLED)
            t0 = time.monotonic()
            p = subprocess.Popen([velmora], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=lambda: os.sched_setaffinity(0, cpus))
            _, status, usage = os.wait4(p.pid, 0)
            took = time.monotonic() - t0
            p.returncode = os.waitstatus_to_exitcode(status)
            ok = wait(lambda: text().count(HANDLED) > before, args.bound)
            handled = time.monotonic() - t0 if ok else float("nan")
            codes.append(p.returncode)
            exits.append(took * 1000)
            handed.append(handled * 1000)
            cpu_ms.append((usage.ru_utime + usage.ru_stime) * 1000)
            rss_mb.append(usage.ru_maxrss / 1024)
            print("second start %2d: exit %d after %7.0f ms, handled after %7.0f ms, cpu %6.0f ms, rss %5.1f MB"
                  % (n, p.returncode, exits[-1], handed[-1], cpu_ms[-1], rss_mb[-1]), flush=True)
        print("program: %s" % velmora)
        print("cores %s, busy loops %d, load %s" % (",".join(map(str, sorted(cpus))), len(loops), loadavg()))
        print("exit statuses: %s" % sorted(set(codes)))
        print("to its exit (ms)            %s" % stats(exits))
        print("to the handled line (ms)    %s" % stats(handed))
        print("its CPU time (ms)           %s" % stats(cpu_ms))
        print("its peak memory (MB)        %s" % stats(rss_mb))
        return 0 if set(codes) == {0} else 1
    finally:
        end_busy(loops)
        run.stop_all()


if __name__ == "__main__":
    sys.exit(main())
