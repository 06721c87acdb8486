#!/usr/bin/env python3
"""The hand-over between overlay pictures at its edges, in the real program
on the X server of xvfb-run under a compositing manager (xcompmgr), with and
without a window manager (openbox): replacements pressed back to back (new
windows from the pool, new windows without one, reused windows), a successor
that never paints or fails, and a successor with an entry effect. The screen
is grabbed as the streaming software captures it (the root window, 50 frames
a second) and read by its pixels. Usage: hand_over_e2e.py CASE --velmora PATH
"""
import itertools
import json
import os
import random
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from overlay_views_e2e import (FADE_TEMPLATE, PRESENT_LATE, SPARES_READY, diagnostics_page, garbled_png,  # noqa: E402
                               http, lan_ready, media_errors, noisy_photo, png_bytes, spares_ready, start_compositor, watch_pixels,
                               with_devtools, with_lan_server, write_room)
from run_e2e import BOUND, run_cases, start_openbox, wait_for, windows_named, xdotool  # noqa: E402

PLACE = {"pos": [600, 300], "size": [96, 96]}
# The middle, and points near two corners, of the place every picture takes.
POINTS = [(600 + 48, 300 + 48), (600 + 12, 300 + 12), (600 + 84, 300 + 84)]
# One colour a picture, far from each other and from the bare desktop (black).
COLOURS = ((230, 60, 40), (40, 90, 230), (60, 200, 60), (230, 200, 40), (200, 60, 200), (40, 220, 220))


def pictures_room(h, names, lines=None, templates=()):
    """A room whose section shows one item at a time: picture k of `names`
    (a 32 x 32 PNG of COLOURS[k]) on the key ctrl+alt+(k+1), every one at
    PLACE; `lines` replaces the outline's item lines. Returns (section folder,
    LAN server port)."""
    lines = lines or ["%d=图%d,ctrl+alt+%d,%s" % (k + 1, k + 1, k + 1, n) for k, n in enumerate(names)]
    section = write_room(h, lines, {"开场/" + n: dict(PLACE, visible=False) for n in names},
                         room_settings={"subtitle_on": False})
    for n, colour in zip(names, COLOURS):
        if n.endswith(".png"):
            with open(os.path.join(section, n), "wb") as f:
                f.write(png_bytes(32, 32, lambda x, y, c=colour: c + (255,)))
    return section, with_lan_server(h, templates)


def start_desktop(h, window_manager):
    start_compositor(h)
    if window_manager:
        start_openbox(h)


def visible_items(port):
    """The items /api/state calls visible."""
    keys = json.loads(http(port, "GET", "/api/state")[1]).get("keys", {})
    return sorted(k for k, v in keys.items() if v.get("kind") == "binding" and v.get("visible"))


def grab(h, name, count):
    """watch_pixels over POINTS for the first `count` colours at 50 frames a
    second; its `on_screen(k)` says picture k is in the grab's last frame."""
    places = [(pt, c) for pt in POINTS for c in COLOURS[:count]]
    pixels = watch_pixels(h, name, places, fps=50)

    def on_screen(k):
        at = pixels.showing()
        return at is not None and places[at][1] == COLOURS[k]
    pixels.on_screen = on_screen
    return pixels


def chain_no_gap(h, window_manager):
    """Replacements pressed back to back (one xdotool call, 12 ms between the
    keys): each picture's show holds the one it replaces, and a replacement of
    a picture whose show is still under way hands that hold on, so the first
    picture stays until the last one is on the screen. Two and three in a row,
    in new windows from the pool, in new windows made without one (the pool
    emptied), in reused windows, and back to the picture on air. Every frame
    of the grab from the first picture to the last shows one of them, and
    /api/state then names the last one alone."""
    names = ["a.png", "b.png", "c.png", "d.png", "e.png", "f.png"]
    _, port = pictures_room(h, names)
    start_desktop(h, window_manager)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    pixels = grab(h, "chain", len(names))
    xdotool("key", "ctrl+alt+1")
    wait_for("the first picture on the screen", lambda: pixels.on_screen(0))
    # The pool full again after the first picture took a window of it.
    wait_for("the pool of windows made ahead full again", lambda: p.count_lines(SPARES_READY, stderr=True) >= 2)
    rounds = (("two new windows from the pool", [2, 3]),
              ("three new windows, the pool emptied", [4, 5, 6]),
              ("three reused windows", [1, 2, 3]),
              ("a reused window, then the picture on air again", [4, 3]))
    for what, keys in rounds:
        xdotool("key", *["ctrl+alt+%d" % k for k in keys])
        last = keys[-1] - 1
        wait_for("%s: the last picture on the screen" % what, lambda: pixels.on_screen(last))
        wait_for("%s: the last item alone visible" % what, lambda: visible_items(port) == ["开场/" + names[last]])
    shown, gaps, at = pixels()
    assert gaps == 0, at
    assert p.alive()


