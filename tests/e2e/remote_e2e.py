#!/usr/bin/env python3
"""End-to-end checks of the LAN server's cue taps, pointer and relay routes in
the real program on the X server of xvfb-run.

tap: a phone's tap shows and hides an overlay window on the X screen and its
frame reaches an open event stream; a hotkey pressed right after a tap acts on
what the tap did (the window follows the cues in order).

pointer: /api/pointer moves the real pointer (xdotool reads it back) and types
into a headed Debian chromium window through the program's X injector.
relay: a controller instance, a peer instance and loopback stub peers (one
recording, one that never answers), each instance with its own folders,
instance name and port.
relay_outage: a peer program stopped with SIGSTOP for 20 s while the controller
program relays a tap a second; after SIGCONT nothing older than the bound plays.
The same once the controller has restarted and once the peer has restarted.
relay_orders, relay_orders_peer: the other orders of stop, restart, resume
and the new run's clock (the order table), 16 taps while stopped in each.
relay_poison: a device with the token talks to the peer about the
controller's clock in every way it can; fresh taps play, stale ones do not.

Usage: remote_e2e.py CASE --velmora PATH [--grab-key PATH]
"""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from run_e2e import (BOUND, COMMAND_JS, SETTINGS_TITLE, Harness, free_port, picture_room, request,  # noqa: E402
                     run_cases, server_up, settings_page, shown_in_state, start_openbox, started_on_lan,
                     tray_icon_window, open_tray_menu, wait_for, windows_named, write_png, xdotool)


def pointer(port, **body):
    status, text = request(port, "POST", "/api/pointer", body)
    assert (status, text) == (200, '{"ok":true}'), (status, text)


def started_with_server(h, port, config=None, host="127.0.0.1"):
    h.prepare_workspace()
    if config:
        path = os.path.join(h.app_data, "app.json")
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
        cfg.update(config)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(cfg, f)
    if port == 9876 and os.environ.get("REMOTE_E2E_DEFAULT_PORT"):
        h.env.pop("VELMORA_WEB_PORT", None)  # the program's own default
    else:
        h.env["VELMORA_WEB_PORT"] = str(port)
    p = h.started()
    wait_for("the LAN server on %d" % port, lambda: server_up(port, host))
    return p


class RecordingPeer:
    """A stub peer answering every request {"ok":true}, recording (method, path, body, token)."""

    def __init__(self, state_body='{"type":"state","who":"stub"}'):
        self.seen = []
        self.clocks = []  # (token, X-Relay-Clock) of every clock post, apart from the input in `seen`
        seen, clocks = self.seen, self.clocks

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self, body):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(n).decode()
                if self.path == "/api/relay_clock":
                    clocks.append((self.headers.get("X-Control-Token"), self.headers.get("X-Relay-Clock")))
                else:
                    seen.append(("POST", self.path, body, self.headers.get("X-Control-Token")))
                self._answer('{"ok":true}')

            def do_GET(self):
                seen.append(("GET", self.path, "", self.headers.get("X-Control-Token")))
                self._answer(state_body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.addr = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class SilentPeer:
    """Takes connections into its backlog and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


def mouse_location():
    r = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True, timeout=BOUND)
    return dict(line.split("=", 1) for line in r.stdout.split())


# --- cases ---------------------------------------------------------------------------

def case_pointer(h):
    port = free_port()
    started_with_server(h, port)
    pointer(port, action="rmove", x=0.25, y=0.5)
    wait_for("the pointer at 480,540", lambda: (lambda m: (m["X"], m["Y"]) == ("480", "540"))(mouse_location()))
    pointer(port, action="rmove", x=-3, y=7)
    wait_for("the pointer clamped", lambda: (lambda m: (m["X"], m["Y"]) == ("0", "1079"))(mouse_location()))

    # A headed chromium over the whole screen; without a window manager keys follow the pointer.
    profile = tempfile.mkdtemp(prefix="velmora-chromium-")
    page = "data:text/html,<textarea id=t style='position:fixed;inset:0;width:100%;height:100%'></textarea>"
    try:
        tab = headed_chromium(h, profile, page, "1920,1080")
        wait_for("the textarea", lambda: tab.evaluate("!!document.getElementById('t')"))
        pointer(port, action="rmove", x=0.5, y=0.5)
        pointer(port, action="rdown", x=0.5, y=0.5)
        pointer(port, action="rup", x=0.5, y=0.5)
        wait_for("the textarea focused", lambda: tab.evaluate("document.activeElement.id === 't'"))
        pointer(port, action="rtext", text="你好😀")
        wait_for("the typed text", lambda: tab.evaluate("document.getElementById('t').value") == "你好😀")
        pointer(port, action="rkey", code="KeyA", ctrl=True)
        pointer(port, action="rtext", text="x")
        wait_for("select-all replaced by x", lambda: tab.evaluate("document.getElementById('t').value") == "x")
        # Back-to-back batches while the first one's key codes still settle:
        # repeated characters reuse their code, new ones take other spares.
        pointer(port, action="rtext", text="世界")
        pointer(port, action="rtext", text="界世😀")
        try:
            wait_for("both batches typed", lambda: tab.evaluate("document.getElementById('t').value") == "x世界界世😀")
        except AssertionError:
            print("VALUE", repr(tab.evaluate("document.getElementById('t').value")))
            raise
        tab.close()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def headed_chromium(h, profile, url, size):
    """Debian's chromium, headed, showing `url` as an app window of `size`
    ("W,H") at the screen's corner, with its profile in `profile`: its page
    over DevTools once listed."""
    dt_port = free_port()
    h.spawn(["/usr/bin/chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-sync",
             "--disable-background-networking", "--disable-component-update", "--user-data-dir=" + profile,
             "--remote-debugging-port=%d" % dt_port, "--window-position=0,0", "--window-size=" + size,
             "--app=" + url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pages = wait_for("chromium's page", lambda: [p for p in cdp.list_pages(dt_port)
                                                 if p.get("type") == "page" and p["url"].startswith(url[:5])]
                     if _reachable(dt_port) else None)
    return cdp.Page(pages[0]["webSocketDebuggerUrl"])


def _reachable(port):
    try:
        cdp.list_pages(port)
        return True
    except OSError:
        return False


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def case_relay(h):
    peer_h = Harness(h.args)  # a second program instance: own folders, instance name, port
    peer_h.env["VELMORA_INSTANCE_NAME"] += "-peer"
    stubs = [RecordingPeer(), RecordingPeer('{"type":"state","who":"stub2"}')]
    silent = SilentPeer()
    try:
        peer_port = free_port()
        started_with_server(peer_h, peer_port)
        port = 9876 if os.environ.get("REMOTE_E2E_DEFAULT_PORT") else free_port()
        peers = [{"name": "甲", "group": "", "addr": stubs[0].addr, "discovered": False},
                 {"name": "乙", "group": "", "addr": "127.0.0.1:%d" % peer_port, "discovered": False},
                 {"name": "丙", "group": "", "addr": stubs[1].addr, "discovered": False}]
        p = started_with_server(h, port, {"is_controller": True, "controller_also_plays": True, "peers": peers})

        # "__mt" 1: only the second peer (a program), even with also-plays.
        assert request(port, "POST", "/api/relay", {"action": "set_section", "index": 1, "__mt": 1}) == \
            (200, '{"ok":true}')
        wait_for("the peer program to follow", lambda: json.loads(request(peer_port, "GET", "/api/state")[1])
                 .get("current_section") == 1)
        time.sleep(0.3)  # nothing reaches the stubs
        assert stubs[0].seen == [] and stubs[1].seen == [], (stubs[0].seen, stubs[1].seen)
        assert json.loads(request(port, "GET", "/api/state")[1]).get("current_section", 0) == 0

        # "all" with also-plays: every peer and this machine; no "__mt" forwarded.
        request(port, "POST", "/api/relay", {"action": "set_section", "index": 0, "__mt": "all"})
        for s in stubs:
            wait_for("a stub peer to get the relay", lambda: len(s.seen) == 1)
            assert s.seen[0][:3] == ("POST", "/api/action", '{"action":"set_section","index":0}'), s.seen
        request(port, "POST", "/api/relay", {"action": "set_section", "index": 1, "__mt": "all"})
        wait_for("this machine to play it too", lambda: json.loads(request(port, "GET", "/api/state")[1])
                 .get("current_section") == 1)
        for s in stubs:
            wait_for("the second relay at a stub peer", lambda: len(s.seen) == 2)
        # 7: answered, nothing sent.
        before = [len(s.seen) for s in stubs]
        assert request(port, "POST", "/api/relay", {"action": "set_section", "index": 0, "__mt": 7}) == \
            (200, '{"ok":true}')
        time.sleep(0.3)  # nothing is sent
        assert [len(s.seen) for s in stubs] == before

        # Peer state: the last "i" wins, "+2" reads peer 2, out of range 404.
        assert json.loads(request(port, "GET", "/api/peer_state?i=1&i=x")[1]) == {"type": "state", "who": "stub"}
        assert json.loads(request(port, "GET", "/api/peer_state?i=+2")[1]) == {"type": "state", "who": "stub2"}
        assert json.loads(request(port, "GET", "/api/peer_state?i=1")[1]).get("type") == "state"
        assert request(port, "GET", "/api/peer_state?i=3")[0] == 404
        # Each peer hears the controller's clock every few seconds, input or not.
        for s in stubs:
            wait_for("two clock posts at a stub peer", lambda: len(s.clocks) >= 2)
            token, clock = s.clocks[-1]
            sender, ms = clock.split(" ")
            # The token the relayed input carries (the controller's own).
            assert token == s.seen[0][3] and len(sender) == 16 and int(ms) > 0, (s.clocks[-1], s.seen[0])
    finally:
        for s in stubs:
            s.close()
    try:
        # A silent peer: input to the recording peer keeps its order and does not wait.
        p.stop()
        rec = RecordingPeer()
        stubs.append(rec)
        port = free_port()
        cfg = {"peers": [{"name": "", "group": "", "addr": silent.addr, "discovered": False},
                         {"name": "", "group": "", "addr": rec.addr, "discovered": False}]}
        with open(os.path.join(h.app_data, "app.json"), encoding="utf-8") as f:
            full = json.load(f)
        full.update(cfg)
        full["controller_also_plays"] = False
        with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
            json.dump(full, f)
        h.env["VELMORA_WEB_PORT"] = str(port)
        p = h.started()
        wait_for("the LAN server", lambda: server_up(port))
        sent = [{"action": "rdown", "x": 0.1, "y": 0.1}] + \
               [{"action": "rmove", "x": i / 20, "y": 0.2} for i in range(20)] + \
               [{"action": "rup", "x": 0.3, "y": 0.3}, {"action": "rtext", "text": "好"}]
        for body in sent:
            request(port, "POST", "/api/relay_ptr", dict(body, __mt="all"))
        wait_for("every input at the live peer", lambda: len(rec.seen) == len(sent))
        # The silent peer never proves the clock, so its first input waits at
        # the front of its queue until it is too old and is dropped (one line).
        # The live peer had all 23 before that: input queued behind the silent
        # peer's would have waited there as long, and been dropped as well.
        drop = p.has_line("[relay] 受控机 %s 丢弃" % silent.addr, stderr=True)
        assert not drop, ("the silent peer's input was dropped before the live peer had all", drop, rec.seen)
        wait_for("the silent peer's input dropped", lambda: p.has_line("[relay] 受控机 %s 丢弃" % silent.addr, stderr=True))
        expected = [json.dumps(b, separators=(",", ":"), sort_keys=True, ensure_ascii=False) for b in sent]
        assert [s[2] for s in rec.seen] == expected, rec.seen

        # The silent peer's state: 502 after about 1.5 s.
        t0 = time.monotonic()
        status, body = request(port, "GET", "/api/peer_state?i=0", timeout=60)
        took = time.monotonic() - t0
        assert status == 502 and body.startswith('{"ok":false,"msg":"拉取失败: '), (status, body)
        assert took >= 1.3, took
        # 200 relays to the silent peer keep the thread count bounded.
        base = thread_count(p.proc.pid)
        most = base
        for _ in range(200):
            request(port, "POST", "/api/relay", {"action": "set_section", "index": 0, "__mt": 0})
            most = max(most, thread_count(p.proc.pid))
        assert most <= base + 3, (base, most)

    finally:
        for s in stubs:
            s.close()
        silent.close()
        peer_h.cleanup()


def case_relay_netns(h):
    """The relay case in a private network namespace (loopback only), the
    controller on the default port 9876."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        print("skip: unshare -n needs root and ip")
        return
    env = dict(os.environ, REMOTE_E2E_DEFAULT_PORT="1")
    r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                        os.path.abspath(__file__), "relay", "--velmora", h.args.velmora], env=env,
                       timeout=BOUND * 10)
    assert r.returncode == 0, r.returncode


