#!/usr/bin/env python3
"""End-to-end checks of the item overlay, screen-subtitle and pointer windows
in the real program on the X server of xvfb-run, with a compositing manager
(xcompmgr) so that transparent pixels really are transparent.

The views' command calls are recorded by a script that DevTools installs in a
page before it loads (it wraps the page's QWebChannel object); the screen is
read back with ffmpeg's x11grab. Usage: overlay_views_e2e.py CASE --velmora PATH
"""
import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cdp  # noqa: E402
from run_e2e import (BOUND, CORE_JS, SKIP_STATES, Harness, free_port, net_wm_state, run_cases, settings_page,  # noqa: E402
                     start_openbox, wait_for, window_rect, windows_named, xdotool)

SCREEN_W, SCREEN_H = 1920, 1080

# Installed before a page's own scripts: every invoke of the page's bridge
# object is recorded in window.__e2eCalls as [name, args, ms since load].
RECORDER_JS = r"""
(() => {
  window.__e2eCalls = [];
  let real = null;
  Object.defineProperty(window, 'QWebChannel', {
    configurable: true,
    get() {
      if (!real) return undefined;
      return function (transport, done) {
        return new real(transport, (channel) => {
          const core = channel.objects.velmora;
          const invoke = core.invoke;
          core.invoke = function (name, args, id) {
            window.__e2eCalls.push([name, JSON.parse(args), performance.now()]);
            return invoke.call(core, name, args, id);
          };
          done(channel);
        });
      };
    },
    set(v) { real = v; },
  });
})();
"""

INVOKE_JS = r"""
(async () => {
""" + CORE_JS + r"""
  return await new Promise(resolve => {
    const h = (callId, ok, payload) => {
      if (callId === 'e2e-call') { core.reply.disconnect(h); resolve({ok, payload}); }
    };
    core.reply.connect(h);
    core.invoke(%(name)s, JSON.stringify(%(args)s), 'e2e-call');
  });
})()
"""


def png_bytes(width, height, pixel):
    """A PNG whose pixel (x, y) is pixel(x, y) -> (r, g, b, a)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def screenshot():
    """The whole screen (the root window, as the streaming software captures
    it) as rgb24 bytes, without the pointer."""
    r = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                        "%dx%d" % (SCREEN_W, SCREEN_H), "-i", os.environ["DISPLAY"], "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=BOUND * 10)
    assert r.returncode == 0 and len(r.stdout) == SCREEN_W * SCREEN_H * 3, r.stderr.decode("utf-8", "replace")
    return r.stdout


def settled_screenshot(points, bound=BOUND):
    """A screenshot once the pixels at `points` are the same in two shots
    half a second apart: a window behind still drawing its page (a slow first
    paint on a loaded machine) would otherwise stand in the "before" picture
    in another colour than it ends in. Callers first wait for what they know
    of that page (loaded, frames drawn); this only adds that the screen
    holds still."""
    last = screenshot()
    end = time.monotonic() + bound
    while time.monotonic() < end:
        time.sleep(0.5)
        shot = screenshot()
        if all(pixel(shot, x, y) == pixel(last, x, y) for x, y in points):
            return shot
        last = shot
    raise AssertionError("the screen under %s did not settle in %d s" % (points, bound))


def pixel(shot, x, y):
    k = (y * SCREEN_W + x) * 3
    return tuple(shot[k:k + 3])


def near(a, b, tol=24):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


def write_room(h, items, states=None, section_lines=(), room_settings=None):
    """A room "演示" with one section "开场" holding `items` (outline lines),
    with the extra section directives `section_lines`, the given material
    states and room settings; settings pointing at it; the tray hint already
    dismissed (its box would lie on the screen). Returns the section folder."""
    workspace = os.path.join(h.home, "ws")
    room = os.path.join(workspace, "直播间_演示")
    section = os.path.join(room, "开场")
    os.makedirs(section)
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n" + "".join(d + "\n" for d in section_lines)
                + "@keys:\n" + "".join("\t" + i + "\n" for i in items))
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump(states or {}, f)
    if room_settings is not None:
        with open(os.path.join(room, "room_settings.json"), "w", encoding="utf-8") as f:
            json.dump(room_settings, f)
    os.makedirs(h.app_data, exist_ok=True)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump({"workspace": workspace, "rooms": ["演示"], "current_room": "演示", "auto_start_server": False}, f)
    with open(os.path.join(h.app_data, ".win_tray_hint_dismissed"), "w") as f:
        f.write("1")
    return section


def read_states(section):
    """The room's material states; None while the file is being written."""
    try:
        with open(os.path.join(os.path.dirname(section), ".state.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def invoke(page, name, args):
    """A program command called from `page`: {"ok", "payload"}."""
    return page.evaluate(INVOKE_JS % {"name": json.dumps(name), "args": json.dumps(args, ensure_ascii=False)})


def with_devtools(h):
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    return port


def page_of(port, view):
    def find():
        try:
            return [t for t in cdp.list_pages(port) if "view=" + view in t.get("url", "")]
        except OSError:
            return None
    target = wait_for("the %s page over DevTools" % view, find)[0]
    return cdp.Page(target["webSocketDebuggerUrl"])


def recorded(page):
    """Reloads the page with the command recorder in place; returns a function
    giving the calls so far."""
    page.call("Page.enable")
    page.call("Page.addScriptToEvaluateOnNewDocument", source=RECORDER_JS)
    page.call("Page.reload")
    wait_for("the reloaded page to ask for its record", lambda: page.evaluate(
        "Array.isArray(window.__e2eCalls) && window.__e2eCalls.some(c => c[0] === 'get_item_overlay')"))
    return lambda: page.evaluate("window.__e2eCalls")


def start_compositor(h):
    """xcompmgr, once it composites: it names its selection window
    "xcompmgr" in the one batch of requests that also redirects every window
    to it (under a server grab), so the window's presence means the
    redirection is in place."""
    h.spawn(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the compositor", lambda: xdotool("search", "--name", "^xcompmgr$"))


SPARES_READY = "[velmora] 备用覆盖窗口已就绪 "  # stderr, whenever the pool of spare windows is ready


def spares_ready(p):
    """Waits until the program's spare overlay windows are made and their pages
    ready, so a new overlay takes one (the path the case measures)."""
    wait_for("the spare overlay windows", lambda: p.has_line(SPARES_READY, stderr=True))


PROBE = "_VELMORA_E2E_PROBE"


def listening_xev(h, log_path, target):
    """xev recording the events `target` names (["-root", "-event",
    "substructure"], ["-id", wid, "-event", "structure"]) into `log_path`,
    returned once it listens: it also takes the property changes of the same
    window, and a probe property set there until xev reports it."""
    with open(log_path, "w") as log:
        xev = h.spawn(["stdbuf", "-oL", "xev", *target, "-event", "property"], stdout=log,
                      stderr=subprocess.DEVNULL)
    where = ["-root"] if "-root" in target else ["-id", target[target.index("-id") + 1]]
    n = [0]

    def heard():
        n[0] += 1
        subprocess.run(["xprop", *where, "-f", PROBE, "32c", "-set", PROBE, str(n[0])], timeout=BOUND,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return PROBE in f.read()
    wait_for("xev to listen", heard, step=0.2)
    return xev


# Installed in a running page (no reload): the page's bridge traffic in its
# order, ["sent", "method:name", id] for each call and ["answer",
# "method:name", id, ok] for each answer.
BRIDGE_WATCH_JS = r"""
(() => {
  if (window.__e2eBridge) return true;
  const t = qt.webChannelTransport;
  const log = (window.__e2eBridge = { events: [] });
  const ids = new Map();
  const send = t.send;
  t.send = function (m) {
    try {
      const d = JSON.parse(m);
      if (d.type === 6 && Array.isArray(d.args) && d.args.length >= 3) {
        const call = d.method + ':' + d.args[0];
        ids.set(String(d.args[2]), call);
        log.events.push(['sent', call, String(d.args[2])]);
      }
    } catch (e) {}
    return send.call(this, m);
  };
  const onmessage = t.onmessage;
  t.onmessage = function (message) {
    try {
      const d = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (d && d.type === 1 && Array.isArray(d.args) && ids.has(String(d.args[0])))
        log.events.push(['answer', ids.get(String(d.args[0])), String(d.args[0]), d.args[1]]);
    } catch (e) {}
    return onmessage.apply(this, arguments);
  };
  return true;
})()
"""


def watch_bridge(page):
    """Records `page`'s bridge traffic from now on (BRIDGE_WATCH_JS); returns
    a function giving the events so far."""
    assert page.evaluate(BRIDGE_WATCH_JS)
    return lambda: page.evaluate("window.__e2eBridge.events")


def wait_answered(events, call, seen_before):
    """Waits for an answer to `call` ("windowCall:op") among the events after
    the first `seen_before`; answers that answer's event."""
    return wait_for("the page's " + call + " answered",
                    lambda: [e for e in events()[seen_before:] if e[0] == "answer" and e[1] == call])[0]


def wait_followed(events, seen_before):
    """Waits until the page, told by startDragging's answer (after the first
    `seen_before` events) that the desktop will not move its window, knows
    where the window is and follows the pointer itself: the first call it
    sends after that answer (outerPosition, in the same turn) is answered."""
    def following():
        ev = events()
        told = [k for k in range(seen_before, len(ev)) if ev[k][0] == "answer" and ev[k][1] ==
                "windowCall:startDragging"]
        if not told:
            return False
        asked = next((e for e in ev[told[0] + 1:] if e[0] == "sent"), None)
        return bool(asked) and asked[1] == "windowCall:outerPosition" and \
            any(e[0] == "answer" and e[2] == asked[2] for e in ev)
    wait_for("the page to follow the pointer itself", following)


HANDLES = "document.querySelectorAll('.ov-handle').length"


def drag_window(page, events, win, press, path, window_manager):
    """A drag of the overlay `win` whose `page` is watched (`events`, from
    watch_bridge): the left button pressed at `press`, a move past the drag's
    5-pixel threshold to path[0], then, once the page has taken the drag, the
    rest of `path` in one xdotool run (well within the geometry save's
    debounce) and the release. The page takes it by asking the window manager
    to move the window (startDragging; with `window_manager` the move is in
    effect once a one-pixel nudge of the pointer moves the window with it),
    or, without one, by following the pointer itself (wait_followed)."""
    seen = len(events())
    xdotool("mousemove", str(press[0]), str(press[1]), "mousedown", "1", "mousemove", str(path[0][0]),
            str(path[0][1]))
    if window_manager:
        wait_answered(events, "windowCall:startDragging", seen)
        at = window_rect(win)[:2]
        x, y = path[0]

        def follows():
            xdotool("mousemove", str(x + 1), str(y))
            moved = wait_for("the window one pixel on", lambda: window_rect(win)[:2] == (at[0] + 1, at[1]), bound=2)
            xdotool("mousemove", str(x), str(y))
            wait_for("the window back", lambda: window_rect(win)[:2] == at, bound=2)
            return moved

        def nudged():
            try:
                return follows()
            except AssertionError:  # not moving it yet: the pointer goes back and tries again
                xdotool("mousemove", str(x), str(y))
                return False
        wait_for("the window manager to move the window with the pointer", nudged)
    else:
        wait_followed(events, seen)
    rest = []
    for x, y in path[1:]:
        rest += ["sleep", "0.03", "mousemove", str(x), str(y)]
    xdotool(*rest, "sleep", "0.03", "mouseup", "1")


def case_overlay_picture(h):
    """A hotkey shows a PNG item at its stored rectangle: the picture's pixels
    where it is opaque and the desktop where it is transparent; dragging the
    window saves its geometry once, after the debounce."""
    section = write_room(h, ["1=透明图,ctrl+alt+k,mark.png"],
                         {"开场/mark.png": {"visible": False, "pos": [300, 200], "size": [256, 256]}})
    # 64 x 64: an opaque red square in the middle, fully transparent around it.
    with open(os.path.join(section, "mark.png"), "wb") as f:
        f.write(png_bytes(64, 64, lambda x, y: (230, 20, 20, 255) if 16 <= x < 48 and 16 <= y < 48 else (0, 0, 0, 0)))
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    h.handed_off(p, 0)  # the settings window stands for the streaming software: it has the focus
    settings = wait_for("the settings window", lambda: windows_named("Velmora·导播中控 - 设置"))[0]
    wait_for("the settings window to have the focus", lambda: xdotool("getwindowfocus") == [settings])
    # The page under the overlay's place has loaded and drawn its frames.
    settings_page = page_of(port, "settings")

    def drawn():
        try:
            return settings_page.evaluate("document.readyState === 'complete' && "
                                          "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")
        except RuntimeError:  # still navigating: its context went
            return False
    wait_for("the settings page drawn", drawn)
    settings_page.close()
    centre, corner = (300 + 128, 200 + 128), (300 + 20, 200 + 20)
    before = settled_screenshot([corner, (300 + 250, 200 + 250), (300 + 40, 200 + 128)])

    xdotool("key", "ctrl+alt+k")
    win = wait_for("the overlay window", lambda: windows_named("Velmora"))
    assert len(win) == 1, win
    wait_for("the stored rectangle", lambda: window_rect(win[0]) == (300, 200, 256, 256))
    background = pixel(before, *corner)
    assert background != (0, 0, 0), "the desktop under the overlay is black: transparency cannot be told apart"

    def painted():
        shot = screenshot()
        return near(pixel(shot, *centre), (230, 20, 20)) and shot
    shot = wait_for("the picture's pixels", painted, step=0.3)
    for x, y in (corner, (300 + 250, 200 + 250), (300 + 40, 200 + 128)):
        assert near(pixel(shot, x, y), pixel(before, x, y), 8), ((x, y), pixel(shot, x, y), pixel(before, x, y))
    assert near(pixel(shot, 300 + 70, 200 + 70), (230, 20, 20)), pixel(shot, 300 + 70, 200 + 70)
    assert xdotool("getwindowfocus") == [settings], "the overlay took the focus"

    # Drag from an opaque point by (60, 40): one save, 300 ms after the last move.
    page = page_of(port, "overlay")
    calls = recorded(page)
    wait_for("the picture again", painted, step=0.3)
    events = watch_bridge(page)
    xdotool("mousemove", str(centre[0]), str(centre[1]))
    wait_for("the handles under the pointer", lambda: page.evaluate(HANDLES) == 8)
    drag_window(page, events, win[0], centre,
                [(centre[0] + 10 * k, centre[1] + round(40 * k / 6)) for k in range(1, 7)], window_manager=False)
    wait_for("the window at its new place", lambda: window_rect(win[0])[:2] == (360, 240))
    saves = wait_for("the geometry save", lambda: [c for c in calls() if c[0] == "set_item_geometry"])
    time.sleep(1.0)  # no second save comes
    saves = [c for c in calls() if c[0] == "set_item_geometry"]
    assert len(saves) == 1, saves
    # The save names its item as the page's record does (room, section, key).
    assert saves[0][1] == {"s": 0, "i": 0, "x": 360, "y": 240, "w": 256, "h": 256, "room": "演示",
                           "sec_path": "开场", "item_key": "开场/mark.png"}, saves
    with open(os.path.join(os.path.dirname(section), ".state.json"), encoding="utf-8") as f:
        assert json.load(f)["开场/mark.png"]["pos"] == [360, 240]
    page.close()
    assert p.alive()


def case_overlay_media_end(h):
    """A video with a longer dubbed audio reports media_ended exactly once, when
    the audio (the last playing element) ends."""
    section = write_room(h, ["1=配音片,ctrl+alt+v,clip.webm,clip.wav"])
    for argv in (["-f", "lavfi", "-i", "color=c=blue:s=160x90:d=1:r=25", "-c:v", "libvpx", "-b:v", "200k",
                  os.path.join(section, "clip.webm")],
                 ["-f", "lavfi", "-i", "sine=frequency=440:duration=2.5", os.path.join(section, "clip.wav")]):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *argv], check=True, timeout=BOUND * 10)
    port = with_devtools(h)
    p = h.started()
    xdotool("key", "ctrl+alt+v")
    wait_for("the overlay window", lambda: windows_named("Velmora"))
    page = page_of(port, "overlay")
    calls = recorded(page)
    ended = wait_for("media_ended", lambda: [c for c in calls() if c[0] == "media_ended"])
    time.sleep(3.0)  # no second report comes
    all_calls = calls()
    ended = [c for c in all_calls if c[0] == "media_ended"]
    asked = next(c for c in all_calls if c[0] == "get_item_overlay")
    assert len(ended) == 1, all_calls
    # The report names its item as the page's record does (room, section, key).
    assert ended[0][1] == {"s": 0, "i": 0, "room": "演示", "sec_path": "开场", "item_key": "开场/clip.webm"}, ended
    # The video alone lasts 1 s; the report waits for the 2.5 s audio.
    assert ended[0][2] - asked[2] >= 2300, (ended, asked)
    page.close()
    assert p.alive()


def case_autoplay_media_error(h):
    """Auto-play over items whose media the engine cannot play (a corrupt
    .webm, an Ogg Vorbis audio made by ffmpeg) steps on to the next item, as
    at their end, with one diagnostics line naming each file and its error."""
    section = write_room(h, ["1=坏片,,bad.webm", "2=人声,,voice.ogg", "3=好图,,good.png"],
                         section_lines=["@self_control:自动轮播", "@come_in_key:ctrl+alt+p"],
                         room_settings={"subtitle_on": False, "slideshow_loop": False, "autocycle_secs": 60})
    with open(os.path.join(section, "bad.webm"), "wb") as f:
        f.write(b"\x1aE\xdf\xa3" + b"not a webm stream " * 200)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=20",
                    "-c:a", "libvorbis", os.path.join(section, "voice.ogg")], check=True, timeout=BOUND * 10)
    with open(os.path.join(section, "good.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: (20, 200, 20, 255)))
    port = with_devtools(h)
    p = h.started()
    xdotool("key", "ctrl+alt+p")

    def only_visible(name):
        states = read_states(section) or {}
        shown = sorted(k for k, v in states.items() if v.get("visible"))
        return shown == ["开场/" + name]
    wait_for("the good picture to be on, alone", lambda: only_visible("good.png"))
    # It stays: the picture's cycle is 60 s and play ends after it (nothing
    # comes after it in 2 s).
    time.sleep(2.0)
    assert only_visible("good.png"), read_states(section)
    page = page_of(port, "overlay")
    report = invoke(page, "get_diagnostics", {})
    assert report["ok"], report
    lines = [line for line in json.loads(report["payload"]).split("\n") if line.startswith("[媒体错误]")]
    print("\n".join(lines), file=sys.stderr)
    assert len(lines) == 2, lines
    assert lines[0].startswith("[媒体错误] 无法播放 " + os.path.join(section, "bad.webm") + "："), lines
    assert "DEMUXER_ERROR_COULD_NOT_OPEN" in lines[0], lines
    assert lines[1].startswith("[媒体错误] 无法播放 " + os.path.join(section, "voice.ogg") + "："), lines
    page.close()
    assert p.alive()


def garbled_png(png):
    """`png` with its image data replaced by bytes that do not inflate (the
    chunk's checksum made right for them): the header, and so the picture's
    size, still reads."""
    at = png.index(b"IDAT") - 4
    n = struct.unpack(">I", png[at:at + 4])[0]
    body = b"IDAT" + bytes((37 * k + 11) & 0xFF for k in range(n))
    return png[:at] + struct.pack(">I", n) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF) + png[at + 12 + n:]


def case_picture_undecodable(h):
    """Pictures the view cannot decode each give one "[媒体错误]" line naming
    the file, and their item ends as a failed video's does: one that
    disappears at its end hides its window and is no longer visible. A PNG
    whose header is valid and whose body is garbled or cut short loads (its
    size comes from the header) and draws nothing; an empty file fails to
    load."""
    picture = png_bytes(600, 400, lambda x, y: (20, 120, 220, 255))
    cases = [("garbled.png", garbled_png(picture), "ctrl+alt+g"), ("truncated.png", picture[:len(picture) // 2], "ctrl+alt+t"),
             ("empty.png", b"", "ctrl+alt+e")]
    # A picture's stay (the room's cycle) far beyond the wait below: only the
    # failure ends these items.
    section = write_room(h, ["%d=坏图%d,%s,%s,播完消失" % (k + 1, k + 1, key, name)
                             for k, (name, _, key) in enumerate(cases)], room_settings={"autocycle_secs": 120})
    for name, data, _ in cases:
        with open(os.path.join(section, name), "wb") as f:
            f.write(data)
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()

    def visible(name):
        return (read_states(section) or {}).get("开场/" + name, {}).get("visible")
    for name, _, key in cases:
        xdotool("key", key)
        wait_for(name + " shown", lambda: visible(name) is True and windows_named("Velmora"))
        wait_for(name + " to end and hide its window",
                 lambda: visible(name) is False and not windows_named("Velmora"))
    page = page_of(port, "overlay")
    report = invoke(page, "get_diagnostics", {})
    assert report["ok"], report
    lines = [line for line in json.loads(report["payload"]).split("\n") if line.startswith("[媒体错误]")]
    print("\n".join(lines), file=sys.stderr)
    assert len(lines) == len(cases), lines
    for (name, _, _), line in zip(cases, lines):
        assert line.startswith("[媒体错误] 无法播放 " + os.path.join(section, name) + "："), lines
    page.close()
    assert p.alive()


# Media made by ffmpeg at test time: name -> ffmpeg arguments before the
# output file. Pictures of 640 x 360 (icons 128 x 128); the animations have
# 20 frames; videos and the audio last 4 s (the MP4 and M4V with their index
# up front, as a web-ready file has it; the MOV and M4A with it at the end,
# as a camera or a recorder writes it).
CLIP = ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4"]
MEDIA = {
    "still.png": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1"],
    "photo.jpg": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1", "-q:v", "3"],
    "still.gif": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1"],
    "anim.gif": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=2"],
    "photo.webp": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1", "-c:v", "libwebp"],
    "clip.mp4": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"],
    "clip.webm": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4",
                  "-c:v", "libvpx", "-b:v", "600k", "-c:a", "libopus"],
    "voice.mp3": ["-f", "lavfi", "-i", "sine=frequency=330:d=4"],
    "talk.mp3": ["-f", "lavfi", "-i", "sine=frequency=330:d=12"],
    "anim.apng": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=2", "-plays", "0"],
    "photo.bmp": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1"],
    "clip.mkv": ["-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4",
                 "-c:v", "libvpx", "-b:v", "600k", "-c:a", "libopus"],
    "voice.m4a": ["-f", "lavfi", "-i", "sine=frequency=330:d=4", "-c:a", "aac"],
    "clip.mov": CLIP + ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"],
    "clip.m4v": CLIP + ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"],
    "clip.avi": CLIP + ["-c:v", "mpeg4", "-c:a", "libmp3lame"],
    "clip.wmv": CLIP + ["-c:v", "wmv2", "-c:a", "wmav1"],
    "voice.wav": ["-f", "lavfi", "-i", "sine=frequency=330:d=4"],
    "voice.flac": ["-f", "lavfi", "-i", "sine=frequency=330:d=4"],
    "voice.aac": ["-f", "lavfi", "-i", "sine=frequency=330:d=4", "-c:a", "aac"],
    "photo.avif": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1", "-c:v", "libaom-av1", "-cpu-used", "8",
                   "-still-picture", "1"],
    "icon.ico": ["-f", "lavfi", "-i", "testsrc2=s=128x128", "-frames:v", "1", "-c:v", "png", "-pix_fmt", "rgba"],
    "bmp_icon.ico": ["-f", "lavfi", "-i", "testsrc2=s=128x128", "-frames:v", "1", "-pix_fmt", "bgra"],
    "photo.tiff": ["-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1"],
}
# Media written by the test itself: name -> bytes.
TEXT_MEDIA = {
    "drawing.svg": b'<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360">'
                   b'<rect width="640" height="360" fill="#2a6"/><circle cx="320" cy="180" r="120" fill="#e42"/></svg>',
}
# ffmpeg's output format of each kind of file.
MEDIA_FORMATS = {"png": "image2", "jpg": "image2", "bmp": "image2", "gif": "gif", "apng": "apng", "webp": "webp",
                 "mp4": "mp4", "webm": "webm", "mkv": "matroska", "mp3": "mp3", "m4a": "ipod", "mov": "mov",
                 "m4v": "mp4", "avi": "avi", "wmv": "asf", "wav": "wav", "flac": "flac", "aac": "adts", "avif": "avif",
                 "ico": "ico", "tiff": "image2"}


def media_bytes(folder, name, source=None):
    """The bytes of MEDIA[source or name], made by ffmpeg in `folder` (or of
    TEXT_MEDIA[source or name])."""
    if (source or name) in TEXT_MEDIA:
        return TEXT_MEDIA[source or name]
    made = os.path.join(folder, ".made-" + (source or name))
    if not os.path.exists(made):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *MEDIA[source or name],
                        "-f", MEDIA_FORMATS[(source or name).rsplit(".", 1)[1]], made], check=True, timeout=BOUND * 10)
    with open(made, "rb") as f:
        return f.read()