def case_chain_no_gap(h):
    chain_no_gap(h, window_manager=False)


def case_chain_no_gap_openbox(h):
    chain_no_gap(h, window_manager=True)


def chunk(kind, data):
    """One PNG chunk."""
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_larger_than_decoded(width, height):
    """A PNG whose header gives a size beyond what the engine decodes (it
    refuses a picture of 2^29 pixels or more) and whose data is one row's
    worth: the engine judges it by its header."""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00" + b"\x80" * (3 * width))) + chunk(b"IEND", b""))


def webm_noise_after_header(path, colour):
    """A WebM (4 s of `colour`, 640 x 360) whose bytes from its first cluster on
    are noise: its header reads (the size and the duration are known), no
    frame decodes."""
    clip = path + ".whole.webm"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=0x%02X%02X%02X:s=640x360:r=25:d=4" % colour, "-c:v", "libvpx", "-b:v", "600k", clip],
                   check=True, timeout=BOUND * 10)
    with open(clip, "rb") as f:
        data = f.read()
    os.remove(clip)
    at = data.index(b"\x1f\x43\xb6\x75") + 12  # the first cluster's id and size
    with open(path, "wb") as f:
        f.write(data[:at] + random.Random(5).randbytes(len(data) - at))


# Successors that never show their picture: (file, what makes it, why).
NEVER_PAINTS = (
    ("garbled.png", lambda section, n: garbled_png(png_bytes(64, 64, lambda x, y: COLOURS[1] + (255,))),
     "its header reads, its body does not inflate: the element loads and draws nothing; the picture check tells"),
    ("noise.webm", None,
     "noise after its header: the element has its size and its duration, no frame decodes; the play ends at once"),
    ("huge.png", lambda section, n: png_larger_than_decoded(30000, 30000),
     "30000 x 30000: beyond the pixels the engine decodes; the element fails"),
)


def never_painting_successors(h, window_manager):
    """A picture on air replaced by a successor that never shows a picture
    (NEVER_PAINTS): the picture stays only until the successor is known to
    have failed, not until the bound of its show (no "not drawn in time" line
    names its window), and the failure is one "[媒体错误]" line naming the
    file. The screen then shows neither (the failed item has nothing to
    show), and /api/state names no picture that failed as shown."""
    names = ["a.png"] + [n for n, _, _ in NEVER_PAINTS]
    section, port = pictures_room(h, names)
    for n, make, _ in NEVER_PAINTS:
        if make is None:
            webm_noise_after_header(os.path.join(section, n), COLOURS[2])
        else:
            with open(os.path.join(section, n), "wb") as f:
                f.write(make(section, n))
    devtools = with_devtools(h)
    start_desktop(h, window_manager)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    pixels = grab(h, "never painting", 1)
    for k, (n, _, why) in enumerate(NEVER_PAINTS):
        xdotool("key", "ctrl+alt+1")
        wait_for("the picture on the screen before %s" % n, lambda: pixels.on_screen(0))
        xdotool("key", "ctrl+alt+%d" % (k + 2))
        wait_for("%s (%s): the picture it replaces gone" % (n, why), lambda: pixels.showing() is None)
        # Nothing of a medium that cannot be drawn is on the screen: it is not called shown.
        wait_for("%s: the state says nothing shown" % n, lambda: visible_items(port) == [])
        late = [line for line in p.err_lines if line.startswith(PRESENT_LATE) and "overlay-0-%d（" % (k + 1) in line]
        assert not late, (n, why, late)
    pixels()
    lines = media_errors(diagnostics_page(h, p, devtools))
    for n, _, why in NEVER_PAINTS:
        named = [line for line in lines if os.path.join(section, n) + "：" in line]
        assert len(named) == 1, (n, why, lines)
    assert p.alive()


