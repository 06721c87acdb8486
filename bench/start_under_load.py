#!/usr/bin/env python3
"""Starts under load (not a test): the real program started many times as a
controller beside a busy loop on every core it may run on, each start with its
LAN server serving from the first moment, counting the starts that end in a
signal, with their backtraces.

Each start: a fresh home (one room of three picture items), settings with the
LAN server started at start-up, a control token, this machine as controller
with one peer (a loopback stub that answers every request), no tray host, and
a private Xvfb per worker. From the moment the program is spawned, clients
poll /api/state; once it answers they open /api/events, tap an item
(/api/action, the network thread's at-once path), read the peer's state
(/api/peer_state) and relay three taps (/api/relay). The start counts as done
once the web view's storage folder exists (the first window and the web engine
are made), every client answered, and the program still runs a moment later
(`--settle`); then it is ended with SIGTERM. A start that ended by itself is a
crash: its core (the program runs with an unlimited core size in the start's
own folder, core_pattern "core") is read with gdb in batch, every thread's
backtrace written beside its stderr.

Run (from the project's root, the program built in build/):
    python3 bench/start_under_load.py --velmora build/src/shell/velmora --out /tmp/starts \
        [--starts 300] [--workers 2] [--cpus 4-7] [--load 1]
--cpus: the cores the program, its helpers and the busy loops run on (all of
this machine's by default); --load: busy loops per core of --cpus; --flood N:
N more clients each relaying taps, and N reading the peer's state, without
pause from the first moment (the relay's and the peer-state workers then
fetch from the peer throughout the start). --display-gone LO-HI: each start on
an X server of its own, killed at a random moment LO to HI seconds after the
start and reaped only once the start is judged (its lock file names a process
that still exists, so no other X server takes its display number meanwhile);
the program must then end with status 1 and its own line (the display lost,
or not reached), no signal, no core, not stuck, and its saved files (settings,
outline, material states) stay whole. The figures come per half second of
the moment of the loss.
"""
import argparse
import http.client
import http.server
import json
import random
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import Run, busy, end_busy, held_xserver, loadavg, program_env  # noqa: E402

TOKEN = "start-under-load"
SERVER_UP = "[web] HTTP 服务已启动"
DISPLAY_LOST = "[velmora] 与显示服务器的连接已断开，程序退出"
NO_DISPLAY = "运行 Velmora·导播中控 失败: 无法连接到显示 "


class StubPeer:
    """A peer that answers every request {"ok":true} (and a state for a GET)."""

    def __init__(self):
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
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self._answer('{"ok":true}')

            def do_GET(self):
                self._answer('{"type":"state","who":"stub"}')

            def log_message(self, *a):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a program ended with SIGTERM drops its connections

        self.server = Server(("127.0.0.1", 0), Handler)
        self.addr = "127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def free_port():
    """A port below the kernel's ephemeral range (no outgoing connection takes
    it meanwhile) that binds now."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        top = int(f.read().split()[0])
    while True:
        port = random.randrange(max(1024, top - 16384), top)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                pass


def call(port, method, path, body=None, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"X-Control-Token": TOKEN}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def clients(port, deadline, done, errors):
    """Polls /api/state from the start; once it answers, an event stream, a
    tap, the peer's state and three relayed taps."""
    while time.monotonic() < deadline:
        try:
            if call(port, "GET", "/api/state", timeout=2)[0] == 200:
                break
        except OSError:
            time.sleep(0.005)
    else:
        errors.append("the LAN server never answered")
        return
    stream = None
    try:
        stream = socket.create_connection(("127.0.0.1", port), timeout=10)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        steps = [("POST", "/api/action", {"action": "key", "key": "f1"}),
                 ("GET", "/api/peer_state?i=0", None)]
        steps += [("POST", "/api/relay", {"action": "set_section", "index": i, "__mt": 0}) for i in (1, 2, 3)]
        steps += [("GET", "/api/state", None)]
        for method, path, body in steps:
            status, text = call(port, method, path, body)
            if status != 200:
                errors.append("%s %s: %d %r" % (method, path, status, text[:200]))
    except OSError as e:
        errors.append("client: %s" % e)
    finally:
        if stream:
            stream.close()
        done.set()


def poller(port, stop, path):
    """Keeps reading the state document (or flooding the relay and the peer's
    state) while the program sets itself up."""
    while not stop.is_set():
        try:
            if path == "/api/relay":
                call(port, "POST", path, {"action": "set_section", "index": 9, "__mt": 0}, timeout=5)
            else:
                call(port, "GET", path, timeout=5)
        except OSError:
            time.sleep(0.002)


