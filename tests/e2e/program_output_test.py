#!/usr/bin/env python3
"""run_e2e.Program.wait(): once it returns, every line the program wrote is in
its lists, whatever the readers' threads were doing when the program ended.

- A reader held up right after it took the last bytes out of the pipe (as a
  loaded machine deschedules it): the last line is listed all the same.
- A child that outlives the program keeps the pipe open: wait() returns with
  the program's lines, without waiting for the child.
- A last line without its newline is listed at the end of the stream.
No X server is needed."""
import contextlib
import io
import os
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_e2e  # noqa: E402


def program(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def held_reads(seconds):
    """run_e2e's os, whose read is held `seconds` after it took the bytes."""
    slow = types.ModuleType("os")
    slow.__dict__.update(os.__dict__)

    def read(fd, n):
        data = os.read(fd, n)
        time.sleep(seconds)
        return data
    slow.read = read
    return slow


def main():
    folder = tempfile.mkdtemp(prefix="velmora-output-")
    cases = [
        ("a reader held after it took the last bytes",
         program(folder, "last.sh", "echo first >&2\nsleep 0.2\necho 'LAST' >&2\nexit 1\n"), 0.5, "LAST", 1),
        ("a child keeps the pipe open after the program ended",
         program(folder, "child.sh", "sleep 300 &\necho 'LAST' >&2\nexit 3\n"), 0, "LAST", 3),
        ("a last line without its newline",
         program(folder, "partial.sh", "printf 'LAST' >&2\nexit 0\n"), 0, "LAST", 0),
    ]
    failures = []
    real_os = run_e2e.os
    for what, exe, hold, line, status in cases:
        run_e2e.os = held_reads(hold) if hold else real_os
        try:
            with contextlib.redirect_stderr(io.StringIO()):
                p = run_e2e.Program(dict(os.environ), exe)
                started = time.monotonic()
                code = p.wait(timeout=run_e2e.BOUND)
                took = time.monotonic() - started
        finally:
            run_e2e.os = real_os
        if code != status or not p.has_line(line, stderr=True):
            failures.append("%s: status %d, lines %s" % (what, code, p.err_lines))
        elif took >= run_e2e.BOUND:
            failures.append("%s: wait() took %.1f s" % (what, took))
        try:
            os.killpg(p.proc.pid, 9)  # the child left behind
        except ProcessLookupError:
            pass
    for f in failures:
        print("FAIL", f)
    print("%d of %d cases passed" % (len(cases) - len(failures), len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