class EventFrames:
    """An open event stream of a server: every "data:" frame it sends, parsed,
    with the monotonic time it arrived."""

    def __init__(self, port, host="127.0.0.1"):
        self.frames = []
        self.sock = socket.create_connection((host, port), timeout=BOUND)
        self.sock.sendall(("GET /api/events HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, port)).encode())
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            at = time.monotonic()
            buf += chunk
            while b"\n\n" in buf:
                frame, buf = buf.split(b"\n\n", 1)
                for line in frame.split(b"\n"):
                    if line.startswith(b"data: "):
                        try:
                            self.frames.append((at, json.loads(line[6:])))
                        except ValueError:
                            pass

    def sections(self):
        return [(at, f["index"]) for at, f in list(self.frames) if f.get("type") == "section"]

    def close(self):
        self.sock.close()


def listening(port):
    """Whether a socket listens on TCP `port` of this machine (the kernel's table, no connection made)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def connectable(host, port):
    """Whether a TCP connection to `host`:`port` is taken (closed at once)."""
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


def post_as(port, path, body, headers=(), source=None, timeout=BOUND, host="127.0.0.1"):
    """POST to `host`:`port` from `source` (another loopback address: another
    device) with extra headers; answers (status, {lower-case header: value}, text)."""
    import http.client
    conn = http.client.HTTPConnection(host, port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        data = body if isinstance(body, str) else json.dumps(body)
        conn.request("POST", path, body=data.encode(), headers=dict(headers, **{"Content-Type": "application/json"}))
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8")
    finally:
        conn.close()


class RelayPair:
    """A controller program relaying to a peer program (each with its own
    folders, instance name and port), the peer's event stream read, and the
    taps of the test: each a set_section with its own index, relayed to the
    peer alone, timed from the moment the controller was asked.

    A row of the order table: the peer stopped (SIGSTOP) at some point of a
    controller's or the peer's new run, 16 taps a second while it is stopped,
    then it runs again (SIGCONT): no tap older than the bound (plus a slack for
    the machine's load) may take effect, and fresh taps after it arrive in
    order."""

    # A tap's age is measured to its frame at this script, which a loaded
    # machine delays: 2 s of slack over the peer's 3 s bound (a stale tap of
    # the fault is 5-20 s old).
    MAX_AGE, SLACK = 3.0, 2.0
    PROVEN = "[relay] 受控机 127.0.0.1:%d 已确认本机时钟"

    def __init__(self, h, token=None, extra_peers=(), links=None):
        """`links` (netns_links.Links): each program in a network namespace of
        its own, the controller reaching the peer over the link that can be cut;
        else both on this machine's loopback."""
        self.h = h
        self.token = token
        self.extra_peers = list(extra_peers)
        self.peer_h = Harness(h.args)
        self.peer_h.env["VELMORA_INSTANCE_NAME"] += "-peer"
        self.peer_port = free_port()
        self.links = links
        # Where the phone (this script) reaches each program, and where the controller reaches the peer.
        self.ctl_host = self.peer_host = self.peer_from_ctl = "127.0.0.1"
        if links:
            h.prefix = links.prefix(links.ctl)
            self.peer_h.prefix = links.prefix(links.peer)
            self.ctl_host, self.peer_host = links.PHONE_CTL[1], links.PHONE_PEER[1]
            self.peer_from_ctl = links.CTL_PEER[1]
        self.port = None
        self.peer = self.ctl = self.frames = None
        self.frozen = False
        self.sent = {}  # tap index -> monotonic time the controller was asked
        self.rows = []  # (row, stale taps played, held taps played, held taps)

    def headers(self):
        return {"X-Control-Token": self.token} if self.token else {}

    def start_peer(self, then_freeze=False):
        """The peer program; with `then_freeze` stopped as soon as it listens and
        its event stream is read, before a clock post of the controller can reach it."""
        cfg = {"control_token": self.token} if self.token else {}
        if self.peer is None:
            self.peer_h.prepare_workspace()
            path = os.path.join(self.peer_h.app_data, "app.json")
            with open(path, encoding="utf-8") as f:
                full = json.load(f)
            full.update(cfg)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(full, f)
        self.peer_h.env["VELMORA_WEB_PORT"] = str(self.peer_port)
        if self.frames:
            self.frames.close()
        self.peer = self.peer_h.started()
        if self.links:
            wait_for("the peer listening", lambda: connectable(self.peer_host, self.peer_port), step=0.005)
        else:
            wait_for("the peer listening", lambda: listening(self.peer_port), step=0.005)
        self.frames = EventFrames(self.peer_port, self.peer_host)
        wait_for("the peer's event stream", lambda: self.peer.has_line("[web] SSE 客户端已连接", stderr=True),
                 step=0.002)
        if then_freeze:
            self.freeze()
        else:
            wait_for("the peer's LAN server", lambda: server_up(self.peer_port, self.peer_host))

    def start_controller(self, wait=True):
        """A new controller run (a new relay clock); `wait`: until its LAN server answers."""
        first = self.ctl is None
        if self.ctl is not None:
            self.ctl.stop()
        self.port = free_port()
        if first:
            peers = [{"name": "", "group": "", "addr": "%s:%d" % (self.peer_from_ctl, self.peer_port),
                      "discovered": False}]
            peers += [{"name": "", "group": "", "addr": a, "discovered": False} for a in self.extra_peers]
            cfg = {"is_controller": True, "controller_also_plays": False, "peers": peers}
            if self.token:
                cfg["control_token"] = self.token
            self.ctl = started_with_server(self.h, self.port, cfg, self.ctl_host)
            return
        self.h.env["VELMORA_WEB_PORT"] = str(self.port)
        self.ctl = self.h.start()
        if wait:
            self.wait_controller()

    def wait_controller(self):
        wait_for("the controller's LAN server", lambda: server_up(self.port, self.ctl_host))

    def freeze(self):
        os.kill(self.peer.proc.pid, signal.SIGSTOP)
        self.frozen = True

    def resume(self):
        os.kill(self.peer.proc.pid, signal.SIGCONT)
        self.frozen = False

    def tap(self, index):
        self.sent[index] = time.monotonic()
        status, _, text = post_as(self.port, "/api/relay", {"action": "set_section", "index": index, "__mt": 0},
                                  self.headers(), host=self.ctl_host)
        assert (status, text) == (200, '{"ok":true}'), (status, text)

    def played(self):
        return [i for _, i in self.frames.sections()]

    def reaches_peer(self, index, bound=BOUND):
        """A tap through the controller, waited for at the peer: this controller
        run's input goes to the peer now."""
        self.tap(index)
        wait_for("tap %d at the peer" % index, lambda: index in self.played(), bound)

    def held_taps(self, first, n=16):
        """`n` taps a second apart; their indices."""
        t0 = time.monotonic()
        held = list(range(first, first + n))
        for k, index in enumerate(held):
            self.tap(index)
            time.sleep(max(0.0, t0 + k + 1 - time.monotonic()))
        return held

    def judge(self, row, held, first_after):
        """After the peer runs again: fresh taps reach it in order, and no held
        tap older than the bound took effect."""
        after = list(range(first_after, first_after + 4))
        for index in after:
            self.tap(index)
            time.sleep(0.3)
        wait_for("the taps after the outage at the peer (%s)" % row, lambda: set(after) <= set(self.played()))
        # Anything still late would land within the bound.
        time.sleep(self.MAX_AGE)
        order = [i for i in self.played() if i in after]
        assert order == after, (row, order)
        played = [(at - self.sent[i], i) for at, i in self.frames.sections() if i in held]
        stale = [(round(age, 2), i) for age, i in played if age > self.MAX_AGE + self.SLACK]
        self.rows.append((row, len(stale), len(played), len(held)))
        print("%s: %d of %d held taps took effect (ages %s), %d stale" % (
            row, len(played), len(held), [round(a, 2) for a, _ in played], len(stale)), flush=True)
        return stale

    def close(self):
        if self.frozen and self.peer is not None:
            self.resume()
        if self.frames:
            self.frames.close()
        self.peer_h.cleanup()
        for row, stale, played, held in self.rows:
            print("row | %s | %d stale of %d played of %d held" % (row, stale, played, held))


def check_rows(pair, rows):
    """Runs each (name, steps) row on `pair`; every row must play 0 stale taps
    (all rows run before the verdict, so one run shows the whole table)."""
    failed = []
    for n, (name, steps) in enumerate(rows):
        stale = steps(pair, 1000 * (n + 1))
        if stale:
            failed.append((name, stale))
    assert not failed, failed
    assert pair.peer.alive() and pair.ctl.alive()


def row_steady(pair, base):
    """The controller's run proven to the peer; the peer stopped; taps; it runs again."""
    pair.reaches_peer(base)
    pair.freeze()
    held = pair.held_taps(base + 100)
    pair.resume()
    return pair.judge("steady: proven, peer stopped, taps, resumed", held, base + 200)


def row_stopped_then_controller_restarts(pair, base):
    """The peer stopped; the controller restarts (a new run, its clock posts held
    by the stopped peer's kernel with the taps); it runs again."""
    pair.reaches_peer(base)
    pair.freeze()
    pair.start_controller()
    held = pair.held_taps(base + 100)
    pair.resume()
    return pair.judge("peer stopped, then the controller restarted, taps, resumed", held, base + 200)


def row_restart_proof_then_stopped(pair, base):
    """The controller restarts and its new run reaches the peer; then the peer stops."""
    pair.start_controller()
    pair.reaches_peer(base)
    pair.freeze()
    held = pair.held_taps(base + 100)
    pair.resume()
    return pair.judge("controller restarted, its run reached the peer, then the peer stopped", held, base + 200)


def row_stopped_before_first_clock_post(pair, base):
    """The controller's program starts; the peer stops before its server's first clock post."""
    pair.reaches_peer(base)
    pair.start_controller(wait=False)
    pair.freeze()
    pair.wait_controller()
    held = pair.held_taps(base + 100)
    pair.resume()
    return pair.judge("controller started, peer stopped before its first clock post, taps, resumed", held, base + 200)


def row_two_restarts_while_stopped(pair, base):
    """The peer stopped; the controller restarts twice, taps from both runs."""
    pair.reaches_peer(base)
    pair.freeze()
    pair.start_controller()
    held = pair.held_taps(base + 100, 8)
    pair.start_controller()
    held += pair.held_taps(base + 150, 8)
    pair.resume()
    return pair.judge("peer stopped, the controller restarted twice, taps from both runs, resumed", held, base + 200)


def row_stopped_again_at_once(pair, base):
    """The peer stopped; the controller restarts; the peer runs and is stopped
    again at once (before or while the new run's clock reaches it); taps; resumed."""
    pair.reaches_peer(base)
    pair.freeze()
    pair.start_controller()
    held = pair.held_taps(base + 100, 8)
    pair.resume()
    pair.freeze()
    held += pair.held_taps(base + 150, 8)
    pair.resume()
    return pair.judge("peer stopped, controller restarted, peer ran and stopped again at once, taps, resumed",
                      held, base + 200)


def row_peer_restarts_stopped_before_clock(pair, base):
    """The peer restarts (it forgets every clock) and stops as soon as it
    listens, before a clock post of the controller reaches it; taps; resumed."""
    pair.reaches_peer(base)
    proofs = pair.ctl.count_lines(pair.PROVEN % pair.peer_port, stderr=True)
    pair.peer.stop()
    pair.start_peer(then_freeze=True)
    held = pair.held_taps(base + 100)
    before_resume = pair.ctl.count_lines(pair.PROVEN % pair.peer_port, stderr=True)
    pair.resume()
    print("the controller's clock proven to the restarted peer before it stopped: %s"
          % ("yes" if before_resume > proofs else "no"))
    return pair.judge("peer restarted, stopped before any clock post reached it, taps, resumed", held, base + 200)


def row_peer_restarts_then_stopped(pair, base):
    """The peer restarts and the controller's input reaches it; then it stops."""
    pair.peer.stop()
    pair.start_peer()
    pair.reaches_peer(base)
    pair.freeze()
    held = pair.held_taps(base + 100)
    pair.resume()
    return pair.judge("peer restarted, the controller's run reached it, then it stopped", held, base + 200)


def case_relay_outage(h):
    """A peer program stopped (SIGSTOP) while the controller program relays a
    tap a second: its kernel takes and holds the requests meanwhile. Once it
    runs again, no relayed input older than the 3 s bound takes effect on it,
    the released button relayed during the outage does, and the taps after it
    do, in order. Then the same once the controller has restarted and once the
    peer has restarted, each new run's input having reached the peer first."""
    pair = RelayPair(h)
    try:
        pair.start_peer()
        pair.start_controller()
        for index in (1, 2, 3):
            pair.reaches_peer(index)
        # A button pressed at the middle before the stop: its release while
        # stopped is what must never be dropped.
        post_as(pair.port, "/api/relay_ptr", {"action": "rdown", "x": 0.5, "y": 0.5, "__mt": 0})
        wait_for("the pressed button at the peer (the pointer at 50%)",
                 lambda: (lambda m: abs(int(m["X"]) - 959) <= 1 and abs(int(m["Y"]) - 539) <= 1)(mouse_location()))
        pair.freeze()
        held = []
        t0 = time.monotonic()
        for n in range(20):
            index = 100 + n
            held.append(index)
            pair.tap(index)
            if n == 5:  # too old once the peer runs: dropped
                post_as(pair.port, "/api/relay_ptr", {"action": "rmove", "x": 0.2, "y": 0.2, "__mt": 0})
            if n == 6:  # a release: never dropped
                post_as(pair.port, "/api/relay_ptr", {"action": "rup", "x": 0.8, "y": 0.8, "__mt": 0})
            if n == 10:
                # The stopped peer's state is read apart from the taps waiting
                # for it (the order is held by the core test
                # PeerStateIsReadApartFromQueuedRelays): a 502, not a hang.
                t1 = time.monotonic()
                status, body = request(pair.port, "GET", "/api/peer_state?i=0", timeout=60)
                took = time.monotonic() - t1
                assert status == 502 and body.startswith('{"ok":false,"msg":"拉取失败: '), (status, body)
                print("peer state of the stopped peer behind the waiting taps: 502 after %.2f s" % took)
            time.sleep(max(0.0, t0 + n + 1 - time.monotonic()))
        pair.resume()
        stale = pair.judge("steady, 20 taps and a pointer release while stopped", held, 200)
        wait_for("the released button at the peer (the pointer at 80%)",
                 lambda: (lambda m: abs(int(m["X"]) - 1535) <= 1 and abs(int(m["Y"]) - 863) <= 1)(mouse_location()))
        assert not stale, stale
        assert pair.peer.has_line("[relay] 丢弃一个过时", stderr=True), "the peer logged no dropped request"
        assert pair.ctl.has_line("[relay] 受控机 127.0.0.1:%d 丢弃" % pair.peer_port, stderr=True), \
            "the controller logged no drop"
        check_rows(pair, [("controller restarted", row_restart_proof_then_stopped),
                          ("peer restarted", row_peer_restarts_then_stopped)])
    finally:
        pair.close()


def case_relay_orders(h):
    """The orders of stop, restart, resume and the new run's clock the earlier
    case did not try, each with 16 taps while the peer is stopped: the peer
    stopped before the controller restarts (its new run's clock posts held in
    the stopped kernel with the taps), stopped as the controller's program
    starts, two controller runs while stopped, and stopped again at once after
    it ran."""
    pair = RelayPair(h)
    try:
        pair.start_peer()
        pair.start_controller()
        check_rows(pair, [("stopped, then the controller restarts", row_stopped_then_controller_restarts),
                          ("stopped before the first clock post", row_stopped_before_first_clock_post),
                          ("two restarts while stopped", row_two_restarts_while_stopped),
                          ("stopped again at once", row_stopped_again_at_once)])
    finally:
        pair.close()


def case_relay_orders_peer(h):
    """The peer's own new run: restarted and stopped before any clock post of
    the controller reached it, while the controller still relays as to the
    peer's earlier run; and the steady row after it."""
    pair = RelayPair(h)
    try:
        pair.start_peer()
        pair.start_controller()
        check_rows(pair, [("peer restarted, stopped before the clock", row_peer_restarts_stopped_before_clock),
                          ("steady", row_steady)])
    finally:
        pair.close()


def case_relay_poison(h):
    """A device holding the control token talks to a peer program in every way
    it can about a controller's relay clock, from the controller's own address
    and from others: 116 made-up senders (stamps alone, and proven by round
    trips of their own) before the controller restarts behind them; stamps
    60 s ahead with the controller's id; proofs of the controller's id with
    false stamps. After each sequence the controller's fresh taps take effect
    at once, and a stopped peer plays none of 16 stale taps. Every sequence
    runs before the verdict."""
    stub = RecordingPeer()  # a second peer of the controller: its clock posts tell the controller's id
    pair = RelayPair(h, token="k3y", extra_peers=[stub.addr])
    tok = {"X-Control-Token": "k3y"}
    failed = []
    try:
        pair.start_peer()
        pair.start_controller()
        pair.reaches_peer(1)

        def controller_id():
            stub.clocks.clear()
            wait_for("a clock post of this run at the stub", lambda: stub.clocks)
            return stub.clocks[-1][1].split(" ")[0]

        def clock_post(sender, ms, source=None, echo=None):
            headers = dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, ms)})
            if echo:
                headers["X-Relay-Echo"] = echo
            return post_as(pair.peer_port, "/api/relay_clock", "", headers, source)

        def prove(sender, ms_of, source=None):
            """A round trip of a caller's own: the nonce of a clock post echoed at once."""
            status, headers, _ = clock_post(sender, ms_of(), source)
            if "x-relay-nonce" in headers:
                clock_post(sender, ms_of(), source, headers["x-relay-nonce"])

        def real_ms():
            # The controller's clock (CLOCK_BOOTTIME, the same machine): its stamps now.
            return int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000)

        def fresh_and_stale(what, base):
            """The controller's fresh tap takes effect; then 16 taps while the peer is stopped."""
            try:
                pair.reaches_peer(base)
            except AssertionError:
                failed.append((what, "a fresh tap did not take effect within %d s" % BOUND))
                return
            pair.freeze()
            held = pair.held_taps(base + 100)
            pair.resume()
            stale = pair.judge(what, held, base + 200)
            if stale:
                failed.append((what, stale))

        # 116 made-up senders: stamps alone, then proven, from the controller's
        # address and spread over other devices; the controller restarts
        # behind them.
        for n in range(116):
            clock_post("%016x" % (0x5000 + n), real_ms())
        for n in range(116):
            prove("%016x" % (0x6000 + n), real_ms)
            prove("%016x" % (0x7000 + n), real_ms, "127.0.1.%d" % (1 + n % 30))
        pair.start_controller()
        for n in range(116):
            clock_post("%016x" % (0x8000 + n), real_ms())
            prove("%016x" % (0x9000 + n), real_ms, "127.0.1.%d" % (1 + n % 30))
        fresh_and_stale("116 made-up senders, the controller restarted behind them", 1000)

        real = controller_id()
        # 11 clock posts (and 11 relayed-looking requests) stamped 60 s ahead,
        # from the controller's address and from another device.
        for source in (None, "127.0.0.2"):
            for _ in range(11):
                clock_post(real, real_ms() + 60000, source)
                post_as(pair.peer_port, "/api/action", {"action": "set_section", "index": 9},
                        dict(tok, **{"X-Relay-Clock": "%s %d" % (real, real_ms() + 60000), "X-Relay-Max-Age": "3000"}),
                        source)
        fresh_and_stale("stamps 60 s ahead with the controller's id", 2000)
        # Lying proofs of the controller's id: 60 s ahead and 60 s behind.
        for source in (None, "127.0.0.2"):
            for skew in (60000, -60000):
                for _ in range(3):
                    prove(real, lambda: real_ms() + skew, source)
        fresh_and_stale("proofs of the controller's id with stamps 60 s off", 3000)
        assert not failed, failed
        assert pair.peer.alive() and pair.ctl.alive()
    finally:
        stub.close()
        pair.close()


