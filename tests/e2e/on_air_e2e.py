#!/usr/bin/env python3
"""End-to-end checks of on-air flows that cross modules, in the real program on
the X server of xvfb-run: the tray's 全部隐藏 while auto-play runs a
slideshow leaves nothing on screen.

Usage: on_air_e2e.py CASE --velmora PATH
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from run_e2e import (run_cases, tray_icon_window, open_tray_menu, wait_for, windows_named,  # noqa: E402
                     write_slideshow_room, xdotool)


def case_hide_all_stops_autoplay(h):
    """A slideshow of two pictures on a 1 s cycle runs; the tray's first entry,
    全部隐藏, hides everything and for ten seconds nothing comes back."""
    room = write_slideshow_room(h)
    trayer = h.spawn(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right", "--widthtype",
                      "request", "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("trayer", lambda: xdotool("search", "--pid", str(trayer.pid)))
    p = h.started()
    icon = wait_for("the tray icon", lambda: tray_icon_window(trayer.pid))

    xdotool("key", "ctrl+alt+p")
    first = wait_for("the first picture", lambda: windows_named("Velmora"))
    wait_for("the slideshow to step on", lambda: (lambda now: len(now) == 1 and now != first)(windows_named("Velmora")))

    # The menu opens on a left click; the first Down selects 全部隐藏.
    open_tray_menu(icon)
    xdotool("key", "Down")
    xdotool("key", "Return")
    wait_for("everything hidden", lambda: not windows_named("Velmora"))
    end = time.monotonic() + 10
    while time.monotonic() < end:  # no picture comes back for 10 s
        assert not windows_named("Velmora"), "a picture came back after 全部隐藏"
        time.sleep(0.1)
    with open(os.path.join(room, ".state.json"), encoding="utf-8") as f:
        states = json.load(f)
    assert not any(s.get("visible") for s in states.values()), states
    assert p.alive()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES)
