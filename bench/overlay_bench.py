#!/usr/bin/env python3
"""Overlay benchmark (not a test): prints figures, checks nothing.

Runs the real program on the current X server (start it under
`xvfb-run -a -s "-screen 0 1920x1080x24"`; a compositing manager is started
here) with a room of ten picture items, each on its own hotkey, and measures:

- latency from the key event to the item's first painted frame, for a new
  overlay window and for a reused (hidden, then shown again) one: the key is
  sent with XTest on this process's own X connection and timed just before the
  flush; the frame time is taken inside the page, on the wall clock, from the
  first-contentful-paint entry (new window) or from the first frame painted
  after the page became visible (reused window);
- the summed PSS (/proc/<pid>/smaps_rollup) of the program and all its child
  processes (the web renderers) with 1, 5 and 10 overlays shown.

The program's GL shaders (Mesa's software renderer under Xvfb) are compiled
on the first frames of the first windows and kept in Mesa's shader cache,
which on a user's machine lives in the home folder and survives restarts;
the program's home here is private and fresh, so the cache is kept in
--shader-cache (a folder that outlives the run): the first run on a machine
measures a cold cache and says so.

The keys for new windows come --gap seconds apart (0: each as soon as the
previous window has painted, a burst), the first one --settle seconds after
the program has started (0: at once, while start-up work still runs).

Usage: bench/overlay_bench.py --velmora build/src/shell/velmora [--rounds 20]
       [--settle 3] [--gap 1] [--shader-cache DIR]
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import cdp  # noqa: E402
from run_e2e import Harness, free_port, wait_for, windows_named  # noqa: E402

N_ITEMS = 10
KEYS = ["F%d" % (k + 1) for k in range(N_ITEMS)]

# Wall-clock ms (Date.now(), the clock this script reads) of the first frame
# painted after the page turns visible.
VISIBLE_PROBE_JS = r"""
(() => {
  window.__shownAt = [];
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    // A task queued from the frame's animation callback runs once that frame
    // has been painted and handed on.
    requestAnimationFrame(() => setTimeout(() => window.__shownAt.push(Date.now()), 0));
  });
  return true;
})()
"""
FCP_JS = r"""
(() => {
  const e = performance.getEntriesByName('first-contentful-paint')[0];
  // On the wall clock, as Date.now() reads it (performance.timeOrigin may be off by tens of ms).
  return e ? Date.now() - (performance.now() - e.startTime) : null;
})()
"""


class XTest:
    """Key presses through XTest on a private X connection."""

    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(None)
        assert self.dpy, "no X display"

    def press(self, key):
        """Sends press and release of `key`; answers the wall-clock ms of the send."""
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(key.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        t0 = time.time() * 1000.0
        self.x11.XFlush(self.dpy)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x11.XFlush(self.dpy)
        return t0


def png(path, w, h, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = (b"\x00" + bytes(rgba) * w) * h
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def tree_pids(root):
    """root and every descendant process."""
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


def pss_mb(root):
    total = 0
    for pid in tree_pids(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def p95(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(0.95 * (len(v) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds between start-up and the first key")
    ap.add_argument("--gap", type=float, default=1.0, help="seconds between the keys of new windows")
    ap.add_argument("--shader-cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "velmora-bench", "mesa_shader_cache"),
        help="Mesa's shader cache folder, kept between runs")
    args = ap.parse_args()
    args.case = "bench"
    h = Harness(args)
    try:
        ws = os.path.join(h.home, "ws")
        room = os.path.join(ws, "直播间_测")
        lines = []
        for k in range(N_ITEMS):
            sec = os.path.join(room, "s%d" % k)
            os.makedirs(sec)
            png(os.path.join(sec, "p.png"), 64, 64, (40 + 20 * k, 90, 200, 255))
            lines.append("## %04d. s%d\n@path:s%d\n@keys:\n\t1=图,%s,p.png\n" % (k + 1, k, k, KEYS[k].lower()))
        with open(os.path.join(room, "直播间_测_大纲.md"), "w", encoding="utf-8") as f:
            f.write("# 直播间_测 大纲\n\n" + "\n".join(lines))
        states = {"s%d/p.png" % k: {"visible": False, "pos": [40 + 150 * k, 100], "size": [128, 128]}
                  for k in range(N_ITEMS)}
        with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
            json.dump(states, f)
        os.makedirs(h.app_data, exist_ok=True)
        with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
            json.dump({"workspace": ws, "rooms": ["测"], "current_room": "测"}, f)
        h.spawn(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = free_port()
        h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
        os.makedirs(args.shader_cache, exist_ok=True)
        shaders_warm = any(files for _, _, files in os.walk(args.shader_cache))
        h.env["MESA_SHADER_CACHE_DIR"] = args.shader_cache
        p = h.started()
        pid = p.proc.pid
        x = XTest()

        def page(k):
            def find():
                try:
                    return [t for t in cdp.list_pages(port) if "view=overlay&s=%d&" % k in t.get("url", "")]
                except OSError:
                    return None
            return cdp.Page(wait_for("overlay %d over DevTools" % k, find)[0]["webSocketDebuggerUrl"])

        memory = {}
        new_ms = []
        time.sleep(args.settle)
        # New windows: each item's first show creates its window.
        for k in range(N_ITEMS):
            if k and args.gap:
                time.sleep(args.gap)
            t0 = x.press(KEYS[k])
            pg = page(k)
            fcp = wait_for("first paint of overlay %d" % k, lambda: pg.evaluate(FCP_JS), bound=30, step=0.05)
            new_ms.append(fcp - t0)
            pg.evaluate(VISIBLE_PROBE_JS)
            pg.close()
            shown = k + 1
            if shown in (1, 5, 10):
                time.sleep(2.0)
                memory[shown] = pss_mb(pid)

        # Reused windows: hide, then show again.
        reused_ms = []
        pages = [page(k) for k in range(N_ITEMS)]
        for r in range(args.rounds):
            k = r % N_ITEMS
            if not pages[k].evaluate("document.hidden"):
                x.press(KEYS[k])  # hides it
                wait_for("hidden", lambda: pages[k].evaluate("document.hidden"), bound=10, step=0.02)
            time.sleep(0.3)
            t0 = x.press(KEYS[k])
            try:
                # The first frame after the key (a hide may flicker the page visible first).
                shown_at = wait_for("shown again", lambda: next(
                    (v for v in pages[k].evaluate("window.__shownAt") if v > t0), None), bound=10, step=0.01)
            except AssertionError:
                print("state:", pages[k].evaluate("[document.hidden, document.visibilityState, window.__shownAt]"),
                      windows_named("Velmora"), file=sys.stderr)
                raise
            reused_ms.append(shown_at - t0)
        for pg in pages:
            pg.close()

        print("overlay_bench: key event -> first painted frame (settle %.1f s, new-window keys %.1f s apart;"
              " load average %s; shader cache %s)" % (args.settle, args.gap, " ".join(open("/proc/loadavg").read().split()[:3]),
                                                      "warm" if shaders_warm else "cold: first run, run again"))
        print("  new window    n=%2d  median %6.1f ms  p95 %6.1f ms" % (
            len(new_ms), statistics.median(new_ms), p95(new_ms)))
        # With --settle 0 the first key comes while the first prepared window
        # may still be loading; with --gap 0 the others find one ready or not
        # depending on how fast the keys follow each other.
        print("    in key order: %s ms" % " ".join("%.0f" % v for v in new_ms))
        print("  reused window n=%2d  median %6.1f ms  p95 %6.1f ms" % (
            len(reused_ms), statistics.median(reused_ms), p95(reused_ms)))
        print("overlay_bench: summed PSS of the program and its renderers (n overlay windows made;"
              " the room's rules show one at a time)")
        for n in (1, 5, 10):
            print("  %2d overlay(s): %7.1f MB" % (n, memory[n]))
        print("  processes: %d" % len(tree_pids(pid)))
    finally:
        h.cleanup()


if __name__ == "__main__":
    main()
