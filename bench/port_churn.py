#!/usr/bin/env python3
"""A busy neighbour for CI runs (not a test): opens and closes loopback TCP
connections at a bounded rate, as a browser, a build cache or another test
suite on the same machine would. Every connection takes a port from the
kernel's ephemeral range and leaves it in TIME_WAIT for a minute, so a
harness that chose a port by binding to port 0 and released it can lose it.

    python3 bench/port_churn.py [--rate 3000] [--seconds 3600]

Bounded: at most --rate connections a second, for at most --seconds, and it
ends when its parent does. Every 10 s it prints the connections made and the
ones the kernel refused (no ephemeral port left) in that time.
"""
import argparse
import os
import socket
import threading
import time


def serve(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int, default=3000, help="connections a second, at most")
    ap.add_argument("--seconds", type=float, default=3600)
    a = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    addr = listener.getsockname()
    parent = os.getppid()
    start = time.monotonic()
    made = refused = 0
    window = start
    while time.monotonic() - start < a.seconds and os.getppid() == parent:
        # One slice of 10 ms holds rate/100 connections.
        slice_end = time.monotonic() + 0.01
        for _ in range(max(1, a.rate // 100)):
            s = socket.socket()
            try:
                s.connect(addr)
                made += 1
            except OSError:
                refused += 1
            finally:
                s.close()
        rest = slice_end - time.monotonic()
        if rest > 0:
            time.sleep(rest)
        now = time.monotonic()
        if now - window >= 10:
            print("port_churn: %.0f s: %d connections (%d/s), %d refused" %
                  (now - start, made, made / (now - window), refused), flush=True)
            made = refused = 0
            window = now


if __name__ == "__main__":
    main()