class PagePhone:
    """A phone's remote page as the console sees it: it learns the console's
    clock from its answers (X-Server-Clock) and stamps every tap with its
    moment on that clock (X-Input-Clock); a tap goes without waiting for the
    answer, which is kept (status, or None when none came within 60 s)."""

    def __init__(self, host, port, headers=None):
        self.host, self.port, self.headers = host, port, dict(headers or {})
        self.low = None  # largest proven bound of console - page, ms
        self.answers = {}  # tap index -> status
        self.threads = []
        self.learn()

    def learn(self):
        import http.client
        sent = time.monotonic() * 1000
        conn = http.client.HTTPConnection(self.host, self.port, timeout=BOUND)
        try:
            conn.request("GET", "/api/state")
            r = conn.getresponse()
            r.read()
            clock = r.getheader("X-Server-Clock")
        finally:
            conn.close()
        if clock is None:
            return  # a console that gives no clock: taps go unstamped
        clock = int(clock)
        low = clock - time.monotonic() * 1000
        assert clock - sent >= low
        self.low = low if self.low is None else max(self.low, low)

    def tap(self, path, body, index):
        headers = dict(self.headers)
        if self.low is not None:
            headers["X-Input-Clock"] = str(int(time.monotonic() * 1000 + self.low))

        def send():
            try:
                status, _, _ = post_as(self.port, path, body, headers, host=self.host, timeout=60)
            except OSError:
                status = None
            self.answers[index] = status
        t = threading.Thread(target=send, daemon=True)
        t.start()
        self.threads.append(t)

    def wait_answers(self):
        for t in self.threads:
            t.join(70)


