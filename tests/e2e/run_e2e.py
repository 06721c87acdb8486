#!/usr/bin/env python3
"""End-to-end checks of the real program on the X server of xvfb-run.

Each case runs velmora with an empty private HOME and XDG folders and its own
single-instance name, polls for what it expects with generous bounds, and ends
every process it started. Usage: run_e2e.py CASE --velmora PATH --grab-key PATH
"""
import argparse
import atexit
import fcntl
import http.server
import json
import os
import random
import select
import socket
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SETTINGS_TITLE = "Velmora·导播中控 - 设置"
HINT_TITLE = "请注意：软件在任务栏托盘区，不是没打开"
BOUND = 60.0  # seconds: generous upper bound for anything to appear
HOTKEYS_DONE = "[velmora] 快捷键注册完成 "  # stderr, once the start-up grabs are in place
SECOND_START_HANDLED = "[velmora] 已处理第二次启动"  # stderr of the running instance


def wait_for(what, predicate, bound=BOUND, step=0.1):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    # Asked once more at the bound: a starved loop may have last asked well before it.
    value = predicate()
    if value:
        return value
    raise AssertionError("timed out waiting for " + what)


def xdotool(*args):
    # A window destroyed while a search walks the tree (a spare overlay made
    # anew, a tooltip) is an X error that ends xdotool with 1 and nothing
    # printed, as if nothing matched: such an answer is no answer, ask again.
    # Only searches are asked again: an action (a key to a window that goes
    # on its press, as a question box does on Escape) may have been done
    # before its X error, and must not be done twice.
    for _ in range(50 if args[:1] == ("search",) else 1):
        r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=BOUND)
        if r.returncode == 0:
            return r.stdout.split()
        if "X Error" not in r.stderr or args[:1] != ("search",):
            return []
    raise AssertionError("xdotool %s: X errors on every try: %s" % (" ".join(args), r.stderr.strip()))


def windows_named(name, visible=True):
    args = ["search"] + (["--onlyvisible"] if visible else []) + ["--name", "^" + name + "$"]
    return xdotool(*args)


def start_openbox(h):
    """openbox managing the screen of the case's X server (a reparenting window
    manager: every window it takes is put into a frame of its own)."""
    h.spawn(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("openbox to manage the screen", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True, timeout=BOUND).stdout)


class Program:
    """One velmora process with captured output lines."""

    def __init__(self, env, exe, name="velmora", prefix=()):
        """`prefix`: the command that runs the program (e.g. `ip netns exec NAME`;
        it must exec the program, so that the process is the program's own)."""
        self.lines = []
        self.err_lines = []
        self.proc = subprocess.Popen([*prefix, exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        # Per stream: held by its reader from taking bytes out of the pipe until
        # their lines are in the list, so that a pipe seen empty under it means
        # every byte written so far is in a list.
        self._reading = {s.fileno(): threading.Lock() for s in (self.proc.stdout, self.proc.stderr)}
        self._ended = set()  # the streams whose end was read
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err_lines), daemon=True)]
        for t in self._threads:
            t.start()
        self.name = name

    def wait(self, timeout=None):
        """The program's exit status once it has ended and everything it wrote
        is in `lines` and `err_lines`. The readers run on threads of their own,
        so a line written just before the end is read after it; a child that
        outlives the program may keep the streams open, so the end of a stream
        is not awaited: each stream counts as read once its pipe holds nothing
        and no chunk its reader took is still outside its list."""
        bound = BOUND if timeout is None else timeout
        code = self.proc.wait(timeout=bound)
        wait_for("the program's output read to its end",
                 lambda: all(self._drained(s) for s in (self.proc.stdout, self.proc.stderr)), bound=bound)
        return code

    def _drained(self, stream):
        fd = stream.fileno()
        with self._reading[fd]:
            if fd in self._ended:
                return True
            try:
                held = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
            except OSError:
                return True
            return held == 0

    def _pump(self, stream, sink):
        """Reads `stream` without a buffer of its own (os.read). It waits for
        bytes without taking any (poll), then takes them and puts their lines
        into `sink` under the stream's lock: a reader that had taken the last
        bytes but not yet listed them would otherwise look idle beside an empty
        pipe, and a line written just before the end would be missed."""
        fd = stream.fileno()
        reading = self._reading[fd]
        waiter = select.poll()
        waiter.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
        rest = b""

        def take(raw):
            line = raw.decode("utf-8", "replace")
            sink.append(line)
            print("[child %.3f] " % time.monotonic() + line, file=sys.stderr, flush=True)
        while True:
            waiter.poll()
            with reading:
                chunk = os.read(fd, 65536)
                if not chunk:
                    if rest:
                        take(rest)
                    self._ended.add(fd)
                    return
                *whole, rest = (rest + chunk).split(b"\n")
                for raw in whole:
                    take(raw)

    def has_line(self, prefix, stderr=False):
        for line in list(self.err_lines if stderr else self.lines):
            if line.startswith(prefix):
                return line
        return None

    def count_lines(self, prefix, stderr=False):
        return sum(1 for line in list(self.err_lines if stderr else self.lines) if line.startswith(prefix))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)