def cut_short(data):
    """The first half of a file: its header reads, its body stops."""
    return data[:len(data) // 2]


def whole(data):
    """A file as it was made."""
    return data


def garbled(data):
    """A file whose bytes from 35 % to 65 % of its length are overwritten
    with noise: its header reads, its body does not decode."""
    import random
    a, b = len(data) * 35 // 100, len(data) * 65 // 100
    return data[:a] + random.Random(59).randbytes(b - a) + data[b:]


# A program command through one bridge of the test's own, made once in the
# page (every further bridge on a page takes its transport from the last).
KEPT_INVOKE_JS = r"""
(async () => {
  if (!window.__e2eCore) {
""" + CORE_JS + r"""
    window.__e2eCore = core;
  }
  const core = window.__e2eCore;
  return await new Promise(resolve => {
    const id = 'e2e-kept-' + Date.now() + '-' + Math.random();
    const h = (callId, ok, payload) => {
      if (callId === id) { core.reply.disconnect(h); resolve({ok, payload}); }
    };
    core.reply.connect(h);
    core.invoke(%(name)s, JSON.stringify(%(args)s), id);
  });
})()
"""


def invoke_kept(page, name, args):
    """A program command called from `page` through the test's one bridge
    there: {"ok", "payload"}. For a page the test calls many times."""
    return page.evaluate(KEPT_INVOKE_JS % {"name": json.dumps(name), "args": json.dumps(args, ensure_ascii=False)})


def diagnostics_page(h, p, port):
    """The settings window's page (opened by a second start), whose bridge the
    test may take: it reads the diagnostics list there."""
    h.handed_off(p, p.count_lines("[velmora] 已处理第二次启动", stderr=True))
    return settings_page(port)


def media_errors(page):
    """The "[媒体错误]" lines of the diagnostics list."""
    report = invoke_kept(page, "get_diagnostics", {})
    assert report["ok"], report
    return [line for line in json.loads(report["payload"]).split("\n") if line.startswith("[媒体错误]")]


# A decoder's refusal, in the words of whichever part of the engine's pipeline
# meets the bad data first: the pipeline's, or the audio or video decoder's
# own (seen with a busy machine: the decoder runs ahead of the demuxer then).
DECODE_FAILED = ("PIPELINE_ERROR_DECODE", "DecoderStatus:")

# Every format the overlay shows, cut short and garbled: (file, made from,
# damage, what its line says after the file name: one text, or several of
# which one must begin it).
UNDECODABLE = [
    ("cut.png", "still.png", cut_short, "the picture cannot be decoded: "),
    ("garbled.png", "still.png", garbled, "the picture cannot be decoded: "),
    ("cut.jpg", "photo.jpg", cut_short, "the picture cannot be decoded: "),
    ("garbled.jpg", "photo.jpg", garbled, "the picture cannot be decoded: "),
    ("cut.gif", "still.gif", cut_short, "the picture cannot be decoded: "),
    ("garbled.gif", "still.gif", garbled, "the picture cannot be decoded: "),
    ("cut_anim.gif", "anim.gif", cut_short, "the picture cannot be decoded: "),
    ("garbled_anim.gif", "anim.gif", garbled, "the picture cannot be decoded: "),
    ("cut.webp", "photo.webp", cut_short, "the picture cannot be decoded: "),
    ("garbled.webp", "photo.webp", garbled, "the picture cannot be decoded: "),
    ("cut.mp4", "clip.mp4", cut_short, DECODE_FAILED),
    ("garbled.mp4", "clip.mp4", garbled, DECODE_FAILED),
    ("cut.webm", "clip.webm", cut_short, "the media cannot be decoded: playback ends at "),
    ("garbled.webm", "clip.webm", garbled, ""),
    ("cut.mp3", "voice.mp3", cut_short, "the media cannot be decoded: playback ends at "),
    # Beside them: an animation whose later frames are cut, a picture of raw
    # pixels cut short, another container and another audio codec.
    ("cut.apng", "anim.apng", cut_short, "the picture cannot be decoded: "),
    ("cut.bmp", "photo.bmp", cut_short, "the picture cannot be decoded: "),
    ("cut.mkv", "clip.mkv", cut_short, "the media cannot be decoded: playback ends at "),
    ("garbled.m4a", "voice.m4a", garbled, DECODE_FAILED),
    # The other containers and codecs the overlay plays. A MOV or M4A cut
    # short loses its index (written at the end); a garbled Matroska plays to
    # where its data stops decoding and is told by its progress.
    ("garbled.mkv", "clip.mkv", garbled, ("the media cannot be decoded: playback ",) + DECODE_FAILED),
    ("cut.mov", "clip.mov", cut_short, "DEMUXER_ERROR_COULD_NOT_OPEN"),
    ("garbled.mov", "clip.mov", garbled, DECODE_FAILED),
    ("cut.m4v", "clip.m4v", cut_short, DECODE_FAILED),
    ("garbled.m4v", "clip.m4v", garbled, DECODE_FAILED),
    ("cut.m4a", "voice.m4a", cut_short, "DEMUXER_ERROR_COULD_NOT_OPEN"),
    ("cut.aac", "voice.aac", cut_short, DECODE_FAILED),
    ("garbled.aac", "voice.aac", garbled, DECODE_FAILED),
    ("cut.flac", "voice.flac", cut_short, DECODE_FAILED),
    ("garbled.flac", "voice.flac", garbled, ("DEMUXER_ERROR_COULD_NOT_PARSE",) + DECODE_FAILED),
    # A WAV cut short: the engine takes the file's length for its duration
    # and plays it "whole"; its header declares the length it should have.
    ("cut.wav", "voice.wav", cut_short, "the media cannot be decoded: playback ends at "),
    # A garbled MP3 whose noise is long (3.6 s of 12 s): the decoder skips
    # it, and the play ends more before its duration than the progress rule
    # lets pass.
    ("garbled_long.mp3", "talk.mp3", garbled, "the media cannot be decoded: playback "),
    # AVI and WMV: this engine plays neither, whole or not.
    ("whole.avi", "clip.avi", whole, "DEMUXER_ERROR_COULD_NOT_OPEN"),
    ("garbled.avi", "clip.avi", garbled, "DEMUXER_ERROR_COULD_NOT_OPEN"),
    ("whole.wmv", "clip.wmv", whole, "DEMUXER_ERROR_COULD_NOT_OPEN"),
    # The other pictures: an AVIF cut short, an icon of a PNG cut short and
    # garbled, an icon of raw pixels cut short; TIFF, which this engine does
    # not show at all; an SVG whose XML stops half-way (it does not parse).
    ("cut.avif", "photo.avif", cut_short, "the picture cannot be decoded: "),
    ("cut.ico", "icon.ico", cut_short, "the picture cannot be decoded: "),
    ("garbled.ico", "icon.ico", garbled, "the picture cannot be decoded: "),
    ("cut_bmp.ico", "bmp_icon.ico", cut_short, "the picture cannot be decoded: "),
    ("whole.tiff", "photo.tiff", whole, "the picture cannot be decoded（"),
    ("cut.tiff", "photo.tiff", cut_short, "the picture cannot be decoded（"),
    ("broken.svg", "drawing.svg", cut_short, "the picture cannot be decoded（"),
]

# Damaged media the engine cannot tell from whole ones: (file, made from,
# damage, why). They play (or stay) their time as whole ones do.
UNTELLABLE = [
    ("garbled.mp3", "voice.mp3", garbled,
     "MP3 frames stand alone: the decoder skips the noise (1.2 s of 4 s) to the next frame, and the play ends that "
     "much before its duration, within the progress rule's tolerance (1 s, and 0.5 s for a jump)"),
    ("garbled.wav", "voice.wav", garbled, "PCM samples: any bytes are samples, the noise plays as sound"),
    ("garbled.bmp", "photo.bmp", garbled, "raw pixels: any bytes are pixels, the noise is drawn"),
    ("garbled_bmp.ico", "bmp_icon.ico", garbled, "an icon of raw pixels: as a BMP"),
    ("garbled.avif", "photo.avif", garbled, "the engine's AV1 decoder turns damaged data into a picture, without an error"),
]


def case_media_undecodable(h):
    """Auto-play over a medium of every format the overlay shows, each cut
    short and garbled (its header valid): each gives one "[媒体错误]" line
    naming the file and what the engine or the check found, and ends as a
    failed medium does, so auto-play steps on to the next; the good picture
    after them stays. A picture's stay (the room's cycle) is 600 s: only the
    failures end these items within the bound."""
    items = ["%d=坏%d,,%s" % (k + 1, k + 1, name) for k, (name, _, _, _) in enumerate(UNDECODABLE)]
    section = write_room(h, items + ["%d=好图,,good.png" % (len(items) + 1)],
                         section_lines=["@self_control:自动轮播", "@come_in_key:ctrl+alt+p"],
                         room_settings={"subtitle_on": False, "slideshow_loop": False, "autocycle_secs": 600})
    for name, source, damage, _ in UNDECODABLE:
        with open(os.path.join(section, name), "wb") as f:
            f.write(damage(media_bytes(section, name, source)))
    with open(os.path.join(section, "good.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: (20, 200, 20, 255)))
    port = with_devtools(h)
    p = h.started()
    started = time.monotonic()
    xdotool("key", "ctrl+alt+p")

    def only_visible(name):
        states = read_states(section) or {}
        return sorted(k for k, v in states.items() if v.get("visible")) == ["开场/" + name]
    try:
        wait_for("auto-play to step past every undecodable item", lambda: only_visible("good.png"), bound=240)
    finally:
        shown = sorted(k for k, v in (read_states(section) or {}).items() if v.get("visible"))
        print("after %.1f s on screen: %s" % (time.monotonic() - started, shown), file=sys.stderr)
        lines = media_errors(diagnostics_page(h, p, port))
        print("\n".join(lines), file=sys.stderr)
    assert len(lines) == len(UNDECODABLE), lines
    for (name, _, _, says), line in zip(UNDECODABLE, lines):
        head = "[媒体错误] 无法播放 " + os.path.join(section, name) + "："
        assert line.startswith(tuple(head + s for s in ((says,) if isinstance(says, str) else says))), (name, line)
        assert line.endswith(("（MEDIA_ERR_DECODE）", "（MEDIA_ERR_SRC_NOT_SUPPORTED）")), line
    assert p.alive()


# Sound pictures under another type's name, as phone photos and downloads
# come: (file name, the format its bytes are in, its colour). Each draws by
# its bytes; the last is broken as well and must still be told.
MISNAMED = [("photo.jpg", "png", (230, 60, 40)), ("photo.png", "mjpeg", (40, 90, 230)),
            ("download.jpg", "webp", (40, 200, 80)), ("loop.png", "gif", (218, 36, 170)),
            ("shot.webp", "png", (240, 200, 40)), ("IMG_0001.heic", "mjpeg", (40, 220, 220))]


def misnamed_bytes(folder, fmt, colour):
    """A 160 x 120 picture of one colour in ffmpeg's format `fmt` (a GIF of
    three frames, as an animation, in a colour of its fixed palette)."""
    made = os.path.join(folder, ".made-%s-%02x%02x%02x" % ((fmt,) + colour))
    frames = ["-frames:v", "3", "-r", "5"] if fmt == "gif" else ["-frames:v", "1"]
    codec = {"png": ["-c:v", "png", "-f", "image2"], "mjpeg": ["-c:v", "mjpeg", "-q:v", "2", "-f", "image2"],
             "webp": ["-c:v", "libwebp", "-lossless", "1", "-f", "webp"], "gif": ["-f", "gif"]}[fmt]
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=0x%02X%02X%02X:s=160x120:r=5" % colour, *frames, *codec, made], check=True, timeout=BOUND)
    with open(made, "rb") as f:
        return f.read()


def case_picture_misnamed(h):
    """Sound pictures whose extension names another type (a PNG named .jpg,
    a JPEG named .png, a WebP named .jpg, an animated GIF named .png, a PNG
    named .webp, a JPEG named .heic), each an item that disappears at its
    end with a stay far beyond the test: shown together, each is on the
    screen in its colour and stays visible after its check has run, with no
    "[媒体错误]" line. A garbled PNG named .jpg shown last still gives its
    line and ends: its check has run after the others'."""
    place = lambda k: (60 + 220 * k, 200)  # noqa: E731
    states = {"开场/" + name: {"visible": False, "pos": list(place(k)), "size": [160, 120]}
              for k, (name, _, _) in enumerate(MISNAMED)}
    states["坏/broken.jpg"] = {"visible": False, "pos": [60, 500], "size": [160, 120]}
    section = write_room(h, ["%d=图%d,,%s,播完消失" % (k + 1, k + 1, name) for k, (name, _, _) in enumerate(MISNAMED)],
                         states, section_lines=["@self_control:同时全部显示", "@when_next_show:仍然显示", "@come_in_key:ctrl+alt+p"],
                         room_settings={"subtitle_on": False, "autocycle_secs": 120})
    for name, fmt, colour in MISNAMED:
        with open(os.path.join(section, name), "wb") as f:
            f.write(misnamed_bytes(section, fmt, colour))
    room = os.path.dirname(section)
    with open(os.path.join(room, "直播间_演示_大纲.md"), "a", encoding="utf-8") as f:
        f.write("## 0002. 坏\n@path:坏\n@keys:\n\t1=坏图,ctrl+alt+b,broken.jpg,播完消失\n")
    os.makedirs(os.path.join(room, "坏"))
    broken = os.path.join(room, "坏", "broken.jpg")
    with open(broken, "wb") as f:
        f.write(garbled_png(png_bytes(160, 120, lambda x, y: (20, 120, 220, 255))))
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()

    def visible(name):
        return (read_states(section) or {}).get("开场/" + name, {}).get("visible")
    xdotool("key", "ctrl+alt+p")
    wait_for("every picture shown", lambda: all(visible(n) is True for n, _, _ in MISNAMED))
    points = [(place(k)[0] + 80, place(k)[1] + 60) for k in range(len(MISNAMED))]

    def off_colour():
        """The pictures not in their colour on the screen: [(name, pixel)]."""
        shot = screenshot()
        return [(n, pixel(shot, x, y)) for (x, y), (n, _, c) in zip(points, MISNAMED) if not near(pixel(shot, x, y), c)]
    try:
        wait_for("every picture on the screen in its colour", lambda: not off_colour(), step=0.5)
    except AssertionError:
        raise AssertionError("not in their colour: %s; states: %s" % (off_colour(), read_states(section)))

    def broken_visible():
        return (read_states(section) or {}).get("坏/broken.jpg", {}).get("visible")
    xdotool("key", "ctrl+alt+b")
    wait_for("the broken picture shown", lambda: broken_visible() is True)  # for its check's 1 s at least
    wait_for("the broken picture ended", lambda: broken_visible() is False)
    time.sleep(2.0)  # the checks of the others (begun before the broken one's) have had their time: nothing may end
    assert all(visible(n) is True for n, _, _ in MISNAMED), read_states(section)
    assert off_colour() == []
    page = diagnostics_page(h, p, port)  # its window stands over the pictures
    lines = media_errors(page)
    assert len(lines) == 1 and lines[0].startswith("[媒体错误] 无法播放 " + broken + "："), lines
    page.close()
    assert p.alive()


def case_media_untellable(h):
    """Damaged media the engine cannot tell from whole ones (UNTELLABLE) do
    not hang the show: auto-play steps past each, the sounds at their end and
    the pictures after their stay (the room's cycle, 3 s), and at the end only
    the good picture's window is on the screen (no window left showing the
    noise)."""
    items = ["%d=噪%d,,%s" % (k + 1, k + 1, name) for k, (name, _, _, _) in enumerate(UNTELLABLE)]
    section = write_room(h, items + ["%d=好图,,good.png" % (len(items) + 1)],
                         section_lines=["@self_control:自动轮播", "@come_in_key:ctrl+alt+p"],
                         room_settings={"subtitle_on": False, "slideshow_loop": False, "autocycle_secs": 3})
    for name, source, damage, _ in UNTELLABLE:
        with open(os.path.join(section, name), "wb") as f:
            f.write(damage(media_bytes(section, name, source)))
    with open(os.path.join(section, "good.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: (20, 200, 20, 255)))
    port = with_devtools(h)
    p = h.started()
    xdotool("key", "ctrl+alt+p")

    def visible():
        return sorted(k for k, v in (read_states(section) or {}).items() if v.get("visible"))
    for name, _, _, _ in UNTELLABLE:
        wait_for(name + " shown by auto-play", lambda: "开场/" + name in visible(), bound=60)
    wait_for("auto-play past every item, at the good picture alone", lambda: visible() == ["开场/good.png"], bound=60)
    wait_for("one overlay window on the screen", lambda: len(windows_named("Velmora")) == 1)
    lines = media_errors(diagnostics_page(h, p, port))
    print("\n".join(lines) or "no media error lines", file=sys.stderr)
    assert p.alive()


def overlay_target(port, s, i):
    """The DevTools target of item (s, i)'s overlay page, or None."""
    try:
        pages = cdp.list_pages(port)
    except OSError:
        return None
    found = [t for t in pages if "view=overlay" in t.get("url", "") and "s=%d&i=%d" % (s, i) in t.get("url", "")]
    return found[0] if len(found) == 1 else None


def case_media_undecodable_reshow(h):
    """A window the program shows again judges its medium again: a garbled
    PNG, a garbled JPEG and a WebM cut short, each an item that disappears at
    its end, shown twice by its hotkey. Each show gives its own "[媒体错误]"
    line and ends as a media error (the item hides its window, which the
    second show reuses: the same page)."""
    cases = [("garbled.png", "still.png", garbled, "ctrl+alt+g"),
             ("garbled.jpg", "photo.jpg", garbled, "ctrl+alt+j"),
             ("cut.webm", "clip.webm", cut_short, "ctrl+alt+w")]
    section = write_room(h, ["%d=坏%d,%s,%s,播完消失" % (k + 1, k + 1, key, name)
                             for k, (name, _, _, key) in enumerate(cases)], room_settings={"autocycle_secs": 120})
    for name, source, damage, _ in cases:
        with open(os.path.join(section, name), "wb") as f:
            f.write(damage(media_bytes(section, name, source)))
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    diagnostics = diagnostics_page(h, p, port)

    def visible(name):
        return (read_states(section) or {}).get("开场/" + name, {}).get("visible")

    def lines_of(name):
        head = "[媒体错误] 无法播放 " + os.path.join(section, name) + "："
        return [line for line in media_errors(diagnostics) if line.startswith(head)]
    for k, (name, _, _, key) in enumerate(cases):
        pages = []
        for show in (1, 2):
            xdotool("key", key)
            wait_for("%s shown (show %d)" % (name, show), lambda: visible(name) is True)
            wait_for("%s's line of show %d" % (name, show), lambda: len(lines_of(name)) == show)
            wait_for("%s to end and hide its window (show %d)" % (name, show), lambda: visible(name) is False)
            pages.append(wait_for("the page of " + name, lambda: overlay_target(port, 0, k))["id"])
        assert pages[0] == pages[1], pages  # the second show reused the window
        print("\n".join(lines_of(name)), file=sys.stderr)
    assert p.alive()


def case_media_decodable_quiet(h):
    """No false alarm: auto-play over a whole medium of every format, then
    (in a section of their own, by hotkey) a looping video through several
    laps and a video paused by the program for longer than a stall and
    resumed to its end: no "[媒体错误]" line."""
    goods = ["still.png", "photo.jpg", "still.gif", "anim.gif", "photo.webp", "anim.apng", "photo.bmp", "clip.mp4",
             "clip.webm", "clip.mkv", "voice.mp3", "voice.m4a", "clip.mov", "clip.m4v", "voice.wav", "voice.flac",
             "voice.aac", "photo.avif", "icon.ico", "bmp_icon.ico", "drawing.svg"]
    section = write_room(h, ["%d=好%d,,%s" % (k + 1, k + 1, name) for k, name in enumerate(goods)]
                         + ["%d=末图,,end.png" % (len(goods) + 1)],
                         section_lines=["@self_control:自动轮播", "@come_in_key:ctrl+alt+p"],
                         room_settings={"subtitle_on": False, "slideshow_loop": False, "autocycle_secs": 3})
    for name in goods:
        with open(os.path.join(section, name), "wb") as f:
            f.write(media_bytes(section, name))
    with open(os.path.join(section, "end.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: (20, 200, 20, 255)))
    room = os.path.dirname(section)
    with open(os.path.join(room, "直播间_演示_大纲.md"), "a", encoding="utf-8") as f:
        f.write("## 0002. 手动\n@path:手动\n@keys:\n\t1=循环,ctrl+alt+l,loop.webm,循环\n\t2=暂停,ctrl+alt+u,paused.webm,播完消失\n")
    manual = os.path.join(room, "手动")
    os.makedirs(manual)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=1.5",
                    "-c:v", "libvpx", os.path.join(manual, "loop.webm")], check=True, timeout=BOUND * 10)
    with open(os.path.join(manual, "paused.webm"), "wb") as f:
        f.write(media_bytes(section, "clip.webm"))
    port = with_lan_server(h)
    devtools = with_devtools(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))

    def visible(key):
        return (read_states(section) or {}).get(key, {}).get("visible")
    xdotool("key", "ctrl+alt+p")
    for name in goods:
        wait_for(name + " shown by auto-play", lambda: visible("开场/" + name) is True, bound=60)
    wait_for("auto-play at its last picture", lambda: visible("开场/end.png") is True, bound=60)

    # The looping video through three laps.
    xdotool("key", "ctrl+alt+l")
    target = wait_for("the looping video's page", lambda: overlay_target(devtools, 1, 0))
    page = cdp.Page(target["webSocketDebuggerUrl"])
    wait_for("the looping video's element", lambda: page.evaluate("!!document.querySelector('video')"))
    page.evaluate("""(() => { const v = document.querySelector('video'); window.__laps = 0; let last = 0;
      v.addEventListener('timeupdate', () => { if (v.currentTime < last - 0.5) window.__laps++; last = v.currentTime; }); })()""")
    wait_for("three laps of the looping video", lambda: page.evaluate("window.__laps") >= 3)
    page.close()
    xdotool("key", "ctrl+alt+l")
    wait_for("the looping video hidden", lambda: visible("手动/loop.webm") is False)

    # A video paused by the program for longer than a stall, then resumed to its end.
    xdotool("key", "ctrl+alt+u")
    target = wait_for("the paused video's page", lambda: overlay_target(devtools, 1, 1))
    page = cdp.Page(target["webSocketDebuggerUrl"])
    wait_for("the video under way", lambda: page.evaluate(
        "!!document.querySelector('video') && document.querySelector('video').currentTime > 1"))
    assert http(port, "POST", "/api/action", {"action": "play", "cmd": "pause", "s": 1, "i": 1})[0] == 200
    wait_for("the video paused", lambda: page.evaluate("document.querySelector('video').paused"))
    time.sleep(8.0)  # longer than a stall may last: a pause is no stall
    assert http(port, "POST", "/api/action", {"action": "play", "cmd": "resume", "s": 1, "i": 1})[0] == 200
    page.close()
    wait_for("the resumed video to end and hide its window", lambda: visible("手动/paused.webm") is False)
    # Every check has run by now: the last picture's 1 s after its load, many
    # seconds ago; a video's at its end.
    lines = media_errors(diagnostics_page(h, p, devtools))
    assert lines == [], lines
    assert p.alive()


def configures(log):
    """(x, y, width, height) of every ConfigureNotify in xev's output."""
    import re
    return [tuple(int(v) for v in m.groups())
            for m in re.finditer(r"ConfigureNotify event.*?\((-?\d+),(-?\d+)\), width (\d+), height (\d+)", log, re.S)]


def case_overlay_first_size(h):
    """An item without a saved size is placed at 90 % of the screen height by
    its view's first media size in one step: the X server never sees the new
    size at the old place (that frame showed the picture off its place)."""
    section = write_room(h, ["1=宽图,ctrl+alt+k,wide.png"])
    with open(os.path.join(section, "wide.png"), "wb") as f:
        f.write(png_bytes(320, 180, lambda x, y: (200, 40, 40, 255)))
    final = ((SCREEN_W - 1728) // 2, (SCREEN_H - 972) // 2, 1728, 972)
    port = with_devtools(h)
    p = h.started()
    # The cue takes a spare window whose page is watched from before the cue.
    spares_ready(p)
    spares = [cdp.Page(t["webSocketDebuggerUrl"]) for t in cdp.list_pages(port)
              if "view=spare-overlay" in t.get("url", "")]
    watched = [watch_bridge(spare) for spare in spares]
    xdotool("key", "ctrl+alt+k")
    win = wait_for("the overlay window", lambda: windows_named("Velmora"))[0]
    wait_for("the first placement", lambda: window_rect(win) == final)
    # The window is made at its final rectangle: the view's own first fit may
    # still be under way. It finds nothing to change; moved away meanwhile,
    # its answer would be part of what the reload is checked for. Its last
    # step sets the rectangle the screen gives a picture without a size.
    wait_for("the view's first fit", lambda: any(e[0] == "answer" and e[1] == "windowCall:setRect"
                                                 for events in watched for e in events()))
    for spare in spares:
        spare.close()
    page = page_of(port, "overlay")
    wait_for("the view's picture", lambda: page.evaluate(
        "document.querySelector('img') !== null && document.querySelector('img').complete"))
    # Put it elsewhere, watch its configure events, and let the view start over.
    xdotool("windowsize", win, "300", "200", "windowmove", win, "50", "60")
    wait_for("the window moved away", lambda: window_rect(win) == (50, 60, 300, 200))
    log_path = os.path.join(h.root, "xev.log")
    xev = listening_xev(h, log_path, ["-id", win, "-event", "structure"])
    page.call("Page.reload")
    wait_for("the placement after the reload", lambda: window_rect(win) == final)
    time.sleep(1.0)  # no later configure comes
    xev.terminate()
    xev.wait(timeout=BOUND)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        seen = configures(f.read())
    print(seen, file=sys.stderr)
    assert final in seen, seen
    assert all(c == final for c in seen if c[2:] == final[2:]), seen
    assert all(c[:2] == (50, 60) for c in seen[:seen.index(final)]), seen
    page.close()
    assert p.alive()


def case_overlay_hover_leave(h):
    """On a compositing desktop the captured picture is the item's pixels
    exactly once the pointer has left: after a hover, a click that shows the
    control bar, a click through the transparent hole and a drag, and again
    after the item is hidden and shown."""
    # 200 x 150, every opaque pixel different from its neighbours, a fully
    # transparent hole of 80 x 50 in the middle.
    def mark(x, y):
        if 60 <= x < 140 and 50 <= y < 100:
            return (0, 0, 0, 0)
        return ((x * 5) % 256, (y * 7) % 256, (x * 3 + y * 2) % 256, 255)
    pixels = {(x, y): mark(x, y) for x in range(200) for y in range(150)}
    section = write_room(h, ["1=透明图,ctrl+alt+k,mark.png,mark.wav,循环"],
                         {"开场/mark.png": {"visible": False, "pos": [40, 40], "size": [200, 150]}})
    with open(os.path.join(section, "mark.png"), "wb") as f:
        f.write(png_bytes(200, 150, mark))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=5",
                    os.path.join(section, "mark.wav")], check=True, timeout=BOUND * 10)
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    xdotool("mousemove", "1500", "900")
    # The desktop under the hole, as the compositor shows it.
    before = settled_screenshot([(40 + 60, 40 + 50), (40 + 139, 40 + 99), (40 + 100, 40 + 75)])

    def rect():
        w = windows_named("Velmora")
        try:
            return window_rect(w[0]) if len(w) == 1 else None
        except KeyError:  # gone between the search and the question
            return None

    def differing():
        """Pixels of the window that are not the picture's (or, where the
        picture is transparent, the desktop's): a count, None while no window."""
        r = rect()
        if not r or r[2:] != (200, 150):
            return None
        shot = screenshot()
        bad = 0
        for (x, y), (cr, cg, cb, a) in pixels.items():
            sx, sy = r[0] + x, r[1] + y
            want = (cr, cg, cb) if a else pixel(before, sx, sy)
            if pixel(shot, sx, sy) != want:
                bad += 1
        return bad

    def exact(what):
        wait_for(what, lambda: differing() == 0, step=0.3)
        for _ in range(4):  # and it stays so (no late frame differs)
            time.sleep(0.3)
            n = differing()
            assert n == 0, "%s: %s pixels differ" % (what, n)

    xdotool("key", "ctrl+alt+k")
    exact("the picture, exactly")
    x0, y0, _, _ = rect()
    page = page_of(port, "overlay")
    bar_shown = "!!document.querySelector('.ov-bar')"

    # Hover: the handles are drawn on the picture.
    events = watch_bridge(page)
    xdotool("mousemove", str(x0 + 20), str(y0 + 20))
    wait_for("the resize handles", lambda: (differing() or 0) > 0, step=0.3)
    # A click shows the control bar; a click on the hole goes through (the
    # page makes the window transparent for input at the press).
    xdotool("click", "1")
    wait_for("the control bar", lambda: page.evaluate(bar_shown))
    seen = len(events())
    xdotool("mousemove", str(x0 + 100), str(y0 + 75), "sleep", "0.3", "mousemove", str(x0 + 101), str(y0 + 75))
    xdotool("click", "1")
    wait_answered(events, "windowCall:setIgnoreCursorEvents", seen)
    # Back over the picture (clicks stop going through: the page watches the
    # cursor and takes input again) and drag it by (60, 40).
    seen = len(events())
    xdotool("mousemove", str(x0 + 30), str(y0 + 30))
    wait_answered(events, "windowCall:setIgnoreCursorEvents", seen)
    drag_window(page, events, windows_named("Velmora")[0], (x0 + 30, y0 + 30),
                [(x0 + 30 + 10 * k, y0 + 30 + round(40 * k / 6)) for k in range(1, 7)], window_manager=False)
    wait_for("the window at its new place", lambda: (rect() or (0, 0))[:2] == (x0 + 60, y0 + 40))
    # Leave.
    xdotool("mousemove", "1500", "900")
    exact("the picture exactly once the pointer left")
    assert not page.evaluate(bar_shown)

    # Hidden and shown again (the same key hides, then shows its item).
    xdotool("key", "ctrl+alt+k")
    wait_for("the window to hide", lambda: not windows_named("Velmora"))
    xdotool("key", "ctrl+alt+k")
    exact("the picture exactly after hiding and showing it")
    page.close()
    assert p.alive()


def overlay_page_showing(port, name):
    """The DevTools page of the overlay whose picture is the file `name`."""
    def find():
        try:
            targets = [t for t in cdp.list_pages(port) if "overlay" in t.get("url", "")]
        except OSError:
            return None
        for t in targets:
            page = cdp.Page(t["webSocketDebuggerUrl"])
            src = page.evaluate("decodeURIComponent((document.querySelector('img.ov-media') || {}).src || '')")
            if ("/" + name) in src:
                return page
            page.close()
        return None
    return wait_for("the overlay page of " + name, find, step=0.3)


def case_overlay_handles_openbox(h):
    """Under openbox (which puts each window it maps into a frame of its own)
    with a compositor, item after item and show after show: hovering a picture
    shows its resize handles for as long as the pointer stays, a drag moves
    the window by the pointer's way (not by a jump), the grip resizes it about
    its top-left corner, and the state keeps the rectangle on the screen."""
    items = [("ctrl+alt+k", "a.png", (200, 40, 40, 255), (200, 200)),
             ("ctrl+alt+j", "b.png", (40, 200, 40, 255), (900, 300)),
             ("ctrl+alt+l", "c.png", (40, 40, 200, 255), (400, 550))]
    section = write_room(h, ["%d=图%d,%s,%s" % (n + 1, n + 1, key, name) for n, (key, name, _, _) in enumerate(items)],
                         {"开场/" + name: {"visible": False, "pos": list(at), "size": [300, 300]}
                          for _, name, _, at in items})
    for _, name, colour, _ in items:
        with open(os.path.join(section, name), "wb") as f:
            f.write(png_bytes(64, 64, lambda x, y, c=colour: c))
    start_openbox(h)
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    away = ("1800", "1000")
    xdotool("mousemove", *away)
    handles = "document.querySelectorAll('.ov-handle').length"
    rects = {name: (x, y, 300, 300) for _, name, _, (x, y) in items}

    def shown(key, name):
        xdotool("key", key)
        return wait_for(name + " on screen at " + str(rects[name]),
                        lambda: [w for w in windows_named("Velmora") if window_rect(w) == rects[name]])[0]

    def hover(page, what, x, y):
        # Two moves, so that the page sees one inside the window.
        xdotool("mousemove", str(x), str(y), "sleep", "0.1", "mousemove", str(x + 2), str(y + 2))
        wait_for("the handles " + what, lambda: page.evaluate(handles) == 8)
        for _ in range(4):  # and they stay while the pointer does (they do not go away)
            time.sleep(0.2)
            assert page.evaluate(handles) == 8, "the handles went away " + what

    def drag(page, win, name, what):
        x, y, w, hgt = rects[name]
        cx, cy = x + w // 2, y + hgt // 2
        # Past the 5-pixel threshold first: the move starts there, then the rest.
        drag_window(page, watch_bridge(page), win, (cx, cy),
                    [(cx + 6, cy)] + [(cx + 6 + 10 * k, cy + round(40 * k / 6)) for k in range(1, 7)],
                    window_manager=True)
        rects[name] = (x + 60, y + 40, w, hgt)
        wait_for("the drag %s to move the window by (60, 40) to %s, not %s" % (what, rects[name][:2], window_rect(win)),
                 lambda: window_rect(win) == rects[name])

    def resize(page, win, name):
        x, y, w, hgt = rects[name]
        grip = json.loads(page.evaluate("JSON.stringify(document.querySelector('.ov-h-se').getBoundingClientRect())"))
        gx, gy = x + round(grip["x"] + grip["width"] / 2), y + round(grip["y"] + grip["height"] / 2)
        events = watch_bridge(page)
        seen = len(events())
        xdotool("mousemove", str(gx), str(gy), "sleep", "0.1", "mousemove", str(gx + 1), str(gy + 1),
                "mousemove", str(gx), str(gy))
        wait_for("the grip under the pointer", lambda: page.evaluate(handles) == 8)
        # The page takes the resize once it knows the window's rectangle.
        xdotool("mousedown", "1")
        wait_answered(events, "windowCall:innerSize", seen)
        xdotool("mousemove", str(gx + 20), str(gy + 20), "sleep", "0.1", "mousemove", str(gx + 40), str(gy + 40))
        rects[name] = (x, y, w + 40, hgt + 40)
        wait_for("the grip to grow the window about its corner to %s, not %s" % (rects[name], window_rect(win)),
                 lambda: window_rect(win) == rects[name])
        xdotool("mouseup", "1")

    def stored(name):
        state = (read_states(section) or {}).get("开场/" + name, {})
        return state.get("pos"), state.get("size")

    for key, name, _, _ in items:
        win = shown(key, name)
        page = overlay_page_showing(port, name)
        x, y, w, hgt = rects[name]
        hover(page, "over " + name, x + w // 2, y + hgt // 2)
        drag(page, win, name, "of " + name)
        hover(page, "over %s where it was dragged" % name, rects[name][0] + 100, rects[name][1] + 100)
        resize(page, win, name)
        xdotool("mousemove", *away)
        xdotool("key", key)
        wait_for(name + " hidden", lambda: win not in windows_named("Velmora"))
        # Shown again: the window manager takes it into a new frame.
        win = shown(key, name)
        x, y, w, hgt = rects[name]
        hover(page, "over %s shown again" % name, x + w // 2, y + hgt // 2)
        drag(page, win, name, "of %s shown again" % name)
        xdotool("mousemove", *away)
        wait_for("the state to hold the rectangle on screen of " + name,
                 lambda: stored(name) == (list(rects[name][:2]), list(rects[name][2:])))
        page.close()
    assert p.alive()


def case_screen_subtitle(h):
    """A screen-subtitle line shows in Chinese at the bottom of a window that
    covers the screen, and a click passes through it to the window below."""
    h.prepare_workspace()
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    h.handed_off(p, 0)  # the settings window: the window under the subtitles
    settings = wait_for("the settings window", lambda: windows_named("Velmora·导播中控 - 设置"))[0]
    wait_for("the settings window to have the focus", lambda: xdotool("getwindowfocus") == [settings])
    page = page_of(port, "settings")
    wait_for("the settings page to load", lambda: page.evaluate(
        "location.protocol === 'app:' && document.readyState === 'complete' && !!document.head"))
    page.evaluate("window.__clicks = 0; addEventListener('mousedown', () => window.__clicks++, true); true")
    style = {"font_size": 72, "text_color": "#FFEB3B", "outline_enabled": False}
    answer = page.evaluate(INVOKE_JS % {"name": json.dumps("set_screen_subtitle"),
                                        "args": json.dumps({"s": 0, "i": 1, "text": "欢迎来到直播间", "style": style},
                                                           ensure_ascii=False)})
    assert answer["ok"], answer
    sub = wait_for("the subtitle window", lambda: windows_named("Velmora字幕"))
    assert len(sub) == 1, sub
    assert SKIP_STATES <= net_wm_state(sub[0]), net_wm_state(sub[0])  # out of the taskbar and the pager
    wait_for("the window over the whole screen", lambda: window_rect(sub[0]) == (0, 0, SCREEN_W, SCREEN_H))

    def yellow_text():
        shot = screenshot()
        n = sum(1 for y in range(SCREEN_H - 120, SCREEN_H, 2) for x in range(0, SCREEN_W, 2)
                if near(pixel(shot, x, y), (255, 235, 59), 40))
        return n > 200 and n
    wait_for("the line at the bottom of the screen", yellow_text, step=0.5)
    assert xdotool("getwindowfocus") == [settings], "the subtitle window took the focus"

    # Near its left edge: the first-run hint stands above the middle of it.
    sx, sy, sw, sh = window_rect(settings)
    xdotool("mousemove", str(sx + 40), str(sy + sh // 2))
    xdotool("click", "1")
    wait_for("the click on the settings window below", lambda: page.evaluate("window.__clicks") >= 1)

    # The owner's blank line clears and hides it.
    answer = page.evaluate(INVOKE_JS % {"name": json.dumps("set_screen_subtitle"),
                                        "args": json.dumps({"s": 0, "i": 1, "text": " ", "style": style})})
    assert answer["ok"], answer
    wait_for("the subtitle window to hide", lambda: not windows_named("Velmora字幕"))
    page.close()
    assert p.alive()


SUBTITLE_YELLOW = (255, 235, 59)


def screen_line_pixels():
    """How many pixels of the screen subtitle's colour stand in the screen's
    bottom 160 rows (every second pixel)."""
    shot = screenshot()
    return sum(1 for y in range(SCREEN_H - 160, SCREEN_H, 2) for x in range(0, SCREEN_W, 2)
               if near(pixel(shot, x, y), SUBTITLE_YELLOW, 40))


def case_screen_subtitle_owner(h):
    """The screen subtitle follows the item whose line it shows: a video
    sending its subtitles to the screen window, and the line goes when the
    video goes, by every way it can go: a hotkey hide shortly after the
    show (0.3 s to 3 s: the video's pause follows its clear), a hide of
    the section by its entry key, the editor's save (its window made
    again: the new window's line comes), a room switch from the phone, and
    its page's renderer lost. After
    each, the screen shows no line (pixels), the subtitle window is unmapped
    and the program reports no line, and so it stays (a line arriving late
    must not show)."""
    clip = os.path.join(h.root, "clip.webm")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=30",
                    "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "300k", clip],
                   check=True, timeout=BOUND * 10)
    section = write_room(h, ["1=视频,ctrl+alt+v,v.webm"], {"开场/v.webm": {"visible": False, "pos": [60, 60],
                                                                        "size": [320, 180]}},
                         section_lines=["@come_in_key:ctrl+alt+s"],
                         room_settings={"subtitle_on": True, "subtitle_screen": True,
                                        "subtitle_style": {"font_size": 72, "text_color": "#FFEB3B",
                                                           "outline_enabled": False}})
    import shutil
    shutil.copy(clip, os.path.join(section, "v.webm"))
    with open(os.path.join(section, "v.srt"), "w", encoding="utf-8") as f:
        f.write("1\n00:00:00,000 --> 00:01:00,000\n字幕在这里\n\n")
    # A second room, for the switch: nothing on air there.
    other = os.path.join(os.path.dirname(os.path.dirname(section)), "直播间_二")
    os.makedirs(os.path.join(other, "空"))
    with open(os.path.join(other, "直播间_二_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_二 大纲\n\n## 0001. 空\n@path:空\n@keys:\n")
    lan = with_lan_server(h)
    cfg_path = os.path.join(h.app_data, "app.json")
    with open(cfg_path, encoding="utf-8") as f:
        cfg = json.load(f)
    cfg["rooms"] = ["演示", "二"]
    with open(cfg_path, "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(lan))
    h.handed_off(p, 0)  # the settings window, whose editor saves the room
    settings_win = wait_for("the settings window", lambda: windows_named("Velmora·导播中控 - 设置"))[0]
    editor = settings_page(port)
    # Clear of the screen's bottom, where the line stands (minimised, its page would stop answering).
    xdotool("windowsize", settings_win, "900", "560")
    xdotool("windowmove", settings_win, "900", "40")
    wait_for("the settings window moved up", lambda: (lambda r: r[1] + r[3] < SCREEN_H - 200)(window_rect(settings_win)))

    def reported():
        answer = invoke_kept(editor, "get_screen_subtitle", {})
        assert answer["ok"], answer
        return json.loads(answer["payload"])

    def line_up():
        return bool(windows_named("Velmora字幕")) and screen_line_pixels() > 200 and reported() is not None

    def line_gone():
        return not windows_named("Velmora字幕") and reported() is None and screen_line_pixels() == 0

    def visible():
        keys = json.loads(http(lan, "GET", "/api/state")[1]).get("keys", {})
        return bool(keys.get("开场/v.webm", {}).get("visible"))

    def show():
        xdotool("key", "ctrl+alt+v")
        wait_for("the video shown", visible)

    def gone_and_stays(how):
        try:
            wait_for("the line gone after " + how, line_gone, step=0.3)
        except AssertionError:
            raise AssertionError("after %s: window %s, reported %s, %d pixels" % (
                how, windows_named("Velmora字幕"), reported(), screen_line_pixels()))
        time.sleep(1.5)  # a line sent late by the page that went must not show
        assert line_gone(), "the line came back after " + how

    for delay in (0.3, 0.5, 1.0, 3.0):
        show()
        time.sleep(delay)  # the scenario: the hide this long after the show
        xdotool("key", "ctrl+alt+v")
        wait_for("the video hidden", lambda: not visible())
        gone_and_stays("a hotkey hide %.1f s after the show" % delay)

    show()
    wait_for("the line on the screen", line_up, step=0.3)
    xdotool("key", "ctrl+alt+s")  # the section's entry key: the first item shown already, hidden
    wait_for("the video hidden by the entry key", lambda: not visible())
    gone_and_stays("the section's hide")

    # The editor's save makes the video's window again: the old window's line
    # goes, and the new one's comes.
    show()
    wait_for("the line on the screen", line_up, step=0.3)
    got = invoke_kept(editor, "get_room", {})
    assert got["ok"], got
    answer = invoke_kept(editor, "save_room", {"sections": json.loads(got["payload"])["sections"], "room": "演示"})
    assert answer["ok"], answer
    wait_for("the new window's line on the screen", line_up, step=0.3)

    assert http(lan, "POST", "/api/action", {"action": "scene", "target": "二"})[0] == 200
    wait_for("the room switched", lambda: not visible())
    gone_and_stays("the phone's room switch")
    assert http(lan, "POST", "/api/action", {"action": "scene", "target": "演示"})[0] == 200
    wait_for("the room switched back", lambda: "开场/v.webm" in json.loads(http(lan, "GET", "/api/state")[1]).get("keys", {}))

    # Last: its renderer lost. Every page of the program runs in one renderer
    # process, the subtitle window's and the editor's too: the window must
    # go, and the screen show no line.
    if not visible():
        show()
    wait_for("the line on the screen", line_up, step=0.3)
    target = wait_for("the video's page", lambda: overlay_target(port, 0, 0))
    page = cdp.Page(target["webSocketDebuggerUrl"])
    page.sock.settimeout(5)  # the crash is not answered: the call's wait ends here or with the socket
    try:
        page.call("Page.crash")
    except Exception:  # noqa: BLE001 - the page's socket goes with its renderer
        pass
    wait_for("the subtitle window gone after the renderer's loss",
             lambda: not windows_named("Velmora字幕") and screen_line_pixels() == 0, step=0.3)
    time.sleep(1.5)  # and it stays so
    assert not windows_named("Velmora字幕") and screen_line_pixels() == 0
    assert p.alive()


# An entry and exit effect of 0.5 s each (a fade), the template items name as 动效:1.
FADE_TEMPLATE = {"id": 1, "name": "淡入淡出", "enter_secs": 0.5, "enter_actions": ["fadeIn"],
                 "exit_secs": 0.5, "exit_actions": ["fadeIn"]}


def with_lan_server(h, templates=()):
    """The LAN server on a free port (no control token) and the animation
    templates in the settings written by write_room. Returns the port."""
    port = free_port()
    path = os.path.join(h.app_data, "app.json")
    with open(path, encoding="utf-8") as f:
        cfg = json.load(f)
    cfg.update({"auto_start_server": True, "anim_templates": list(templates)})
    with open(path, "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    h.env["VELMORA_WEB_PORT"] = str(port)
    return port


def http(port, method, path, body=None):
    import urllib.request
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=BOUND) as r:
        return r.status, r.read().decode("utf-8")


def lan_ready(port):
    """Whether the program's LAN server answers its state yet: a server still
    starting (nothing listening) is not an error, only not ready."""
    try:
        return http(port, "GET", "/api/state")[0] == 200
    except OSError:
        return False


def sweep_items(n):
    """n pictures of their own colour, hotkeys ctrl+alt+a, b, ... ; every other
    one with the fade template; each at its own 96 x 96 rectangle (saved, so
    its window is known by its place). Returns (outline lines, states, places)."""
    lines, states, places = [], {}, {}
    for k in range(n):
        name = "p%02d.png" % k
        effect = ",动效:1" if k % 2 == 0 else ""
        lines.append("%d=图%d,ctrl+alt+%s,%s%s" % (k + 1, k, chr(ord("a") + k), name, effect))
        x, y = 40 + 160 * (k % 10), 60 + 160 * (k // 10)
        states["开场/" + name] = {"visible": False, "pos": [x, y], "size": [96, 96]}
        places[(x, y)] = "开场/" + name
    return lines, states, places


def overlay_life_sweep(h, trials, seed):
    """Shows, hides and re-shows of new and reused overlay windows, with and
    without an exit effect, by hotkey and by remote tap, at delays from 0 to
    1000 ms (a third of them around the 0.5 s exit's end): after each trial
    settles, the mapped overlay windows (by place) are the items that
    /api/state and .state.json call visible. Returns the trials that never
    agreed within the settle bound (BOUND: a loaded machine only makes a
    trial settle later; a fault leaves it disagreeing)."""
    import random
    n_items = 12
    lines, states, places = sweep_items(n_items)
    section = write_room(h, lines, states)
    for k in range(n_items):
        rgb = ((k * 67) % 200 + 40, (k * 131) % 200 + 40, (k * 29) % 200 + 40, 255)
        with open(os.path.join(section, "p%02d.png" % k), "wb") as f:
            f.write(png_bytes(32, 32, lambda x, y, c=rgb: c))
    port = with_lan_server(h, [FADE_TEMPLATE])
    start_compositor(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    rng = random.Random(seed)

    def on_x():
        out = set()
        for wid in windows_named("Velmora"):
            try:
                x, y, _, _ = window_rect(wid)
            except (KeyError, ValueError):
                continue
            out.add(places.get((x, y), "?%d,%d" % (x, y)))
        return out

    def said():
        items = set(places.values())  # the state also names the section ("sec::开场")
        keys = json.loads(http(port, "GET", "/api/state")[1]).get("keys", {})
        api = {k for k, v in keys.items() if k in items and v.get("visible")}
        saved = {k for k, v in (read_states(section) or {}).items() if k in items and v.get("visible")}
        return api, saved

    def press(k, by_tap):
        key = "ctrl+alt+" + chr(ord("a") + k)
        if by_tap:
            assert http(port, "POST", "/api/action", {"action": "key", "key": key})[0] == 200
        else:
            xdotool("key", key)

    mismatches = []
    for t in range(trials):
        k = rng.randrange(n_items)
        presses = rng.choice([2, 2, 3])  # show + hide, or show + hide + show again
        delays = []
        for _ in range(presses - 1):
            if k % 2 == 0 and rng.random() < 0.35:
                delays.append(rng.uniform(0.46, 0.62))  # around the exit's end
            else:
                delays.append(rng.uniform(0.0, 1.0))
        ways = [rng.random() < 0.5 for _ in range(presses)]
        for n in range(presses):
            press(k, ways[n])
            if n < len(delays):
                time.sleep(delays[n])  # the trial's own delay between presses
        end = time.monotonic() + BOUND
        agreed = None
        while time.monotonic() < end:
            time.sleep(0.15)
            api, saved = said()
            x = on_x()
            if api == saved == x:
                agreed = x
                break
        if agreed is None:
            api, saved = said()
            mismatches.append({"trial": t, "item": k, "presses": presses, "delays_ms": [round(d * 1000) for d in delays],
                               "taps": ways, "x": sorted(on_x()), "api": sorted(api), "file": sorted(saved)})
            print("mismatch: %s" % json.dumps(mismatches[-1], ensure_ascii=False), file=sys.stderr)
        # Back to nothing shown, so the next trial starts from a known screen.
        for key in sorted(said()[0]):
            idx = int(key.split("/p")[1][:2])
            press(idx, True)
        wait_for("the screen cleared", lambda: not on_x() and not said()[0])
    assert p.alive()
    return mismatches


def case_overlay_life_sweep(h):
    """A deterministic sweep (seed 41) of 40 trials of show / hide / show again
    (see overlay_life_sweep): no mismatch between the screen and the state.
    OVERLAY_LIFE_TRIALS and OVERLAY_LIFE_SEED change the sweep (the long run
    is bench/overlay_life_bench.py)."""
    trials = int(os.environ.get("OVERLAY_LIFE_TRIALS", "40"))
    seed = int(os.environ.get("OVERLAY_LIFE_SEED", "41"))
    mismatches = overlay_life_sweep(h, trials, seed)
    print("overlay life sweep: %d trials, %d mismatches" % (trials, len(mismatches)))
    assert not mismatches, mismatches


def x_structure_events(log):
    """(kind, window id, rect or None) of each Create/Configure/Map/UnmapNotify
    in the output of xev -root -event substructure, in order."""
    import re
    out = []
    for m in re.finditer(r"(\w+)Notify event, serial \d+, synthetic \w+, window 0x[0-9a-f]+,\s+"
                         r"(?:event|parent) 0x[0-9a-f]+, window (0x[0-9a-f]+)(?:, \((-?\d+),(-?\d+)\), "
                         r"width (\d+), height (\d+))?", log):
        rect = tuple(int(v) for v in m.groups()[2:]) if m.group(3) is not None else None
        out.append((m.group(1), int(m.group(2), 16), rect))
    return out


def case_overlay_first_map(h):
    """The first map of a new item's window is at its final rectangle and
    nothing reconfigures it for 2 s after: a picture without a saved size
    (90 % of the screen high, centred) and one whose saved size has another
    aspect (shrunk to the picture's, about its centre)."""
    section = write_room(h, ["1=宽图,ctrl+alt+k,wide.png", "2=方图,ctrl+alt+j,square.png"],
                         {"开场/square.png": {"visible": False, "pos": [200, 150], "size": [400, 200]}})
    with open(os.path.join(section, "wide.png"), "wb") as f:
        f.write(png_bytes(320, 180, lambda x, y: (200, 40, 40, 255)))
    with open(os.path.join(section, "square.png"), "wb") as f:
        f.write(png_bytes(64, 64, lambda x, y: (40, 200, 40, 255)))
    start_compositor(h)
    p = h.started()
    spares_ready(p)
    finals = {"ctrl+alt+k": ((SCREEN_W - 1728) // 2, (SCREEN_H - 972) // 2, 1728, 972),
              "ctrl+alt+j": (300, 150, 200, 200)}
    for key, final in finals.items():
        log_path = os.path.join(h.root, "xev-%s.log" % key)
        xev = listening_xev(h, log_path, ["-root", "-event", "substructure"])
        before = set(windows_named("Velmora"))
        xdotool("key", key)
        win = wait_for("the overlay window", lambda: [w for w in windows_named("Velmora") if w not in before])[0]
        time.sleep(2.0)  # nothing reconfigures it for 2 s
        xev.terminate()
        xev.wait(timeout=BOUND)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            events = [e for e in x_structure_events(f.read()) if e[1] == int(win)]
        print(key, events, file=sys.stderr)
        maps = [n for n, e in enumerate(events) if e[0] == "Map"]
        assert maps, events
        placed = [e[2] for e in events[:maps[0]] if e[2] is not None]
        assert placed and placed[-1] == final, (key, final, events)
        assert not [e for e in events[maps[0]:] if e[0] == "Configure"], (key, events)
        assert window_rect(win) == final, (key, window_rect(win))
        xdotool("key", key)
        wait_for("the overlay to hide", lambda: win not in windows_named("Velmora"))
    assert p.alive()


def watch_maps(h, name):
    """Starts recording the X server's structure events of every window
    (xev on the root); returns a function that ends the recording and gives
    (maps, moments without a picture) over the overlay windows: a moment
    without a picture is an unmap that leaves no overlay window mapped, in the
    server's own order of events (not a poll, which reads the windows one by
    one and can see the next map before the last unmap)."""
    log_path = os.path.join(h.root, "xev-%s.log" % name)
    xev = listening_xev(h, log_path, ["-root", "-event", "substructure"])

    def overlay_events():
        overlays = {int(w) for w in windows_named("Velmora", visible=False)}
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return [e for e in x_structure_events(f.read()) if e[1] in overlays and e[0] in ("Map", "Unmap")]

    def stop():
        overlays = {int(w) for w in windows_named("Velmora", visible=False)}
        xev.terminate()
        xev.wait(timeout=BOUND)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            events = [e for e in x_structure_events(f.read()) if e[1] in overlays and e[0] in ("Map", "Unmap")]
        mapped, maps, empty = set(), 0, 0
        for kind, win, _ in events:
            if kind == "Map":
                maps += 1
                mapped.add(win)
            elif win in mapped:
                mapped.discard(win)
                if not mapped:
                    empty += 1
        print("%s: maps: %d, moments without a picture: %d" % (name, maps, empty), file=sys.stderr)
        return maps, empty, events
    # The overlay windows' maps recorded so far, while it records.
    stop.maps = lambda: sum(1 for e in overlay_events() if e[0] == "Map")
    return stop


def watch_pixels(h, name, places, fps=30):
    """Starts grabbing the screen (the root window, as the streaming software
    captures it under the compositor) at `fps` frames a second over the box that
    holds `places` ([((x, y), colour)]); returns a function that ends the grab
    and gives (frames with a picture, frames without a picture between the
    first and the last with one, the times of those in seconds from the
    grab's start). A frame has a picture when the pixel at one of the places
    is that place's colour. While it grabs, the function's `changes()` counts
    the frames whose picture (the first place showing its colour) differs
    from the last frame with a picture, and `showing()` names the place of
    the last frame (its index in `places`, None without a picture)."""
    # VELMORA_E2E_FRAMES=<folder>: a wider box is grabbed (`margin` pixels
    # around the places) and each frame without a picture is written there as
    # a PNG, with the frames around it, named by frame number and the time it
    # came (CLOCK_MONOTONIC, ms), to be looked at.
    dump = os.environ.get("VELMORA_E2E_FRAMES")
    margin = 120 if dump else 0
    x0 = max(0, min(x for (x, _), _ in places) - margin)
    y0 = max(0, min(y for (_, y), _ in places) - margin)
    w = max(x for (x, _), _ in places) + margin - x0 + 1
    h_ = max(y for (_, y), _ in places) + margin - y0 + 1
    w, h_ = w + (w & 1), h_ + (h_ & 1)  # even sizes for the encoder's frame
    size = w * h_ * 3
    grab = h.spawn(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps),
                    "-video_size", "%dx%d" % (w, h_), "-i", "%s+%d,%d" % (os.environ["DISPLAY"], x0, y0),
                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = []
    which = []  # per frame: the index of the first place showing its colour, or None
    kept = {}  # dump: frame number -> (time it came, its bytes)
    recent = []  # dump: the last frames, (number, time, bytes)
    after = [0]  # dump: frames still to keep after the last one without a picture

    def read():
        while True:
            frame = grab.stdout.read(size)
            if len(frame) < size:
                return
            if dump:
                recent.append((len(which), time.monotonic(), frame))
                del recent[:-6]
            at = next((k for k, ((x, y), colour) in enumerate(places)
                       if near(tuple(frame[((y - y0) * w + x - x0) * 3:((y - y0) * w + x - x0) * 3 + 3]), colour)),
                      None)
            which.append(at)
            seen.append(at is not None)
            if dump and seen[-1] and not after[0]:
                continue
            if dump and any(seen):
                after[0] = 6 if not seen[-1] else after[0] - 1
                kept.update((k, (t, f)) for k, t, f in recent)
    import threading
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    wait_for("the first frame of the grab", lambda: seen)

    def stop():
        grab.terminate()
        reader.join(timeout=BOUND)
        grab.wait(timeout=BOUND)
        shown = [k for k, v in enumerate(seen) if v]
        gaps = [k for k in range(shown[0], shown[-1]) if not seen[k]] if shown else []
        if dump:
            os.makedirs(dump, exist_ok=True)
            for k, (t, f) in sorted(kept.items()):
                if not shown or not shown[0] <= k <= shown[-1] + 6:
                    continue
                png = png_bytes(w, h_, lambda x, y, f=f: tuple(f[(y * w + x) * 3:(y * w + x) * 3 + 3]) + (255,))
                with open(os.path.join(dump, "%s-%05d-%s%d.png" % (name, k, "gap-" if not seen[k] else "",
                                                                    int(t * 1000))), "wb") as out:
                    out.write(png)
        print("%s: %d frames, %d with a picture, %d without one between the first and the last: %s"
              % (name, len(seen), len(shown), len(gaps), ["%.2f s" % (k / fps) for k in gaps]), file=sys.stderr)
        return len(shown), len(gaps), [k / fps for k in gaps]

    def changes():
        pictures = [k for k in list(which) if k is not None]
        return sum(1 for a, b in zip(pictures, pictures[1:]) if a != b)
    stop.changes = changes
    stop.which = lambda: list(which)  # per frame so far: the index of the first place showing its colour, or None
    stop.showing = lambda: which[-1] if which else None
    stop.frames = lambda: len(which)  # frames grabbed so far
    return stop


def slideshow_room(h, items, section_lines=(), states=None):
    """The room of write_room whose section plays as a slideshow (entry key
    ctrl+alt+p, a 1 s cycle that loops), each picture of `items` (file names)
    a colour of its own at its own saved rectangle. Returns the section folder."""
    lines = ["%d=图%d,,%s" % (k + 1, k + 1, n) for k, n in enumerate(items)]
    places = {"开场/%s" % n: {"visible": False, "pos": [100 + 200 * k, 100], "size": [96, 96]}
              for k, n in enumerate(items)}
    places.update(states or {})
    section = write_room(h, lines, places,
                         section_lines=["@self_control:自动轮播", "@come_in_key:ctrl+alt+p", *section_lines],
                         room_settings={"subtitle_on": False, "slideshow_loop": True, "autocycle_secs": 1})
    for k, n in enumerate(items):
        with open(os.path.join(section, n), "wb") as f:
            f.write(png_bytes(32, 32, lambda x, y, k=k: (60 + 60 * k, 40, 200 - 60 * k, 255)))
    return section


def slideshow_places(count):
    """The middle of each slideshow picture's window with its colour
    (slideshow_room), for watch_pixels."""
    return [((100 + 200 * k + 48, 148), (60 + 60 * k, 40, 200 - 60 * k)) for k in range(count)]


def case_slideshow_no_gap(h):
    """Auto-play steps from picture to picture with a picture on the screen at
    every moment: the overlay windows are never all unmapped across six steps
    (watch_maps)."""
    slideshow_room(h, ["one.png", "two.png", "three.png"])
    start_compositor(h)
    p = h.started()
    stop = watch_maps(h, "slideshow")
    pixels = watch_pixels(h, "slideshow", slideshow_places(3))
    xdotool("key", "ctrl+alt+p")
    wait_for("the first picture", lambda: windows_named("Velmora"))
    # The first picture, then six steps.
    wait_for("six steps on the X server and on the screen", lambda: stop.maps() >= 7 and pixels.changes() >= 6)
    shown, gaps, at = pixels()
    maps, empty, events = stop()
    assert empty == 0, events
    assert gaps == 0, at
    assert p.alive()


def case_insert_end_no_gap(h):
    """An insert (插播) from the remote page into a running slideshow, and its
    end, leave a picture on the screen at every moment: the insert shows
    before the slideshow's picture goes, and when it ends (by the remote
    page's end, and by its own sound's end) the paused picture is shown again
    before the insert's window goes (watch_maps)."""
    section = slideshow_room(h, ["one.png", "two.png"])
    room = os.path.dirname(section)
    outline = os.path.join(room, "直播间_演示_大纲.md")
    with open(outline, "a", encoding="utf-8") as f:
        f.write("## 0002. 插播\n@path:插播\n@keys:\n\t1=插图,,spot.png,插播\n\t2=插声,,voice.png,voice.wav,插播\n")
    inserts = os.path.join(room, "插播")
    os.makedirs(inserts)
    for n, colour in (("spot.png", (240, 240, 40, 255)), ("voice.png", (40, 240, 240, 255))):
        with open(os.path.join(inserts, n), "wb") as f:
            f.write(png_bytes(48, 48, lambda x, y, c=colour: c))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1.5",
                    os.path.join(inserts, "voice.wav")], check=True, timeout=BOUND * 10)
    states = read_states(section)
    states.update({"插播/spot.png": {"visible": False, "pos": [700, 400], "size": [96, 96]},
                   "插播/voice.png": {"visible": False, "pos": [900, 400], "size": [96, 96]}})
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump(states, f)
    port = with_lan_server(h)
    start_compositor(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    def visible():
        keys = json.loads(http(port, "GET", "/api/state")[1]).get("keys", {})
        return sorted(k for k, v in keys.items() if v.get("kind") == "binding" and v.get("visible"))

    xdotool("key", "ctrl+alt+p")
    wait_for("the first picture", lambda: windows_named("Velmora"))
    wait_for("the slideshow's first step", lambda: visible() == ["开场/two.png"])

    stop = watch_maps(h, "insert")
    places = slideshow_places(2)
    places += [((700 + 48, 448), (240, 240, 40)), ((900 + 48, 448), (40, 240, 240))]
    pixels = watch_pixels(h, "insert", places)
    for item, end_by_api in ((0, True), (1, False), (0, True)):
        assert http(port, "POST", "/api/action", {"action": "insert", "cmd": "start", "s": 1, "i": item})[0] == 200
        name = "插播/" + ("spot.png", "voice.png")[item]
        wait_for("the insert alone on", lambda: visible() == [name])
        wait_for("the insert's picture on the screen", lambda: pixels.showing() == 2 + item)
        if end_by_api:
            assert http(port, "POST", "/api/action", {"action": "insert", "cmd": "end"})[0] == 200
        wait_for("the slideshow's picture back", lambda: (lambda v: len(v) == 1 and v[0].startswith("开场/"))(visible()))
        wait_for("the slideshow's picture on the screen", lambda: pixels.showing() in (0, 1))
    # Each insert mapped, and each time the slideshow's picture again.
    wait_for("six maps on the X server", lambda: stop.maps() >= 6)
    shown, gaps, at = pixels()
    maps, empty, events = stop()
    assert empty == 0, events
    assert gaps == 0, at
    assert p.alive()


def case_replace_no_gap(h):
    """Two pictures at the same place, each with its own hotkey, in a section
    that shows one item at a time: each key replaces the other picture, and
    the screen shows a picture at that place in every frame from the first
    picture to the last replacement, for the first show of each window and
    for the shows that reuse it (watch_pixels, watch_maps)."""
    place = {"pos": [600, 300], "size": [96, 96]}
    colours = ((230, 60, 40, 255), (40, 90, 230, 255))
    section = write_room(h, ["1=甲,ctrl+alt+1,a.png", "2=乙,ctrl+alt+2,b.png"],
                         {"开场/a.png": dict(place, visible=False), "开场/b.png": dict(place, visible=False)})
    for n, colour in zip(("a.png", "b.png"), colours):
        with open(os.path.join(section, n), "wb") as f:
            f.write(png_bytes(32, 32, lambda x, y, c=colour: c))
    start_compositor(h)
    p = h.started()
    spares_ready(p)
    stop = watch_maps(h, "replace")
    # The middle, and points near two corners, of the place: one picture or the other.
    points = [(600 + 48, 300 + 48), (600 + 12, 300 + 12), (600 + 84, 300 + 84)]
    places = [(pt, c[:3]) for pt in points for c in colours]
    pixels = watch_pixels(h, "replace", places)

    def on_screen(n):
        """Picture n (0: a, 1: b) in the grab's last frame."""
        at = pixels.showing()
        return at is not None and places[at][1] == colours[n][:3]
    xdotool("key", "ctrl+alt+1")
    wait_for("the first picture on the screen", lambda: on_screen(0))
    for k in range(12):
        # The window replaced goes a moment after the new picture is on the
        # screen; a key before that shows it again where it stands, unmapped
        # never (no map to count).
        wait_for("replacement %d: the hand-over before it done" % (k + 1),
                 lambda: len(windows_named("Velmora")) == 1)
        xdotool("key", "ctrl+alt+%d" % (2 - k % 2))
        wait_for("replacement %d on the screen" % (k + 1), lambda: on_screen(1 - k % 2))
    wait_for("thirteen maps on the X server", lambda: stop.maps() >= 13)
    shown, gaps, at = pixels()
    maps, empty, events = stop()
    assert empty == 0, events
    assert gaps == 0, at
    assert p.alive()


def take_rotation_no_gap(h, window_manager):
    """Auto-play over two takes (sections 开场#A and 开场#B, one picture each,
    at places of their own) with the takes rotating: each section's end
    moves to the other take, whose picture is shown while the old take's
    section is taken out. Grabbed at 50 frames a second, every frame from the
    first picture to the last take change shows a picture (watch_pixels)."""
    section = write_room(h, [], {})
    room = os.path.dirname(section)
    folders = ("开场", "开场B")
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n"
                "## 0001. 开场#A\n@path:开场\n@self_control:自动轮播\n@come_in_key:ctrl+alt+p\n@auto_play:开\n"
                "@keys:\n\t1=图1,,one.png\n\n"
                "## 0002. 开场#B\n@path:开场B\n@auto_play:开\n@keys:\n\t1=图2,,two.png\n")
    os.makedirs(os.path.join(room, folders[1]), exist_ok=True)
    states = {}
    for k, (folder, n) in enumerate(zip(folders, ("one.png", "two.png"))):
        with open(os.path.join(room, folder, n), "wb") as f:
            f.write(png_bytes(32, 32, lambda x, y, k=k: (60 + 60 * k, 40, 200 - 60 * k, 255)))
        states["%s/%s" % (folder, n)] = {"visible": False, "pos": [100 + 200 * k, 100], "size": [96, 96]}
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump(states, f)
    with open(os.path.join(room, "room_settings.json"), "w", encoding="utf-8") as f:
        json.dump({"subtitle_on": False, "slideshow_loop": False, "autocycle_secs": 1}, f)
    port = with_lan_server(h)
    if window_manager:
        start_openbox(h)
    start_compositor(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    assert http(port, "POST", "/api/action", {"action": "take", "op": "auto"})[0] == 200
    wait_for("the takes rotating", lambda: json.loads(http(port, "GET", "/api/state")[1])["take"]["auto_rotate"])
    spares_ready(p)
    pixels = watch_pixels(h, "take rotation", slideshow_places(2), fps=50)
    xdotool("key", "ctrl+alt+p")
    wait_for("the first picture on the screen", lambda: pixels.showing() == 0)
    # Each change of picture is a change of take.
    wait_for("six take changes on the screen", lambda: pixels.changes() >= 6)
    shown, gaps, at = pixels()
    assert gaps == 0, at
    assert p.alive()


def started_with_editor(h, window_manager):
    """The program started under a compositor (and openbox with
    `window_manager`), its spares ready: (the program, the settings window's
    page, whose editor saves the room, and a function giving the overlay
    windows, the settings window left out)."""
    if window_manager:
        start_openbox(h)
    start_compositor(h)
    port = with_devtools(h)
    p = h.started()
    h.handed_off(p, 0)  # the settings window
    settings = wait_for("the settings window", lambda: windows_named("Velmora·导播中控 - 设置"))[0]
    page = page_of(port, "settings")
    spares_ready(p)
    return p, page, lambda: [w for w in windows_named("Velmora") if w != settings]


def reload_no_gap(h, window_manager):
    """The editor's save (the program's own save_room command, from the
    settings window's page) while a picture is on air: each save reloads the
    room, closing the overlay windows and making the visible ones again, and
    the picture stays on the screen through it. Grabbed at 50 frames a second,
    every frame from the first picture to the last save's new window shows
    the picture (watch_pixels); after each save one overlay window is left,
    the new one."""
    place = {"pos": [600, 300], "size": [96, 96]}
    colour = (230, 60, 40, 255)
    section = write_room(h, ["1=甲,ctrl+alt+1,a.png"], {"开场/a.png": dict(place, visible=False)},
                         room_settings={"subtitle_on": False})
    with open(os.path.join(section, "a.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: colour))
    p, page, overlays = started_with_editor(h, window_manager)
    # The middle, and points near two corners, of the picture's place.
    points = [(600 + 48, 300 + 48), (600 + 12, 300 + 12), (600 + 84, 300 + 84)]
    pixels = watch_pixels(h, "reload", [(pt, colour[:3]) for pt in points], fps=50)
    xdotool("key", "ctrl+alt+1")
    wait_for("the picture on the screen", lambda: pixels.showing() is not None and len(overlays()) == 1)
    saves = 6
    for k in range(saves):
        old = overlays()
        got = invoke(page, "get_room", {})
        assert got["ok"], got
        sections = json.loads(got["payload"])["sections"]
        sections[0]["items"][0]["desc"] = "甲%d" % k
        answer = invoke(page, "save_room", {"sections": sections, "room": "演示"})
        assert answer["ok"] and answer["payload"] == "[]", answer
        wait_for("save %d: the new window alone on the screen" % (k + 1),
                 lambda: (lambda now: len(now) == 1 and now != old)(overlays()))
        seen = pixels.frames()
        # Half a second of frames after it, the last with the picture.
        wait_for("save %d: the picture on the screen after it" % (k + 1),
                 lambda: pixels.frames() >= seen + 25 and pixels.showing() is not None)
    shown, gaps, at = pixels()
    assert gaps == 0, at
    assert p.alive()


def reload_moves_no_gap(h, window_manager):
    """The editor's saves (save_room from the settings window's page) while
    picture a is on air, each putting it under another label: moved down,
    an item inserted before it, an item before it deleted, its section
    retitled (its folder renamed, its key changed) and put after the other,
    the section before it deleted. Grabbed at 50 frames a second, a is on the screen in every
    frame from its show to the last save's new window; picture b, shown and
    hidden by its key before the saves, never comes back."""
    red, blue = (230, 60, 40, 255), (40, 90, 230, 255)
    section = write_room(h, [], {})
    room = os.path.dirname(section)
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@when_next_show:仍然显示\n@keys:\n"
                "\t1=甲,ctrl+alt+1,a.png\n\t2=乙,ctrl+alt+2,b.png\n"
                "## 0002. 第二\n@path:第二\n@keys:\n\t1=丙,ctrl+alt+3,c.png\n")
    os.makedirs(os.path.join(room, "第二"))
    for folder, name, colour in (("开场", "a.png", red), ("开场", "b.png", blue), ("开场", "n.png", (40, 200, 80, 255)),
                                 ("第二", "c.png", (200, 200, 40, 255))):
        with open(os.path.join(room, folder, name), "wb") as f:
            f.write(png_bytes(32, 32, lambda x, y, c=colour: c))
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump({"开场/a.png": {"visible": False, "pos": [600, 300], "size": [96, 96]},
                   "开场/b.png": {"visible": False, "pos": [900, 300], "size": [96, 96]}}, f)
    with open(os.path.join(room, "room_settings.json"), "w", encoding="utf-8") as f:
        json.dump({"subtitle_on": False}, f)
    p, page, overlays = started_with_editor(h, window_manager)
    points = [(600 + 48, 300 + 48), (600 + 12, 300 + 12), (600 + 84, 300 + 84)]
    pixels = watch_pixels(h, "reload moves", [(pt, red[:3]) for pt in points], fps=50)
    hidden = watch_pixels(h, "reload moves: hidden", [((900 + 48, 300 + 48), blue[:3])], fps=50)
    xdotool("key", "ctrl+alt+2")
    wait_for("b on the screen", lambda: hidden.showing() == 0)
    xdotool("key", "ctrl+alt+2")
    wait_for("b gone", lambda: hidden.showing() is None and not overlays())
    hidden_at = hidden.frames()
    xdotool("key", "ctrl+alt+1")
    wait_for("a on the screen", lambda: pixels.showing() is not None and len(overlays()) == 1)

    def item(sections, name):
        return next(it for sec in sections for it in sec["items"] if name in it["files"])

    def moved_down(secs):
        secs[0]["items"].reverse()

    def inserted_before(secs):
        new = json.loads(json.dumps(item(secs, "a.png")))
        new.update({"desc": "新", "hotkey": "", "files": ["n.png"]})
        secs[0]["items"].insert(secs[0]["items"].index(item(secs, "a.png")), new)

    def deleted_before(secs):
        secs[0]["items"].remove(item(secs, "b.png"))

    def retitled_and_reordered(secs):
        secs[0]["title"] = "开场改"
        secs.reverse()

    def section_deleted(secs):
        del secs[0]
    saves = [("moved down", moved_down), ("an item inserted before it", inserted_before),
             ("the item before it deleted", deleted_before),
             ("its section retitled (its folder renamed) and put after the other", retitled_and_reordered),
             ("the section before it deleted", section_deleted)]
    labels = []
    for what, edit in saves:
        old = overlays()
        got = invoke(page, "get_room", {})
        assert got["ok"], got
        sections = json.loads(got["payload"])["sections"]
        edit(sections)
        where = next((k, sec["items"].index(item(sections, "a.png"))) for k, sec in enumerate(sections)
                     if item(sections, "a.png") in sec["items"])
        labels.append("overlay-%d-%d" % where)
        answer = invoke(page, "save_room", {"sections": sections, "room": "演示"})
        assert answer["ok"] and answer["payload"] == "[]", (what, answer)
        wait_for("%s: the new window alone on the screen" % what,
                 lambda: (lambda now: len(now) == 1 and now != old)(overlays()))
        seen = pixels.frames()
        wait_for("%s: a on the screen after it" % what,
                 lambda: pixels.frames() >= seen + 25 and pixels.showing() is not None)
    # a's label after each save: each save put it under another one.
    assert all(x != y for x, y in zip(["overlay-0-0"] + labels, labels)), labels
    back = [k for k, at in enumerate(hidden.which()) if k >= hidden_at and at is not None]
    hidden()
    shown, gaps, at = pixels()
    assert gaps == 0, at
    assert back == [], "b came back in %d frames, the first %.2f s into its grab" % (len(back), back[0] / 50)
    assert p.alive()


def case_reload_moves_no_gap(h):
    reload_moves_no_gap(h, window_manager=False)


def case_reload_moves_no_gap_openbox(h):
    reload_moves_no_gap(h, window_manager=True)


def case_reload_no_gap(h):
    reload_no_gap(h, window_manager=False)


def case_reload_no_gap_openbox(h):
    reload_no_gap(h, window_manager=True)


def case_take_rotation_no_gap(h):
    take_rotation_no_gap(h, window_manager=False)


def case_take_rotation_no_gap_openbox(h):
    take_rotation_no_gap(h, window_manager=True)


def case_overlay_hide_openbox_stalled(h):
    """A picture hidden while openbox is slow to let go of it (stopped here,
    as a loaded machine makes it late): the window is unmapped while its
    frame stays mapped until openbox takes the unmap in, and that frame must
    not show on the screen (the compositor drew it black over the picture's
    place, a blank frame on air); the place shows what it showed before the
    picture came."""
    place = {"pos": [600, 300], "size": [200, 150]}
    colour = (230, 60, 40, 255)
    section = write_room(h, ["1=甲,ctrl+alt+1,a.png"], {"开场/a.png": dict(place, visible=False)})
    with open(os.path.join(section, "a.png"), "wb") as f:
        f.write(png_bytes(64, 48, lambda x, y: colour))
    start_openbox(h)
    wm = [c for c in h.children if c.args[:1] == ["openbox"]][-1]
    start_compositor(h)
    p = h.started()
    spares_ready(p)
    points = [(700, 375), (605, 305), (795, 445)]
    before = settled_screenshot(points)
    xdotool("key", "ctrl+alt+1")
    wait_for("the picture on the screen", lambda: near(pixel(screenshot(), 700, 375), colour[:3]))
    os.kill(wm.pid, signal.SIGSTOP)
    try:
        xdotool("key", "ctrl+alt+1")
        wait_for("the window unmapped", lambda: not windows_named("Velmora"))
        shot = settled_screenshot(points)
        assert [pixel(shot, x, y) for x, y in points] == [pixel(before, x, y) for x, y in points], \
            [pixel(shot, x, y) for x, y in points]
    finally:
        os.kill(wm.pid, signal.SIGCONT)
    assert p.alive()


PRESENT_LATE = "[velmora] 窗口画面未按时画出，不再等它："  # stderr: a show's present watch ended by its bound


# Large photos, noisy so that their files are large and their decode slow,
# and videos, each with a block of one colour over its middle half that the
# grab looks for: (file name, width, height, the block's colour).
PHOTOS = (("big-4032.jpg", 4032, 3024, (40, 200, 80)),
          ("big-6000.jpg", 6000, 4000, (200, 60, 200)),
          ("big-4032.png", 4032, 3024, (240, 200, 40)),
          ("clip.mp4", 1280, 720, (40, 220, 220)),
          ("clip.webm", 1280, 720, (150, 230, 40)))
# What ffmpeg writes each kind of file with.
ENCODERS = {".jpg": ["-frames:v", "1", "-q:v", "2", "-pix_fmt", "yuvj444p"],
            ".png": ["-frames:v", "1", "-pix_fmt", "rgb24"],
            ".mp4": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p", "-threads", "2"],
            ".webm": ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "2M", "-threads", "2"]}


INSERT_PLACE = (700, 400, 96, 96)
STORED_PLACE = (200, 150, 64, 64)  # 开场/a.png's own
PULL_PLACE = (1100, 200, 80, 80)  # 开场/b.png's, when 开场/a.png pulls it


def insert_at_its_place(h, window_manager):
    """The first insert (插播) after a start, after a reload (the editor's
    save) and after a switch to the room (the remote page's scene) stands at
    the rectangle saved for it under its insert cue (cue_geometry.json, the
    cue-position settings' 插播 tab), the item having no place of its own:
    each is a new window (a reload or a switch closes the old ones), at that
    rectangle by the X server and by the screen's pixels, and not fitted to
    the screen afterwards by its page (the picture never covers the middle of
    the screen). Then, in the same way, the first show of an item by its
    hotkey stands at the item's own place and the item it pulls by a link at
    its pull cue's rectangle (the pulled item has no place of its own)."""
    colour = (240, 240, 40)
    a_colour, b_colour = (40, 40, 200), (40, 200, 60)
    section = write_room(h, ["1=甲,ctrl+alt+1,a.png,拉起:ctrl+alt+2", "2=乙,ctrl+alt+2,b.png"],
                         {"开场/a.png": {"visible": False, "pos": list(STORED_PLACE[:2]),
                                        "size": list(STORED_PLACE[2:])}},
                         room_settings={"subtitle_on": False})
    room = os.path.dirname(section)
    for name, c in (("a.png", a_colour), ("b.png", b_colour)):
        with open(os.path.join(section, name), "wb") as f:
            f.write(png_bytes(32, 32, lambda x, y, c=c: c + (255,)))
    with open(os.path.join(room, "直播间_演示_大纲.md"), "a", encoding="utf-8") as f:
        f.write("## 0002. 插播\n@path:插播\n@keys:\n\t1=插图,,spot.png,插播\n")
    os.makedirs(os.path.join(room, "插播"))
    with open(os.path.join(room, "插播", "spot.png"), "wb") as f:
        f.write(png_bytes(48, 48, lambda x, y: colour + (255,)))
    x, y, w, hh = INSERT_PLACE
    with open(os.path.join(room, "cue_geometry.json"), "w", encoding="utf-8") as f:
        json.dump({"entries": [
            {"cue_key": "插播\u0001插播/spot.png", "label": "", "pos": [x, y], "size": [w, hh]},
            {"cue_key": "拉起\u0001开场/a.png\u0001开场/b.png", "label": "", "pos": list(PULL_PLACE[:2]),
             "size": list(PULL_PLACE[2:])}]}, f, ensure_ascii=False)
    port = with_lan_server(h)
    p, page, overlays = started_with_editor(h, window_manager)
    wait_for("the LAN server", lambda: lan_ready(port))

    def visible():
        keys = json.loads(http(port, "GET", "/api/state")[1]).get("keys", {})
        return sorted(k for k, v in keys.items() if v.get("kind") == "binding" and v.get("visible"))

    inside = [(x + w // 2, y + hh // 2), (x + 8, y + 8), (x + w - 8, y + hh - 8)]
    middle = (SCREEN_W // 2, SCREEN_H // 2)  # far outside the place, inside a picture fitted to the screen
    seen = []
    for when, before in (("after a start", None),
                         ("after a reload", lambda: invoke(page, "save_room", {
                             "sections": json.loads(invoke(page, "get_room", {})["payload"])["sections"],
                             "room": "演示"})),
                         ("after a switch", lambda: http(port, "POST", "/api/action",
                                                         {"action": "scene", "target": "演示"}))):
        if before:
            answer = before()
            assert answer, when
            wait_for("%s: the last insert's window closed" % when, lambda: subprocess.run(
                ["xwininfo", "-id", seen[-1]], capture_output=True, timeout=BOUND).returncode != 0)
        assert http(port, "POST", "/api/action", {"action": "insert", "cmd": "start", "s": 1, "i": 0})[0] == 200
        wait_for("%s: the insert on" % when, lambda: visible() == ["插播/spot.png"])
        win = wait_for("%s: the insert's window" % when, lambda: overlays())[0]
        assert win not in seen, "%s: the insert reused a window" % when
        seen.append(win)
        wait_for("%s: the window at its saved place" % when, lambda: window_rect(win) == INSERT_PLACE)
        wait_for("%s: the picture at its place on the screen" % when, lambda: all(
            near(pixel(screenshot(), px, py), colour) for px, py in inside))
        time.sleep(1.5)  # the page's fit, were it to move the window, has come by now
        assert window_rect(win) == INSERT_PLACE, (when, window_rect(win))
        shot = settled_screenshot(inside + [middle])
        assert all(near(pixel(shot, px, py), colour) for px, py in inside), when
        assert not near(pixel(shot, *middle), colour), "%s: the insert fills the screen" % when
        assert http(port, "POST", "/api/action", {"action": "insert", "cmd": "end"})[0] == 200
        wait_for("%s: the insert over" % when, lambda: visible() == [])

    places = {STORED_PLACE: a_colour, PULL_PLACE: b_colour}
    points = [((r[0] + r[2] // 2, r[1] + r[3] // 2), c) for r, c in places.items()]
    xdotool("key", "ctrl+alt+1")
    wait_for("the item and the item it pulls on", lambda: visible() == ["开场/a.png", "开场/b.png"])
    wait_for("both windows at their places", lambda: sorted(window_rect(w) for w in overlays()) == sorted(places))
    wait_for("both pictures at their places on the screen", lambda: (lambda shot: all(
        near(pixel(shot, *pt), c) for pt, c in points))(screenshot()))
    time.sleep(1.5)  # the pages' fits, were they to move a window, have come by now
    assert sorted(window_rect(w) for w in overlays()) == sorted(places)
    shot = settled_screenshot([pt for pt, _ in points] + [middle])
    assert all(near(pixel(shot, *pt), c) for pt, c in points)
    assert not any(near(pixel(shot, *middle), c) for c in places.values()), "a picture fills the screen"
    assert p.alive()


def case_insert_at_its_place(h):
    insert_at_its_place(h, window_manager=False)


def case_insert_at_its_place_openbox(h):
    insert_at_its_place(h, window_manager=True)


def noisy_photo(path, width, height, colour):
    """A photo (a 6 s video) made by ffmpeg: grey noise over the whole frame,
    `colour` over its middle half."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=0x808080:s=%dx%d:d=6:r=25" % (width, height), "-vf",
                    "noise=alls=100:allf=t+u,drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:color=0x%02X%02X%02X@1:t=fill"
                    % colour] + ENCODERS[os.path.splitext(path)[1]] + [path], check=True, timeout=BOUND * 10)


def photo_first_show_no_gap(h, window_manager):
    """A small picture, then each large photo's (and video's) first show in
    its place (a window made ahead takes it), the small picture back (its
    window reused), and the photo again (its window reused): a picture at that place in every
    frame of a 50 fps grab under the compositor, the old picture kept until
    the photo's pixels are on the screen."""
    place = {"pos": [600, 300], "size": [200, 150]}
    small = (230, 60, 40, 255)
    lines = ["1=小,ctrl+alt+1,small.png"]
    lines += ["%d=照%d,ctrl+alt+%d,%s" % (k + 2, k + 1, k + 2, n) for k, (n, _, _, _) in enumerate(PHOTOS)]
    states = {"开场/small.png": dict(place, visible=False)}
    states.update({"开场/" + n: dict(place, visible=False) for n, _, _, _ in PHOTOS})
    section = write_room(h, lines, states)
    with open(os.path.join(section, "small.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: small))
    for n, width, height, colour in PHOTOS:
        noisy_photo(os.path.join(section, n), width, height, colour)
    start_compositor(h)
    if window_manager:
        start_openbox(h)
    p = h.started()
    spares_ready(p)
    # Points inside the middle half of every photo (letterboxed or not) and
    # inside the small picture.
    points = [(700, 375), (680, 360), (720, 390)]
    colours = [small[:3]] + [c for _, _, _, c in PHOTOS]
    places = [(pt, c) for pt in points for c in colours]
    pixels = watch_pixels(h, "photo", places, fps=50)

    def on_screen(n):
        """Picture n (0: the small one, k: photo k) in the grab's last frame."""
        at = pixels.showing()
        return at is not None and places[at][1] == colours[n]
    xdotool("key", "ctrl+alt+1")
    wait_for("the small picture on the screen", lambda: on_screen(0))
    steps = []  # (the grab's frame count at the key, what the key shows)
    for k in range(len(PHOTOS)):
        # The photo's first show takes a window made ahead: the pool is full
        # again after each first show so far (the small picture's, the photos').
        wait_for("the pool of windows made ahead full again",
                 lambda: p.count_lines(SPARES_READY, stderr=True) >= 2 + k, bound=60)
        for step, (key, n) in enumerate(((k + 2, k + 1), (1, 0), (k + 2, k + 1), (1, 0))):
            steps.append((pixels.frames(), "%s %s" % (PHOTOS[k][0], ("first show", "replaced", "shown again",
                                                                       "replaced again")[step])))
            xdotool("key", "ctrl+alt+%d" % key)
            wait_for("%s on the screen" % (PHOTOS[n - 1][0] if n else "the small picture"), lambda: on_screen(n),
                     bound=60)
    shown, gaps, at = pixels()
    # Frames without a picture, by the step whose key came last before them.
    by_step = {}
    for t in at:
        what = [name for frame, name in steps if frame / 50 <= t]
        by_step[what[-1] if what else "before"] = by_step.get(what[-1] if what else "before", 0) + 1
    print("photo: frames without a picture by step: %s" % by_step, file=sys.stderr)
    if os.environ.get("VELMORA_E2E_FRAMES"):
        with open(os.path.join(os.environ["VELMORA_E2E_FRAMES"], "velmora.err"), "w", encoding="utf-8") as out:
            out.write("\n".join(p.err_lines))
    assert gaps == 0, by_step
    # The small picture's window, reused, is painted at once: its shows never
    # wait for the bound (which would keep the photo it replaces too long).
    late = [line for line in p.err_lines if line.startswith(PRESENT_LATE)]
    assert not [line for line in late if "overlay-0-0" in line], late
    assert p.alive()


def case_photo_first_show_no_gap(h):
    photo_first_show_no_gap(h, window_manager=False)


def case_photo_first_show_no_gap_openbox(h):
    photo_first_show_no_gap(h, window_manager=True)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES)