def case_relay_frozen_controller(h):
    """The controller program stopped (SIGSTOP) for 20 s while a phone taps
    once a second, the taps going to the peer program and to the controller
    itself (controller_also_plays): its kernel takes and holds them. Once it
    runs again no tap older than the bound takes effect on either, every held
    tap is answered (refused 410 when too old), and fresh taps play on both."""
    pair = RelayPair(h)
    try:
        pair.start_peer()
        pair.start_controller()
        cfg_path = os.path.join(h.app_data, "app.json")
        # The controller plays what goes to every machine: its own frames count too.
        with open(cfg_path, encoding="utf-8") as f:
            cfg = json.load(f)
        cfg["controller_also_plays"] = True
        with open(cfg_path, "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        pair.start_controller()
        own = EventFrames(pair.port, pair.ctl_host)
        try:
            wait_for("the controller's event stream", lambda: pair.ctl.has_line("[web] SSE 客户端已连接", stderr=True))
            phone = PagePhone(pair.ctl_host, pair.port)
            sent = {}

            def tap(index):
                sent[index] = time.monotonic()
                phone.tap("/api/relay", {"action": "set_section", "index": index, "__mt": "all"}, index)

            def played(frames, index):
                return index in [i for _, i in frames.sections()]
            tap(1)
            wait_for("a tap on both", lambda: played(pair.frames, 1) and played(own, 1))
            os.kill(pair.ctl.proc.pid, signal.SIGSTOP)
            try:
                held = list(range(100, 117))
                t0 = time.monotonic()
                for k, index in enumerate(held):
                    tap(index)
                    time.sleep(max(0.0, t0 + k + 1 - time.monotonic()))
            finally:
                os.kill(pair.ctl.proc.pid, signal.SIGCONT)
            phone.wait_answers()
            phone.learn()
            fresh = list(range(200, 204))
            for index in fresh:
                tap(index)
                time.sleep(0.3)
            wait_for("the fresh taps on both", lambda: all(played(pair.frames, i) and played(own, i) for i in fresh))
            time.sleep(RelayPair.MAX_AGE)  # anything still late would land within the bound: checked that it did not
            limit = RelayPair.MAX_AGE + RelayPair.SLACK
            for name, frames in (("peer", pair.frames), ("controller", own)):
                ages = [(round(at - sent[i], 2), i) for at, i in frames.sections() if i in held]
                late = [a for a in ages if a[0] > limit]
                print("%s: %d of %d held taps took effect, ages %s" % (name, len(ages), len(held), ages), flush=True)
                assert not late, (name, late)
            unanswered = [i for i in held if phone.answers.get(i) is None]
            assert not unanswered, unanswered
            refused = [i for i in held if phone.answers[i] == 410]
            print("held taps refused 410: %d of %d" % (len(refused), len(held)), flush=True)
            assert refused, phone.answers
            assert pair.ctl.has_line("[web] 丢弃一个过时", stderr=True)
        finally:
            own.close()
        assert pair.peer.alive() and pair.ctl.alive()
    finally:
        pair.close()


def case_relay_forged_proof(h):
    """A device with the token at the controller's own address gives the
    controller's place at the peer program up to four made-up ids, proves the
    controller's id with stamps 60 s behind, and the peer is stopped at once
    (SIGSTOP) while the controller relays 16 taps: none of them plays late
    once it runs again, and the controller's fresh taps play after it."""
    stub = RecordingPeer()  # a second peer of the controller: its clock posts tell the controller's id
    pair = RelayPair(h, token="k3y", extra_peers=[stub.addr])
    tok = {"X-Control-Token": "k3y"}
    try:
        pair.start_peer()
        pair.start_controller()
        pair.reaches_peer(1)
        stub.clocks.clear()
        wait_for("a clock post of this run at the stub", lambda: stub.clocks)
        real = stub.clocks[-1][1].split(" ")[0]

        def prove(sender, ms_of):
            headers = dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, ms_of())})
            _, answer, _ = post_as(pair.peer_port, "/api/relay_clock", "", headers)
            headers = dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, ms_of()),
                                   "X-Relay-Echo": answer["x-relay-nonce"]})
            return post_as(pair.peer_port, "/api/relay_clock", "", headers)[1].get("x-relay-proven")

        def real_ms():
            return int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000)
        for n in range(4):
            assert prove("%016x" % (0x6000 + n), real_ms) == "1"
        forged = prove(real, lambda: real_ms() - 60000)
        pair.freeze()
        print("the forged proof was answered proven: %s" % forged, flush=True)
        held = pair.held_taps(100)
        pair.resume()
        stale = pair.judge("evicted, then proven 60 s behind, the peer stopped at once", held, 200)
        assert not stale, stale
        assert pair.peer.alive() and pair.ctl.alive()
    finally:
        stub.close()
        pair.close()


def case_relay_forged_loop(h):
    """A peer program, a controller's clock proven to it from 127.0.0.1 (this
    script plays the controller, proving every second), and a device with the
    token at that same address re-planting a proof of the controller's id 9 s
    behind right after each of the controller's proofs, twelve rounds: once
    the loop has gone on for 6 s, no relayed tap held about 9 s (the ages the
    lie makes look fresh) plays; 11 s after the loop the controller's fresh
    tap plays."""
    tok = {"X-Control-Token": "k3y"}
    port = free_port()
    p = started_with_server(h, port, {"control_token": "k3y"})
    frames = EventFrames(port)
    wait_for("the event stream", lambda: p.has_line("[web] SSE 客户端已连接", stderr=True))
    sender = "00000000c0ffee01"

    def prove(ms_of):
        """One proving exchange; its echo once more when answered unproven, as the program does."""
        headers = dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, ms_of())})
        _, answer, _ = post_as(port, "/api/relay_clock", "", headers)
        for _ in range(2):
            headers = dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, ms_of()),
                                   "X-Relay-Echo": answer["x-relay-nonce"]})
            _, answer, _ = post_as(port, "/api/relay_clock", "", headers)
            if answer.get("x-relay-proven") == "1":
                return True
        return False

    stale = {}  # tap index -> seconds since the loop began
    try:
        began = time.monotonic()
        for round_ in range(12):
            time.sleep(max(0.0, began + round_ - time.monotonic()))  # the pace of the controller's proofs
            assert prove(boot_ms), round_
            prove(lambda: boot_ms() - 9000)
            for k, age in enumerate((9000, 9400, 9800)):
                index = 1000 * (round_ + 1) + k
                stale[index] = time.monotonic() - began
                post_as(port, "/api/action", {"action": "set_section", "index": index},
                        dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, boot_ms() - age),
                                     "X-Relay-Max-Age": "3000", "X-Relay-Proof": "1"}))
        time.sleep(1.0)  # anything still on its way would land now
        played = [(round(stale[i], 1), i) for _, i in frames.sections() if i in stale]
        print("stale taps played (seconds into the loop, index): %s" % played, flush=True)
        assert not [x for x in played if x[0] > 6.0], played
        # The controller's own proofs judge again once the lies stop: a fresh tap plays.
        time.sleep(11.0)  # the conflicts are remembered this long
        assert prove(boot_ms)
        status, _, text = post_as(port, "/api/action", {"action": "set_section", "index": 7},
                                  dict(tok, **{"X-Relay-Clock": "%s %d" % (sender, boot_ms()),
                                               "X-Relay-Max-Age": "3000", "X-Relay-Proof": "1"}))
        assert status == 200, (status, text)
        wait_for("the fresh tap", lambda: 7 in [i for _, i in frames.sections()])
    finally:
        frames.close()
    assert p.alive()


def partition_round(pair, links, told, base, taps_before=4, taps_after=4, quiet=0.0, down=False):
    """One outage of the link between the programs: cut while both run,
    `taps_before` taps (a second apart) during it, the peer restarted, `taps_after`
    taps, `quiet` seconds more; then mended and a tap a second. `told`: the
    controller's event stream. Answers (stale taps played, fresh taps that did
    not reach the new peer, held taps neither played nor told lost)."""
    pair.reaches_peer(base)
    lost_before = len(lost_frames(told))
    links.cut(down)
    held = pair.held_taps(base + 100, taps_before)
    pair.peer.stop()
    pair.start_peer()
    held += pair.held_taps(base + 150, taps_after)
    time.sleep(quiet)
    links.mend()
    mended = time.monotonic()
    fresh = list(range(base + 200, base + 212))
    t0 = time.monotonic()
    for k, index in enumerate(fresh):
        pair.tap(index)
        time.sleep(max(0.0, t0 + k + 1 - time.monotonic()))
    # A tap the relay holds is dropped once older than its bound: by then
    # every fresh tap has arrived or never will.
    try:
        wait_for("the fresh taps at the new peer", lambda: set(fresh) <= set(pair.played()),
                 pair.MAX_AGE + pair.SLACK)
    except AssertionError:
        pass
    time.sleep(pair.MAX_AGE)  # anything still late would land within the bound: checked that it did not
    arrived = {i: at - pair.sent[i] for at, i in pair.frames.sections() if i in fresh}
    missing = [(i, round(pair.sent[i] - mended, 1)) for i in fresh if i not in arrived]
    stale = [(round(at - pair.sent[i], 2), i) for at, i in pair.frames.sections()
             if i in held and at - pair.sent[i] > pair.MAX_AGE + pair.SLACK]
    delays = [round(arrived[i], 2) if i in arrived else None for i in fresh]
    played = {i for _, i in pair.frames.sections() if i in held}
    told_lost = sum(f.get("count", 0) for f in lost_frames(told)[lost_before:])
    untold = max(0, len(held) - len(played) - told_lost)
    print("partition round %d (%d taps, restart, %d taps, %.0f s quiet%s): fresh taps' delays after the mend %s; "
          "missing (index, s after the mend) %s; stale %s; held %d, played %d, told lost %d" % (
              base, taps_before, taps_after, quiet, ", cable pulled" if down else "", delays, missing, stale,
              len(held), len(played), told_lost), flush=True)
    return stale, missing, untold


def lost_frames(frames):
    return [f for _, f in list(frames.frames) if f.get("type") == "relay_lost"]


def case_relay_partition(h):
    """The controller program and the peer program in network namespaces of
    their own; the link between them is cut (every packet dropped both ways)
    while the phone taps, the peer restarts during the cut, and the link is
    mended: every tap the phone sends once the link is back reaches the new
    peer run, and no tap held through the cut plays late. Rounds:
    VELMORA_PARTITION_ROUNDS (3)."""
    import netns_links
    if netns_links.in_private_netns(__file__, "relay_partition", h.args.velmora):
        return
    rounds = int(os.environ.get("VELMORA_PARTITION_ROUNDS", "3"))
    links = netns_links.Links()
    pair = None
    try:
        pair = RelayPair(h, links=links)
        pair.start_peer()
        pair.start_controller()
        told = EventFrames(pair.port, pair.ctl_host)
        failed = []
        # The outage's shapes: taps all through it; none at all (each program's
        # connections idle through the cut); taps only before the restart, then
        # a long quiet (the relay's worker ends idle) and the cable pulled (the
        # link's carrier goes: the first tap after it meets a link not yet up).
        shapes = [dict(), dict(taps_before=0, taps_after=0, quiet=3),
                  dict(taps_before=3, taps_after=0, quiet=35, down=True)]
        if os.environ.get("VELMORA_PARTITION_SHAPE"):
            shapes = [shapes[int(os.environ["VELMORA_PARTITION_SHAPE"])]]
        try:
            for n in range(rounds):
                shape = shapes[n % len(shapes)]
                stale, missing, untold = partition_round(pair, links, told, 1000 * (n + 1), **shape)
                if stale or missing or untold:
                    failed.append((n, shape, stale, missing, untold))
        finally:
            told.close()
        assert not failed, failed
        assert pair.peer.alive() and pair.ctl.alive()
    finally:
        if pair:
            pair.close()
        links.close()