class Harness:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for d in (self.home, runtime):
            os.makedirs(d)
        os.chmod(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "VELMORA_", "QT_"))}
        for key in ("DEEPSEEK_API_KEY", "MINIMAX_API_KEY", "ALIYUN_API_KEY", "VOLCANO_API_KEY",
                    "ZHIPU_API_KEY", "MIMO_API_KEY"):
            env.pop(key, None)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "VELMORA_INSTANCE_NAME": "velmora-e2e-%d-%s" % (os.getpid(), args.case),
            "LANG": "C.UTF-8",
            # No tray host runs here: the settings window that stands in for
            # the tray opens only in the cases that look at it.
            "VELMORA_TRAY_WAIT_SECONDS": "3600",
            # The LAN server on a port the kernel picks, never the default
            # 9876 another program on this machine may hold; a case that talks
            # to the server sets a port of its own.
            "VELMORA_WEB_PORT": "0",
        })
        self.env = env
        self.prefix = []  # what runs the program (Program's `prefix`)
        self.children = []
        # Xvfb resets itself whenever its last client leaves; a client held for
        # the whole case keeps restarts of the program from meeting a reset.
        self.spawn(["xprop", "-root", "-spy"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @property
    def app_data(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "velmora")

    def start(self):
        p = Program(self.env, self.args.velmora, prefix=self.prefix)
        self.children.append(p)
        return p

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, start_new_session=True, **kw)
        self.children.append(p)
        return p

    def prepare_workspace(self):
        """Settings pointing at a room whose keys leave the application shortcuts
        free (the default room binds ctrl+shift+1 as a section key, which then
        takes the combination from the settings shortcut)."""
        workspace = os.path.join(self.home, "ws")
        room = os.path.join(workspace, "直播间_A")
        os.makedirs(room)
        with open(os.path.join(room, "直播间_A_大纲.md"), "w", encoding="utf-8") as f:
            f.write("# 直播间_A 大纲\n\n## 一\n@path:one\n@come_in_key:f9\n")
        os.makedirs(self.app_data, exist_ok=True)
        with open(os.path.join(self.app_data, "app.json"), "w", encoding="utf-8") as f:
            json.dump({"workspace": workspace, "rooms": ["A"], "current_room": "A"}, f)
        return workspace

    def started(self):
        """A first instance whose start-up has its shortcuts grabbed (the build
        line is printed before the grabs, the registration line after them)."""
        p = self.start()
        wait_for("the build line and the hotkey registration",
                 lambda: (p.has_line("[velmora] VELMORA_BUILD_ID:") and p.has_line(HOTKEYS_DONE, stderr=True))
                 or not p.alive())
        assert p.alive(), "program ended during start-up"
        return p

    def handed_off(self, first, handled_before):
        """Starts a second instance and waits until it ended with 0 and the first
        instance logged that it handled this start (its line count grew)."""
        code = self.start().wait()
        assert code == 0, code
        wait_for("the running instance to handle the second start",
                 lambda: first.count_lines(SECOND_START_HANDLED, stderr=True) > handled_before)

    def cleanup(self):
        for c in reversed(self.children):
            if isinstance(c, Program):
                c.stop()
            elif c.poll() is None:
                try:
                    os.killpg(c.pid, signal.SIGTERM)
                    c.wait(timeout=10)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    os.killpg(c.pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)


def read_config(h):
    """app.json as a dict; None while it is missing or half written."""
    try:
        with open(os.path.join(h.app_data, "app.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# --- cases ---------------------------------------------------------------------

def case_first_start(h):
    p = h.started()
    line = p.has_line("[velmora] VELMORA_BUILD_ID:")
    assert len(line) > len("[velmora] VELMORA_BUILD_ID:"), line
    app_json = os.path.join(h.app_data, "app.json")
    wait_for("app.json", lambda: os.path.exists(app_json))
    assert stat.S_IMODE(os.stat(app_json).st_mode) == 0o600, oct(os.stat(app_json).st_mode)
    config = json.load(open(app_json, encoding="utf-8"))
    workspace = os.path.join(h.home, "Documents", "Velmora直播间")
    assert config["workspace"] == workspace, config["workspace"]
    assert config["rooms"] == ["直播间1"] and config["current_room"] == "直播间1", config
    room = os.path.join(workspace, "直播间_直播间1")
    assert os.path.isdir(room), room
    outline = [f for f in os.listdir(room) if f.endswith(".md")]
    assert outline and os.path.getsize(os.path.join(room, outline[0])) > 0, os.listdir(room)
    # No window but the hint box.
    wait_for("the tray hint", lambda: windows_named(HINT_TITLE))
    # No tray host runs here: the failure is logged and start-up went on to the hint.
    assert p.has_line("[velmora] 托盘初始化失败: ", stderr=True), p.err_lines
    assert not windows_named(SETTINGS_TITLE, visible=False)
    assert p.alive()


def case_second_start(h):
    first = h.started()
    # The hint box is start-up's last step: no settings window came with it.
    wait_for("the tray hint", lambda: windows_named(HINT_TITLE))
    assert not windows_named(SETTINGS_TITLE, visible=False)
    second = h.start()
    t0 = time.monotonic()
    code = second.wait()
    took = time.monotonic() - t0
    print("second start ended with %d after %.2f s" % (code, took), file=sys.stderr)
    assert code == 0, code
    assert not second.has_line("[velmora] VELMORA_BUILD_ID:"), "the second start ran its own setup"
    wait_for("the running instance to handle the second start",
             lambda: first.count_lines(SECOND_START_HANDLED, stderr=True) == 1)
    wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))
    assert first.alive()
    # A third start brings the same window forward instead of opening another:
    # once the first instance logged that it handled it, any second window
    # would exist already (mapped or not).
    h.handed_off(first, 1)
    assert len(windows_named(SETTINGS_TITLE, visible=False)) == 1, windows_named(SETTINGS_TITLE, visible=False)
    assert len(windows_named(SETTINGS_TITLE)) == 1
    # A second start builds nothing of its own before it asks: without any
    # display to connect to, it still hands over.
    env = dict(h.env)
    env.pop("DISPLAY", None)
    r = subprocess.run([h.args.velmora], env=env, capture_output=True, timeout=BOUND)
    assert r.returncode == 0, (r.returncode, r.stderr.decode("utf-8", "replace"))
    wait_for("the running instance to handle the start without a display",
             lambda: first.count_lines(SECOND_START_HANDLED, stderr=True) == 3)


def instance_socket(h):
    """The running program's single-instance socket: in its user's runtime folder."""
    return os.path.join(h.env["XDG_RUNTIME_DIR"], h.env["VELMORA_INSTANCE_NAME"])


def case_second_start_meets_an_ending_instance(h):
    """A start that meets a program ending as it asks goes on as the running
    program: the ending one closed the connection with the hello unread
    (having taken it), or closed its listener with the connect still waiting
    in its backlog. Each time the start prints its build line and then takes
    a later start's hand-off itself. A stand-in plays the ending program on
    the socket's path."""
    h.prepare_workspace()
    path = instance_socket(h)

    def ending(stage):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path):
            os.unlink(path)
        listener.bind(path)
        listener.listen(4)

        def play():
            select.select([listener], [], [], BOUND)  # a start's connect is waiting
            if stage == "backlog":
                listener.close()
                return
            conn, _ = listener.accept()
            select.select([conn], [], [], BOUND)  # its hello arrived, and stays unread
            conn.close()
            listener.close()
        t = threading.Thread(target=play, daemon=True)
        t.start()
        return t

    for stage in ("accepted", "backlog"):
        stand_in = ending(stage)
        p = h.start()
        wait_for("the start going on (%s)" % stage,
                 lambda: p.has_line("[velmora] VELMORA_BUILD_ID:") or not p.alive())
        stand_in.join(BOUND)
        wait_for("its hotkeys", lambda: p.has_line(HOTKEYS_DONE, stderr=True) or not p.alive())
        assert p.alive(), (stage, p.err_lines[-10:])
        h.handed_off(p, 0)
        p.stop()


HAND_OFF_WAIT = 30.0  # seconds a start waits for the running program to read its hello
NOT_ANSWERING = "[velmora] 已在运行的 Velmora·导播中控 30 秒内没有应答"


def case_second_start_to_a_frozen_instance(h):
    """A second start while the running program is frozen (stopped) waits the
    hand-off's bound, says so in one line and ends with status 1; the program,
    once it runs again, reads the hello left for it and handles the start."""
    first = h.started()
    os.kill(first.proc.pid, signal.SIGSTOP)
    try:
        second = h.start()
        code = second.wait(timeout=BOUND + HAND_OFF_WAIT)
        assert code == 1, (code, second.err_lines[-6:])
        assert second.has_line(NOT_ANSWERING, stderr=True), second.err_lines[-6:]
        assert not second.has_line("[velmora] VELMORA_BUILD_ID:"), "the second start ran its own setup"
    finally:
        os.kill(first.proc.pid, signal.SIGCONT)
    wait_for("the running instance to handle the start once it runs again",
             lambda: first.count_lines(SECOND_START_HANDLED, stderr=True) == 1)
    assert first.alive()


def case_other_users_instance_files(h):
    """Another user's things where a start looks for the running program: the
    runtime folder handed down is another user's; in the shared temporary
    folder a socket that reads the hello and closes (at the name the socket
    had there once) and a start lock, and a folder at the private folder's
    shared name with the same inside. None of them stops the start or takes
    its hand-off: the first start runs, a second one hands off to it, and
    nobody else's socket is ever asked."""
    h.prepare_workspace()
    other = 65534  # nobody
    name = h.env["VELMORA_INSTANCE_NAME"]
    shared = os.path.join(h.root, "tmp")
    os.makedirs(shared)
    os.chmod(shared, 0o1777)
    h.env["TMPDIR"] = shared
    os.chown(h.env["XDG_RUNTIME_DIR"], other, other)
    asked = []

    def answering(path):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(8)
        os.chown(path, other, other)

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                asked.append(path)
                with conn:
                    conn.recv(64)
        threading.Thread(target=serve, daemon=True).start()
        return listener

    def lock(path):
        with open(path, "w") as f:
            f.write("%d\nvelmora\n%s\n" % (os.getpid(), socket.gethostname()))
        os.chown(path, other, other)

    squat = os.path.join(shared, "velmora-run-%d" % os.geteuid())
    os.mkdir(squat)
    os.chmod(squat, 0o777)
    listeners = [answering(os.path.join(shared, name)), answering(os.path.join(squat, name))]
    lock(os.path.join(shared, name + ".start-lock"))
    lock(os.path.join(squat, name + ".start-lock"))
    os.chown(squat, other, other)
    try:
        first = h.started()
        h.handed_off(first, 0)
        assert first.alive()
        assert not asked, asked
        assert os.path.exists(os.path.join(h.app_data, "run", name)), "the socket is not in the per-user folder"
    finally:
        for listener in listeners:
            listener.close()


def case_racing_starts(h):
    a, b = h.start(), h.start()
    ended = wait_for("one start to hand off", lambda: [p for p in (a, b) if not p.alive()])
    assert len(ended) == 1 and ended[0].proc.returncode == 0, [p.proc.returncode for p in (a, b)]
    runner = b if ended[0] is a else a
    wait_for("the build line", lambda: runner.has_line("[velmora] VELMORA_BUILD_ID:"))
    assert runner.alive()
    # The hand-off reached the running one.
    wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))


def case_no_display(h):
    for display in (None, ":97"):  # unset, and a display nobody serves
        env = dict(h.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        r = subprocess.run([h.args.velmora], env=env, capture_output=True, timeout=BOUND)
        err = r.stderr.decode("utf-8", "replace")
        assert r.returncode == 1, (display, r.returncode, err)
        assert "运行 Velmora·导播中控 失败" in err, err
        assert not os.path.exists(os.path.join(h.app_data, "app.json"))


def case_app_shortcuts(h):
    h.prepare_workspace()
    p = h.started()
    # Grabbed: the room's f9, the default toggle keys ctrl+shift+8 / 9 and the
    # two application shortcuts.
    assert p.has_line(HOTKEYS_DONE + "5 个", stderr=True), p.err_lines
    xdotool("key", "ctrl+shift+1")
    wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))
    xdotool("key", "ctrl+shift+q")
    code = p.wait()
    assert code == 0, code


def case_grabbed_key(h):
    grab = h.spawn([h.args.grab_key, "1", "ctrl", "shift"], stdout=subprocess.PIPE)
    assert grab.stdout.readline().strip() == b"grabbed", "helper could not grab ctrl+shift+1"
    p = h.started()
    # Refusals are logged before the registration line that started() waited for.
    line = p.has_line("[velmora] 注册应用级快捷键失败 ctrl+shift+1: ", stderr=True)
    assert line and "占用" in line, p.err_lines
    # The other application shortcut still works.
    xdotool("key", "ctrl+shift+q")
    assert p.wait() == 0


