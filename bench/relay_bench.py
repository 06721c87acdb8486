#!/usr/bin/env python3
"""Relay benchmark (not a test): prints figures, checks nothing.

Tap -> state frame latency through the peer relay, between real program
instances on loopback, all on the current X server (start it under
`xvfb-run -a -s "-screen 0 1920x1080x24"`). Each instance has its own config
folder, instance name and LAN port:

- three peers, each with a room holding one picture item on a hotkey; its
  overlay window is made before measuring, so every tap shows or hides a
  window that exists;
- a controller relaying to the three peers ("__mt" "all", not playing itself);
- a second controller with a silent fourth peer (accepts connections, never
  answers) after the three in its list.

A tap is the POST of the key action that shows the item; the next tap hides
it. Its time runs from just before the request is sent until each peer's event
stream (GET /api/events) carries the state frame whose key entry has the new
visibility; the bench's own reading adds some tens of microseconds to every
figure alike. Four modes, interleaved in blocks so that machine load falls on
all of them alike:

  direct   POST /api/action to one peer (show and hide at peer 0, then 1, 2),
           frame at that peer
  direct3  POST /api/action to the 3 peers at once, frame at each: the same
           work at the peers as a relay, without the controller
  relay    POST /api/relay to the controller, frame at each of the 3 peers
  silent   as relay, through the controller with the silent fourth peer

Printed per mode: median and p99 over all frames, per peer, and of the
slowest peer per tap; then what the relay adds over a direct tap (to one peer,
and to the 3 at once); the load average (1/5/15 min) before and after; the
file system the rooms are on. A peer saves its room's item states (written,
fsync'ed, renamed) before it pushes the frame, so on a disk busy with other
writers that wait shows in every mode; TMPDIR=/dev/shm puts the rooms in
memory. The measuring runs in a forked process of its own, away from the
threads that pump the programs' output.

Usage: xvfb-run -a -s "-screen 0 1920x1080x24" \\
         bench/relay_bench.py --velmora build/src/shell/velmora [--taps 500] [--blocks 5] [--gap-ms 30]
"""
import argparse
import json
import os
import random
import selectors
import socket
import statistics
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from remote_e2e import SilentPeer, free_port, started_with_server  # noqa: E402
from run_e2e import Harness, wait_for, windows_named, write_png  # noqa: E402

HOTKEY = "ctrl+alt+k"
ITEM_KEY = "bench/p.png"  # the item's entry in the state document's "keys"
OVERLAY_TITLE = "Velmora"
SHOW = {"action": "key", "key": HOTKEY}
HIDE = {"action": "key", "key": HOTKEY, "hide": True}