def raw_exchange(port, data, done, timeout=BOUND):
    """Sends `data` on one connection and reads until done(bytes) or the time is up."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        end = time.monotonic() + timeout
        while not done(got) and time.monotonic() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


def case_abuse(h):
    """The LAN server of the real program under abuse: started with the usual
    desktop open-file limit it raises its own; HEAD answers carry no body; the
    129th event stream is refused while the state is still served; a 15 MB
    recording is saved while taps go on; a material that is a link out of the
    room is not served."""
    import resource
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_演示")
    section = os.path.join(room, "开场")
    os.makedirs(section)
    with open(os.path.join(section, "one.png"), "wb") as f:
        f.write(b"PNG-INSIDE")
    with open(os.path.join(h.home, "secret.txt"), "w") as f:
        f.write("SECRET")
    os.symlink(os.path.join(h.home, "secret.txt"), os.path.join(section, "link.png"))
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@keys:\n"
                "\t1=图一,ctrl+alt+k,one.png\n\t2=外链,ctrl+alt+j,link.png\n")
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["演示"], "current_room": "演示", "auto_start_server": True}, f)
    port = free_port()
    h.env["VELMORA_WEB_PORT"] = str(port)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))  # what a desktop session hands out
    try:
        p = h.started()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    wait_for("the LAN server on %d" % port, lambda: server_up(port))

    with open("/proc/%d/limits" % p.proc.pid) as f:
        line = next(l for l in f if l.startswith("Max open files"))
    want = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    assert int(line.split()[3]) == want, line

    # Materials: the file inside the room is served, the link out of it is not.
    assert request(port, "GET", "/api/material?s=0&i=0") == (200, "PNG-INSIDE")
    assert request(port, "GET", "/api/material?s=0&i=1") == (404, '{"ok":false,"msg":"读取素材失败"}')

    # HEAD on a keep-alive connection: the next answer follows the head at once.
    host = "Host: 127.0.0.1:%d\r\n" % port
    got = raw_exchange(port, ("HEAD / HTTP/1.1\r\n%s\r\nGET /api/state HTTP/1.1\r\n%s\r\n" % (host, host)).encode(),
                       lambda b: b.rstrip().endswith(b"}") and b.count(b"HTTP/1.1 ") == 2)
    first_end = got.index(b"\r\n\r\n") + 4
    assert got.startswith(b"HTTP/1.1 404 ") and got[first_end:].startswith(b"HTTP/1.1 200 "), got[:400]

    # Event streams: 128 held, the next refused with 503, the state still served.
    streams = []
    try:
        for n in range(129):
            # From many devices (127.0.0.10 on), each within its share of connections.
            s = socket.create_connection(("127.0.0.1", port), timeout=BOUND,
                                         source_address=("127.0.0.%d" % (10 + n // 20), 0))
            s.sendall(("GET /api/events HTTP/1.1\r\n%s\r\n" % host).encode())
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            streams.append((s, head))
        codes = [h_[9:12] for _, h_ in streams]
        assert codes[:128] == [b"200"] * 128 and codes[128] == b"503", codes
        assert request(port, "GET", "/api/state")[0] == 200
    finally:
        for s, _ in streams:
            s.close()

    # A 15 MB recording saved while taps go on: every tap answered, the
    # recording whole.
    records = ",".join('{"action":"move","x":0.%06d,"y":0.%06d,"draw":true,"color":"#ff3b30","width":3,'
                       '"acolor":"#ffffff","asize":68,"tool":"pen","t":%d,"via":"pointer"}'
                       % ((n * 7919) % 1000000, (n * 104729) % 1000000, n * 16) for n in range(100000))
    actions = "[" + records + "]"
    result = {}

    def save():
        t0 = time.monotonic()
        result["save"] = request(port, "POST", "/api/mouserec", '{"cmd":"save","sec":0,"actions":%s}' % actions,
                                 timeout=120)
        result["save_s"] = time.monotonic() - t0

    saver = threading.Thread(target=save)
    saver.start()
    taps = []
    while saver.is_alive():
        t0 = time.monotonic()
        taps.append((request(port, "POST", "/api/action", {"action": "key", "key": "f9"})[0],
                     time.monotonic() - t0, saver.is_alive()))
        time.sleep(0.005)  # the taps' pace
    saver.join()
    assert result["save"] == (200, '{"ok":true,"msg":"已保存录制"}'), result
    assert all(t[0] == 200 for t in taps), taps
    during = [t[1] for t in taps if t[2]]
    print("recording of %.1f MB saved in %.2f s; %d taps answered during it, slowest %.1f ms"
          % (len(actions) / 1e6, result["save_s"], len(during), 1000 * max(during) if during else 0))
    status, text = request(port, "POST", "/api/mouserec", {"cmd": "get", "sec": 0}, timeout=60)
    # Kept as sent, written compactly (numbers in their shortest form).
    assert status == 200 and json.loads(text) == json.loads(actions), (status, len(text), len(actions))


def refusal_of(port, data, source, half_close=False, timeout=BOUND):
    """What a raw client that sends `data` at once (from a thread of its own, so
    a server that does not read it cannot hold the reader) receives: the bytes,
    and how the connection ended: "fin" (end of stream), "reset", or "open"
    (nothing ended it within `timeout`)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))

    def send():
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    writer = threading.Thread(target=send)
    writer.start()
    got, end = b"", "open"
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                end = "fin"
                break
            got += chunk
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        pass
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    writer.join()
    s.close()
    return got, end


def case_refusals(h):
    """The real program's LAN server refuses requests in every way it can, each
    as a raw client meets it with its bytes (bodies up to 1 MB) sent at once:
    the whole answer is read, then the end of the connection (FIN), never a
    reset: a connection beyond its address's share (32), malformed
    Content-Lengths and chunk sizes, a head beyond 16 KiB, a head or body cut
    short by the client's end of sending."""
    port = free_port()
    started_with_server(h, port, {"control_token": "k3y"})
    host = "Host: 127.0.0.1:%d\r\n" % port
    mb = b"x" * (1 << 20)

    def post(fields):
        return ("POST /api/action HTTP/1.1\r\n%sX-Control-Token: k3y\r\n%s\r\n" % (host, fields)).encode()

    busy = '{"ok":false,"msg":"服务器忙，请稍后重试"}'.encode()
    bad = b'{"error":"bad request"}'
    cases = [
        ("Content-Length -1", post("Content-Length: -1\r\n") + mb, False, 400, bad),
        ("Content-Length abc", post("Content-Length: abc\r\n") + mb, False, 400, bad),
        ("two Content-Lengths", post("Content-Length: 5\r\nContent-Length: 1048576\r\n") + mb, False, 400, bad),
        ("Content-Length 2^64", post("Content-Length: 18446744073709551616\r\n") + mb, False, 400, bad),
        ("a chunk size that is no number", post("Transfer-Encoding: chunked\r\n") + b"zz\r\n" + mb, False, 400, bad),
        ("a chunk size past 2^64", post("Transfer-Encoding: chunked\r\n") + b"1ffffffffffffffffff\r\n" + mb, False,
         400, bad),
        ("a head beyond 16 KiB", ("GET / HTTP/1.1\r\n%sX-Big: %s\r\n\r\n" % (host, "b" * 20000)).encode(), False, 431,
         b'{"error":"request header fields too large"}'),
        ("a head cut short", b"GET / HTTP/1.1\r\nHost: 127.0", True, 400, bad),
        ("a body cut short", post("Content-Length: 1048576\r\n") + mb[:1000], True, 400, bad),
    ]
    failures = []
    for name, data, half, status, text in cases:
        for _ in range(3):
            got, end = refusal_of(port, data, "127.0.0.4", half)
            if not (got.startswith(b"HTTP/1.1 %d " % status) and got.endswith(text) and end == "fin"):
                failures.append((name, got[:80], end))
    # Beyond the address's share: 10 tries for each body size.
    held = [socket.create_connection(("127.0.0.1", port), timeout=BOUND, source_address=("127.0.0.5", 0))
            for _ in range(32)]
    try:
        wait_for("the share held", lambda: refusal_of(port, ("GET /api/state HTTP/1.1\r\n%s\r\n" % host).encode(),
                                                      "127.0.0.5")[0].startswith(b"HTTP/1.1 503 "))
        for size in (0, 100000, 400000, 1 << 20):
            ends = []
            for _ in range(10):
                data = post("Content-Length: %d\r\n" % size) + mb[:size] if size else \
                    ("GET /api/state HTTP/1.1\r\n%s\r\n" % host).encode()
                got, end = refusal_of(port, data, "127.0.0.5")
                ends.append(end)
                if not (got.startswith(b"HTTP/1.1 503 ") and got.endswith(busy) and end == "fin"):
                    failures.append(("beyond the share, %d bytes" % size, got[:80], end))
            print("beyond the share, a body of %d bytes: %s" % (size, ", ".join(ends)))
    finally:
        for c in held:
            c.close()
    print("%d refusals not read whole before a FIN" % len(failures))
    assert not failures, failures


def case_token_any_language(h):
    """A control token typed in Chinese, as the multi-machine view stores it:
    a headed chromium phone with that token loads the outline and its hotkey
    tap is answered 200 (the page carries the token encoded); a raw client
    whose token comes only as a chunked trailer is refused 403; transfer
    codings the server does not decode are refused and the connection ends;
    a tap once the console has shut down is told on the phone."""
    port = free_port()
    token = "晚场口令8"
    program = started_with_server(h, port, {"control_token": token})
    host = "Host: 127.0.0.1:%d\r\n" % port
    body = b'{"action":"set_section","index":0}'
    chunks = b"%x\r\n%s\r\n0\r\n" % (len(body), body)

    def post(fields, trailer=b"", version="HTTP/1.1"):
        head = ("POST /api/action %s\r\n%sContent-Type: application/json\r\nConnection: close\r\n%s\r\n"
                % (version, host, fields)).encode("utf-8")
        return head + chunks + trailer + b"\r\n"

    encoded = "X-Control-Token: utf-8''%E6%99%9A%E5%9C%BA%E5%8F%A3%E4%BB%A48\r\n"
    chunked = "Transfer-Encoding: chunked\r\n"
    rows = [
        ("the encoded token", post(encoded + chunked), 200),
        ("the token only as a trailer", post(chunked, b"X-Control-Token: " + token.encode("utf-8") + b"\r\n"), 403),
        ("the encoded token only as a trailer", post(chunked, encoded.encode()), 403),
        ("gzip, chunked", post(encoded + "Transfer-Encoding: gzip, chunked\r\n"), 501),
        ("identity, chunked", post(encoded + "Transfer-Encoding: identity, chunked\r\n"), 501),
        ("chunked;x=1", post(encoded + "Transfer-Encoding: chunked;x=1\r\n"), 400),
        ("chunked, chunked", post(encoded + "Transfer-Encoding: chunked, chunked\r\n"), 400),
        ("chunked in HTTP/1.0", post(encoded + chunked, version="HTTP/1.0"), 400),
    ]
    failures = []
    for name, data, status in rows:
        got, end = refusal_of(port, data, "127.0.0.6")
        ok = got.startswith(b"HTTP/1.1 %d " % status) and end == "fin"
        if status != 200:
            ok = ok and b"Connection: close\r\n" in got
        print("%-40s %s %s" % (name, got[:12].decode("latin-1"), end))
        if not ok:
            failures.append((name, got[:200], end))
    assert not failures, failures

    # The phone: Debian's chromium with the token as the token prompt stores it.
    profile = tempfile.mkdtemp(prefix="velmora-chromium-")
    try:
        tab = headed_chromium(h, profile, "http://127.0.0.1:%d/" % port, "412,915")
        wait_for("the page", lambda: tab.evaluate("!!window.__remote"))
        tab.evaluate("localStorage.setItem('vl_ctrl_token', %s); location.reload(); true" % json.dumps(token))
        # Every request the page makes, and whether it left: its answer's status or the error.
        watch = ("(() => { if (window.__sent) return true; window.__sent = []; const f = window.fetch;"
                 " window.fetch = async (...a) => { try { const r = await f(...a);"
                 " window.__sent.push([String(a[0]), r.status]); return r }"
                 " catch (e) { window.__sent.push([String(a[0]), String(e)]); throw e } }; return true })()")
        wait_for("the reloaded page with the token",
                 lambda: tab.evaluate("!!window.__remote && localStorage.getItem('vl_ctrl_token') === %s"
                                      % json.dumps(token)) and tab.evaluate(watch))
        outline = "document.getElementById('outline') ? document.getElementById('outline').innerText : document.body.innerText"
        wait_for("the outline loaded", lambda: "一" in (tab.evaluate(outline) or ""))
        text = tab.evaluate("document.body.innerText")
        assert "加载失败" not in text and "连不上" not in text, text
        # A hotkey tap on the phone: ctrl+shift+8, a key of the console's keys
        # map (its show-or-hide-all key), sent as a key action.
        keys = tab.evaluate("Object.keys(window.__remote.S.keys || {})")
        assert "ctrl+shift+8" in keys, keys

        def tap():
            for kind in ("rawKeyDown", "keyUp"):
                tab.call("Input.dispatchKeyEvent", type=kind, key="8", code="Digit8", windowsVirtualKeyCode=56,
                         modifiers=10)
        tap()
        sent = wait_for("the tap answered", lambda: [x for x in tab.evaluate("window.__sent") or []
                                                    if x[0] == "/api/action"])
        assert sent[0][1] == 200, sent
        assert tab.evaluate("document.getElementById('modal').hidden"), "the token prompt opened"
        # The console shut down: the next tap is told, not lost in silence.
        program.stop()
        wait_for("the console gone", lambda: not server_up(port))
        tap()
        wait_for("the unreachable toast", lambda: "连不上导播机" in (tab.evaluate(
            "document.getElementById('toast').innerText") or ""))
        tab.close()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def case_tap(h):
    picture_room(h)
    p, port = started_on_lan(h)

    stream = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
    stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    frames = []
    opened = threading.Event()

    def read_stream():
        buf = b""
        while True:
            try:
                chunk = stream.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            if not opened.is_set():
                if b"\r\n\r\n" not in buf:
                    continue
                buf = buf.split(b"\r\n\r\n", 1)[1]
                opened.set()
            while b"\n\n" in buf:
                msg, buf = buf.split(b"\n\n", 1)
                if msg.startswith(b"data: "):
                    frames.append(json.loads(msg[6:].decode()))
    reader = threading.Thread(target=read_stream, daemon=True)
    reader.start()
    assert opened.wait(20), "the event stream did not open"

    def shown_in(frame):
        return frame.get("type") == "state" and frame["keys"]["开场/one.png"]["visible"]

    def shown_now():
        return shown_in_state(port)

    def tap():
        status, text = request(port, "POST", "/api/action", {"action": "key", "key": "ctrl+alt+k"})
        assert (status, json.loads(text)) == (200, {"ok": True, "msg": "已触发 ctrl+alt+k"}), (status, text)

    seen = len(frames)
    tap()
    wait_for("the overlay on the X screen", lambda: windows_named("Velmora"))
    wait_for("a frame that shows it", lambda: any(shown_in(f) for f in frames[seen:]))

    # A tap, then at once the same item's hotkey: the tap hides, the key shows
    # again. Whichever way the tap went, the window ends as the state says.
    for round_ in range(5):
        tap()
        xdotool("key", "ctrl+alt+k")
        wait_for("round %d: shown again, on the screen and in the state" % round_,
                 lambda: shown_now() and windows_named("Velmora"))
    time.sleep(0.5)  # anything late would land now: nothing does
    assert shown_now() and windows_named("Velmora"), (shown_now(), windows_named("Velmora"))

    seen = len(frames)
    tap()
    wait_for("the overlay gone from the screen", lambda: not windows_named("Velmora"))
    wait_for("a frame that hides it", lambda: any(f.get("type") == "state" and not shown_in(f) for f in frames[seen:]))
    assert not shown_now()
    stream.close()
    assert p.alive()