def tray_icon_window(trayer_pid):
    """The window Qt embedded into trayer's panel (named after the program)."""
    for wid in xdotool("search", "--pid", str(trayer_pid)):
        r = subprocess.run(["xwininfo", "-tree", "-id", wid], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            line = line.strip()
            if line.startswith("0x") and '"velmora"' in line:
                return line.split()[0]
    return None


def visible_popup():
    ids = xdotool("search", "--onlyvisible", "--classname", "velmora")
    return ids


def open_tray_menu(icon):
    """Opens the tray icon's menu with a left click (the same menu as the right
    button) and waits until it is on screen."""
    before = set(visible_popup())
    xdotool("mousemove", "--window", icon, "8", "8", "click", "1")
    wait_for("the tray menu", lambda: set(visible_popup()) - before)


def case_tray_menu(h):
    trayer = h.spawn(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right", "--widthtype",
                      "request", "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("trayer", lambda: xdotool("search", "--pid", str(trayer.pid)))
    p = h.started()
    assert not p.has_line("[velmora] 托盘初始化失败", stderr=True), p.err_lines
    icon = wait_for("the tray icon", lambda: tray_icon_window(trayer.pid))
    open_tray_menu(icon)
    # Keyboard through the menu: the first Down selects the first enabled entry
    # (全部隐藏); the fifth is 颜色方案, whose first entry is 浅色.
    for _ in range(5):
        xdotool("key", "Down")
    xdotool("key", "Right")
    xdotool("key", "Return")
    wait_for("color_scheme light", lambda: (read_config(h) or {}).get("color_scheme") == "light")


def case_hint_answers(h):
    h.prepare_workspace()
    marker = os.path.join(h.app_data, ".win_tray_hint_dismissed")
    # Esc closes the box without an answer: no marker.
    p = h.started()
    box = wait_for("the tray hint", lambda: windows_named(HINT_TITLE))[0]
    xdotool("windowactivate", "--sync", box)
    xdotool("key", "--window", box, "Escape")
    wait_for("the hint to close", lambda: not windows_named(HINT_TITLE))
    assert not os.path.exists(marker)
    xdotool("key", "ctrl+shift+q")
    assert p.wait() == 0
    # The hint comes back; "不再提示" (the second button: Tab moves to it) writes "1".
    p = h.started()
    box = wait_for("the tray hint again", lambda: windows_named(HINT_TITLE))[0]
    xdotool("windowactivate", "--sync", box)
    xdotool("key", "--window", box, "Tab")
    xdotool("key", "--window", box, "space")
    wait_for("the marker", lambda: os.path.exists(marker))
    assert open(marker, "rb").read() == b"1"
    xdotool("key", "ctrl+shift+q")
    assert p.wait() == 0
    # Dismissed for good: the next start shows no box.
    p = h.started()
    xdotool("key", "ctrl+shift+1")
    wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))
    assert not windows_named(HINT_TITLE, visible=False)


def file_server(files, requests):
    """A loopback HTTP server on a free port, answering GET of the paths in
    `files` (path -> bytes) and 404 otherwise; every path asked is appended
    to `requests`. The caller shuts it down."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            body = files.get(self.path)
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# Ports handed out by free_port, across every test process of this machine:
# one file per port, named after it, holding the pid of the process that
# holds it (the Node harness's freePort uses the same folder and form).
# A claim is whole from the moment it has its name: the pid is written to a
# private file first and linked into place (link fails when the name exists).
# A claim whose process has ended is taken over by one process at a time: a
# taker-over leaves a marker ".takeover-<port>-<pid>", goes on only when no
# other live process has one for that port, and reads the claim again before
# it removes it, so it never removes a claim made meanwhile. An empty or
# unreadable claim is held (an older claimer may be between creating and
# writing it), unless it has been empty for EMPTY_CLAIM_STALE_S.
PORT_CLAIMS = os.path.join(tempfile.gettempdir(), "velmora-test-ports")
EMPTY_CLAIM_STALE_S = 60
_held_ports = []


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's live process
    return True


def _claim_holder(path):
    """("gone", None), ("held", stat) or ("stale", stat): the claim at `path`
    as it reads now."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return "gone", None
    except OSError:
        return "held", None
    with os.fdopen(fd) as f:
        st = os.fstat(f.fileno())
        try:
            text = f.read().strip()
        except (OSError, ValueError):
            return "held", st
    if not text:
        return ("stale" if time.time() - st.st_mtime > EMPTY_CLAIM_STALE_S else "held"), st
    try:
        pid = int(text)
    except ValueError:
        return "held", st
    return ("held" if pid <= 0 or _pid_alive(pid) else "stale"), st


def _take_over(port, judged, folder):
    """Removes `port`'s claim, judged stale as `judged` (its stat), when no
    other process is taking it over; True when the name is free now."""
    path = os.path.join(folder, str(port))
    prefix = ".takeover-%d-" % port
    marker = os.path.join(folder, prefix + str(os.getpid()))
    try:
        open(marker, "w").close()
    except OSError:
        return False
    try:
        for name in os.listdir(folder):
            if name.startswith(prefix) and name != os.path.basename(marker):
                try:
                    if _pid_alive(int(name[len(prefix):])):
                        return False
                except ValueError:
                    continue
        state, st = _claim_holder(path)
        if state == "gone":
            return True
        if state != "stale" or (st.st_dev, st.st_ino) != (judged.st_dev, judged.st_ino):
            return False
        os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        try:
            os.unlink(marker)
        except OSError:
            pass


def claim_port(port, folder=None):
    """True when this process now holds `port`'s claim file in `folder`
    (PORT_CLAIMS by default); a claim whose process has ended is taken over."""
    folder = folder or PORT_CLAIMS
    path = os.path.join(folder, str(port))
    try:
        fd, mine = tempfile.mkstemp(prefix=".claim-%d-" % os.getpid(), dir=folder)
    except OSError:
        return False
    try:
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        os.chmod(mine, 0o644)
        for _ in range(3):
            try:
                os.link(mine, path)
            except FileExistsError:
                state, st = _claim_holder(path)
                if state == "held" or (state == "stale" and not _take_over(port, st, folder)):
                    return False
                continue
            except OSError:
                return False
            if folder == PORT_CLAIMS:
                _held_ports.append(port)
            return True
        return False
    finally:
        os.unlink(mine)


def release_port(port, folder=None):
    path = os.path.join(folder or PORT_CLAIMS, str(port))
    try:
        with open(path) as f:
            if f.read().strip() == str(os.getpid()):
                os.unlink(path)
    except OSError:
        pass


atexit.register(lambda: [release_port(port) for port in _held_ports])


def free_port():
    """A TCP port for a listener of the case (the program's LAN server, a peer,
    a DevTools port) that nothing can take before the listener binds it: below
    the kernel's ephemeral range, so neither an outgoing connection nor a bind
    to port 0 is given it; claimed for this process's life against the other
    test processes (PORT_CLAIMS); and bindable on every address right now (no
    listener, no connection, no TIME_WAIT on it)."""
    top = _ephemeral_low()
    bottom = max(1024, top - 16384)
    os.makedirs(PORT_CLAIMS, exist_ok=True)
    try:
        os.chmod(PORT_CLAIMS, 0o1777)
    except OSError:
        pass
    for _ in range(4096):
        port = random.randrange(bottom, top)
        if port in _held_ports or not claim_port(port):
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                pass
        _held_ports.remove(port)
        release_port(port)
    raise RuntimeError("no free port below %d" % top)


def settings_page(port):
    """The settings window's page over DevTools on `port`, once it has loaded
    (the window must be opening)."""
    import cdp

    def listed():
        try:
            return [p for p in cdp.list_pages(port) if "view=settings" in p.get("url", "")]
        except OSError:
            return None
    target = wait_for("the settings page over DevTools", listed)[0]
    page = cdp.Page(target["webSocketDebuggerUrl"])
    wait_for("the page to load", lambda: page.evaluate(
        "location.protocol === 'app:' && document.readyState === 'complete' && !!document.head"))
    return page


# Loads qwebchannel.js when the page has not, then has the bridge object in `core`.
CORE_JS = r"""
  if (typeof QWebChannel !== 'function') {
    await new Promise((res, rej) => {
      const s = document.createElement('script');
      s.src = 'app://ui/qwebchannel.js'; s.onload = res; s.onerror = rej;
      document.head.appendChild(s);
    });
  }
  const core = await new Promise(r => new QWebChannel(qt.webChannelTransport, ch => r(ch.objects.velmora)));
"""