def backtrace(velmora, core, out):
    r = subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "info threads",
                        "-ex", "thread apply all bt 40", velmora, core],
                       capture_output=True, text=True, timeout=600)
    with open(out, "w") as f:
        f.write(r.stdout)
        f.write(r.stderr)


def saved_files(home):
    """The program's saved files of `home` that must survive any end: name -> bytes."""
    out = {}
    for top, _, names in os.walk(home):
        for name in names:
            if name == "app.json" or name.endswith("_大纲.md") or name == ".state.json":
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, home)] = f.read()
    return out


def files_damaged(before, after):
    """What of the saved files is gone or unreadable after the end."""
    bad = []
    for name, data in before.items():
        if name not in after:
            bad.append(name + " gone")
        elif name.endswith(".json"):
            try:
                json.loads(after[name])
            except ValueError:
                bad.append(name + " unreadable")
        elif after[name] != data:
            bad.append(name + " changed")
    return bad


def one_start(args, run, display, n, peer, cpus, xserver=None):
    folder = os.path.join(args.out, "start-%04d" % n)
    home = run.program_home("s%04d" % n, 3, settings={
        "auto_start_server": True, "control_token": TOKEN, "is_controller": True, "controller_also_plays": True,
        "peers": [{"name": "甲", "group": "", "addr": peer.addr, "discovered": False}]})
    os.makedirs(folder, exist_ok=True)
    port = free_port()
    env = program_env(home, display, "load-%d" % n)
    env["VELMORA_WEB_PORT"] = str(port)
    webview = os.path.join(home, ".config", "velmora", "webview")
    err = open(os.path.join(folder, "stderr.txt"), "wb")

    def limits():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        if cpus:
            os.sched_setaffinity(0, cpus)

    before = saved_files(home)
    kill_at = None
    if xserver is not None:
        lo, _, hi = args.display_gone.partition("-")
        kill_at = time.monotonic() + random.uniform(float(lo), float(hi or lo))
    t0 = time.monotonic()
    p = subprocess.Popen([args.velmora], env=env, cwd=folder, stdout=err, stderr=err, start_new_session=True,
                         preexec_fn=limits)
    done, stop, errors = threading.Event(), threading.Event(), []
    threads = [threading.Thread(target=clients, args=(port, t0 + args.bound, done, errors), daemon=True)]
    threads += [threading.Thread(target=poller, args=(port, stop, "/api/state"), daemon=True)
                for _ in range(args.pollers)]
    threads += [threading.Thread(target=poller, args=(port, stop, path), daemon=True)
                for _ in range(args.flood) for path in ("/api/relay", "/api/peer_state?i=0")]
    for t in threads:
        t.start()
    outcome = "ok"
    while True:
        if kill_at is not None and time.monotonic() >= kill_at:
            os.kill(xserver.pid, signal.SIGKILL)  # the display goes away under the program, not reaped yet
            try:
                p.wait(timeout=30)
                outcome = "display gone"
            except subprocess.TimeoutExpired:
                outcome = "stuck without display"
            break
        if p.poll() is not None:
            outcome = "ended"
            break
        if kill_at is None and done.is_set() and os.path.isdir(webview):
            time.sleep(args.settle)  # the start's last steps (spares, first page) run meanwhile
            outcome = "ok" if p.poll() is None else "ended"
            break
        if b"\xe5\x90\xaf\xe5\x8a\xa8 HTTP \xe6\x9c\x8d\xe5\x8a\xa1\xe5\xa4\xb1\xe8\xb4\xa5" in open(err.name, "rb").read():
            outcome = "port"  # "启动 HTTP 服务失败": another process took the port first
            break
        if time.monotonic() - t0 > args.bound:
            outcome = "stuck"
            break
        time.sleep(0.02)
    took = time.monotonic() - t0
    stop.set()
    code = p.poll()
    if code is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        code_after = p.returncode
    else:
        code_after = code
        try:
            os.killpg(p.pid, signal.SIGKILL)  # the engine's helpers
        except ProcessLookupError:
            pass
    err.close()
    for t in threads:
        t.join(timeout=15)
    core = os.path.join(folder, "core")
    damaged = files_damaged(before, saved_files(home))
    said = None
    if kill_at is not None:
        errors = damaged  # the clients lose their connections with the program
        text = open(err.name, "rb").read().decode("utf-8", "replace")
        said = "lost" if DISPLAY_LOST in text else "not reached" if NO_DISPLAY in text else "nothing"
        crashed = (outcome != "display gone" or code_after != 1 or os.path.exists(core) or bool(damaged)
                   or said == "nothing")
    else:
        errors += damaged
        crashed = outcome not in ("ok", "port") or (code_after not in (-signal.SIGTERM, 0)) or os.path.exists(core)
    if os.path.exists(core):
        backtrace(args.velmora, core, os.path.join(folder, "backtrace.txt"))
    if not crashed and not errors:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
    return {"n": n, "outcome": outcome, "code": code_after, "took": took, "errors": errors, "crashed": crashed,
            "core": os.path.exists(core), "folder": folder, "said": said,
            "moment": None if kill_at is None else kill_at - t0}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--starts", type=int, default=300)
    ap.add_argument("--workers", type=int, default=2, help="starts at once, each on its own Xvfb")
    ap.add_argument("--cpus", default="", help="cores to run on, e.g. 4-7 or 2,3 (default: all)")
    ap.add_argument("--load", type=int, default=1, help="busy loops per core")
    ap.add_argument("--pollers", type=int, default=2, help="extra /api/state readers per start")
    ap.add_argument("--flood", type=int, default=0,
                    help="clients per route that relay taps and read the peer's state without pause")
    ap.add_argument("--display-gone", default="",
                    help="LO-HI: each start on an X server of its own, killed LO to HI seconds after the start; "
                         "the program must end with status 1, no signal, its saved files intact")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds a start runs after it is done")
    ap.add_argument("--bound", type=float, default=90.0, help="seconds a start may take")
    args = ap.parse_args()
    args.velmora = os.path.abspath(args.velmora)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # the busy loops and servers end with it
    os.makedirs(args.out, exist_ok=True)

    cpus = set()
    for part in filter(None, args.cpus.split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    run = Run(args.out)
    loops = []
    results = []
    lock = threading.Lock()
    counter = iter(range(args.starts))
    try:
        for cpu in sorted(cpus or range(os.cpu_count())):
            for _ in range(args.load):
                loops.append(busy(cpu))
        peer = StubPeer()
        displays = [None if args.display_gone else run.xserver(compositor=False) for _ in range(args.workers)]

        def worker(display):
            while True:
                with lock:
                    n = next(counter, None)
                if n is None:
                    return
                if args.display_gone:
                    xserver, display = held_xserver(run)
                    r = one_start(args, run, display, n, peer, cpus, xserver)
                    run.end(xserver)
                else:
                    r = one_start(args, run, display, n, peer, cpus)
                with lock:
                    results.append(r)
                    line = "start %4d: %-5s exit %s in %.1f s%s%s" % (
                        n, r["outcome"], r["code"], r["took"], " CRASH" if r["crashed"] else "",
                        (" errors: %s" % r["errors"]) if r["errors"] else "")
                    print(line, flush=True)

        t_start = time.monotonic()
        ws = [threading.Thread(target=worker, args=(d,)) for d in displays]
        for w in ws:
            w.start()
        for w in ws:
            w.join()
        crashed = [r for r in results if r["crashed"]]
        codes = {}
        for r in results:
            codes[r["code"]] = codes.get(r["code"], 0) + 1
        print("exit statuses: %s" % ", ".join("%s: %d" % kv for kv in sorted(codes.items(), key=str)))
        print("starts %d, crashed %d, with client errors %d, in %.0f s; load %s; cpus %s, busy loops %d"
              % (len(results), len(crashed), sum(1 for r in results if r["errors"]), time.monotonic() - t_start,
                 loadavg(), args.cpus or "all", len(loops)))
        if args.display_gone:
            print("by the moment of the loss (s after the exec): starts, ended with the line lost / not reached, "
                  "crashed")
            for lo in sorted({int(r["moment"] * 2) for r in results}):
                rs = [r for r in results if int(r["moment"] * 2) == lo]
                print("  %.1f-%.1f: %3d, %3d / %3d, %d" % (
                    lo / 2, lo / 2 + 0.5, len(rs), sum(r["said"] == "lost" for r in rs),
                    sum(r["said"] == "not reached" for r in rs), sum(r["crashed"] for r in rs)))
        for r in crashed:
            print("  crashed: start %d exit %s (%s) core %s -> %s" % (r["n"], r["code"], r["outcome"], r["core"],
                                                                   r["folder"]))
        return 1 if crashed else 0
    finally:
        end_busy(loops)
        run.stop_all()


if __name__ == "__main__":
    sys.exit(main())
