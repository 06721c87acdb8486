#!/usr/bin/env python3
"""A seeded, randomized hammer of the show in the real program on the X
server of xvfb-run, with a compositing manager: hotkeys, phone taps through
the LAN server, take changes, inserts started and ended, the editor's saves
(which reload the room) and room switches, over pictures, a large photo and
a picture that fails to decode. After every step the three views of what is
on air must come to agree within a bound: the screen's pixels (each item
has a place and a colour of its own), the LAN server's /api/state and the
room's .state.json.

Three differences are the system's own and are not counted. A take sends
the shown items of the sections it leaves out away and keeps their flags:
such a section is absent from /api/state while the file keeps them visible
(the file is compared on the items /api/state lists), and once a take or its
cancel brings the section back they read visible without a picture until
they are shown or hidden again (`kept`). An insert's start saves nothing
(the file is not compared while an insert plays).

Usage: hammer_e2e.py on_air_hammer --velmora PATH
ON_AIR_HAMMER_STEPS and ON_AIR_HAMMER_SEED change the run, and
ON_AIR_HAMMER_OPENBOX=1 runs it under openbox (the long run is
bench/on_air_hammer_bench.py).
"""
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from overlay_views_e2e import (garbled_png, http, lan_ready, invoke_kept, near, noisy_photo, pixel, png_bytes,  # noqa: E402
                               screenshot, settings_page, spares_ready, start_compositor, with_devtools,
                               with_lan_server)
from run_e2e import run_cases, start_openbox, wait_for, windows_named, xdotool  # noqa: E402

# How long the three views may take to agree after a step: a large photo's
# decode on a loaded machine, and the hold of a picture replaced (its bound
# is 20 s), come well within it; a fault leaves them apart.
AGREE_BOUND = 45.0
SIDE = 96

# Room "演示": (section title, folder, section directives, items); each folder
# is named as the editor's save names it (its title). An item: (description,
# hotkey, file, flags, colour); a colour of None draws nothing.
ROOM = [
    ("开场", "开场", [], [("甲", "ctrl+alt+a", "a.png", "", (230, 60, 40)),
                           ("乙", "ctrl+alt+b", "b.png", "", (40, 90, 230)),
                           ("大", "ctrl+alt+c", "big.jpg", "", (40, 200, 80)),
                           ("坏", "ctrl+alt+d", "bad.png", "播完消失", None)]),
    ("镜头#A", "镜头#A", [], [("A一", "ctrl+alt+e", "e.png", "", (200, 60, 200)),
                             ("A二", "ctrl+alt+f", "f.png", "", (240, 200, 40))]),
    ("镜头#B", "镜头#B", [], [("B一", "ctrl+alt+g", "g.png", "", (40, 220, 220))]),
    ("插播", "插播", [], [("插", "", "spot.png", "插播", (150, 230, 40))]),
]
# Room "二": its picture on air in its saved states.
OTHER = [("其他", "其他", [], [("丁", "ctrl+alt+z", "z.png", "", (250, 120, 30))])]