BRIDGE_JS = r"""
(async () => {
""" + CORE_JS + r"""
  let n = 0;
  const call = (method, name, args) => new Promise(resolve => {
    const id = 'e2e' + (++n);
    const h = (callId, ok, payload) => {
      if (callId === id) { core.reply.disconnect(h); resolve({ok, payload}); }
    };
    core.reply.connect(h);
    core[method](name, JSON.stringify(args), id);
  });
  const out = {label: core.label};
  out.unknown = await call('invoke', 'no_such_command', {});
  out.command = await call('invoke', 'diag_push', {msg: 'e2e'});
  out.size = await call('windowCall', 'innerSize', {});
  out.missing = await call('windowCall', 'show', {label: 'nope'});
  out.nanSize = await call('windowCall', 'setSize', {width: NaN, height: 10});
  out.farPosition = await call('windowCall', 'setPosition', {x: 2 ** 31, y: 0});
  out.unknownOp = await call('windowCall', 'resizeTo', {});
  out.sizeAfter = await call('windowCall', 'innerSize', {});
  const got = new Promise(r => core.event.connect((name, payload, target) => {
    if (name === 'velmora://e2e') r({name, payload, target});
  }));
  out.emitted = await call('windowCall', 'emit', {event: 'velmora://e2e', payload: {a: 1}});
  out.event = await got;
  return out;
})()
"""

ASSET_JS = r"""
(async () => {
  // fetch() does not take custom schemes in this engine; media elements and
  // XMLHttpRequest do.
  const get = (url, headers) => new Promise(resolve => {
    const x = new XMLHttpRequest();
    x.open('GET', url);
    for (const [k, v] of Object.entries(headers || {})) x.setRequestHeader(k, v);
    x.onload = () => resolve({status: x.status, body: x.responseText});
    x.onerror = () => resolve({error: 'failed'});
    x.send();
  });
  const asset = p => 'app://asset/' + encodeURIComponent(p);
  return {
    inside: await get(asset(%(inside)s)),
    range: await get(asset(%(inside)s), {Range: 'bytes=2-5'}),
    climbing: await get(asset(%(climbing)s)),
    outside: await get(asset(%(outside)s)),
    channel: (await get('app://ui/qwebchannel.js')).status,
  };
})()
"""


def case_bridge(h):
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    inside = os.path.join(h.app_data, "e2e-asset.txt")
    outside = os.path.join(h.home, "outside.txt")
    first = h.started()
    os.makedirs(h.app_data, exist_ok=True)
    with open(inside, "w") as f:
        f.write("0123456789")
    with open(outside, "w") as f:
        f.write("secret")
    h.handed_off(first, 0)  # the second start opens the settings window
    wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))

    page = settings_page(port)
    out = page.evaluate(BRIDGE_JS)
    print(json.dumps(out, ensure_ascii=False), file=sys.stderr)
    assert out["label"] == "settings", out
    assert out["unknown"] == {"ok": False, "payload": "Command no_such_command not found"}, out["unknown"]
    assert out["command"] == {"ok": True, "payload": "null"}, out["command"]  # through the dispatcher
    # Opened without a stored geometry: nine tenths of the 1920 x 1080 screen.
    assert out["size"]["ok"] and json.loads(out["size"]["payload"]) == {"width": 1728, "height": 972}, out["size"]
    assert out["missing"] == {"ok": False, "payload": "window not found"}, out["missing"]
    # Numbers the window cannot take are refused before they reach it.
    assert out["nanSize"] == {"ok": False, "payload": "invalid args `width` for command `setSize`: "
                                                      "invalid type: null, expected u32"}, out["nanSize"]
    assert out["farPosition"] == {"ok": False, "payload": "invalid args `x` for command `setPosition`: "
                                                          "invalid value: integer `2147483648`, expected i32"}, \
        out["farPosition"]
    assert out["unknownOp"] == {"ok": False, "payload": "Command resizeTo not found"}, out["unknownOp"]
    assert out["sizeAfter"] == out["size"], out["sizeAfter"]
    assert out["emitted"] == {"ok": True, "payload": "null"}, out["emitted"]
    assert out["event"] == {"name": "velmora://e2e", "payload": '{"a":1}', "target": ""}, out["event"]

    climbing = os.path.join(h.app_data, "..", "..", "outside.txt")
    assets = page.evaluate(ASSET_JS % {"inside": json.dumps(inside), "outside": json.dumps(outside),
                                       "climbing": json.dumps(climbing)})
    print(json.dumps(assets, ensure_ascii=False), file=sys.stderr)
    assert assets["inside"] == {"status": 200, "body": "0123456789"}, assets["inside"]
    assert assets["range"].get("body") == "2345", assets["range"]
    assert "error" in assets["outside"], assets["outside"]
    assert "error" in assets["climbing"], assets["climbing"]
    assert assets["channel"] == 200, assets

    # The page closes its own window; a later start opens a new one.
    try:
        page.evaluate("new Promise(r => new QWebChannel(qt.webChannelTransport, ch => "
                      "{ ch.objects.velmora.windowCall('close', '{}', 'bye'); r(true); }))")
    except (ConnectionError, RuntimeError):
        pass  # the page may go away before it answers
    page.close()
    wait_for("the settings window to close", lambda: not windows_named(SETTINGS_TITLE, visible=False))
    assert h.start().wait() == 0
    wait_for("a new settings window", lambda: windows_named(SETTINGS_TITLE))


# One command through the bridge: {ok, payload}.
# A channel takes the page's transport for itself: the page's own channel
# gets it back once the answer is in.
COMMAND_JS = r"""
(async () => {
  const pageOwn = qt.webChannelTransport.onmessage;
""" + CORE_JS + r"""
  try {
    return await new Promise(resolve => {
      const h = (callId, ok, payload) => {
        if (callId === 'e2e-command') { core.reply.disconnect(h); resolve({ok, payload}); }
      };
      core.reply.connect(h);
      core.invoke(%(name)s, JSON.stringify(%(args)s), 'e2e-command');
    });
  } finally {
    if (pageOwn) qt.webChannelTransport.onmessage = pageOwn;
  }
})()
"""


OVERLAY_RECORD_JS = COMMAND_JS % {"name": "'get_item_overlay'", "args": "{s: 0, i: 0}"}


def write_png(path, width, height, rgba):
    """A small solid PNG, written without any imaging library."""
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    row = b"\x00" + bytes(rgba) * width
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(row * height)))
        f.write(chunk(b"IEND", b""))


# The states that keep a window out of the taskbar and the pager (Alt+Tab).
SKIP_STATES = {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}


def net_wm_state(wid):
    """The atoms of a window's _NET_WM_STATE as xprop reads them."""
    r = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True, timeout=BOUND)
    if "=" not in r.stdout:
        return set()
    return {a.strip() for a in r.stdout.split("=", 1)[1].split(",") if a.strip()}


def window_rect(wid):
    """(x, y, width, height) of a window as X reports it."""
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True, timeout=BOUND)
    values = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def case_overlay_hotkey(h):
    """A hotkey opens its item's overlay window at the stored rectangle, an item
    without one centred and sized by its view to 90 % of the screen height (in
    its place: the section shows one item at a time), and the same hotkey hides
    it again."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_演示")
    section = os.path.join(room, "开场")
    os.makedirs(section)
    # The stored rectangle has the picture's ratio, so the view keeps it as it is.
    write_png(os.path.join(section, "one.png"), 320, 200, (255, 0, 0, 255))
    write_png(os.path.join(section, "two.png"), 32, 32, (0, 0, 255, 255))
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@keys:\n"
                "\t1=图一,ctrl+alt+k,one.png\n\t2=图二,ctrl+alt+j,two.png\n")
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump({"开场/one.png": {"visible": False, "pos": [100, 150], "size": [320, 200]}}, f)
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["演示"], "current_room": "演示"}, f)
    import cdp
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    p = h.started()

    xdotool("key", "ctrl+alt+k")
    first = wait_for("the first item's overlay", lambda: windows_named("Velmora"))
    assert len(first) == 1, first
    wait_for("the stored rectangle", lambda: window_rect(first[0]) == (100, 150, 320, 200))
    # Out of the taskbar and the pager (no window manager here: the property
    # the window was mapped with).
    assert SKIP_STATES <= net_wm_state(first[0]), net_wm_state(first[0])

    # The overlay's page is addressed by its item; the record comes through the
    # bridge (asked from the settings page, whose channel the test may share).
    def pages(view):
        try:
            return [t for t in cdp.list_pages(port) if "view=" + view in t.get("url", "")]
        except OSError:
            return None
    target = wait_for("the overlay page over DevTools", lambda: pages("overlay"))[0]
    assert "s=0" in target["url"] and "i=0" in target["url"], target["url"]
    h.handed_off(p, 0)  # the second start opens the settings window
    target = wait_for("the settings page over DevTools", lambda: pages("settings"))[0]
    page = cdp.Page(target["webSocketDebuggerUrl"])
    wait_for("the page to load", lambda: page.evaluate(
        "location.protocol === 'app:' && document.readyState === 'complete' && !!document.head"))
    answer = page.evaluate(OVERLAY_RECORD_JS)
    page.close()
    assert answer["ok"], answer
    record = json.loads(answer["payload"])
    assert record["image"] == os.path.join(section, "one.png"), record
    assert record["video"] == "" and record["audio"] == "" and record["has_size"] is True, record

    # Its view has loaded and kept the stored rectangle.
    assert window_rect(first[0]) == (100, 150, 320, 200), window_rect(first[0])

    # The section shows one item at a time: the second item's key replaces the first.
    xdotool("key", "ctrl+alt+j")
    second = wait_for("the second item's overlay", lambda: [w for w in windows_named("Velmora") if w not in first])
    assert len(second) == 1, second
    wait_for("a centred window 90 % of the screen high",
             lambda: window_rect(second[0]) == ((1920 - 972) // 2, (1080 - 972) // 2, 972, 972))
    wait_for("the first overlay to hide", lambda: first[0] not in windows_named("Velmora"))

    # The same key again hides its item.
    xdotool("key", "ctrl+alt+j")
    wait_for("the second overlay to hide", lambda: not windows_named("Velmora"))
    assert p.alive()


def write_slideshow_room(h):
    """The current room "轮播": one section whose display rule is 自动轮播, entry
    key ctrl+alt+p, two pictures on a 1 s cycle that loops. Returns the room folder."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_轮播")
    section = os.path.join(room, "轮播")
    os.makedirs(section)
    write_png(os.path.join(section, "one.png"), 32, 32, (255, 0, 0, 255))
    write_png(os.path.join(section, "two.png"), 32, 32, (0, 0, 255, 255))
    with open(os.path.join(room, "直播间_轮播_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_轮播 大纲\n\n## 0001. 轮播\n@path:轮播\n@self_control:自动轮播\n"
                "@come_in_key:ctrl+alt+p\n@keys:\n\t1=图一,,one.png\n\t2=图二,,two.png\n")
    with open(os.path.join(room, "room_settings.json"), "w", encoding="utf-8") as f:
        json.dump({"subtitle_on": False, "slideshow_loop": True, "autocycle_secs": 1}, f)
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["轮播"], "current_room": "轮播",
                   "slideshow_loop": True, "autocycle_secs": 3600, "auto_start_server": False}, f)
    return room