def case_never_painting_successors(h):
    never_painting_successors(h, window_manager=False)


def case_never_painting_successors_openbox(h):
    never_painting_successors(h, window_manager=True)


def grab_point(h, name, point, fps=50):
    """Starts grabbing the pixel at `point` of the screen (the root window, as
    the streaming software captures it) `fps` times a second; returns a
    function that ends the grab and gives the colour of every frame. While
    it grabs, its `last()` gives the latest colour (None before the first)."""
    x, y = point
    grabber = h.spawn(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(fps),
                       "-video_size", "2x2", "-i", "%s+%d,%d" % (os.environ["DISPLAY"], x, y),
                       "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    frames = []

    def read():
        while True:
            frame = grabber.stdout.read(12)
            if len(frame) < 12:
                return
            frames.append(tuple(frame[:3]))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    wait_for("the first frame of the grab", lambda: frames)

    def stop():
        grabber.terminate()
        reader.join(timeout=10)
        grabber.wait(timeout=10)
        return list(frames)
    stop.last = lambda: frames[-1] if frames else None
    stop.snapshot = lambda: list(frames)
    stop.count = lambda: len(frames)
    return stop


def off_blend(colour, pictures, tol=30):
    """How far `colour` lies from every mix of two of `pictures` (a picture,
    or one over another at any opacity: the segment between them); a picture
    faded in over the bare desktop is the mix of it and black, far from
    every such segment until it is nearly opaque."""
    def to_segment(a, b):
        d = [q - p for p, q in zip(a, b)]
        dd = sum(v * v for v in d)
        t = 0 if dd == 0 else max(0.0, min(1.0, sum((c - p) * v for c, p, v in zip(colour, a, d)) / dd))
        return sum((c - (p + t * v)) ** 2 for c, p, v in zip(colour, a, d)) ** 0.5
    return min(to_segment(a, b) for a in pictures for b in pictures)


def entry_effect_no_gap(h, window_manager):
    """A picture with an entry effect (a 0.5 s fade in from the middle)
    replacing a picture on air keeps the old one until it is opaque and in
    place: every frame of the grab at the place is one picture, the other,
    or the new one over the old at some opacity, never the new one over the
    bare desktop. For a first show in a new window, a show of the reused
    window, and a show that takes the window back during its exit (its fade
    out under the picture that replaced it). The old picture has no effect of
    its own (an exit effect of its own fades it out over the desktop)."""
    names = ["a.png", "b.png", "c.png"]
    lines = ["1=甲,ctrl+alt+1,a.png", "2=乙,ctrl+alt+2,b.png,动效:1", "3=丙,ctrl+alt+3,c.png,动效:1"]
    _, port = pictures_room(h, names, lines=lines, templates=[FADE_TEMPLATE])
    start_desktop(h, window_manager)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    colours = COLOURS[:len(names)]
    frames = grab_point(h, "entry effect", POINTS[0])
    steps = []  # (the frame count at the key, what the key shows)

    def on_screen(k):
        last = frames.last()
        return last is not None and max(abs(a - b) for a, b in zip(last, colours[k])) <= 24

    def press(key, what):
        steps.append((frames.count(), what))
        xdotool("key", "ctrl+alt+%d" % key)
        wait_for("%s: on the screen" % what, lambda: on_screen(key - 1))
        wait_for("%s: alone visible" % what, lambda: visible_items(port) == ["开场/" + names[key - 1]])
    xdotool("key", "ctrl+alt+1")
    wait_for("the first picture on the screen", lambda: on_screen(0))
    press(2, "faded in, first show")
    press(1, "the picture without an effect back")
    # At once: the faded-in window still plays its exit, or has just ended it.
    press(2, "faded in, taken back during its exit")
    press(1, "the picture without an effect back again")
    wait_for("the faded-in window hidden", lambda: len(windows_named("Velmora")) == 1)
    press(2, "faded in, its window reused")
    press(1, "the picture without an effect back once more")
    press(3, "another faded in, first show")
    seen = frames()
    shown = [k for k, c in enumerate(seen) if off_blend(c, colours) <= 30]
    bare = [k for k in range(shown[0], shown[-1]) if off_blend(seen[k], colours) > 30]
    by_step = {}
    for k in bare:
        what = [name for at, name in steps if at <= k]
        by_step.setdefault(what[-1] if what else "before", []).append(seen[k])
    print("entry effect: %d frames, %d without a picture: %s" % (len(seen), len(bare), by_step), file=sys.stderr)
    assert not bare, by_step
    assert p.alive()


def case_entry_effect_no_gap(h):
    entry_effect_no_gap(h, window_manager=False)


def case_entry_effect_no_gap_openbox(h):
    entry_effect_no_gap(h, window_manager=True)


# A slow entry effect, so that a replacement keyed while it plays meets it
# half-way: with a short exit effect (a fade out over 0.1 s) and without one.
SLOW_FADES = [{"id": 2, "name": "慢淡入快淡出", "enter_secs": 1.2, "enter_actions": ["fadeIn"],
               "exit_secs": 0.1, "exit_actions": ["fadeIn"]},
              {"id": 3, "name": "慢淡入", "enter_secs": 1.2, "enter_actions": ["fadeIn"],
               "exit_secs": 0, "exit_actions": []}]


def off_mix(colour, pictures, _mixes={}):
    """How far (the largest difference of a channel) `colour` lies from every
    mix of up to three of `pictures` (one over another over a third, each at
    some opacity), read on a grid of 1/20 steps; the bare desktop is no
    picture."""
    key = tuple(pictures)
    if key not in _mixes:
        _mixes[key] = sorted({tuple(round((i * p + j * q + (20 - i - j) * r) / 20) for p, q, r in zip(a, b, c))
                              for a, b, c in itertools.combinations_with_replacement(pictures, 3)
                              for i in range(21) for j in range(21 - i)})
    return min(max(abs(x - m) for x, m in zip(colour, mix)) for mix in _mixes[key])


def entry_replaced_mid_fade(h, window_manager):
    """A picture fading in over the one it replaces, itself replaced during
    its fade: what is on the screen at the key (the fade over the picture
    under it) stays until the replacement is opaque. For a picture with an
    exit effect (b.png) and one without (c.png), replaced by a picture that
    fades in too or by one slow to paint (d.jpg, a noisy photo decoded at its
    first show). From the key that replaces the fade until the last picture
    is on the screen, no frame shows the first picture alone again
    (uncovered), nor the bare desktop under a picture."""
    names = ["a.png", "b.png", "c.png", "d.jpg"]
    lines = ["1=甲,ctrl+alt+1,a.png", "2=乙,ctrl+alt+2,b.png,动效:2", "3=丙,ctrl+alt+3,c.png,动效:3",
             "4=丁,ctrl+alt+4,d.jpg"]
    section, port = pictures_room(h, names, lines=lines, templates=SLOW_FADES)
    colours = COLOURS[:len(names)]
    noisy_photo(os.path.join(section, "d.jpg"), 1080, 1080, colours[3])
    start_desktop(h, window_manager)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    frames = grab_point(h, "entry replaced mid-fade", POINTS[0])

    def near(colour, k, tol):
        return colour is not None and max(abs(a - b) for a, b in zip(colour, colours[k])) <= tol

    def mid_fade(k):
        last = frames.last()
        return last is not None and not near(last, 0, 40) and not near(last, k, 40) and off_mix(last, colours) <= 20
    rounds = (("with an exit effect, replaced by a picture fading in", 2, 3),
              ("with an exit effect, replaced by a picture slow to paint", 2, 4),
              ("without an exit effect, replaced by a picture fading in", 3, 2),
              ("without an exit effect, replaced by a picture without an effect", 3, 4))
    faults = {}
    for what, fading, last in rounds:
        xdotool("key", "ctrl+alt+1")
        wait_for("%s: the first picture alone" % what,
                 lambda: near(frames.last(), 0, 12) and visible_items(port) == ["开场/" + names[0]])
        xdotool("key", "ctrl+alt+%d" % fading)
        # Polled beside the grab: the key comes once the fade shows.
        wait_for("%s: the fade half-way" % what, lambda: mid_fade(fading - 1), step=0.01)
        xdotool("key", "ctrl+alt+%d" % last)
        begun = frames.count()
        wait_for("%s: the last picture on the screen" % what, lambda: near(frames.last(), last - 1, 24))
        wait_for("%s: the last item alone visible" % what, lambda: visible_items(port) == ["开场/" + names[last - 1]])
        seen = frames.snapshot()
        end = next(k for k in range(begun, len(seen)) if near(seen[k], last - 1, 24))
        uncovered = [seen[k] for k in range(begun, end) if near(seen[k], 0, 12)]
        bare = [seen[k] for k in range(begun, end) if off_mix(seen[k], colours) > 20]
        print("%s: %d frames to the last picture, %d with the first alone, %d bare"
              % (what, end - begun, len(uncovered), len(bare)), file=sys.stderr)
        if uncovered or bare:
            faults[what] = (uncovered, bare)
    frames()
    assert not faults, faults
    assert p.alive()


def case_entry_replaced_mid_fade(h):
    entry_replaced_mid_fade(h, window_manager=False)


def case_entry_replaced_mid_fade_openbox(h):
    entry_replaced_mid_fade(h, window_manager=True)


def compositor_stall_show(h, window_manager):
    """Replacements keyed while the compositing manager is stalled (stopped
    for 2 s, as a loaded machine stalls it): the screen keeps its last frame
    meanwhile, and once the compositing manager runs again every frame at the
    place shows one of the pictures, never a black window, until the last
    one is on the screen; /api/state then names it alone. A new window from
    the pool, a reused one, and windows made during the stall (three keys at
    once empty the pool of windows made ahead)."""
    names = ["a.png", "b.png", "c.png", "d.png", "e.png"]
    _, port = pictures_room(h, names)
    start_desktop(h, window_manager)
    compositor = [c for c in h.children if c.args[:1] == ["xcompmgr"]][-1]
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    colours = COLOURS[:len(names)]
    frames = grab_point(h, "compositor stall", POINTS[0])

    def near(colour, k):
        return colour is not None and max(abs(a - b) for a, b in zip(colour, colours[k])) <= 24
    faults = {}
    rounds = (("a new window from the pool", [2]), ("a reused window", [2]),
              ("windows made during the stall", [3, 4, 5]))
    for what, keys in rounds:
        last = keys[-1] - 1
        xdotool("key", "ctrl+alt+1")
        wait_for("%s: the first picture alone" % what,
                 lambda: near(frames.last(), 0) and visible_items(port) == ["开场/" + names[0]])
        os.kill(compositor.pid, signal.SIGSTOP)
        try:
            begun = frames.count()
            xdotool("key", *["ctrl+alt+%d" % k for k in keys])
            wait_for("%s: the last item alone visible" % what, lambda: visible_items(port) == ["开场/" + names[last]])
            time.sleep(2)  # the stall
        finally:
            os.kill(compositor.pid, signal.SIGCONT)
        wait_for("%s: the last picture on the screen" % what, lambda: near(frames.last(), last))
        seen = frames.snapshot()
        end = next(k for k in range(begun, len(seen)) if near(seen[k], last))
        neither = [seen[k] for k in range(begun, end) if not any(near(seen[k], j) for j in range(len(names)))]
        print("%s: %d frames to the last picture, %d with none" % (what, end - begun, len(neither)), file=sys.stderr)
        if neither:
            faults[what] = neither
    frames()
    assert not faults, faults
    assert p.alive()


def case_compositor_stall_show(h):
    compositor_stall_show(h, window_manager=False)


def case_compositor_stall_show_openbox(h):
    compositor_stall_show(h, window_manager=True)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES)
