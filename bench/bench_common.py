"""Pieces shared by the benchmarks that run the real program beside a floor
program (bench/floor): private X servers, private homes, a test room of picture
items, memory of a process tree, load average and figures. Not a test."""
import json
import os
import re
import signal
import statistics
import struct
import subprocess
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Item k's hotkey (modifiers, keysym), its on-screen rectangle and its colour.
KEYS = [(mods, "F%d" % n) for mods in ("-", "shift", "ctrl", "ctrl+shift", "alt") for n in range(1, 13)]


def hotkey_text(mods, sym):
    return (mods + "+" if mods != "-" else "") + sym.lower()


def colour(k):
    return (40 + 5 * (k % 36), 90 + 80 * (k // 36), 200)


def rect(k):
    return (40 + 150 * (k % 12), 100 + 200 * (k // 12), 128, 128)


def centre(k):
    x, y, w, h = rect(k)
    return x + w // 2, y + h // 2


def png(path, w, h, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = (b"\x00" + bytes(rgba) * w) * h
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def memory_monitor():
    """The kernel's access monitors (DAMON) that are running, as text, or "none"
    (lan_bench says what they do to the tap's tail)."""
    root = "/sys/kernel/mm/damon/admin/kdamonds"
    running = []
    try:
        names = sorted(d for d in os.listdir(root) if d.isdigit())
    except OSError:
        return "none"
    for d in names:
        try:
            if open(os.path.join(root, d, "state")).read().strip() != "on":
                continue
            ctx = os.path.join(root, d, "contexts", "0")
            ops = open(os.path.join(ctx, "operations")).read().strip()
            us = int(open(os.path.join(ctx, "monitoring_attrs", "intervals", "sample_us")).read())
            running.append("kdamond %s (%s, sampled every %d ms)" % (d, ops, us // 1000))
        except (OSError, ValueError):
            running.append("kdamond %s" % d)
    return ", ".join(running) or "none"


def tree_pids(root):
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_mb(root):
    """Summed PSS, RSS and USS (Private_Clean + Private_Dirty) of root and its
    descendants, MB. PSS shares pages with every process on the machine mapping
    them; USS counts only pages no other process maps."""
    tot = {"pss": 0, "rss": 0, "uss": 0, "processes": 0}
    for pid in tree_pids(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    k, _, v = line.partition(":")
                    if k == "Pss":
                        tot["pss"] += int(v.split()[0])
                        tot["processes"] += 1
                    elif k == "Rss":
                        tot["rss"] += int(v.split()[0])
                    elif k in ("Private_Clean", "Private_Dirty"):
                        tot["uss"] += int(v.split()[0])
        except OSError:
            pass
    for k in ("pss", "rss", "uss"):
        tot[k] /= 1024.0
    return tot


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def stats(v):
    if not v:
        return "n=0"
    return "n=%3d median %7.2f  p95 %7.2f  max %7.2f" % (len(v), statistics.median(v), pct(v, 0.95), max(v))


def ratio(a, b):
    return a / b if b else float("nan")


def bench_args(description):
    """The arguments every benchmark beside a floor takes."""
    import argparse
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--velmora", required=True, help="the program (build/src/shell/velmora)")
    ap.add_argument("--floor-dir", required=True, help="build folder of bench/floor")
    ap.add_argument("--out", required=True, help="folder for homes, logs and samples")
    return ap


def wait(pred, bound, step=0.05):
    """pred's first truthy answer within `bound` seconds, else False."""
    end = time.time() + bound
    while time.time() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return False


def bound_web_port(log_text):
    """The port of the LAN server's start line ("[web] HTTP 服务已启动 http://{lan}:{port}")
    in the program's standard error so far, or None."""
    m = re.search(r"\[web\] HTTP 服务已启动 http://[^\s:]+:(\d+)", log_text)
    return int(m.group(1)) if m else None


class Run:
    """Processes of one benchmark run; every one is ended by stop_all."""

    def __init__(self, out):
        self.out = out
        self.procs = []
        os.makedirs(out, exist_ok=True)

    def spawn(self, argv, env=None, **kw):
        p = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def adopt(self, pid):
        """A process started by a probe (its own session): ended with the rest."""
        class Adopted:
            def __init__(self, pid):
                self.pid = pid

            def poll(self):
                try:
                    os.kill(self.pid, 0)
                    return None
                except ProcessLookupError:
                    return 0

            def wait(self, timeout=None):
                end = time.time() + (timeout or 0)
                while self.poll() is None and time.time() < end:
                    time.sleep(0.05)
                if self.poll() is None:
                    raise subprocess.TimeoutExpired("adopted", timeout)
        a = Adopted(pid)
        self.procs.append(a)
        return a

    def end(self, p):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(timeout=5)
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.end(p)

    def xserver(self, compositor=True):
        """A private Xvfb 1920x1080x24 (with xcompmgr unless told otherwise); its display name."""
        for n in range(160, 400):
            if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                continue
            d = ":%d" % n
            self.spawn(["Xvfb", d, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if subprocess.run(["xdpyinfo", "-display", d], capture_output=True).returncode == 0:
                    if compositor:
                        env = dict(os.environ, DISPLAY=d)
                        self.spawn(["xcompmgr"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        time.sleep(0.5)
                    return d
                time.sleep(0.1)
            raise SystemExit("Xvfb %s did not start" % d)
        raise SystemExit("no free display")

    def desktop(self):
        """A private display as a desktop gives it: Xvfb with xcompmgr, a tray host
        (trayer) and a session bus of its own. Without a tray host the program
        opens its settings window instead (a second web view, tens of MB);
        without a bus Qt starts one through dbus-launch when it builds a tray
        icon. Returns the display and the environment entries to add."""
        d = self.xserver()
        self.spawn(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right", "--widthtype",
                    "request", "--height", "32"], env=dict(os.environ, DISPLAY=d), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            raise SystemExit("dbus-daemon gave no address")
        return d, {"DBUS_SESSION_BUS_ADDRESS": address}

    def home(self, name):
        h = os.path.join(self.out, "home-" + name)
        for sub in (".config", "run", "tmp"):
            os.makedirs(os.path.join(h, sub), exist_ok=True)
        os.chmod(os.path.join(h, "run"), 0o700)
        return h

    @staticmethod
    def base_env(h, display):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "VELMORA_", "QT_", "QTWEBENGINE_"))}
        env.update(HOME=h, XDG_CONFIG_HOME=h + "/.config", XDG_RUNTIME_DIR=h + "/run", TMPDIR=h + "/tmp",
                   DISPLAY=display, QTWEBENGINE_DISABLE_SANDBOX="1", LANG="C.UTF-8")
        # Mesa's shader cache outlives the run, as it does in a user's home.
        env["MESA_SHADER_CACHE_DIR"] = os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "velmora-bench", "mesa_shader_cache")
        os.makedirs(env["MESA_SHADER_CACHE_DIR"], exist_ok=True)
        return env

    def floor_home(self, name, n_items):
        """A home for the floor program: its key table and pictures."""
        h = self.home(name)
        pngdir = os.path.join(h, "png")
        os.makedirs(pngdir, exist_ok=True)
        table = os.path.join(h, "keys.txt")
        with open(table, "w") as f:
            for k in range(n_items):
                png(os.path.join(pngdir, "p%d.png" % k), 64, 64, colour(k) + (255,))
                f.write("%s %s %d %d %d %d p%d.png\n" % (KEYS[k] + rect(k) + (k,)))
        return h, table, pngdir

    # The section of program_home's room shows its items one by one and keeps them shown together.
    ONE_BY_ONE = "@self_control:逐个点击全部显示\n@when_next_show:仍然显示\n"

    def program_home(self, name, n_items, settings=None, room_name="测", colours=None, rect_of=rect,
                     section_lines=ONE_BY_ONE, pictures=None):
        """A home for the program: one room `room_name` of one section (its
        outline lines `section_lines`) with item k on hotkey KEYS[k] at
        rect_of(k), a 64x64 picture of colours[k] (default colour(k)), or
        pictures[k](folder) where `pictures` names one: a function that writes
        the item's picture into the section folder and answers its file name."""
        h = self.home(name)
        ws = os.path.join(h, "ws")
        room = os.path.join(ws, "直播间_" + room_name)
        sec = os.path.join(room, "s0")
        os.makedirs(sec, exist_ok=True)
        lines, states = [], {}
        for k in range(n_items):
            if pictures and k in pictures:
                file = pictures[k](sec)
            else:
                file = "p%d.png" % k
                png(os.path.join(sec, file), 64, 64, (colours[k] if colours else colour(k)) + (255,))
            lines.append("\t%d=图%d,%s,%s" % (k + 1, k, hotkey_text(*KEYS[k]), file))
            x, y, w, hh = rect_of(k)
            states["s0/" + file] = {"visible": False, "pos": [x, y], "size": [w, hh]}
        with open(os.path.join(room, "直播间_%s_大纲.md" % room_name), "w", encoding="utf-8") as f:
            f.write("# 直播间_%s 大纲\n\n## 0001 s0\n@path:s0\n%s@keys:\n" % (room_name, section_lines)
                    + "\n".join(lines) + "\n")
        with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
            json.dump(states, f)
        # The example room, fetched on an earlier day as on an operator's machine
        # (the program fetches it at start only until it is there).
        example = os.path.join(ws, "直播间_Velmora示例")
        os.makedirs(example, exist_ok=True)
        with open(os.path.join(example, "直播间_Velmora示例_大纲.md"), "w", encoding="utf-8") as f:
            f.write("# 直播间_Velmora示例 大纲\n")
        cfg = os.path.join(h, ".config", "velmora")
        os.makedirs(cfg, exist_ok=True)
        open(os.path.join(cfg, ".win_tray_hint_dismissed"), "w").close()
        config = {"workspace": ws, "rooms": [room_name], "current_room": room_name, "auto_start_server": False}
        config.update(settings or {})
        with open(os.path.join(cfg, "app.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False)
        return h


def held_xserver(run):
    """A private Xvfb 1920x1080x24 on a display number it picks itself
    (-displayfd): (its process, its display name) once it takes connections.
    Killed and not yet reaped, it keeps its number: its lock file names a
    process that still exists, and no other X server takes it."""
    r, w = os.pipe()
    x = run.spawn(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"],
                  pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r, "rb") as pipe:
        number = pipe.readline().decode().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return x, ":" + number


def busy(cpu):
    """A busy loop at normal priority on `cpu`."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if cpu is not None:
                os.sched_setaffinity(0, {cpu})
            while True:
                pass
        finally:
            os._exit(0)
    return pid


def end_busy(loops):
    """Ends the busy loops `busy` started (each its own process group)."""
    for pid in loops:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)


def program_env(h, display, instance):
    env = Run.base_env(h, display)
    env.update(VELMORA_SERVICE_URL="http://127.0.0.1:9", VELMORA_WEB_PORT="0",
               VELMORA_INSTANCE_NAME="bench-%s-%d" % (instance, os.getpid()))
    return env


def floor_env(h, display):
    env = Run.base_env(h, display)
    env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--renderer-process-limit=1"
    return env


def row(name, floor, program, unit="ms"):
    """One figure: floor and program (median / p95), their ratios."""
    if not floor or not program:
        return "%-34s floor %s | program %s" % (name, stats(floor), stats(program))
    fm, fp = statistics.median(floor), pct(floor, 0.95)
    pm, pp = statistics.median(program), pct(program, 0.95)
    return "%-34s floor %7.2f / %7.2f  program %7.2f / %7.2f %s  ratio %5.2f / %5.2f  (n=%d/%d)" % (
        name, fm, fp, pm, pp, unit, ratio(pm, fm), ratio(pp, fp), len(floor), len(program))