def case_autoplay(h):
    """The entry key of a section whose display rule is 自动轮播 plays its two
    pictures one at a time on the room's 1 s cycle and loops. The program's
    own setting is an hour, so a step within the wait comes from the room's."""
    write_slideshow_room(h)
    p = h.started()

    xdotool("key", "ctrl+alt+p")
    first = wait_for("the first picture", lambda: windows_named("Velmora"))
    assert len(first) == 1, first
    shown_at = time.monotonic()
    def other_alone():
        now = windows_named("Velmora")
        return now if len(now) == 1 and now != first else None
    second = wait_for("the second picture alone", other_alone, step=0.05)
    took = time.monotonic() - shown_at
    assert took >= 0.5, took  # not at once: a cycle of seconds (load only lengthens it)
    print("slideshow step after %.2f s" % took)
    wait_for("the first picture alone again", lambda: windows_named("Velmora") == first, step=0.05)
    assert p.alive()


TAKES_JS = r"""
(async () => {
""" + CORE_JS + r"""
  let n = 0;
  const call = (name, args) => new Promise(resolve => {
    const id = 'e2e-take' + (++n);
    const h = (callId, ok, payload) => {
      if (callId === id) { core.reply.disconnect(h); resolve({ok, payload: ok ? JSON.parse(payload) : payload}); }
    };
    core.reply.connect(h);
    core.invoke(name, JSON.stringify(args), id);
  });
  const out = {};
  out.state = await call('take_state', {});
  out.set = await call('take_set', {index: 7});
  out.roomAfterSet = await call('get_room', {});
  out.next = await call('take_next', {});
  out.random = await call('take_random', {});
  out.roomAfterRandom = await call('get_room', {});
  out.insertsAfterRandom = await call('get_link_insert_cues', {});
  return out;
})()
"""