def places(rooms):
    """item key -> (place, colour) of every item of `rooms`, each at its own place."""
    out, k = {}, 0
    for room in rooms:
        for _, folder, _, items in room:
            for _, _, name, _, colour in items:
                out["%s/%s" % (folder, name)] = ((60 + 170 * (k % 10), 80 + 170 * (k // 10)), colour)
                k += 1
    return out


PLACES = places([ROOM, OTHER])


def write_hammer_room(h, workspace, name, sections, visible=()):
    room = os.path.join(workspace, "直播间_" + name)
    lines = ["# 直播间_%s 大纲" % name, ""]
    states = {}
    for k, (title, folder, directives, items) in enumerate(sections):
        os.makedirs(os.path.join(room, folder), exist_ok=True)
        lines += ["## %04d. %s" % (k + 1, title), "@path:" + folder, "@when_next_show:仍然显示", *directives, "@keys:"]
        for n, (desc, key, file, flags, colour) in enumerate(sections[k][3]):
            lines.append("\t%d=%s,%s,%s%s" % (n + 1, desc, key, file, "," + flags if flags else ""))
            path = os.path.join(room, folder, file)
            if file == "big.jpg":
                noisy_photo(path, 4032, 3024, colour)
            elif colour is None:
                with open(path, "wb") as f:
                    f.write(garbled_png(png_bytes(64, 64, lambda x, y: (20, 20, 20, 255))))
            else:
                with open(path, "wb") as f:
                    f.write(png_bytes(32, 32, lambda x, y, c=colour: c + (255,)))
            key_name = "%s/%s" % (folder, file)
            (x, y), _ = PLACES[key_name]
            states[key_name] = {"visible": key_name in visible, "pos": [x, y], "size": [SIDE, SIDE]}
        lines.append("")
    with open(os.path.join(room, "直播间_%s_大纲.md" % name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    with open(os.path.join(room, ".state.json"), "w", encoding="utf-8") as f:
        json.dump(states, f, ensure_ascii=False)
    with open(os.path.join(room, "room_settings.json"), "w", encoding="utf-8") as f:
        json.dump({"subtitle_on": False, "autocycle_secs": 600}, f)
    return room


class Show:
    """The program under the hammer and its three views of what is on air."""

    def __init__(self, h):
        self.h = h
        workspace = os.path.join(h.home, "ws")
        self.rooms = {"演示": write_hammer_room(h, workspace, "演示", ROOM),
                      "二": write_hammer_room(h, workspace, "二", OTHER, visible={"其他/z.png"})}
        os.makedirs(h.app_data, exist_ok=True)
        with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
            json.dump({"workspace": workspace, "rooms": ["演示", "二"], "current_room": "演示",
                       "auto_start_server": False}, f)
        with open(os.path.join(h.app_data, ".win_tray_hint_dismissed"), "w") as f:
            f.write("1")
        self.lan = with_lan_server(h)
        if os.environ.get("ON_AIR_HAMMER_OPENBOX") == "1":
            start_openbox(h)
        start_compositor(h)
        devtools = with_devtools(h)
        self.p = h.started()
        wait_for("the LAN server", lambda: lan_ready(self.lan))
        h.handed_off(self.p, 0)  # the settings window, whose editor saves
        settings = wait_for("the settings window", lambda: windows_named("Velmora·导播中控 - 设置"))[0]
        # Off the items' places, at the screen's bottom right.
        xdotool("windowsize", settings, "700", "420")
        xdotool("windowmove", settings, "1200", "640")
        self.editor = settings_page(devtools)
        spares_ready(self.p)
        self.room = "演示"
        # Items a take sent away with their flags kept, not shown or hidden since.
        self.kept = set()

    def state(self):
        return json.loads(http(self.lan, "GET", "/api/state")[1])

    def views(self):
        """(screen, api of the items that draw, api, file, insert playing, listed):
        the item keys each says are on air, and those /api/state lists."""
        doc = self.state()
        listed = {k: v for k, v in doc.get("keys", {}).items() if v.get("kind") == "binding"}
        api = {k for k, v in listed.items() if v.get("visible")}
        try:
            with open(os.path.join(self.rooms[self.room], ".state.json"), encoding="utf-8") as f:
                saved = json.load(f)
        except (OSError, ValueError):
            saved = None  # being written: read again
        file = None if saved is None else {k for k, v in saved.items() if v.get("visible") and k in listed}
        shot = screenshot()
        screen = {k for k, ((x, y), c) in PLACES.items()
                  if c is not None and near(pixel(shot, x + SIDE // 2, y + SIDE // 2), c)}
        drawn = {k for k, (_, c) in PLACES.items() if c is not None}
        return screen, api & drawn, api, file, doc.get("insert_status") == "playing", set(listed)

    def agreed(self):
        """None when the views agree, else what each says."""
        screen, api_drawn, api, file, inserting, listed = self.views()
        # A kept item shown or hidden again is one like the others.
        self.kept -= {k for k in self.kept if k in listed and (k in api) == (k in screen)}
        without_picture = {k for k in self.kept if k in api and k not in screen}
        if screen == api_drawn - without_picture and (inserting or file == api):
            return None
        return {"screen": sorted(screen), "api": sorted(api), "file": None if file is None else sorted(file),
                "insert": inserting, "kept": sorted(self.kept)}

    # --- the operations ---------------------------------------------------------------

    def keys(self):
        return [(key, "%s/%s" % (folder, file)) for _, folder, _, items in (ROOM if self.room == "演示" else OTHER)
                for _, key, file, _, _ in items if key]

    def key(self, rng):
        key, _ = rng.choice(self.keys())
        xdotool("key", key)
        return "key " + key

    def tap(self, rng):
        key, _ = rng.choice(self.keys())
        assert http(self.lan, "POST", "/api/action", {"action": "key", "key": key})[0] == 200
        return "tap " + key

    def take(self, rng):
        op = rng.choice(["next", "random", "cancel"])
        api = self.views()[2]
        http(self.lan, "POST", "/api/action", {"action": "take", "op": op})
        self.kept |= {k for k in api if k.startswith("镜头#")}
        return "take " + op

    def insert(self, rng):
        if self.state().get("insert_status") in ("playing", "waiting"):
            cmd = rng.choice(["end", "end", "end", "resume"])
            http(self.lan, "POST", "/api/action", {"action": "insert", "cmd": cmd})
            return "insert " + cmd
        if self.room != "演示":
            return self.tap(rng)
        resume = rng.random() < 0.7
        http(self.lan, "POST", "/api/action", {"action": "insert", "cmd": "start", "s": 3, "i": 0, "resume": resume})
        return "insert start%s" % ("" if resume else " (no resume)")

    def save(self, rng):
        got = invoke_kept(self.editor, "get_room", {})
        assert got["ok"], got
        sections = json.loads(got["payload"])["sections"]
        edits = ["as it is", "a description changed"]
        if self.room == "演示":
            edits += ["two items swapped", "the takes' sections swapped"]
        edit = rng.choice(edits)
        if edit == "a description changed":
            item = rng.choice([it for sec in sections for it in sec["items"]])
            item["desc"] = item["desc"].rstrip("'") + "'"
        elif edit == "two items swapped":
            items = sections[0]["items"]
            a, b = rng.sample(range(len(items)), 2)
            items[a], items[b] = items[b], items[a]
        elif edit == "the takes' sections swapped":
            sections[1], sections[2] = sections[2], sections[1]
        answer = invoke_kept(self.editor, "save_room", {"sections": sections, "room": self.room})
        assert answer["ok"], answer
        return "save: " + edit

    def switch(self, rng):
        target = "二" if self.room == "演示" else "演示"
        assert http(self.lan, "POST", "/api/action", {"action": "scene", "target": target})[0] == 200
        self.room = target
        first = "其他/z.png" if target == "二" else "开场/a.png"
        wait_for("the room switched", lambda: first in self.state().get("keys", {}))
        return "switch to " + target


OPERATIONS = [("key", 30), ("tap", 22), ("take", 12), ("insert", 14), ("save", 10), ("switch", 6)]


def hammer(h, steps, seed):
    """`steps` random operations (seed `seed`); after each the views must
    agree within AGREE_BOUND. Returns the disagreements."""
    rng = random.Random(seed)
    show = Show(h)
    names = [n for n, w in OPERATIONS for _ in range(w)]
    found = []
    settle_times = []
    for step in range(steps):
        did = getattr(show, rng.choice(names))(rng)
        start = time.monotonic()
        last = show.agreed()
        while last is not None and time.monotonic() - start < AGREE_BOUND:
            time.sleep(0.2)
            last = show.agreed()
        settle_times.append(time.monotonic() - start)
        if last is not None:
            found.append({"step": step, "op": did, "room": show.room, **last})
            print("disagreement: %s" % json.dumps(found[-1], ensure_ascii=False), file=sys.stderr)
        # The scenario's own pace: the next operation comes at once, or a
        # little later (up to a second).
        time.sleep(rng.choice([0.0, 0.0, rng.uniform(0.0, 1.0)]))
    settle_times.sort()
    print("on-air hammer: seed %d, %d steps, %d disagreements; agreement after a step: median %.2f s, max %.2f s"
          % (seed, steps, len(found), settle_times[len(settle_times) // 2], settle_times[-1]))
    assert show.p.alive()
    return found


def case_on_air_hammer(h):
    """A short seeded run (seed 7, 30 steps; ON_AIR_HAMMER_SEED and
    ON_AIR_HAMMER_STEPS change it): no disagreement. Its steps 17 to 21 put
    a take's picture on air, start an insert, leave that take out and end
    the insert."""
    steps = int(os.environ.get("ON_AIR_HAMMER_STEPS", "30"))
    seed = int(os.environ.get("ON_AIR_HAMMER_SEED", "7"))
    found = hammer(h, steps, seed)
    assert not found, found


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES)