class SilentSoundServer:
    """A sound server that takes every connection and never answers (libpulse
    would wait 30 s on it): `open` counts the connections a client still holds."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.lock = threading.Lock()
        self.accepted = 0
        self.ended = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        with conn:
            while True:
                try:
                    if not conn.recv(4096):
                        break
                except OSError:
                    break
        with self.lock:
            self.ended += 1

    def open(self):
        with self.lock:
            return self.accepted - self.ended

    def close(self):
        self.listener.close()


def case_mic_silent_sound_server(h):
    """The microphone tapped on a phone while the sound server takes the
    connection and never answers: while the switch waits on it (pactl still
    connected), a phone's key tap and the state answer; the picture shows,
    and the director's hotkey hides it on the screen and in the state; the
    microphone tap then answers that the control is unavailable, and pactl is
    gone. Nothing waits on the sound server but the microphone tap itself."""
    picture_room(h)
    sound = SilentSoundServer(os.path.join(h.root, "声音服务"))
    h.env["PULSE_SERVER"] = "unix:" + os.path.join(h.root, "声音服务")
    p, port = started_on_lan(h)

    def shown_now():
        return shown_in_state(port)

    mic = {}

    def tap_mic():
        mic["answer"] = request(port, "POST", "/api/action", {"action": "mic_toggle"})
    tapping = threading.Thread(target=tap_mic, daemon=True)
    try:
        tapping.start()
        wait_for("pactl waiting on the sound server", lambda: sound.open() > 0)
        status, text = request(port, "POST", "/api/action", {"action": "key", "key": "ctrl+alt+k"})
        assert (status, json.loads(text)) == (200, {"ok": True, "msg": "已触发 ctrl+alt+k"}), (status, text)
        assert request(port, "GET", "/api/state")[0] == 200
        assert sound.open() > 0 and "answer" not in mic, "the tap and the state waited for the microphone"
        wait_for("the overlay on the X screen", lambda: windows_named("Velmora"))
        wait_for("the state to show it", shown_now)
        xdotool("key", "ctrl+alt+k")
        wait_for("the overlay gone from the screen", lambda: not windows_named("Velmora"))
        wait_for("the state to say so", lambda: not shown_now())
        tapping.join(BOUND)
        assert not tapping.is_alive(), "the microphone tap was never answered"
        status, text = mic["answer"]
        assert (status, json.loads(text)) == (200, {"ok": False, "msg": "麦克风控制不可用（本设备 / 平台暂不支持）"}), \
            (status, text)
        wait_for("pactl gone", lambda: sound.open() == 0)
        assert p.alive()
    finally:
        sound.close()


def case_start_environment(h):
    """A controller started with its LAN server serving from the first moment
    (a control token, one peer, clients reading the state and the peer's
    state and relaying taps throughout the start), until a remote tap's
    overlay is on the X screen: no change of the environment, by the program
    or its libraries, adds a name once a second thread runs
    (tests/e2e/env_writes.c, preloaded, records each change). Adding a name
    moves glibc's variable array and frees the old one under every thread
    reading it: start-ups under load died so, in a peer worker's getenv while
    the web engine made its GL context."""
    assert h.args.env_writes, "--env-writes: the recorder of environment changes"
    log = os.path.join(h.root, "env_writes.log")
    h.env["LD_PRELOAD"] = h.args.env_writes
    h.env["ENV_WRITES_LOG"] = log
    token = "start-env"
    peer = RecordingPeer()
    workspace = os.path.join(h.home, "ws")
    section = os.path.join(workspace, "直播间_演示", "开场")
    os.makedirs(section)
    write_png(os.path.join(section, "one.png"), 64, 64, (255, 0, 0, 255))
    with open(os.path.join(workspace, "直播间_演示", "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@keys:\n\t1=图一,ctrl+alt+k,one.png\n")
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["演示"], "current_room": "演示", "auto_start_server": True,
                   "control_token": token, "is_controller": True, "controller_also_plays": True,
                   "peers": [{"name": "甲", "group": "", "addr": peer.addr, "discovered": False}]}, f)
    port = free_port()
    h.env["VELMORA_WEB_PORT"] = str(port)

    def call(method, path, body=None):
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                     headers={"X-Control-Token": token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=BOUND) as r:
            return r.status

    stop, answered = threading.Event(), threading.Event()

    def client(route):
        while not stop.is_set():
            try:
                if route == "/api/relay":
                    call("POST", route, {"action": "set_section", "index": 1, "__mt": 0})
                else:
                    call("GET", route)
                answered.set()
            except OSError:
                time.sleep(0.005)  # not serving yet: ask again

    clients = [threading.Thread(target=client, args=(route,), daemon=True)
               for route in ("/api/state", "/api/relay", "/api/peer_state?i=0")]
    for c in clients:
        c.start()
    try:
        p = h.start()
        wait_for("the LAN server's first answer", lambda: answered.is_set() or not p.alive())
        # The web engine is made (its profile's folder follows its GL context).
        wait_for("the web view's storage folder", lambda: os.path.isdir(os.path.join(h.app_data, "webview"))
                 or not p.alive())
        assert call("POST", "/api/action", {"action": "key", "key": "ctrl+alt+k"}) == 200
        wait_for("the tapped overlay on the X screen", lambda: windows_named("Velmora") or not p.alive())
        assert p.alive(), "the program ended during start-up"
    finally:
        stop.set()
        for c in clients:
            c.join(timeout=BOUND)
        peer.close()

    # One change per block: its line "<op> <name> new=<0|1> threads=<n>", then its frames.
    with open(log, encoding="utf-8", errors="replace") as f:
        changes = [block for block in re.split(r"\n(?=\S)", f.read().strip()) if block]
    heads = [re.match(r"(\S+) (\S*) new=(\d) threads=(-?\d+)", block).groups() for block in changes]
    print("environment changes: " + "; ".join("%s %s new=%s threads=%s" % head for head in heads))
    assert any(threads == "1" for _, _, _, threads in heads), "the recorder saw no change before the first thread"
    late = [block for block, (op, _, new, threads) in zip(changes, heads)
            if int(threads) != 1 and (new == "1" or op == "clearenv")]
    assert not late, "names added to the environment while other threads ran:\n" + "\n".join(late)


def answered_within(port, source, path, limit):
    """GET `path` from the loopback address `source`: the status when the whole
    answer came within `limit` seconds, else None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit, source_address=(source, 0)) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
            got, end = b"", time.monotonic() + limit
            while time.monotonic() < end:
                s.settimeout(max(0.01, end - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return None
    head, _, body = got.partition(b"\r\n\r\n")
    length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    if not length or len(body) < int(length[0].split(b":")[1]):
        return None
    return int(head[9:12])


def case_idle_flood(h):
    """The real program under an open-file limit of 1,024 (soft and hard, as
    prlimit --nofile=1024:1024 gives it): one device (127.0.0.2) holds 800
    connections that send nothing and reopens every one the server closes,
    while another (127.0.0.3) loads the page and the state every second; every
    probe is answered while the flood goes on (it ends only once the last
    probe has its answer), and the server refused the flooding device beyond
    its share. VELMORA_FLOOD_SECONDS sets how long the probes go on (5 s
    unless told); lan_bench idle prints the answer times."""
    import resource
    workspace = os.path.join(h.home, "ws")
    os.makedirs(os.path.join(workspace, "直播间_演示", "开场"))
    with open(os.path.join(workspace, "直播间_演示", "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@keys:\n")
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["演示"], "current_room": "演示", "auto_start_server": True}, f)
    port = free_port()
    h.env["VELMORA_WEB_PORT"] = str(port)
    wrapper = os.path.join(h.home, "velmora-1024")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec prlimit --nofile=1024:1024 "%s" "$@"\n' % h.args.velmora)
    os.chmod(wrapper, 0o755)
    program, h.args.velmora = h.args.velmora, wrapper
    try:
        p = h.started()
    finally:
        h.args.velmora = program
    wait_for("the LAN server on %d" % port, lambda: server_up(port))
    with open("/proc/%d/limits" % p.proc.pid) as f:
        line = next(l for l in f if l.startswith("Max open files"))
    assert line.split()[3:5] == ["1024", "1024"], line
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)  # this side holds the 800
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))

    seconds = int(os.environ.get("VELMORA_FLOOD_SECONDS", "5"))
    held = [None] * 800
    connects = [0]

    probed = [False]

    def flood():
        import select
        poller = select.poll()
        while not probed[0]:
            opened = 0
            for k in range(len(held)):
                if held[k] is None and opened < 64:
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    try:
                        s.bind(("127.0.0.2", 0))
                        s.connect(("127.0.0.1", port))
                    except OSError:
                        s.close()
                        continue
                    held[k] = s
                    poller.register(s.fileno(), select.POLLIN)
                    opened += 1
                    connects[0] += 1
            by_fd = {s.fileno(): k for k, s in enumerate(held) if s is not None}
            for fd, _ in poller.poll(20):
                k = by_fd.get(fd)
                if k is not None:
                    poller.unregister(fd)
                    held[k].close()
                    held[k] = None
        for s in held:
            if s is not None:
                s.close()

    flooder = threading.Thread(target=flood)
    flooder.start()
    probes, worst = [], 0.0
    try:
        # Every one of the flood's connections is open before the probes begin.
        wait_for("the flood's 800 connections", lambda: connects[0] >= 800)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for path in ("/", "/api/state"):
                t0 = time.monotonic()
                probes.append((path, answered_within(port, "127.0.0.3", path, 60.0)))
                worst = max(worst, time.monotonic() - t0)
            time.sleep(1)  # the device's pace: a probe a second
    finally:
        probed[0] = True
        flooder.join()
    print("idle flood of %d s: %d connects from one device; %d probes, slowest %.0f ms"
          % (seconds, connects[0], len(probes), 1000 * worst))
    assert probes and all(status == 200 for _, status in probes), probes
    assert p.has_line("[web] 127.0.0.2 的连接已达上限 ", stderr=True), "the flooding device was never refused"