def case_takes(h):
    """Two take groups of 2 and 3 sections answer the take commands through the
    bridge, and the chosen sections are the enabled ones in get_room."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_版本")
    titles = ["0001. 开场#正式", "0002. 开场#备用", "0003. 主体#甲", "0004. 主体#乙", "0005. 主体#丙", "0006. 结尾"]
    outline = "# 直播间_版本 大纲\n\n"
    for k, title in enumerate(titles):
        os.makedirs(os.path.join(room, "take%d" % k))
        write_png(os.path.join(room, "take%d" % k, "p.png"), 8, 8, (0, 255, 0, 255))
        outline += "## %s\n@path:take%d\n@keys:\n\t1=图,,p.png,插播\n" % (title, k)
    with open(os.path.join(room, "直播间_版本_大纲.md"), "w", encoding="utf-8") as f:
        f.write(outline)
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["版本"], "current_room": "版本", "auto_start_server": False}, f)
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    p = h.started()
    h.handed_off(p, 0)  # the second start opens the settings window

    page = settings_page(port)
    out = page.evaluate(TAKES_JS)
    page.close()
    print(json.dumps(out, ensure_ascii=False), file=sys.stderr)
    for key in ("state", "set", "next", "random", "roomAfterSet", "roomAfterRandom", "insertsAfterRandom"):
        assert out[key]["ok"], (key, out[key])
    assert out["state"]["payload"] == {"active": True, "total": 6, "index": 0, "groups": ["开场", "主体"],
                                       "labels": [titles[0], titles[2]], "auto_rotate": False}, out["state"]
    assert out["set"]["payload"]["index"] == 1, out["set"]
    assert out["set"]["payload"]["labels"] == [titles[0], titles[3]], out["set"]
    assert out["next"]["payload"]["index"] == 2, out["next"]
    assert out["random"]["payload"]["index"] not in (2,), out["random"]

    # The room answer, like the outline, keeps the flags from before the takes.
    for key in ("roomAfterSet", "roomAfterRandom"):
        assert [s["enabled"] for s in out[key]["payload"]["sections"]] == [True] * 6, out[key]
    # The live flags: only enabled sections list their insert items.
    index = out["random"]["payload"]["index"]
    want = [index // 3 == 0, index // 3 == 1, index % 3 == 0, index % 3 == 1, index % 3 == 2, True]
    live = [any(e["tgt_section"] == t for e in out["insertsAfterRandom"]["payload"]) for t in titles]
    assert live == want, (index, out["insertsAfterRandom"])
    assert p.alive()


def case_sfx_library(h):
    """The first start downloads the sound-effect library from the download
    server (a loopback server here); a later start, finding the manifest, sends
    no request."""
    manifest = json.dumps({"version": 1, "sounds": [{"file": "叮 1.mp3", "name": "叮"}]}, ensure_ascii=False)
    requests = []
    server = file_server({"/download/sfx/sfx_manifest.json": manifest.encode("utf-8"),
                          "/download/sfx/%E5%8F%AE%201.mp3": b"ding"}, requests)
    try:
        h.env["VELMORA_DOWNLOAD_SERVER"] = "http://127.0.0.1:%d" % server.server_address[1]
        sfx = os.path.join(h.app_data, "sfx")
        p = h.started()
        wait_for("the manifest", lambda: os.path.exists(os.path.join(sfx, "sfx_manifest.json")))
        with open(os.path.join(sfx, "叮 1.mp3"), "rb") as f:
            assert f.read() == b"ding"
        with open(os.path.join(sfx, "sfx_manifest.json"), encoding="utf-8") as f:
            assert f.read() == manifest
        assert requests == ["/download/sfx/sfx_manifest.json", "/download/sfx/%E5%8F%AE%201.mp3"], requests
        p.stop()

        p = h.started()
        # The library's check (start-up step 12) follows the tray's (step 11):
        # no download starts after it.
        wait_for("the tray step", lambda: p.has_line("[velmora] 托盘初始化失败", stderr=True))
        time.sleep(3)
        assert p.alive()
        assert len(requests) == 2, requests
    finally:
        server.shutdown()

ARCHIVE_JS = r"""
(async () => {
""" + CORE_JS + r"""
  let n = 0;
  const call = (name, args) => new Promise(resolve => {
    const id = 'e2e-room' + (++n);
    const h = (callId, ok, payload) => {
      if (callId === id) { core.reply.disconnect(h); resolve({ok, payload}); }
    };
    core.reply.connect(h);
    core.invoke(name, JSON.stringify(args), id);
  });
  const refreshed = new Promise(r => core.event.connect((name, payload, target) => {
    if (name === 'velmora://refresh') r({name, payload});
  }));
  const out = {};
  out.pack = await call('pack_room_to_file', {destPath: %(dest)s, includeDisabled: false});
  out.imported = await call('import_room_from_file', {path: %(dest)s});
  out.event = await refreshed;
  out.unconfirmed = await call('list_unconfirmed_run_files', {});
  return out;
})()
"""


def case_room_archives(h):
    """A fresh home with VELMORA_SERVICE_URL at a loopback server: the example
    room arrives and becomes current, the untouched default room goes; then the
    page packs the current room and imports the archive as a new room."""
    import io
    import zipfile
    name = "Velmora示例"
    top = "直播间_" + name
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(top + "/" + top + "_大纲.md", "# " + top + " 大纲\n\n## 一\n@path:one\n@come_in_key:f9\n")
        z.writestr(top + "/one/", "")
        z.writestr(top + "/one/run.open", "#!run\ntouch /tmp/velmora-e2e-should-not-run\n")
    archive = buf.getvalue()
    requests = []
    server = file_server({"/download/example-room.zip": archive}, requests)
    try:
        h.env["VELMORA_SERVICE_URL"] = "http://127.0.0.1:%d" % server.server_address[1]
        port = free_port()
        h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
        first = h.started()
        cfg = wait_for("the example room to become current",
                       lambda: (lambda c: c if c and c.get("current_room") == name
                                and c.get("rooms") == [name] else None)(read_config(h)))
        workspace = cfg["workspace"]
        wait_for("the default room's folder to go",
                 lambda: not os.path.exists(os.path.join(workspace, "直播间_直播间1")))
        assert first.has_line("[example] 示例直播间已下载到: " + workspace), first.lines
        assert requests == ["/download/example-room.zip"], requests
        with open(os.path.join(workspace, top, ".run_unconfirmed.json"), encoding="utf-8") as f:
            assert json.load(f)["files"][0]["file"] == "run.open"

        h.handed_off(first, 0)  # the second start opens the settings window

        page = settings_page(port)
        dest = os.path.join(h.home, "打包.zip")
        out = page.evaluate(ARCHIVE_JS % {"dest": json.dumps(dest)})
        print(json.dumps(out, ensure_ascii=False), file=sys.stderr)
        assert out["pack"] == {"ok": True, "payload": "null"}, out["pack"]
        assert out["imported"] == {"ok": True, "payload": json.dumps(name + "-副本", ensure_ascii=False)}, out
        assert out["event"]["name"] == "velmora://refresh", out["event"]
        assert json.loads(out["unconfirmed"]["payload"]) == [
            {"section": "one", "file": "run.open", "command": "touch /tmp/velmora-e2e-should-not-run"}], out
        with zipfile.ZipFile(dest) as z:
            assert z.testzip() is None
            assert all(i.date_time == (1980, 1, 1, 0, 0, 0) for i in z.infolist())
        copy = os.path.join(workspace, top + "-副本")
        assert os.path.exists(os.path.join(copy, top + "-副本_大纲.md")), os.listdir(copy)
        assert os.path.exists(os.path.join(copy, ".run_unconfirmed.json"))
        assert read_config(h)["rooms"] == [name, name + "-副本"], read_config(h)
        page.close()
    finally:
        server.shutdown()


def case_room_crash_recovery(h):
    """A room left by a save killed while it rolled back (one folder at its
    target, one under its temporary name, the journal turned back), a temporary
    file of a killed writer, an import folder and a room whose import was cut
    off before the room list named it: start-up gives the old room back whole,
    removes the leftovers and lists the room. Then the page deletes the first
    section and gives the second its title: the save numbers around the
    deleted section's folder, and saving again moves nothing."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_A")
    outline = ("# 🎙️ 直播间_A 大纲\n\n## 甲\n@path:甲\n@self_control:点击显示\n@when_next_show:不再显示\n@keys:\n"
               "\t1=a,f7,a.png\n\n## 乙\n@path:乙\n@self_control:点击显示\n@when_next_show:不再显示\n@keys:\n"
               "\t1=b,f8,b.png\n\n")
    files = {os.path.join(room, "丙", "a.png"): "a", os.path.join(room, "__rntmp_1__", "b.png"): "b",
             os.path.join(room, "直播间_A_大纲.md"): outline}
    child = subprocess.Popen(["true"])
    child.wait()  # its pid is that of an ended process
    leftovers = [os.path.join(room, ".velmora-tmp.%d-0.tmp" % child.pid),
                 os.path.join(workspace, ".vl_room_import_X", "unpacked", "直播间_X", "x.png")]
    # A file of the operator's whose name has the shape of a temporary: not ours, kept.
    users = ".直播间_A_笔记.md.%d-0.tmp" % child.pid
    files[os.path.join(room, users)] = "mine"
    for path in list(files) + leftovers:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(files.get(path, "left"))
    identity = lambda p: "%d:%d" % (os.lstat(p).st_dev, os.lstat(p).st_ino)
    journal = {"phase": 1, "scratch_base": 0, "renames": [["甲", "丙"], ["乙", "丁"]], "copies": [],
               "moves": [["__rntmp_0__", "丙", identity(os.path.join(room, "丙"))],
                         ["__rntmp_1__", "丁", identity(os.path.join(room, "__rntmp_1__"))]],
               "outline": "the new outline", "states": "{}", "cue_geometry": None}
    with open(os.path.join(room, ".save_journal.json"), "w", encoding="utf-8") as f:
        json.dump(journal, f, ensure_ascii=False)
    os.makedirs(os.path.join(workspace, "直播间_K"))
    open(os.path.join(workspace, "直播间_K", ".vl_import_pending"), "w").close()
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["A"], "current_room": "A"}, f)

    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    first = h.started()
    assert set(os.listdir(room)) == {"直播间_A_大纲.md", "甲", "乙", users}, os.listdir(room)
    with open(os.path.join(room, "甲", "a.png")) as f:
        assert f.read() == "a"
    with open(os.path.join(room, "直播间_A_大纲.md"), encoding="utf-8") as f:
        assert f.read() == outline
    assert first.has_line("[velmora] 恢复中断的保存：已退回保存前的直播间 A", stderr=True), first.err_lines
    for path in leftovers:
        assert not os.path.exists(path), path
    assert not os.path.exists(os.path.join(workspace, ".vl_room_import_X"))
    assert read_config(h)["rooms"] == ["A", "K"], read_config(h)
    assert not os.path.exists(os.path.join(workspace, "直播间_K", ".vl_import_pending"))

    h.handed_off(first, 0)  # the second start opens the settings window

    page = settings_page(port)

    def command(name, args):
        return page.evaluate(COMMAND_JS % {"name": json.dumps(name), "args": json.dumps(args, ensure_ascii=False)})
    sections = json.loads(command("get_room", {})["payload"])["sections"]
    edited = sections[1:]
    edited[0]["title"] = sections[0]["title"]
    out = command("save_room", {"sections": edited, "room": "A"})
    assert out == {"ok": True, "payload": "[]"}, out
    folders = {n for n in os.listdir(room) if os.path.isdir(os.path.join(room, n))}
    assert folders == {"甲", "甲_2"}, folders
    with open(os.path.join(room, "甲_2", "b.png")) as f:
        assert f.read() == "b"
    sections = json.loads(command("get_room", {})["payload"])["sections"]
    assert [s["path"] for s in sections] == ["甲_2"], sections
    before = sorted(os.listdir(room))
    out = command("save_room", {"sections": sections, "room": "A"})
    assert out == {"ok": True, "payload": "[]"}, out
    assert sorted(os.listdir(room)) == before
    page.close()


def tree_bytes(top, leave_out=()):
    """Every entry under `top`: relative path -> file bytes, or None for a folder.
    The web engine's own storage ("webview", the pages' cache) is left out."""
    out = {}
    for folder, dirs, files in os.walk(top):
        if folder == top and "webview" in dirs:
            dirs.remove("webview")
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), top)] = None
        for name in files:
            path = os.path.join(folder, name)
            if path in leave_out:
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = f.read()
    return out


def fill_up(folder):
    """Writes a filler file into `folder` until its file system is full; answers its path."""
    filler = os.path.join(folder, ".filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


FOOTER_JS = r"""
[...document.querySelectorAll('.footer .status')].map(s => s.textContent.trim())
"""


def footer_texts(page):
    """The editor footer's status texts; a refusal ("✗ 设置无法保存：<reason>")
    is cut after its colon, so the list reads the same on every system."""
    texts = page.evaluate(FOOTER_JS)
    return [t[:t.index("：") + 1] if t.startswith("✗ 设置无法保存：") else t for t in texts]


def click_element(page, find_js):
    """A mouse click (pressed and released through DevTools' input) on the
    middle of the element the expression `find_js` gives, scrolled into view."""
    at = page.evaluate("(() => { const el = %s;"
                       " el.scrollIntoView({block: 'center', inline: 'center'});"
                       " const r = el.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"
                       % find_js)
    for kind in ("mousePressed", "mouseReleased"):
        page.call("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1], button="left", clickCount=1)


def click_checkbox(page, label):
    """A click on the checkbox of the settings bar's label holding `label`."""
    click_element(page, "[...document.querySelectorAll('.ws-bar label')].find(l => l.textContent.includes(%s))"
                        ".querySelector('input')" % json.dumps(label))


# The texts of the first section's buttons in the editor.
SECTION_BUTTONS_JS = "[...document.querySelectorAll('fieldset.section')[0].querySelectorAll('legend button')]" \
                     ".map(b => b.textContent.trim())"


def click_section_button(page, text):
    """A click on the first section's button that reads `text`."""
    click_element(page, "[...document.querySelectorAll('fieldset.section')[0].querySelectorAll('legend button')]"
                        ".find(b => b.textContent.trim() === %s)" % json.dumps(text))


# The room commands that write the outline or the material states at once,
# each changing room A's first item or section.
ROOM_FLAG_COMMANDS = [
    ("set_section_ui", {"si": 0, "locked": True, "collapsed": False}),
    ("set_item_linked", {"si": 0, "ii": 0, "linked": False}),
    ("set_section_linked", {"sec": 0, "linked": False}),
    ("set_item_loop", {"s": 0, "i": 0, "on": True}),
    ("set_item_geometry", {"s": 0, "i": 0, "x": 11, "y": 22, "w": 333, "h": 444}),
]


def in_namespace():
    """Runs this script's case again (the same command line), as root of a user and mount namespace of
    its own (`unshare --user --map-root-user --mount`), where a user without
    root may mount a tmpfs that only the case and its program see; ends this
    process with that run's exit status. Skips (77) saying why when this user
    may not make such a namespace."""
    unshare = ["unshare", "--user", "--map-root-user", "--mount"]
    try:
        probe = subprocess.run(unshare + ["true"], capture_output=True)
        why = probe.stderr.decode("utf-8", "replace").strip() if probe.returncode != 0 else None
    except OSError as e:
        why = str(e)
    if why is not None:
        print("skip: mounting a tmpfs needs root or a user and mount namespace, and this user may not make one: "
              + why)
        sys.exit(77)
    print("not root: the case runs in a user and mount namespace of its own", file=sys.stderr)
    sys.stdout.flush()
    sys.exit(subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]).returncode)