def peer_room(h):
    """A room whose one section holds a picture on HOTKEY; answers app.json's room fields."""
    workspace = os.path.join(h.home, "bench_ws")
    room = os.path.join(workspace, "直播间_测")
    section = os.path.join(room, "bench")
    os.makedirs(section)
    write_png(os.path.join(section, "p.png"), 64, 64, (40, 90, 200, 255))
    with open(os.path.join(room, "直播间_测_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_测 大纲\n\n## 0001. bench\n@path:bench\n@keys:\n\t1=图,%s,p.png\n" % HOTKEY)
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump({ITEM_KEY: {"visible": False, "pos": [100, 100], "size": [128, 128]}}, f)
    return {"workspace": workspace, "rooms": ["测"], "current_room": "测"}


def instance(args, tag):
    """A harness for one more program instance: own folders and instance name."""
    h = Harness(args)
    h.env["VELMORA_INSTANCE_NAME"] += "-" + tag
    return h


class Post:
    """A keep-alive HTTP/1.1 connection that sends small JSON POSTs."""

    def __init__(self, port, path):
        self.port = port
        self.path = path
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def request(self, body):
        data = json.dumps(body, separators=(",", ":")).encode()
        return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % (self.path.encode(), self.port, len(data))) + data

    def answered(self):
        """Reads what arrived; true once one whole answer is in (then forgets it)."""
        self.buf += self.sock.recv(65536)
        head_end = self.buf.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        length = 0
        for line in self.buf[:head_end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(self.buf) < head_end + 4 + length:
            return False
        status = self.buf.split(b" ", 2)[1]
        assert status == b"200", self.buf[:head_end]
        self.buf = self.buf[head_end + 4 + length:]
        return True


class Events:
    """One peer's event stream; `frames()` answers the item's visibility of each
    state frame that arrived since the last call."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.buf = b""
        self.head_done = False

    def frames(self):
        chunk = self.sock.recv(1 << 20)
        assert chunk, "an event stream closed"
        self.buf += chunk
        if not self.head_done:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return []
            self.buf = self.buf[end + 4:]
            self.head_done = True
        out = []
        while True:
            end = self.buf.find(b"\n\n")
            if end < 0:
                return out
            event, self.buf = self.buf[:end], self.buf[end + 2:]
            for line in event.split(b"\n"):
                if not line.startswith(b"data: "):
                    continue
                doc = json.loads(line[6:])
                if doc.get("type") == "state":
                    out.append(doc.get("keys", {}).get(ITEM_KEY, {}).get("visible"))


class Bench:
    def __init__(self, peers, watches):
        self.peer_ports = peers
        self.watches = watches  # Events per peer, same order
        self.sel = selectors.DefaultSelector()
        for i, w in enumerate(watches):
            self.sel.register(w.sock, selectors.EVENT_READ, i)
        self.visible = [False] * len(peers)  # the item's state at each peer

    def drain(self, seconds):
        """Reads whatever the streams carry for `seconds` (frames of earlier work)."""
        end = time.perf_counter() + seconds
        while True:
            left = end - time.perf_counter()
            if left <= 0:
                return
            for key, _ in self.sel.select(left):
                if isinstance(key.data, int):
                    self.watches[key.data].frames()

    def tap(self, posts, watched):
        """Sends, on each of `posts` at once, the show or hide that flips the item at
        the `watched` peers (all in the same state); answers {peer index: ms until
        its frame}, timed from just before the first send."""
        want = not self.visible[watched[0]]
        assert all(self.visible[k] != want for k in watched), self.visible
        data = [p.request(SHOW if want else HIDE) for p in posts]
        for n, p in enumerate(posts):
            self.sel.register(p.sock, selectors.EVENT_READ, ("post", n))
        got = {}
        answered = [False] * len(posts)
        t0 = time.perf_counter()
        for p, d in zip(posts, data):
            p.sock.sendall(d)
        try:
            while len(got) < len(watched) or not all(answered):
                events = self.sel.select(5.0)
                now = time.perf_counter()
                assert events, "no state frame within 5 s (have %s of %s)" % (sorted(got), watched)
                for key, _ in events:
                    if isinstance(key.data, tuple):
                        n = key.data[1]
                        answered[n] = posts[n].answered() or answered[n]
                        continue
                    seen = self.watches[key.data].frames()
                    if key.data in watched and key.data not in got and want in seen:
                        got[key.data] = (now - t0) * 1000.0
        finally:
            for p in posts:
                self.sel.unregister(p.sock)
        for k in watched:
            self.visible[k] = want
        return got


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def line(name, values):
    return "  %-26s median %6.3f ms  p99 %6.3f ms  (n=%d)" % (name, statistics.median(values), pct(values, 0.99),
                                                            len(values))


def measure(args, peer_ports, controllers):
    bench = Bench(peer_ports, [Events(p) for p in peer_ports])
    bench.drain(0.5)
    direct_posts = [Post(p, "/api/action") for p in peer_ports]
    relay_posts = {m: Post(p, "/api/relay") for m, p in controllers.items()}
    everyone = [0, 1, 2]

    # Each peer makes its overlay window once; from here taps show and hide it.
    bench.tap([relay_posts["relay"]], everyone)
    wait_for("the three overlay windows", lambda: len(windows_named(OVERLAY_TITLE)) == 3, bound=60)
    bench.tap([relay_posts["relay"]], everyone)
    wait_for("the overlay windows to hide", lambda: not windows_named(OVERLAY_TITLE), bound=30)
    for mode in ("silent", "relay"):
        for _ in range(20):
            bench.tap([relay_posts[mode]], everyone)
    for _ in range(20):
        bench.tap(direct_posts, everyone)
    for t in range(60):
        bench.tap([direct_posts[t // 2 % 3]], [t // 2 % 3])
    bench.drain(1.0)

    load_before = os.getloadavg()
    modes = ["direct", "direct3", "relay", "silent"]
    results = {m: {0: [], 1: [], 2: []} for m in modes}
    slowest = {m: [] for m in modes}
    # Even blocks: each mode ends a block with the item hidden everywhere.
    pairs = args.taps // 2
    sizes = [2 * (pairs // args.blocks + (1 if b < pairs % args.blocks else 0)) for b in range(args.blocks)]
    rng = random.Random(14)
    tapped = 0
    for size in sizes:
        order = modes[:]
        rng.shuffle(order)
        for mode in order:
            for _ in range(size):
                if mode == "direct":
                    k = tapped // 2 % 3  # a show and its hide at the same peer
                    got = bench.tap([direct_posts[k]], [k])
                elif mode == "direct3":
                    got = bench.tap(direct_posts, everyone)
                else:
                    got = bench.tap([relay_posts[mode]], everyone)
                tapped += 1
                for k, ms in got.items():
                    results[mode][k].append(ms)
                slowest[mode].append(max(got.values()))
                if args.gap_ms > 0:
                    bench.drain(args.gap_ms / 1000.0)
    load_after = os.getloadavg()

    return {"results": results, "slowest": slowest, "load_before": load_before, "load_after": load_after}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--taps", type=int, default=500, help="taps per mode")
    ap.add_argument("--blocks", type=int, default=5, help="interleaved blocks per mode")
    ap.add_argument("--gap-ms", type=float, default=30.0, help="pause after each tap")
    args = ap.parse_args()
    args.case = "relaybench"
    harnesses = []
    silent = SilentPeer()
    try:
        peer_ports = []
        for k in range(3):
            h = instance(args, "peer%d" % k)
            harnesses.append(h)
            port = free_port()
            started_with_server(h, port, peer_room(h))
            peer_ports.append(port)
        addrs = [{"name": "", "group": "", "addr": "127.0.0.1:%d" % p, "discovered": False} for p in peer_ports]
        controllers = {}
        for mode, extra in (("relay", []), ("silent", [silent.addr])):
            h = instance(args, mode)
            harnesses.append(h)
            port = free_port()
            peers = addrs + [{"name": "", "group": "", "addr": a, "discovered": False} for a in extra]
            started_with_server(h, port, {"is_controller": True, "controller_also_plays": False, "peers": peers})
            controllers[mode] = port

        # The figures are taken in a child process of its own: this one pumps the
        # programs' output on threads that would compete for the interpreter lock.
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            code = 1
            try:
                with os.fdopen(write_end, "w") as out:
                    json.dump(measure(args, peer_ports, controllers), out)
                code = 0
            except BaseException:  # noqa: B902 - reported, then the child ends
                # Straight to the descriptor: a pump thread of the parent may have held sys.stderr's lock.
                os.write(2, traceback.format_exc().encode())
            finally:
                os._exit(code)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            text = f.read()
        _, status = os.waitpid(pid, 0)
        assert status == 0 and text, "the measuring process failed"
        figures = json.loads(text)
        modes = ["direct", "direct3", "relay", "silent"]
        everyone = ["0", "1", "2"]
        results, slowest = figures["results"], figures["slowest"]
        load_before, load_after = figures["load_before"], figures["load_after"]
        fs_type = subprocess.run(["df", "--output=fstype", harnesses[0].root], capture_output=True,
                                 text=True).stdout.split()[-1:]
        print("relay_bench: tap -> state frame at the peer's event stream, %d taps per mode in %d interleaved"
              " blocks, %.0f ms apart; taps show and hide an existing overlay window; rooms on %s" % (
                  args.taps, args.blocks, args.gap_ms, "".join(fs_type) or "?"))
        print("  load average before %.2f %.2f %.2f, after %.2f %.2f %.2f (%d CPUs)" % (
            *load_before, *load_after, os.cpu_count()))
        titles = {"direct": "direct tap to one peer (frame at that peer)",
                  "direct3": "direct taps to the 3 peers at once (frame at each)",
                  "relay": "relay to 3 peers (frame at each)",
                  "silent": "relay to 3 peers + a silent 4th (frame at each of the 3)"}
        every = {m: [v for k in everyone for v in results[m][k]] for m in modes}
        for mode in modes:
            print(titles[mode])
            print(line("all frames", every[mode]))
            for k in everyone:
                print(line("peer " + k, results[mode][k]))
            if mode != "direct":
                print(line("slowest peer of each tap", slowest[mode]))
        for mode in ("relay", "silent"):
            for base in ("direct", "direct3"):
                print("%-6s adds over %-7s median %+7.3f ms, p99 %+7.3f ms" % (
                    mode, base, statistics.median(every[mode]) - statistics.median(every[base]),
                    pct(every[mode], 0.99) - pct(every[base], 0.99)))
    finally:
        silent.close()
        for h in reversed(harnesses):
            h.cleanup()


if __name__ == "__main__":
    main()