def case_taken_port(h):
    """Another program holds the port: the start-up's failed start is in the
    log and the diagnostics, with the port and the system's reason; once the
    port is free the tray's web entry starts the server."""
    port, devtools = free_port(), free_port()
    holder = socket.socket()
    holder.bind(("0.0.0.0", port))
    holder.listen(8)
    # The web entry opens the remote page with xdg-open: a stand-in records the address.
    bin_dir, opened = os.path.join(h.root, "bin"), os.path.join(h.root, "opened.txt")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s' \"$1\" > '%s.tmp' && mv '%s.tmp' '%s'\n" % (opened, opened, opened))
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    h.env["PATH"] = bin_dir + ":" + h.env.get("PATH", "/usr/bin:/bin")
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % devtools
    trayer = h.spawn(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right", "--widthtype",
                      "request", "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("trayer", lambda: xdotool("search", "--pid", str(trayer.pid)))
    try:
        h.prepare_workspace()
        path = os.path.join(h.app_data, "app.json")
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
        cfg["auto_start_server"] = True
        with open(path, "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        h.env["VELMORA_WEB_PORT"] = str(port)
        p = h.started()
        line = wait_for("the failed start in the log", lambda: p.has_line("[web] 启动 HTTP 服务失败: ", stderr=True))
        assert line == "[web] 启动 HTTP 服务失败: Address already in use（端口 %d）" % port, line
        assert not p.has_line("[web] HTTP 服务已启动", stderr=True), p.err_lines

        # The tray's web entry (the sixth enabled one) tries again, now that the port is free.
        holder.close()
        icon = wait_for("the tray icon", lambda: tray_icon_window(trayer.pid))
        open_tray_menu(icon)
        for _ in range(6):
            xdotool("key", "Down")
        xdotool("key", "Return")
        wait_for("the LAN server on %d" % port, lambda: server_up(port))
        wait_for("the remote page handed to the browser", lambda: os.path.exists(opened))
        with open(opened) as f:
            url = f.read()
        assert url.startswith("http://") and url.endswith(":%d" % port), url

        # The diagnostics report keeps the failed start.
        h.handed_off(p, 0)
        wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))
        page = settings_page(devtools)
        diag = page.evaluate(COMMAND_JS % {"name": "'get_diagnostics'", "args": "{}"})
        page.close()
        assert diag["ok"], diag
        report = json.loads(diag["payload"])
        assert line[len("[web] "):] in report.splitlines(), report
    finally:
        holder.close()


def case_browser_outlives(h):
    """Under openbox with a panel's tray, the tray's web entry opens the remote
    page in a browser that is still open when the console quits: the next
    start takes the LAN port again and answers on it (the browser must hold
    none of the console's sockets)."""
    port = free_port()
    # The browser: records the address, then stays open.
    bin_dir, opened = os.path.join(h.root, "bin"), os.path.join(h.root, "opened.txt")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s %%s' \"$$\" \"$1\" > '%s.tmp' && mv '%s.tmp' '%s'\nexec sleep 600\n"
                % (opened, opened, opened))
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    h.env["PATH"] = bin_dir + ":" + h.env.get("PATH", "/usr/bin:/bin")
    start_openbox(h)
    trayer = h.spawn(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right", "--widthtype",
                      "request", "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("trayer", lambda: xdotool("search", "--pid", str(trayer.pid)))
    # The first-run tray hint stays away: under openbox it takes the focus
    # while the menu is opened by keys.
    os.makedirs(h.app_data, exist_ok=True)
    open(os.path.join(h.app_data, ".win_tray_hint_dismissed"), "w").close()
    browser = None
    try:
        p = started_with_server(h, port, {"auto_start_server": True})
        # A phone on the page: its connection is open while the browser starts.
        phone = socket.create_connection(("127.0.0.1", port))
        phone.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        icon = wait_for("the tray icon", lambda: tray_icon_window(trayer.pid))
        open_tray_menu(icon)
        for _ in range(6):
            xdotool("key", "Down")
        xdotool("key", "Return")
        wait_for("the remote page handed to the browser", lambda: os.path.exists(opened))
        with open(opened) as f:
            pid, url = f.read().split(" ", 1)
        browser = int(pid)
        assert url.endswith(":%d" % port), url

        xdotool("key", "ctrl+shift+q")
        assert p.wait() == 0
        os.kill(browser, 0)  # still open
        # The console's end closed the phone's connection, browser or not.
        phone.settimeout(BOUND)
        while phone.recv(4096):
            pass
        phone.close()

        again = h.started()
        wait_for("the LAN server on %d after the restart" % port,
                 lambda: again.has_line("[web] HTTP 服务已启动", stderr=True)
                 or again.has_line("[web] 启动 HTTP 服务失败", stderr=True))
        assert not again.has_line("[web] 启动 HTTP 服务失败", stderr=True), again.err_lines
        assert server_up(port)
    finally:
        if browser:
            try:
                os.kill(browser, signal.SIGKILL)
            except ProcessLookupError:
                pass


class AnswerDropper:
    """A loopback proxy in front of a LAN server, one upstream connection per
    client connection: every request goes through whole and is answered
    upstream; `drop(n, head)` (n: the request's place on its client
    connection, from 0) chooses the ones whose answer never comes back (the
    proxy reads it, then closes the client's connection: a Wi-Fi or NAT drop).
    `dropped` counts them."""

    def __init__(self, upstream_port, drop):
        self.upstream_port = upstream_port
        self.drop = drop
        self.dropped = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _read_message(sock, buf):
        """One HTTP message (head and Content-Length body) from `sock` after
        `buf`; answers (message, rest), (None, b"") at the end."""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b""
            rest += chunk
        return head + b"\r\n\r\n" + rest[:length], rest[length:]

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=BOUND)
        except OSError:  # the server is down (restarting): nothing reached it
            client.close()
            return
        cbuf = ubuf = b""
        try:
            for n in range(1 << 30):
                req, cbuf = self._read_message(client, cbuf)
                if req is None:
                    return
                upstream.sendall(req)
                answer, ubuf = self._read_message(upstream, ubuf)
                if answer is None:
                    return
                if self.drop(n, req.split(b"\r\n\r\n", 1)[0].decode("latin-1")):
                    with self.lock:
                        self.dropped += 1
                    return
                client.sendall(answer)
        except OSError:
            return
        finally:
            client.close()
            upstream.close()

    def close(self):
        self.sock.close()


def boot_ms():
    """The LAN server's clock (X-Server-Clock) on this machine: CLOCK_BOOTTIME in ms."""
    return int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000)


def page_input(port, path, body, ident, stamp=None, timeout=BOUND):
    """A request as the remote page sends its input: named by `ident`
    (X-Input-Id) and stamped (X-Input-Clock, now unless given). Answers
    (status, text), or (None, error) when no answer came."""
    headers = {"X-Input-Id": ident, "X-Input-Clock": str(boot_ms() if stamp is None else stamp)}
    try:
        status, _, text = post_as(port, path, body, headers, timeout=timeout)
        return status, text
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)


class MainThreadStop:
    """The main thread of process `pid` alone stopped (ptrace: the program's
    other threads, its LAN server's included, run on), as a hung display or a
    long main-thread task holds it; `resume` lets it go."""
    PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17

    def __init__(self, pid):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.libc.ptrace.restype = ctypes.c_long
        self.pid = pid
        assert self.libc.ptrace(self.PTRACE_SEIZE, pid, None, None) == 0, ctypes.get_errno()
        assert self.libc.ptrace(self.PTRACE_INTERRUPT, pid, None, None) == 0, ctypes.get_errno()
        os.waitpid(pid, 0x40000000)  # __WALL: the thread is stopped

    def resume(self):
        assert self.libc.ptrace(self.PTRACE_DETACH, self.pid, None, 0) == 0