def case_settings_full_disk(h):
    """The per-user folder and the workspace on small tmpfs mounts, filled up:
    every command that changes the settings, the room settings, the room's
    section, link and loop flags or an item's layout answers "设置无法保存：…",
    nothing in memory changes (get_app_config, get_room), the
    editor's footer shows the refusal when its slideshow and subtitle boxes
    are clicked, and once the space is freed both folders hold exactly the
    bytes they held before. Then the same save goes through."""
    if os.geteuid() != 0:
        in_namespace()
    workspace = os.path.join(h.home, "ws")
    mounts = []
    try:
        for folder in (h.app_data, workspace):
            os.makedirs(folder)
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", folder], capture_output=True)
            if r.returncode != 0:
                print("skip: cannot mount a tmpfs here: " + r.stderr.decode("utf-8", "replace"))
                sys.exit(77)
            mounts.append(folder)
        h.prepare_workspace()
        # Room A's one section holds a picture with its sound: the flags and
        # the layout have an item to be set on.
        os.makedirs(os.path.join(workspace, "直播间_A", "one"))
        for name in ("a.png", "a.mp3"):
            with open(os.path.join(workspace, "直播间_A", "one", name), "wb") as f:
                f.write(b"x")
        with open(os.path.join(workspace, "直播间_A", "直播间_A_大纲.md"), "w", encoding="utf-8") as f:
            f.write("# 直播间_A 大纲\n\n## 一\n@path:one\n@come_in_key:f9\n@keys:\n\t1=甲,,a.png,a.mp3\n")
        # The web engine's storage lives beside the mount: it neither fills
        # the per-user folder nor frees space in it while the test runs.
        os.makedirs(os.path.join(h.root, "webview"))
        os.symlink(os.path.join(h.root, "webview"), os.path.join(h.app_data, "webview"))
        # A sound-effect library in place: start-up then downloads nothing into the per-user folder.
        os.makedirs(os.path.join(h.app_data, "sfx"))
        with open(os.path.join(h.app_data, "sfx", "sfx_manifest.json"), "w", encoding="utf-8") as f:
            f.write('{"sounds":[]}')
        os.makedirs(os.path.join(workspace, "直播间_B"))
        with open(os.path.join(workspace, "直播间_B", "直播间_B_大纲.md"), "w", encoding="utf-8") as f:
            f.write("# 直播间_B 大纲\n")
        with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
            json.dump({"workspace": workspace, "rooms": ["A", "B"], "current_room": "A"}, f)
        port = free_port()
        h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
        first = h.started()
        h.handed_off(first, 0)  # the second start opens the settings window
        wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))
        page = settings_page(port)
        wait_for("the editor's room", lambda: page.evaluate("!!document.querySelector('.ws-bar')"))

        def command(name, args):
            return page.evaluate(COMMAND_JS % {"name": json.dumps(name), "args": json.dumps(args)})

        # What the start-up and the window wrote is in place before the disk fills.
        assert command("save_settings_win", {"x": 10, "y": 20, "w": 960, "h": 680})["ok"]
        config_before = command("get_app_config", {})["payload"]
        room_before = command("get_room", {})["payload"]
        fillers = [fill_up(folder) for folder in mounts]
        before = {folder: tree_bytes(folder, fillers) for folder in mounts}
        commands = [
            ("set_anim_templates", {"templates": [{"id": 7, "name": "飞入"}]}),
            ("set_subtitle_settings", {"subtitleOn": False, "style": {"font_size": 40}, "subtitleScreen": True}),
            ("set_slideshow_settings", {"slideshowLoop": True, "autocycleSecs": 9}),
            ("set_multi_config", {"machineName": "导播机", "machineGroup": "A", "controlToken": "t",
                                  "isController": True, "autoStartServer": False, "controllerAlsoPlays": True,
                                  "peers": []}),
            ("set_llm_config", {"cfg": {"deepseek_model": "deepseek-reasoner"}}),
            ("save_settings_win", {"x": 30, "y": 40, "w": 1200, "h": 800}),
            ("add_voice_id", {"source": "minimax", "voiceId": "voice-1", "name": "主播"}),
            ("set_whisper_python", {"path": "/nonexistent/python3"}),
            ("switch_room_cmd", {"name": "B"}),
        ] + ROOM_FLAG_COMMANDS
        for name, args in commands:
            answer = command(name, args)
            print(name, json.dumps(answer, ensure_ascii=False), file=sys.stderr)
            assert not answer["ok"] and answer["payload"].startswith("设置无法保存："), (name, answer)
        assert command("get_app_config", {})["payload"] == config_before
        assert command("get_room", {})["payload"] == room_before
        # The editor's own saves, clicked as the operator clicks: the refusal
        # stays in the footer.
        refused = "✗ 设置无法保存："
        # The section's lock, while the editor holds no edit: refused, the
        # button reads as before.
        quiet_footer = footer_texts(page)
        assert refused not in quiet_footer, quiet_footer
        assert "🔓 未加锁" in page.evaluate(SECTION_BUTTONS_JS), page.evaluate(SECTION_BUTTONS_JS)
        click_section_button(page, "🔓 未加锁")
        wait_for("the lock's refusal in the footer", lambda: footer_texts(page) == [refused])
        assert "🔓 未加锁" in page.evaluate(SECTION_BUTTONS_JS), page.evaluate(SECTION_BUTTONS_JS)
        # A fresh page (a footer without the refusal) for the next refusals.
        page.evaluate("location.reload()")
        wait_for("the editor's room again",
                 lambda: page.evaluate("!!document.querySelector('fieldset.section')")
                 and footer_texts(page) == quiet_footer)
        # The subtitle switch also sets every item's flag: an edit waiting for 保存.
        for box, footer in (("轮播循环", [refused]), ("字幕总开关", ["● 有未保存的改动", refused])):
            click_checkbox(page, box)
            wait_for("the refusal in the footer after a click on " + box, lambda: footer_texts(page) == footer)
        after = {folder: tree_bytes(folder, fillers) for folder in mounts}
        for filler in fillers:
            os.remove(filler)
        for folder in mounts:
            assert tree_bytes(folder) == before[folder] == after[folder], folder
        # With room again the same commands save.
        answer = command("set_slideshow_settings", {"slideshowLoop": True, "autocycleSecs": 9})
        assert answer["ok"], answer
        for name, args in ROOM_FLAG_COMMANDS:
            answer = command(name, args)
            assert answer["ok"], (name, answer)
        # On disk, where the next start reads them.
        with open(os.path.join(workspace, "直播间_A", "直播间_A_大纲.md"), encoding="utf-8") as f:
            outline = f.read()
        assert "@locked:开" in outline and "循环" in outline and "解链" in outline, outline
        with open(os.path.join(workspace, "直播间_A", ".state.json"), encoding="utf-8") as f:
            assert [11, 22, 333, 444] in [r for s in json.load(f).values() for r in s.get("layouts", {}).values()]
        assert command("switch_room_cmd", {"name": "B"})["ok"]
        assert read_config(h)["current_room"] == "B"
        page.close()
    finally:
        for c in reversed(h.children):
            if isinstance(c, Program):
                c.stop()
        for folder in reversed(mounts):
            subprocess.run(["umount", "-l", folder])


# A channel of the test's own, kept for the whole case (the page's own channel
# gives its transport up): commands are started without waiting, and their
# answers are collected by call id.
CHANNEL_JS = r"""
(async () => {
  if (window.e2eChannel) return true;
""" + CORE_JS + r"""
  const replies = {};
  core.reply.connect((callId, ok, payload) => { replies[callId] = {ok, payload}; });
  window.e2eChannel = {core, replies};
  return true;
})()
"""


