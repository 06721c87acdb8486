#!/usr/bin/env python3
"""What is on air against what the program says is on air, for the pictures
operators really use: a phone's full-size photo replacing a small picture,
and a material file renamed away behind the program. The real program on the
X server of xvfb-run under a compositing manager (xcompmgr); the screen is
grabbed as the streaming software captures it (the root window, 50 frames a
second), /api/state and .state.json are read beside it.
Usage: big_pictures_e2e.py CASE --velmora PATH
"""
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cdp  # noqa: E402
from overlay_views_e2e import (PRESENT_LATE, diagnostics_page, http, lan_ready, invoke_kept, media_errors,  # noqa: E402
                               noisy_photo, overlay_target, png_bytes, read_states, spares_ready, start_compositor,
                               watch_pixels, with_devtools, with_lan_server, write_room)
from run_e2e import BOUND, run_cases, wait_for, xdotool  # noqa: E402

# How long the screen and the state may say different things about a show
# (seconds): from the key to the new picture's pixels, with the old picture
# held on screen meanwhile. The program's bound, loaded or not.
AGREE_BOUND = 2.0
PLACE = {"pos": [600, 300], "size": [200, 150]}
# Points inside the middle half of the place (where a photo has its colour).
POINTS = [(700, 375), (680, 360), (720, 390)]
SMALL = (230, 60, 40)
PHOTO = (40, 90, 230)
# The screen of xvfb-run: what a picture is prepared for.
SCREEN = (1920, 1080)


def room_of(h, pictures):
    """A room whose section shows one picture at a time at PLACE: `pictures`
    is [(file, hotkey)]. Returns (section folder, LAN server port)."""
    lines = ["%d=图%d,%s,%s" % (k + 1, k + 1, key, name) for k, (name, key) in enumerate(pictures)]
    section = write_room(h, lines, {"开场/" + n: dict(PLACE, visible=False) for n, _ in pictures},
                         room_settings={"subtitle_on": False})
    return section, with_lan_server(h)