def case_input_once(h):
    """Each input of the page acts at most once, while fresh, or its sender is
    told, in the real program:
    - a tap whose answer a proxy drops after the peer read it, relayed by a
      controller program to a peer program (libcurl sends it again on a fresh
      connection) or sent again by the phone itself: played once;
    - a cue tap that reaches the program while its main thread alone is
      stopped for 5 s: refused 410 once the main thread runs, never on air;
    - a late release of an earlier press, after the operator pressed again
      elsewhere: the pointer is not warped and the later press stays."""
    # --- answers dropped on the way to a peer --------------------------------
    pair = RelayPair(h)
    proxy = None
    try:
        pair.start_peer()
        # Every answer after the first on a kept-alive connection is lost.
        proxy = AnswerDropper(pair.peer_port, lambda n, head: n > 0)
        pair.peer_from_ctl = "127.0.0.1"
        real_peer_port, pair.peer_port = pair.peer_port, proxy.port
        pair.start_controller()
        pair.peer_port = real_peer_port
        sent = {}
        for index in range(1, 9):
            ident = "e2eR:%d" % index
            sent[index] = time.monotonic()
            status, text = page_input(pair.port, "/api/relay", {"action": "set_section", "index": index, "__mt": 0},
                                      ident)
            assert (status, text) == (200, '{"ok":true}'), (status, text)
            # The phone's own retry of the same input: answered, not relayed again.
            status, text = page_input(pair.port, "/api/relay", {"action": "set_section", "index": index, "__mt": 0},
                                      ident)
            assert (status, text) == (200, '{"ok":true}'), (status, text)
            wait_for("relayed tap %d at the peer" % index, lambda: index in pair.played())
        time.sleep(2.0)  # a second copy would land now: none does
        played = pair.played()
        twice = [i for i in range(1, 9) if played.count(i) != 1]
        print("relayed taps with lost answers: %d answers dropped, played %s" % (proxy.dropped, played), flush=True)
        assert proxy.dropped >= 8, proxy.dropped
        assert not twice, played
    finally:
        if proxy:
            proxy.close()
        if pair.ctl:
            pair.ctl.stop()
        pair.close()

    # --- the main thread stopped while a tap arrives -------------------------
    picture_room(h)
    p, port = started_on_lan(h)

    def shown_now():
        return shown_in_state(port)

    tap = {"action": "key", "key": "ctrl+alt+k"}
    # In time: on air, answered.
    assert page_input(port, "/api/action", tap, "e2eK:1") == (200, '{"ok":true,"msg":"已触发 ctrl+alt+k"}')
    wait_for("the overlay on the X screen", lambda: shown_now() and windows_named("Velmora"))
    stop = MainThreadStop(p.proc.pid)
    answer = {}
    try:
        sender = threading.Thread(target=lambda: answer.update(r=page_input(port, "/api/action", tap, "e2eK:2")))
        sender.start()
        time.sleep(5.0)  # the stall itself
    finally:
        stop.resume()
    sender.join(BOUND)
    assert answer["r"] == (410, '{"ok":false,"msg":"这一下已过时，导播机没有执行"}'), answer
    time.sleep(1.0)  # a late hide would land now: none does
    assert shown_now() and windows_named("Velmora"), "a tap held on the main thread acted late"
    # The same input again (the phone's retry): answered as refused, still nothing done.
    assert page_input(port, "/api/action", tap, "e2eK:2")[0] == 410
    time.sleep(0.5)
    assert shown_now()
    # A tap without an identity (a tool, an older page) while the main thread
    # is stopped: told 410 within its bound while the thread is still held,
    # and never on air once it runs.
    for unnamed in (True, False):
        stop = MainThreadStop(p.proc.pid)
        answer = {}
        try:
            headers = {"X-Input-Clock": str(boot_ms())}
            if not unnamed:
                headers["X-Input-Id"] = "e2eK:3"

            def send(headers=headers):
                try:
                    answer["r"] = post_as(port, "/api/action", tap, headers)[::2]
                except (OSError, http.client.HTTPException) as e:
                    answer["r"] = (None, repr(e))
            sender = threading.Thread(target=send)
            sender.start()
            wait_for("the sender told while the main thread is held", lambda: "r" in answer)
        finally:
            stop.resume()
        sender.join(BOUND)
        assert answer["r"] == (410, '{"ok":false,"msg":"这一下已过时，导播机没有执行"}'), (unnamed, answer)
        time.sleep(1.0)  # a late hide would land now: none does
        assert shown_now() and windows_named("Velmora"), "a tap held on the main thread acted late"

    # --- a late release after a later press ----------------------------------
    def at(x, y):
        m = mouse_location()
        return abs(int(m["X"]) - round(x * 1919)) <= 1 and abs(int(m["Y"]) - round(y * 1079)) <= 1

    assert page_input(port, "/api/pointer", {"action": "rdown", "x": 0.1, "y": 0.1}, "e2eP:1")[0] == 200
    assert page_input(port, "/api/pointer", {"action": "rup", "x": 0.1, "y": 0.1, "press": "e2eP:1"}, "e2eP:2")[0] == 200
    assert page_input(port, "/api/pointer", {"action": "rdown", "x": 0.7, "y": 0.7}, "e2eP:3")[0] == 200
    wait_for("the pointer at the later press", lambda: at(0.7, 0.7))
    # The first press's release once more, late (another way, another copy).
    assert page_input(port, "/api/pointer", {"action": "rup", "x": 0.1, "y": 0.1, "press": "e2eP:1"}, "e2eP:2b",
                      stamp=boot_ms() - 60_000)[0] == 200
    time.sleep(0.5)  # a warp would have happened before the answer
    assert at(0.7, 0.7), mouse_location()
    assert page_input(port, "/api/pointer", {"action": "rup", "x": 0.75, "y": 0.75, "press": "e2eP:3"}, "e2eP:4")[0] == 200
    wait_for("the later press released where it ended", lambda: at(0.75, 0.75))
    # Nothing held: a release 60 s old does not warp the pointer.
    assert page_input(port, "/api/pointer", {"action": "rup", "x": 0.2, "y": 0.9}, "e2eP:5",
                      stamp=boot_ms() - 60_000)[0] == 200
    time.sleep(0.5)
    assert at(0.75, 0.75), mouse_location()
    assert p.alive()


def case_display_stall(h):
    """Pointer input of the page that reaches the program while its X server
    is stopped (SIGSTOP of the private Xvfb, as a hung display server holds
    every client) waits for the display; once the display runs again, input
    that waited past its bound is refused 410 and never injected, and fresh
    input after it is injected as usual."""
    xvfb = int(os.environ["VELMORA_XVFB_PID"])
    port = free_port()
    started_with_server(h, port)

    def at(x, y):
        m = mouse_location()
        return abs(int(m["X"]) - round(x * 1919)) <= 1 and abs(int(m["Y"]) - round(y * 1079)) <= 1

    assert page_input(port, "/api/pointer", {"action": "rmove", "x": 0.25, "y": 0.5}, "e2eX:1")[0] == 200
    wait_for("the pointer at the first move", lambda: at(0.25, 0.5))
    for n, body in enumerate([{"action": "rmove", "x": 0.75, "y": 0.25},
                              {"action": "rdown", "x": 0.75, "y": 0.25}], start=2):
        answer = {}
        os.kill(xvfb, signal.SIGSTOP)
        try:
            sender = threading.Thread(
                target=lambda: answer.update(r=page_input(port, "/api/pointer", body, "e2eX:%d" % n)))
            sender.start()
            time.sleep(5.0)  # the stall itself
        finally:
            os.kill(xvfb, signal.SIGCONT)
        sender.join(BOUND)
        assert answer["r"] == (410, '{"ok":false,"msg":"这一下已过时，导播机没有执行"}'), (body, answer)
        time.sleep(1.0)  # a late injection would land now: none does
        assert at(0.25, 0.5), (body, mouse_location())
    # The held-back press left nothing held: a release of it does nothing.
    assert page_input(port, "/api/pointer", {"action": "rup", "x": 0.9, "y": 0.9, "press": "e2eX:3"}, "e2eX:4")[0] == 200
    time.sleep(0.5)
    assert at(0.25, 0.5), mouse_location()
    # The display caught up: fresh input is injected.
    assert page_input(port, "/api/pointer", {"action": "rmove", "x": 0.5, "y": 0.75}, "e2eX:5")[0] == 200
    wait_for("the pointer at the fresh move", lambda: at(0.5, 0.75))

    # A long text whose display stalls part-way: typing stops there once the
    # text is older than its bound, and the sender hears how many characters
    # were typed, which is what reached the display.
    assert page_input(port, "/api/pointer", {"action": "rmove", "x": 0.99, "y": 0.99}, "e2eX:6")[0] == 200
    wait_for("the pointer on the bare root window", lambda: at(0.99, 0.99))
    watcher = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "keyboard"], stdout=subprocess.PIPE,
                               text=True)
    pressed = [0]

    def count_presses():
        for line in watcher.stdout:
            if line.startswith("KeyPress event"):
                pressed[0] += 1
    threading.Thread(target=count_presses, daemon=True).start()
    try:
        # The watcher listens once a key it sees goes by.
        wait_for("the key watcher ready", lambda: (subprocess.run(["xdotool", "key", "a"], timeout=BOUND)
                                                   and False) or pressed[0] > 0)
        time.sleep(0.5)  # the watcher's last readiness key would land now
        base = pressed[0]
        text = "a" * 100000
        answer = {}
        sender = threading.Thread(
            target=lambda: answer.update(r=page_input(port, "/api/pointer", {"action": "rtext", "text": text},
                                                      "e2eX:7")))
        sender.start()
        wait_for("the text begun on the display", lambda: pressed[0] - base >= 20)
        os.kill(xvfb, signal.SIGSTOP)
        try:
            time.sleep(4.0)  # the stall itself, past the text's bound
        finally:
            os.kill(xvfb, signal.SIGCONT)
        sender.join(BOUND)
        status, body = answer["r"]
        assert status == 410, answer
        typed = int(re.fullmatch(r'\{"ok":false,"msg":"文字只打出了前 (\d+) 个字，其余已过时，导播机没有再打"\}', body).group(1))
        assert 20 <= typed < len(text), typed
        wait_for("the watcher saw what was typed", lambda: pressed[0] - base >= typed)
        time.sleep(1.0)  # a late rest would land now: none does
        print("long text stalled part-way: %d of %d characters typed, the rest refused" % (typed, len(text)), flush=True)
        assert pressed[0] - base == typed, (pressed[0] - base, typed)
    finally:
        watcher.kill()
        watcher.wait()


def case_input_once_random(h):
    """A seeded run of a phone's taps (set_section, each with its own index)
    sent through a proxy straight to the program: some answers dropped (the
    phone sends the same input again, up to twice, as the browser does), the
    whole program stopped for up to 5 s while a tap waits, the program
    restarted. After every step: no tap acted twice; every tap that acted did
    so within its bound; every tap answered 200 acted; every tap that did not
    act was refused or never answered (its sender knows)."""
    import random
    seed = int(os.environ.get("VELMORA_E2E_SEED", "20261218"))
    rng = random.Random(seed)
    print("seed", seed, flush=True)
    h.prepare_workspace()
    p, port = started_on_lan(h)
    drops = set()  # indices whose next answer is lost
    proxy = AnswerDropper(port, lambda n, head: any(("X-Input-Id: rnd:%d\r" % i) in head for i in list(drops)))
    frames = EventFrames(port)
    wait_for("the event stream", lambda: p.has_line("[web] SSE 客户端已连接", stderr=True))
    taps = {}  # index -> {"sent": monotonic, "answers": [...]}
    MAX_AGE, SLACK = 3.0, 2.0
    all_frames = []

    def check(step):
        for i, t in taps.items():
            if 200 in t["answers"]:
                wait_for("step %d: tap %d, answered 200, acted" % (step, i),
                         lambda: i in [j for _, j in all_frames + frames.sections()])
        played = [(at, i) for at, i in all_frames + frames.sections() if i in taps]
        counts = {}
        for _, i in played:
            counts[i] = counts.get(i, 0) + 1
        twice = [i for i, n in counts.items() if n > 1]
        assert not twice, ("step %d: acted twice" % step, twice)
        late = [(i, round(at - taps[i]["sent"], 2)) for at, i in played if at - taps[i]["sent"] > MAX_AGE + SLACK]
        assert not late, ("step %d: acted late" % step, late)
        for i, t in taps.items():
            if i not in counts and t["done"]:
                assert all(a != 200 for a in t["answers"]), ("step %d: tap %d not acted, sender not told" % (step, i), t)

    def send(index, drop):
        if drop:
            drops.add(index)
        t = taps[index] = {"sent": time.monotonic(), "answers": [], "done": False}
        stamp = boot_ms()
        for attempt in range(3):
            if attempt == 2:
                drops.discard(index)
            status, _ = page_input(proxy.port, "/api/action", {"action": "set_section", "index": index},
                                   "rnd:%d" % index, stamp=stamp, timeout=10)
            t["answers"].append(status)
            if status is not None:
                break
        drops.discard(index)
        t["done"] = True

    for step in range(1, 41):
        what = rng.choice(["tap", "tap", "drop", "drop", "stop", "restart"])
        if what in ("tap", "drop"):
            send(step, what == "drop")
            wait_for("step %d settled" % step, lambda: step in [i for _, i in frames.sections()]
                     or all(a != 200 for a in taps[step]["answers"]))
        elif what == "stop":
            held = rng.uniform(0.5, 5.0)
            os.kill(p.proc.pid, signal.SIGSTOP)
            sender = threading.Thread(target=send, args=(step, False))
            sender.start()
            time.sleep(held)  # the stop itself
            os.kill(p.proc.pid, signal.SIGCONT)
            sender.join(BOUND)
        else:
            all_frames.extend(frames.sections())
            frames.close()
            p.stop()
            sender = threading.Thread(target=send, args=(step, False))
            sender.start()  # into the restart: refused or unanswered
            p = h.start()
            wait_for("the LAN server again", lambda: server_up(port))
            sender.join(BOUND)
            frames = EventFrames(port)
            wait_for("the event stream again", lambda: p.has_line("[web] SSE 客户端已连接", stderr=True))
        print("step %d: %s, answers %s" % (step, what, taps.get(step, {}).get("answers")), flush=True)
        check(step)
    time.sleep(MAX_AGE + SLACK)  # anything late would land now
    check(41)
    print("played %d of %d taps, %d answers dropped" % (
        len(set(i for _, i in all_frames + frames.sections())), len(taps), proxy.dropped), flush=True)
    frames.close()
    proxy.close()
    assert p.alive()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES, helpers=("env-writes",))