class Commands:
    """Bridge commands of the settings page, started now and answered later."""

    def __init__(self, page):
        self.page = page
        self.n = 0
        assert page.evaluate(CHANNEL_JS)

    def start(self, name, args):
        self.n += 1
        call_id = "e2e-%d" % self.n
        self.page.evaluate("window.e2eChannel.core.invoke(%s, %s, %s), true"
                           % (json.dumps(name), json.dumps(json.dumps(args)), json.dumps(call_id)))
        return call_id

    def answer(self, call_id, bound=BOUND):
        return wait_for("the answer of " + call_id, lambda: self.page.evaluate(
            "window.e2eChannel.replies[%s] || null" % json.dumps(call_id)), bound=bound)

    def run(self, name, args):
        return self.answer(self.start(name, args))


def held_speech_server(mp3):
    """A loopback MiniMax speech service: every request is answered with
    `mp3`, the first only once `release` is set (asked is set when it came)."""
    asked, release = threading.Event(), threading.Event()
    body = json.dumps({"data": {"audio": mp3.hex()},
                       "base_resp": {"status_code": 0, "status_msg": "success"}}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if not asked.is_set():
                asked.set()
                release.wait(BOUND)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, asked, release


def request(port, method, path, body=None, timeout=BOUND, host="127.0.0.1"):
    """One HTTP request to the LAN server on `host`:`port`; `body` a text
    or a value sent as JSON. Answers (status, text), an error status included."""
    import urllib.error
    import urllib.request
    data = None if body is None else (body if isinstance(body, str) else json.dumps(body)).encode()
    req = urllib.request.Request("http://%s:%d%s" % (host, port, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8")


def server_up(port, host="127.0.0.1"):
    """Whether the LAN server on `host`:`port` answers its state yet: one still
    starting (nothing listening) is not an error, only not up."""
    try:
        return request(port, "GET", "/api/state", timeout=2, host=host)[0] == 200
    except OSError:
        return False


def picture_room(h):
    """A room whose one picture 开场/one.png is shown by ctrl+alt+k, as the settings' current room."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_演示")
    section = os.path.join(room, "开场")
    os.makedirs(section)
    write_png(os.path.join(section, "one.png"), 64, 64, (255, 0, 0, 255))
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@keys:\n\t1=图一,ctrl+alt+k,one.png\n")
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["演示"], "current_room": "演示"}, f)


def started_on_lan(h, port=None):
    """The program started with its LAN server on `port` (a free one when not
    given), once that server answers its state. Returns (program, port)."""
    port = port or free_port()
    h.env["VELMORA_WEB_PORT"] = str(port)
    p = h.started()
    wait_for("the LAN server on %d" % port, lambda: server_up(port))
    return p, port


def shown_in_state(port, key="开场/one.png"):
    """Whether the state of the LAN server on `port` says the item `key` is shown."""
    return json.loads(request(port, "GET", "/api/state")[1])["keys"][key]["visible"]


def case_rename_races(h):
    """Writers that outlive a save, racing a rename of their section saved
    from the editor: a dubbing whose speech service holds its answer while
    the section is retitled, and mouse recordings of the LAN page posted
    while their section is retitled back and forth. Each produced file is in
    its section's folder as it is now (or the writer said it failed), no
    folder of an old name comes back, and the room as loaded lists every file."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_A")
    for folder, name in (("one", "item.png"), ("two", "pic.png")):
        os.makedirs(os.path.join(room, folder))
        with open(os.path.join(room, folder, name), "wb") as f:
            f.write(b"PNG")
    with open(os.path.join(room, "直播间_A_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_A 大纲\n\n## 一\n@path:one\n@keys:\n\t1=甲,ctrl+alt+k,item.png\n\n"
                "## 二\n@path:two\n@keys:\n\t1=乙,ctrl+alt+j,pic.png\n")
    mp3 = os.path.join(h.root, "clip.mp3")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-c:a", "libmp3lame", "-b:a", "32k", mp3], check=True, timeout=BOUND * 10)
    with open(mp3, "rb") as f:
        speech, asked, release = held_speech_server(f.read())
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["A"], "current_room": "A", "auto_start_server": True,
                   "llm": {"voice_source": "minimax", "minimax_key": "sk-e2e", "minimax_current": "hunyin_6"}}, f)
    web_port, devtools = free_port(), free_port()
    h.env["VELMORA_WEB_PORT"] = str(web_port)
    h.env["VELMORA_MINIMAX_URL"] = "http://127.0.0.1:%d" % speech.server_address[1]
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % devtools
    try:
        first = h.started()
        h.handed_off(first, 0)  # the second start opens the settings window
        wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))
        page = settings_page(devtools)
        wait_for("the editor's room", lambda: page.evaluate("!!document.querySelector('.ws-bar')"))
        commands = Commands(page)

        def sections():
            answer = commands.run("get_room", {})
            assert answer["ok"], answer
            return json.loads(answer["payload"])["sections"]

        def save_titles(titles):
            secs = sections()
            for sec, title in zip(secs, titles):
                sec["title"] = title
            answer = commands.run("save_room", {"sections": secs, "room": "A"})
            assert answer["ok"], answer
            return [sec["path"] for sec in sections()]

        def folders():
            return sorted(e for e in os.listdir(room) if os.path.isdir(os.path.join(room, e)))

        # The dubbing asks the service; while it holds its answer, the section is retitled.
        dub = commands.start("generate_dubbing", {"sectionPath": "one", "primaryFile": "item.png",
                                                  "text": "第一句。"})
        assert asked.wait(BOUND), "the speech service was never asked"
        paths = save_titles(["一改", "二"])
        assert paths[0] == "一改", paths
        release.set()
        answer = commands.answer(dub)
        print("dubbing:", json.dumps(answer, ensure_ascii=False), file=sys.stderr)
        assert answer["ok"], answer  # its section still exists: the files follow it
        for name in ("item.png", "item.mp3", "item.srt"):
            assert os.path.isfile(os.path.join(room, "一改", name)), (name, os.listdir(os.path.join(room, "一改")))
        assert folders() == sorted(paths), (folders(), paths)

        # Recordings posted while their section is retitled back and forth.
        wait_for("the LAN server", lambda: request(web_port, "POST", "/api/mouserec", '{"cmd":"get","sec":1}',
                                                     timeout=BOUND)[0] == 200)
        actions = "[" + ",".join('{"action":"move","x":0.%06d,"y":0.5,"t":%d}' % (n % 1000000, n * 16)
                                 for n in range(60000)) + "]"
        for round_ in range(6):
            result = {}
            poster = threading.Thread(target=lambda: result.update(saved=request(
                web_port, "POST", "/api/mouserec", '{"cmd":"save","sec":1,"actions":%s}' % actions, timeout=60)))
            poster.start()
            # Staggered: the save meets the recording's upload, its reading
            # and its write in different rounds.
            time.sleep(0.02 * round_)  # the round's own stagger
            paths = save_titles(["一改", "二%d" % round_])
            poster.join(BOUND)
            assert not poster.is_alive(), "the recording was never answered"
            status, text = result["saved"]
            print("round", round_, paths, status, text, file=sys.stderr)
            assert status == 200, (status, text)
            assert folders() == sorted(["一改", paths[1]]), (folders(), paths)
            recording = os.path.join(room, paths[1], ".mouserec.json")
            if json.loads(text)["ok"]:
                with open(recording, encoding="utf-8") as f:
                    assert json.load(f) == json.loads(actions)
            else:
                assert json.loads(text)["msg"] == "保存失败", text
            os.path.exists(recording) and os.remove(recording)

        # A last recording, then the room as a fresh load lists it all.
        status, text = request(web_port, "POST", "/api/mouserec", '{"cmd":"save","sec":1,"actions":[1]}', timeout=60)
        assert (status, json.loads(text)["ok"]) == (200, True), (status, text)
        secs = sections()
        assert [s["path"] for s in secs] == ["一改", "二5"], secs
        assert secs[1]["has_recording"], secs[1]
        for sec in secs:
            for item in sec["items"]:
                assert not item.get("missing"), item
        assert os.path.isfile(os.path.join(room, "一改", "item.mp3"))
        assert folders() == ["一改", "二5"], folders()
        page.close()
    finally:
        release.set()
        speech.shutdown()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def run_cases(cases, grab_key=False, helpers=()):
    """The command line of an end-to-end script: one of `cases` by name, the
    program's path (and the grab-key helper's, required when `grab_key`; the
    paths of other `helpers`, as --name options), run in a fresh harness."""
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(cases))
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--grab-key", required=grab_key, default="")
    for helper in helpers:
        ap.add_argument("--" + helper, default="")
    args = ap.parse_args()
    h = Harness(args)
    try:
        cases[args.case](h)
    finally:
        h.cleanup()
    print("ok: " + args.case)


if __name__ == "__main__":
    run_cases(CASES, grab_key=True)