def started(h, port, colours):
    """The program started under the compositor, its LAN server up and its
    windows made ahead ready; the grab of POINTS for `colours` running.
    Returns (the program, the grab)."""
    start_compositor(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    return p, watch(h, colours)


def api_visible(port):
    keys = json.loads(http(port, "GET", "/api/state")[1]).get("keys", {})
    return sorted(k for k, v in keys.items() if v.get("kind") == "binding" and v.get("visible"))


def saved_visible(section):
    states = read_states(section)
    return None if states is None else sorted(k for k, v in states.items() if v.get("visible"))


def watch(h, colours):
    places = [(pt, c) for pt in POINTS for c in colours]
    pixels = watch_pixels(h, "big pictures", places, fps=50)

    def showing():
        at = pixels.showing()
        return None if at is None else places[at][1]
    pixels.colour = showing
    return pixels


def first_agreement(pixels, colour, port, section, name):
    """Samples the screen, /api/state and .state.json every 20 ms after a key
    that shows `name` (whose picture is `colour`; None: nothing shown) until
    all three say it; returns the seconds from the key at which each first
    did."""
    start = time.monotonic()
    seen = {}
    want = [] if name is None else ["开场/" + name]
    while time.monotonic() - start < BOUND and len(seen) < 3:
        now = time.monotonic() - start
        if "pixels" not in seen and pixels.colour() == colour:
            seen["pixels"] = now
        if "api" not in seen and api_visible(port) == want:
            seen["api"] = now
        if "saved" not in seen and saved_visible(section) == want:
            seen["saved"] = now
        time.sleep(0.02)
    assert len(seen) == 3, ("not all of screen, /api/state and .state.json came to say %s" % name, seen)
    return seen


def case_phone_photo_replaces_small(h):
    """A 50 Mpx phone photo (8160 x 6120 JPEG) shown in place of a small
    picture: the small picture is held until the photo's pixels are on the
    screen, with a picture there in every frame; the screen, /api/state and
    .state.json come to say the photo within AGREE_BOUND of each other; and
    the page draws a picture no larger than the screen (prepared when the
    room loaded), not the photo at full size. Shown twice (the second time
    its window is reused)."""
    section, port = room_of(h, [("small.png", "ctrl+alt+1"), ("photo.jpg", "ctrl+alt+2")])
    with open(os.path.join(section, "small.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: SMALL + (255,)))
    noisy_photo(os.path.join(section, "photo.jpg"), 8160, 6120, PHOTO)
    devtools = with_devtools(h)
    p, pixels = started(h, port, [SMALL, PHOTO])
    for show in ("first show", "shown again"):
        xdotool("key", "ctrl+alt+1")
        wait_for("the small picture on the screen", lambda: pixels.colour() == SMALL)
        wait_for("the small picture alone in the state", lambda: api_visible(port) == ["开场/small.png"])
        xdotool("key", "ctrl+alt+2")
        seen = first_agreement(pixels, PHOTO, port, section, "photo.jpg")
        print("photo, %s: seconds from the key: %s" % (show, seen), file=sys.stderr)
        apart = max(seen.values()) - min(seen.values())
        assert apart <= AGREE_BOUND, (show, seen)
    page = cdp.Page(wait_for("the photo's page", lambda: overlay_target(devtools, 0, 1))["webSocketDebuggerUrl"])
    drawn = page.evaluate("(() => { const i = document.querySelector('img.ov-media');"
                          " return i ? [i.naturalWidth, i.naturalHeight] : null })()")
    page.close()
    assert drawn and drawn[0] <= SCREEN[0] and drawn[1] <= SCREEN[1], drawn
    shown, gaps, at = pixels()
    assert gaps == 0, at
    late = [line for line in p.err_lines if line.startswith(PRESENT_LATE)]
    assert not late, late
    assert p.alive()


def case_renamed_away_not_shown(h):
    """A material file renamed away behind the program, then keyed in place
    of a picture on air: the picture on air goes at once (not at the bound
    of the show's wait: no "not drawn in time" line), nothing is said to be
    shown (/api/state and .state.json), and one diagnostics line names the
    file (a "[缺文件]" line)."""
    section, port = room_of(h, [("small.png", "ctrl+alt+1"), ("照片.png", "ctrl+alt+2")])
    with open(os.path.join(section, "small.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: SMALL + (255,)))
    photo = os.path.join(section, "照片.png")
    with open(photo, "wb") as f:
        f.write(png_bytes(64, 48, lambda x, y: PHOTO + (255,)))
    devtools = with_devtools(h)
    p, pixels = started(h, port, [SMALL, PHOTO])
    xdotool("key", "ctrl+alt+1")
    wait_for("the small picture on the screen", lambda: pixels.colour() == SMALL)
    os.rename(photo, photo + ".改名")
    xdotool("key", "ctrl+alt+2")
    wait_for("the small picture gone", lambda: pixels.colour() is None)
    wait_for("nothing said shown by /api/state", lambda: api_visible(port) == [])
    wait_for("nothing said shown by .state.json", lambda: saved_visible(section) == [])
    # It stays so: nothing brings it back as shown.
    time.sleep(1.0)
    assert api_visible(port) == [] and pixels.colour() is None, (api_visible(port), pixels.colour())
    late = [line for line in p.err_lines if line.startswith(PRESENT_LATE)]
    assert not late, late
    report = invoke_kept(diagnostics_page(h, p, devtools), "get_diagnostics", {})
    assert report["ok"], report
    lines = json.loads(report["payload"]).split("\n")
    named = [line for line in lines if line.startswith("[缺文件] 开场/照片.png 显示不出来：直播间目录里没有 照片.png")]
    assert len(named) == 1, lines
    pixels()
    assert p.alive()


VIDEO = (40, 200, 80)


def solid_video(path, fmt):
    """A 4 s video of VIDEO's colour, 640 x 360, made by ffmpeg: "mp4" (H.264,
    its index at the end, as a camera writes it) or "webm" (VP8)."""
    codec = {"mp4": ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4"],
             # One thread: libvpx's own threads spin for tens of seconds beside a busy machine.
             "webm": ["-c:v", "libvpx", "-b:v", "600k", "-threads", "1", "-deadline", "realtime", "-cpu-used", "8",
                      "-f", "webm"]}[fmt]
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=0x%02X%02X%02X:s=640x360:r=25:d=4" % VIDEO, *codec, path], check=True, timeout=BOUND * 10)


def cut_in_half(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:len(data) // 2])


def failed_videos_room(h, lines=None, section_lines=(), room_settings=None):
    """A room of a small picture and three videos at PLACE: 坏片.mp4 cut in
    half (its index lost: nothing of it plays), 半截.webm cut in half (its
    first half plays, then it stops) and 改名.webm whole (the test renames
    it away). Returns (section folder, LAN server port)."""
    names = ["small.png", "坏片.mp4", "半截.webm", "改名.webm"]
    lines = lines or ["%d=项%d,ctrl+alt+%d,%s" % (k + 1, k + 1, k + 1, n) for k, n in enumerate(names)]
    section = write_room(h, lines, {"开场/" + n: dict(PLACE, visible=False) for n in names},
                         section_lines=section_lines, room_settings=dict({"subtitle_on": False}, **(room_settings or {})))
    with open(os.path.join(section, "small.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: SMALL + (255,)))
    for n in names[1:]:
        solid_video(os.path.join(section, n), n.rsplit(".", 1)[1])
    cut_in_half(os.path.join(section, "坏片.mp4"))
    cut_in_half(os.path.join(section, "半截.webm"))
    return section, with_lan_server(h)


def case_failed_video_not_shown(h):
    """Videos that fail on their page are not called shown while nothing of
    them is on the screen, each keyed in place of a small picture on air:
    one cut in half that plays nothing (after the key, within AGREE_BOUND,
    the screen shows nothing of it and /api/state and .state.json say
    nothing is shown), one cut in half that plays its first half and stops
    (once its frames leave the screen, the state says so within AGREE_BOUND
    of them), and one renamed away behind the program after its window was
    made (shown once, then keyed again: nothing of it comes back, the state
    says so within AGREE_BOUND of the key). Each says so for good, and one
    line names each file: a "[媒体错误]" line for the damaged ones, a
    "[缺文件]" line for the one renamed away."""
    section, port = failed_videos_room(h)
    devtools = with_devtools(h)
    p, pixels = started(h, port, [SMALL, VIDEO])

    def small_on_air():
        xdotool("key", "ctrl+alt+1")
        wait_for("the small picture on the screen", lambda: pixels.colour() == SMALL)
        wait_for("the small picture alone in the state", lambda: api_visible(port) == ["开场/small.png"])

    def goes_unshown(name, key, plays_first=False):
        """`name` keyed: nothing of it on the screen and nothing said shown by
        /api/state and .state.json, all three within AGREE_BOUND of the key
        (of one another when its first frames play), and for good."""
        xdotool("key", key)
        if plays_first:
            wait_for("the first frames of %s on the screen" % name, lambda: pixels.colour() == VIDEO)
        seen = first_agreement(pixels, None, port, section, None)
        print("%s: seconds to nothing shown: %s" % (name, seen), file=sys.stderr)
        assert max(seen.values()) - (min(seen.values()) if plays_first else 0) <= AGREE_BOUND, (name, seen)
        time.sleep(1.5)  # nothing brings it back as shown
        assert api_visible(port) == [] and saved_visible(section) == [] and pixels.colour() is None, (
            name, api_visible(port), saved_visible(section), pixels.colour())

    small_on_air()
    goes_unshown("坏片.mp4", "ctrl+alt+2")
    small_on_air()
    goes_unshown("半截.webm", "ctrl+alt+3", plays_first=True)
    xdotool("key", "ctrl+alt+4")
    wait_for("改名.webm on the screen", lambda: pixels.colour() == VIDEO)
    small_on_air()
    video = os.path.join(section, "改名.webm")
    os.rename(video, video + ".改名")
    goes_unshown("改名.webm", "ctrl+alt+4")
    pixels()

    diagnostics = diagnostics_page(h, p, devtools)
    errors = media_errors(diagnostics)
    for n in ("坏片.mp4", "半截.webm"):
        named = [line for line in errors if line.startswith("[媒体错误] 无法播放 " + os.path.join(section, n) + "：")]
        assert len(named) == 1, (n, errors)
    report = invoke_kept(diagnostics, "get_diagnostics", {})
    assert report["ok"], report
    lines = json.loads(report["payload"]).split("\n")
    named = [line for line in lines if line.startswith("[缺文件] 开场/改名.webm 显示不出来：直播间目录里没有 改名.webm")]
    assert len(named) == 1, lines
    assert not [line for line in lines if "改名.webm" in line and line.startswith("[媒体错误]")], lines
    assert p.alive()


def case_failed_video_autoplay(h):
    """Auto-play over the videos of failed_videos_room (the one renamed away
    before the start: its window cannot be made) steps past each to the
    picture after them, with no item said shown that is not: the state never
    names a failed video while its last item is on, and the picture stays."""
    names = ["坏片.mp4", "半截.webm", "改名.webm"]
    lines = ["%d=项%d,,%s" % (k + 1, k + 1, n) for k, n in enumerate(names)] + ["4=好图,,small.png"]
    section, port = failed_videos_room(h, lines, section_lines=["@self_control:自动轮播", "@come_in_key:ctrl+alt+p"],
                                       room_settings={"slideshow_loop": False, "autocycle_secs": 600})
    video = os.path.join(section, "改名.webm")
    os.rename(video, video + ".改名")
    p, pixels = started(h, port, [SMALL, VIDEO])
    xdotool("key", "ctrl+alt+p")
    wait_for("auto-play past every failed video, at the picture alone",
             lambda: api_visible(port) == ["开场/small.png"] and saved_visible(section) == ["开场/small.png"])
    wait_for("the picture on the screen", lambda: pixels.colour() == SMALL)
    time.sleep(2.0)  # it stays: its cycle is 600 s
    assert api_visible(port) == ["开场/small.png"] and pixels.colour() == SMALL, (api_visible(port), pixels.colour())
    pixels()
    assert p.alive()


def case_photo_holds_up_no_other_key(h):
    """A 50 Mpx phone photo's first show keyed in one section and place and,
    90 ms after it (one xdotool call), a small picture in another
    section and place: the small picture is on the screen within AGREE_BOUND
    of its key, as it is keyed alone, while the photo's first show is under
    way (the small picture it replaces held meanwhile, a picture at its place
    in every frame). For a photo prepared when the room loaded, and for one
    changed behind the program after that (prepared at its key)."""
    dot, other = (60, 200, 60), {"pos": [1200, 600], "size": [96, 96]}
    section, port = room_of(h, [("small.png", "ctrl+alt+1"), ("photo.jpg", "ctrl+alt+2"),
                                ("photo2.jpg", "ctrl+alt+4")])
    room = os.path.dirname(section)
    with open(os.path.join(room, "直播间_演示_大纲.md"), "w", encoding="utf-8") as f:
        # Each section's items stay shown while the other's show.
        f.write("# 直播间_演示 大纲\n\n## 0001. 开场\n@path:开场\n@when_next_show:仍然显示\n@keys:\n"
                "\t1=小图,ctrl+alt+1,small.png\n\t2=照片,ctrl+alt+2,photo.jpg\n\t3=新照片,ctrl+alt+4,photo2.jpg\n"
                "## 0002. 第二\n@path:第二\n@when_next_show:仍然显示\n@keys:\n\t1=点,ctrl+alt+3,dot.png\n")
    os.makedirs(os.path.join(room, "第二"))
    with open(os.path.join(room, "第二", "dot.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: dot + (255,)))
    states = read_states(section)
    states["第二/dot.png"] = dict(other, visible=False)
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump(states, f)
    with open(os.path.join(section, "small.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: SMALL + (255,)))
    noisy_photo(os.path.join(section, "photo.jpg"), 8160, 6120, PHOTO)
    # Changed behind the program once it runs: a small picture until then.
    noisy_photo(os.path.join(section, "photo2.jpg"), 640, 480, PHOTO)
    p, pixels = started(h, port, [SMALL, PHOTO])
    dots = watch_pixels(h, "the other place", [((1200 + 48, 600 + 48), dot)], fps=50)

    def dot_after(keys):
        # Its key last, 90 ms after the one before: the photo's load is under way.
        start = time.monotonic() + 0.09 * (len(keys) - 1)
        xdotool("key", "--delay", "90", *keys)
        wait_for("the picture at the other place", lambda: dots.showing() == 0, step=0.01)
        return time.monotonic() - start

    def dot_hidden():
        xdotool("key", "ctrl+alt+3")
        wait_for("the other place bare", lambda: dots.showing() is None)
        wait_for("the other item not shown", lambda: "第二/dot.png" not in api_visible(port))
    alone = dot_after(["ctrl+alt+3"])
    dot_hidden()
    seen = {"alone": alone}
    for what, key in (("beside a prepared photo's first show", "ctrl+alt+2"),
                      ("beside a changed photo's first show", "ctrl+alt+4")):
        if key == "ctrl+alt+4":
            made = os.path.join(h.home, "photo2.jpg")
            noisy_photo(made, 8160, 6120, PHOTO)
            os.replace(made, os.path.join(section, "photo2.jpg"))
        xdotool("key", "ctrl+alt+1")
        wait_for("the small picture on the screen", lambda: pixels.colour() == SMALL)
        wait_for("the small picture alone in the state", lambda: api_visible(port) == ["开场/small.png"])
        seen[what] = dot_after([key, "ctrl+alt+3"])
        wait_for("%s: the photo on the screen" % what, lambda: pixels.colour() == PHOTO)
        dot_hidden()
    print("the other place's picture, seconds from its key: %s" % seen, file=sys.stderr)
    assert all(t <= AGREE_BOUND for t in seen.values()), seen
    shown, gaps, at = pixels()
    assert gaps == 0, at
    dots()
    assert p.alive()


# The seeded run's pictures: (file, width, height, colour); the small ones
# are PNGs of their colour, the others photos (noise, the colour over their
# middle half).
MIXED = (("甲.png", 32, 32, SMALL), ("乙.png", 48, 32, PHOTO),
         ("照6000.jpg", 6000, 4000, (40, 200, 80)), ("照8160.jpg", 8160, 6120, (200, 60, 200)))


def case_seeded_shows_and_renames(h):
    """A seeded random run (the seed printed; VELMORA_E2E_SEED and
    VELMORA_E2E_STEPS set them, bench/picture_first_show_bench.py --hammer
    runs it long) of shows replacing each other, from a small picture to a
    50 Mpx photo, and of renames away and back behind the program of files
    not shown yet. After every step the pixels at the place, /api/state and
    .state.json say the same (the item keyed, or nothing when its file is
    gone), each within AGREE_BOUND of the others."""
    seed = int(os.environ.get("VELMORA_E2E_SEED", str(int(time.time()) % 100000)))
    steps = int(os.environ.get("VELMORA_E2E_STEPS", "14"))
    print("seeded run: seed %d, %d steps" % (seed, steps), file=sys.stderr)
    rng = random.Random(seed)
    names = [(n, "ctrl+alt+%d" % (k + 1)) for k, (n, _, _, _) in enumerate(MIXED)]
    section, port = room_of(h, names)
    for n, w, ht, colour in MIXED:
        path = os.path.join(section, n)
        if n.endswith(".png"):
            with open(path, "wb") as f:
                f.write(png_bytes(w, ht, lambda x, y, c=colour: c + (255,)))
        else:
            noisy_photo(path, w, ht, colour)
    p, pixels = started(h, port, [c for _, _, _, c in MIXED])
    present = [True] * len(MIXED)
    windowed = [False] * len(MIXED)  # a window made: its page keeps its picture
    shown = None
    for step in range(steps):
        unshown = [k for k in range(len(MIXED)) if not windowed[k]]
        if unshown and rng.random() < 0.25:
            k = rng.choice(unshown)
            path = os.path.join(section, MIXED[k][0])
            os.rename(*((path, path + ".改名") if present[k] else (path + ".改名", path)))
            present[k] = not present[k]
            print("step %d: %s %s" % (step, MIXED[k][0], "renamed away" if not present[k] else "back"), file=sys.stderr)
            continue
        k = rng.choice([j for j in range(len(MIXED)) if j != shown])
        xdotool("key", names[k][1])
        if present[k] or windowed[k]:
            windowed[k] = True
            shown = k
            seen = first_agreement(pixels, MIXED[k][3], port, section, MIXED[k][0])
        else:
            shown = None
            seen = first_agreement(pixels, None, port, section, None)
        print("step %d: key %s: %s" % (step, MIXED[k][0], seen), file=sys.stderr)
        assert max(seen.values()) - min(seen.values()) <= AGREE_BOUND, (seed, step, MIXED[k][0], seen)
    pixels()
    assert p.alive()


# The pictures of the first-show benchmark (bench/picture_first_show_bench.py):
# (file, width, height, colour over its middle half).
SIZES = (("p1920.jpg", 1920, 1080, (40, 200, 80)),
         ("p6000.jpg", 6000, 4000, (200, 60, 200)),
         ("p8160.jpg", 8160, 6120, (240, 200, 40)),
         ("p12000.png", 12000, 12000, (40, 220, 220)))


def first_show_times(h):
    """Not a test: the first show of each picture of SIZES and of a small
    control (a 64 x 48 PNG), each replacing the small picture at PLACE (its
    window reused), from the key (xdotool) to the picture's colour in the
    grab (50 frames a second). Prints one line "first-show NAME SECONDS" per
    picture. The room's pictures are prepared when it loads; the keys come
    once that is done (the cache folder holds their renditions)."""
    names = [("small.png", "ctrl+alt+1"), ("control.png", "ctrl+alt+2")]
    names += [(n, "ctrl+alt+%d" % (k + 3)) for k, (n, _, _, _) in enumerate(SIZES)]
    section, port = room_of(h, names)
    with open(os.path.join(section, "small.png"), "wb") as f:
        f.write(png_bytes(32, 32, lambda x, y: SMALL + (255,)))
    with open(os.path.join(section, "control.png"), "wb") as f:
        f.write(png_bytes(64, 48, lambda x, y: PHOTO + (255,)))
    for n, w, ht, colour in SIZES:
        noisy_photo(os.path.join(section, n), w, ht, colour)
    start_compositor(h)
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(port))
    spares_ready(p)
    cache = os.path.join(h.app_data, "picture_cache")
    larger = sum(1 for _, w, ht, _ in SIZES if w > SCREEN[0] or ht > SCREEN[1])
    # (A build that prepares nothing is measured with VELMORA_FIRST_SHOW_BENCH=unprepared.)
    wait_for("the pictures prepared", lambda: os.environ["VELMORA_FIRST_SHOW_BENCH"] == "unprepared" or
             os.path.isdir(cache) and len(
        [f for f in os.listdir(cache) if not f.endswith(".part")]) >= larger, bound=BOUND * 3)
    pixels = watch(h, [SMALL, PHOTO] + [c for _, _, _, c in SIZES])
    for k, (n, _) in enumerate(names[1:]):
        colour = PHOTO if k == 0 else SIZES[k - 1][3]
        xdotool("key", "ctrl+alt+1")
        wait_for("the small picture on the screen", lambda: pixels.colour() == SMALL)
        time.sleep(0.5)  # the small picture's window settled
        start = time.monotonic()
        xdotool("key", names[k + 1][1])
        wait_for(n + " on the screen", lambda: pixels.colour() == colour)
        print("first-show %s %.3f" % (n, time.monotonic() - start), flush=True)
    pixels()
    assert p.alive()


if os.environ.get("VELMORA_FIRST_SHOW_BENCH"):
    case_first_show_times = first_show_times


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES)
