#!/usr/bin/env python3
"""The port claims of the two e2e harnesses (run_e2e.py's claim_port,
harness.mjs's claimPort) against each other: many Python and Node processes
at once claim a few ports in a private claims folder, hold each claim a moment
and release it, and some end holding one (a claim whose process has ended,
taken over by the others).

Each claimer, while it holds a port, creates "held-<port>" in a check folder
exclusively: a second holder of the same port finds it there and reports it.
Seeded beforehand: a claim of a process that has ended (taken over), an empty
claim just made (a claimer between creating and writing it: held, never
taken), and an empty claim a claimer left long ago (taken over).

Usage: port_claims_test.py [--node PATH] [--workers N] [--rounds N]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PORTS = [101, 102, 103]  # names in the private folder only: nothing is bound
DEAD_HELD = 201          # a claim of a process that has ended
FRESH_EMPTY = 202        # an empty claim just made: held
OLD_EMPTY = 203          # an empty claim left long ago: taken over

PY_WORKER = r"""
import os, random, sys, time
sys.path.insert(0, sys.argv[1])
import run_e2e
folder, check, rounds, die = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"
ports = [int(p) for p in sys.argv[6].split(",")]
got = []
for n in range(rounds):
    port = random.choice(ports)
    if not run_e2e.claim_port(port, folder):
        continue
    try:
        fd = os.open(os.path.join(check, "held-%d" % port), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        print("TWO HOLDERS of %d" % port, flush=True)
        sys.exit(3)
    os.close(fd)
    got.append(port)
    time.sleep(random.random() / 1000)
    os.unlink(os.path.join(check, "held-%d" % port))
    if die and n == rounds - 1:
        print("CLAIMED " + " ".join(map(str, got)), flush=True)
        os._exit(0)  # the claim stays, its process gone
    run_e2e.release_port(port, folder)
print("CLAIMED " + " ".join(map(str, got)), flush=True)
"""

NODE_WORKER = r"""
import { closeSync, openSync, unlinkSync } from 'node:fs'
import { join } from 'node:path'
const [harness, folder, check, roundsText, dieText, portsText] = process.argv.slice(2)
const { claimPort, releasePort } = await import(harness)
const rounds = Number(roundsText)
const ports = portsText.split(',').map(Number)
const got = []
const pause = (ms) => new Promise((r) => setTimeout(r, ms))
for (let n = 0; n < rounds; n++) {
  const port = ports[Math.floor(Math.random() * ports.length)]
  if (!claimPort(port, folder)) continue
  const held = join(check, `held-${port}`)
  try {
    closeSync(openSync(held, 'wx'))
  } catch {
    console.log(`TWO HOLDERS of ${port}`)
    process.exit(3)
  }
  got.push(port)
  await pause(Math.random())
  unlinkSync(held)
  if (dieText === '1' && n === rounds - 1) {
    console.log(`CLAIMED ${got.join(' ')}`)
    process.reallyExit(0) // no exit handlers: the claim stays, its process gone
  }
  releasePort(port, folder)
}
console.log(`CLAIMED ${got.join(' ')}`)
"""


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--node", default=shutil.which("node"))
    ap.add_argument("--workers", type=int, default=48)
    ap.add_argument("--rounds", type=int, default=60)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="velmora-port-claims-")
    try:
        folder, check = os.path.join(root, "claims"), os.path.join(root, "check")
        os.makedirs(folder)
        os.makedirs(check)
        node_script = os.path.join(root, "worker.mjs")
        with open(node_script, "w") as f:
            f.write(NODE_WORKER)
        with open(os.path.join(folder, str(DEAD_HELD)), "w") as f:
            f.write(str(dead_pid()))
        # Just made for the whole run: an empty claim counts as stale only a
        # minute after its time, and the run can take longer than that on a
        # loaded machine, so its time is set a day ahead.
        fresh = os.path.join(folder, str(FRESH_EMPTY))
        open(fresh, "w").close()
        ahead = time.time() + 86400
        os.utime(fresh, (ahead, ahead))
        old = os.path.join(folder, str(OLD_EMPTY))
        open(old, "w").close()
        long_ago = time.time() - 3600
        os.utime(old, (long_ago, long_ago))

        ports = ",".join(map(str, PORTS + [DEAD_HELD, FRESH_EMPTY, OLD_EMPTY]))
        procs = []
        for n in range(args.workers):
            die = "1" if n % 3 == 0 else "0"
            common = [folder, check, str(args.rounds), die, ports]
            if n % 2 == 0 or not args.node:
                argv = [sys.executable, "-c", PY_WORKER, HERE] + common
            else:
                argv = [args.node, node_script, os.path.join(HERE, "harness.mjs")] + common
            procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                          cwd=HERE))
        claimed = {}
        failures = []
        for p in procs:
            out, _ = p.communicate(timeout=600)
            if p.returncode != 0 or "CLAIMED" not in out:
                failures.append("%s ended %d: %s" % (p.args[1][:40], p.returncode, out.strip()[-600:]))
                continue
            for port in out.split("CLAIMED", 1)[1].split():
                claimed[int(port)] = claimed.get(int(port), 0) + 1
        print("claims per port: %s; claimers: %d (%s)" % (
            dict(sorted(claimed.items())), len(procs), "Python and Node" if args.node else "Python only"))
        assert not failures, "\n".join(failures)
        assert FRESH_EMPTY not in claimed, "an empty claim just made was taken: %s" % claimed
        for port in PORTS + [DEAD_HELD, OLD_EMPTY]:
            assert claimed.get(port), "port %d was never claimed (a claim of an ended process not taken over?)" % port
        left = [n for n in os.listdir(folder) if n.startswith(".")]
        assert not left, "private claim files left behind: %s" % left
        print("ok")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
