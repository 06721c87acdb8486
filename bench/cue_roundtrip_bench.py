#!/usr/bin/env python3
"""Cue round trip in the real program (not a test): prints figures, checks nothing.

Starts the program on the current X server (run it under
`xvfb-run -a -s "-screen 0 1920x1080x24"`) with its LAN server, a room whose
one picture item answers the hotkey f9, and a material-state file holding N
further entries (the states of deleted items, which a room keeps for its
whole life). Each round sends the remote action {"action":"key","key":"f9"}
(the item shows, then hides, then shows ...) and measures the time from
sending it to the first state frame on the event stream that follows: the
cue's round trip through the LAN server, the main thread, the cue engine,
the material-state save and the state broadcast.

Usage: bench/cue_roundtrip_bench.py --velmora build/src/shell/velmora
       [--states 0,3000,20000] [--rounds 40]
"""
import argparse
import json
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from run_e2e import Harness, free_port, wait_for, write_png  # noqa: E402


def http(port, method, path, body=None):
    """One request on its own connection; (status, body)."""
    data = b"" if body is None else json.dumps(body).encode()
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (method, path, port)
    if body is not None:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head.encode() + b"\r\n" + data)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    status = int(raw.split(b" ", 2)[1])
    return status, raw.split(b"\r\n\r\n", 1)[1]


class EventStream:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.buf = b""

    def next_frame(self):
        while b"\n\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("event stream closed")
            self.buf += chunk
        frame, self.buf = self.buf.split(b"\n\n", 1)
        return frame

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                self.buf += chunk
        except BlockingIOError:
            pass
        self.sock.setblocking(True)
        self.buf = b""


def state_file(n):
    states = {"一/p.png": {"visible": False, "pos": [100, 100], "size": [320, 240], "orig": None, "layouts": {}}}
    for k in range(n):
        states["旧节%d/素材%d.png" % (k // 50, k)] = {
            "visible": False, "pos": [k, k], "size": [640, 360], "orig": "../素材库/素材%d.png" % k,
            "layouts": {"旧节/a.png|旧节/b.png": [1, 2, 3, 4]}}
    return json.dumps(states, ensure_ascii=False, indent=2)


def measure(args, n):
    h = Harness(argparse.Namespace(case="cue-bench", velmora=args.velmora))
    try:
        workspace = os.path.join(h.home, "ws")
        room = os.path.join(workspace, "直播间_A")
        os.makedirs(os.path.join(room, "一"))
        write_png(os.path.join(room, "一", "p.png"), 64, 64, (200, 40, 40, 255))
        with open(os.path.join(room, "直播间_A_大纲.md"), "w", encoding="utf-8") as f:
            f.write("# 直播间_A 大纲\n\n## 一\n@path:一\n@keys:\n\t1=图,f9,p.png\n")
        with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
            f.write(state_file(n))
        os.makedirs(h.app_data, exist_ok=True)
        with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
            json.dump({"workspace": workspace, "rooms": ["A"], "current_room": "A", "auto_start_server": True}, f)
        port = free_port()
        h.env["VELMORA_WEB_PORT"] = str(port)
        h.started()
        wait_for("the LAN server", lambda: _up(port))
        events = EventStream(port)
        times = []
        for r in range(args.rounds + 2):
            time.sleep(0.3)  # the overlay's page settles; earlier frames are dropped
            events.drain()
            t0 = time.perf_counter()
            status, _ = http(port, "POST", "/api/action", {"action": "key", "key": "f9"})
            assert status == 200, status
            while b'"type":"state"' not in events.next_frame():
                pass
            if r >= 2:  # the first show makes the window
                times.append((time.perf_counter() - t0) * 1000)
        times.sort()
        return times
    finally:
        h.cleanup()


def _up(port):
    try:
        return http(port, "GET", "/api/state")[0] == 200
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--states", default="0,3000,20000")
    ap.add_argument("--rounds", type=int, default=40)
    args = ap.parse_args()
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    for n in (int(x) for x in args.states.split(",")):
        t = measure(args, n)
        print("%6d states: round trip median %7.2f ms   p90 %7.2f ms   max %7.2f ms   (%d rounds)"
              % (n, statistics.median(t), t[len(t) * 9 // 10], t[-1], len(t)))


if __name__ == "__main__":
    main()
