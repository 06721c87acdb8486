#!/usr/bin/env python3
"""End-to-end checks of the program on the desktop around it, on the X server
of xvfb_run.sh: a tray host that starts after the program (trayer, and a
StatusNotifier host on a private session bus), no tray host at all, a window
manager (openbox) deciding what shows in the taskbar and takes the focus, the
fonts the pages draw emoji with, and the way out (the material states on
disk, the quit's duration).

Usage: desktop_e2e.py CASE --velmora PATH [--sni-watcher PATH]
"""
import json
import random
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (BOUND, COMMAND_JS, HINT_TITLE, HOTKEYS_DONE, SETTINGS_TITLE, SKIP_STATES, free_port,  # noqa: E402
                     net_wm_state, read_config, run_cases, start_openbox, tray_icon_window, open_tray_menu, wait_for,
                     window_rect, windows_named, write_png, xdotool)

TRAY_FAILED = "[velmora] 托盘初始化失败: "
TRAY_APPEARED = "[velmora] 系统托盘已出现，托盘图标已显示"
NO_TRAY = "[velmora] 没有找到系统托盘"
QUIT_ASKS = "[velmora] 退出前询问窗口 settings"


def read_line(pipe, what, bound=BOUND):
    """The next line a helper prints (one write each), within `bound` seconds."""
    ready, _, _ = select.select([pipe], [], [], bound)
    assert ready, "timed out waiting for " + what
    return pipe.readline().decode().strip()


def start_trayer(h):
    trayer = h.spawn(["trayer", "--SetDockType", "true", "--edge", "top", "--align", "right", "--widthtype",
                      "request", "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("trayer", lambda: xdotool("search", "--pid", str(trayer.pid)))
    return trayer


def room_with_picture(h, **config):
    """The room "演示" of the overlay tests with one picture item 图 on
    ctrl+alt+k; `config` goes into app.json beside the room. Returns the room folder."""
    from overlay_views_e2e import write_room
    section = write_room(h, ["1=图,ctrl+alt+k,one.png"])
    write_png(os.path.join(section, "one.png"), 64, 64, (255, 0, 0, 255))
    settings = dict(read_config(h), **config)
    with open(os.path.join(h.app_data, "app.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)
    return os.path.dirname(section)


# --- a tray host that comes late --------------------------------------------------

def case_tray_later(h):
    """The panel starts after the program: the icon appears in it, and its
    menu works."""
    h.prepare_workspace()
    p = h.started()
    wait_for("the tray failure at start", lambda: p.has_line(TRAY_FAILED, stderr=True))
    trayer = start_trayer(h)
    icon = wait_for("the tray icon in the late panel", lambda: tray_icon_window(trayer.pid))
    wait_for("the line saying so", lambda: p.has_line(TRAY_APPEARED, stderr=True))
    # The menu is the program's: its second entry opens the settings window.
    open_tray_menu(icon)
    for key in ("Down", "Down", "Return"):
        xdotool("key", key)
    wait_for("the settings window from the menu", lambda: windows_named(SETTINGS_TITLE))
    assert not p.has_line(NO_TRAY, stderr=True)


def case_tray_later_sni(h):
    """A StatusNotifier host that appears after the program gets the program's
    item registered with it."""
    bus = h.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL)
    h.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus.stdout, "the session bus")
    assert h.env["DBUS_SESSION_BUS_ADDRESS"], "dbus-daemon gave no address"
    h.prepare_workspace()
    p = h.started()
    wait_for("the tray failure at start", lambda: p.has_line(TRAY_FAILED, stderr=True))
    host = h.spawn([h.args.sni_watcher], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert read_line(host.stdout, "the StatusNotifier host") == "ready", "the StatusNotifier host did not start"
    item = read_line(host.stdout, "the program's item to register")
    assert item.startswith("item ") and len(item) > len("item "), item
    wait_for("the line saying so", lambda: p.has_line(TRAY_APPEARED, stderr=True))


def case_tray_host_leaves(h):
    """The panel ends under the program (killed), once while the program
    starts and once after its icon docked: the program runs on, and a panel
    started afterwards gets the icon, whose menu works."""
    h.prepare_workspace()
    for moment in (0.3, 1.0, None):  # while starting; after the icon docked
        trayer = start_trayer(h)
        p = h.start()
        if moment is None:
            wait_for("the icon in the panel", lambda: tray_icon_window(trayer.pid))
        else:
            time.sleep(moment)  # scenario: the moment the panel goes
        os.kill(trayer.pid, signal.SIGKILL)
        trayer.wait()
        wait_for("the start's hotkeys", lambda: p.has_line(HOTKEYS_DONE, stderr=True) or not p.alive())
        assert p.alive(), p.err_lines[-10:]
        again = start_trayer(h)
        icon = wait_for("the icon in the panel started afterwards", lambda: tray_icon_window(again.pid))
        open_tray_menu(icon)
        for key in ("Down", "Down", "Return"):
            xdotool("key", key)
        wait_for("the settings window from the menu", lambda: windows_named(SETTINGS_TITLE))
        assert p.alive()
        p.stop()
        again.terminate()
        again.wait()
        wait_for("the settings window gone with the program", lambda: not windows_named(SETTINGS_TITLE, visible=False))


# --- no tray host at all ----------------------------------------------------------

def case_no_tray(h):
    """Without a tray host the settings window opens by itself after the wait,
    and the log says how to come back to it; a second start brings it forward."""
    h.prepare_workspace()
    h.env["VELMORA_TRAY_WAIT_SECONDS"] = "2"
    p = h.started()
    win = wait_for("the settings window opened by itself", lambda: windows_named(SETTINGS_TITLE))
    line = wait_for("the line", lambda: p.has_line(NO_TRAY, stderr=True))
    assert "再启动一次本程序" in line and "ctrl+shift+1" in line, line
    h.handed_off(p, 0)
    assert windows_named(SETTINGS_TITLE, visible=False) == win, windows_named(SETTINGS_TITLE, visible=False)


def stacking():
    """Client windows bottom to top, as the window manager stacks them."""
    r = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True, text=True, timeout=BOUND)
    if "#" not in r.stdout:
        return []
    return [int(w.strip(), 16) for w in r.stdout.split("#", 1)[1].split(",") if w.strip()]


def case_no_tray_hint(h):
    """Under openbox without a tray host: the settings window that stands in
    for the tray opens at a size that fits the screen (most of its available
    area, not 960 x 680), and the first-run hint, up before it, stays above it."""
    h.prepare_workspace()
    marker = os.path.join(h.app_data, ".win_tray_hint_dismissed")
    if os.path.exists(marker):
        os.remove(marker)  # this case watches the hint
    h.env["VELMORA_TRAY_WAIT_SECONDS"] = "3"
    start_openbox(h)
    h.started()
    hint = int(wait_for("the hint", lambda: windows_named(HINT_TITLE))[0])
    settings = int(wait_for("the settings window opened by itself", lambda: windows_named(SETTINGS_TITLE))[0])

    def hint_above():
        order = stacking()
        return hint in order and settings in order and order.index(hint) > order.index(settings)
    wait_for("the hint above the settings window", hint_above)
    time.sleep(1.0)  # a later restack would put it back under: it does not
    assert hint_above(), ("the hint went under the settings window", stacking(), hint, settings)

    _, _, width, height = window_rect(str(settings))
    assert 1500 <= width <= 1920 and 850 <= height <= 1080, ("the settings window does not fit the screen",
                                                             width, height)


def case_tray_in_time(h):
    """A panel that starts within the wait takes the icon; no settings window
    opens by itself."""
    h.prepare_workspace()
    # Long enough for trayer to come up on a loaded machine (the case checks
    # it came in time, or it would test something else).
    wait_s = 20
    h.env["VELMORA_TRAY_WAIT_SECONDS"] = str(wait_s)
    p = h.started()
    began = time.monotonic()  # the program's wait starts after the line started() waits for
    trayer = start_trayer(h)
    wait_for("the tray icon", lambda: tray_icon_window(trayer.pid))
    assert time.monotonic() - began < wait_s, "the panel came after the program's wait"
    # Past the wait, with room to spare: no settings window opens by itself.
    time.sleep(max(0.0, began + wait_s + 3 - time.monotonic()))
    assert not windows_named(SETTINGS_TITLE, visible=False)
    assert not p.has_line(NO_TRAY, stderr=True), p.err_lines


# --- under a window manager -------------------------------------------------------

def case_openbox(h):
    """Under openbox, with a stand-in for the streaming software focused: the
    first-run hint does not take the focus, and the overlay and pointer windows
    carry the skip-taskbar and skip-pager states into every map."""
    port = free_port()
    room_with_picture(h, auto_start_server=True)
    os.remove(os.path.join(h.app_data, ".win_tray_hint_dismissed"))  # this case watches the hint
    h.env["VELMORA_WEB_PORT"] = str(port)
    start_openbox(h)
    h.spawn(["xmessage", "-name", "obs-stand-in", "-geometry", "400x200+50+50", "streaming"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    obs = wait_for("the stand-in window", lambda: xdotool("search", "--onlyvisible", "--classname", "obs-stand-in"))
    xdotool("windowactivate", "--sync", obs[0])
    active = wait_for("the stand-in active", lambda: xdotool("getactivewindow"))
    assert active == obs[:1] or active[0] in obs, (active, obs)

    p = h.started()
    wait_for("the hint", lambda: windows_named(HINT_TITLE))
    time.sleep(1.0)  # room for a window manager's focus change to land: none does
    now = xdotool("getactivewindow")
    assert now == active, ("the hint took the focus", now, active, xdotool("getwindowname", now[0]) if now else None)

    def overlay():
        return windows_named("Velmora")
    xdotool("key", "ctrl+alt+k")
    win = wait_for("the overlay", overlay)
    wait_for("the overlay out of taskbar and pager", lambda: SKIP_STATES <= net_wm_state(win[0]))
    assert xdotool("getactivewindow") == active, "the overlay took the focus"
    xdotool("key", "ctrl+alt+k")
    wait_for("the overlay hidden", lambda: not overlay())
    # openbox drops the states once it has handled the unmap, which the X
    # server may report before that.
    wait_for("openbox to drop the states of the withdrawn window",
             lambda: not (SKIP_STATES & net_wm_state(win[0])))
    xdotool("key", "ctrl+alt+k")
    again = wait_for("the overlay again", overlay)
    wait_for("the states again after the second map", lambda: SKIP_STATES <= net_wm_state(again[0]))

    req = urllib.request.Request("http://127.0.0.1:%d/api/pointer" % port, data=b'{"action":"show"}',
                                 method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=BOUND) as r:
        assert r.status == 200
    pointer = wait_for("the pointer window", lambda: windows_named("Velmora指针"))
    wait_for("the pointer window out of taskbar and pager", lambda: SKIP_STATES <= net_wm_state(pointer[0]))
    assert p.alive()


# --- fonts ------------------------------------------------------------------------

def case_emoji(h):
    """The program's pages draw emoji (the views' icons) in colour, not as
    empty boxes: a row of them on the settings page, read back from the screen."""
    from overlay_views_e2e import pixel, screenshot
    h.prepare_workspace()
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    p = h.started()
    page = settings_page(h, p, port)
    page.evaluate("document.body.insertAdjacentHTML('beforeend', '<div id=\"e2e-emoji\" style=\"position:fixed;"
                  "left:0;top:0;z-index:99999;padding:8px;background:#fff;font-size:48px;line-height:1\">"
                  "\\u{1F3AC}\\u{1F4CB}\\u{1F517}\\u{2705}</div>'), true")
    page.close()
    x, y, _, _ = window_rect(windows_named(SETTINGS_TITLE)[0])

    def coloured():
        shot = screenshot()
        n = 0
        for py in range(y, y + 64, 2):
            for px in range(x, x + 240, 2):
                r, g, b = pixel(shot, px, py)
                n += max(r, g, b) - min(r, g, b) > 60
        return n > 200 and n
    wait_for("the emoji in colour on the settings page", coloured, step=0.5)


# --- the way out ------------------------------------------------------------------

def settings_page(h, p, port):
    """The settings page over DevTools, opened by a second start."""
    import cdp
    h.handed_off(p, p.count_lines("[velmora] 已处理第二次启动", stderr=True))

    def find():
        try:
            return [t for t in cdp.list_pages(port) if "view=settings" in t.get("url", "")]
        except OSError:
            return None
    page = cdp.Page(wait_for("the settings page over DevTools", find)[0]["webSocketDebuggerUrl"])
    wait_for("the page to load", lambda: page.evaluate(
        "location.protocol === 'app:' && document.readyState === 'complete' && !!document.body"))
    return page


def case_quit_flush(h):
    """What changed right before ctrl+shift+q is on disk once the program has
    ended: a cue's material state (hidden, then shown) and the settings page's
    own storage. Prints how long the quit took (no bound is asserted)."""
    room = room_with_picture(h, auto_start_server=False)
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port

    def visible():
        """The item's saved visibility; None while the file or entry is missing."""
        try:
            with open(os.path.join(room, ".state.json"), encoding="utf-8") as f:
                return json.load(f).get("开场/one.png", {}).get("visible")
        except (OSError, ValueError):
            return None

    p = h.started()
    xdotool("key", "ctrl+alt+k")
    wait_for("the overlay", lambda: windows_named("Velmora"))
    wait_for("the shown state on disk", visible)
    # The hide and the quit in one run: the hide's state is posted right before the quit.
    t0 = time.monotonic()
    xdotool("key", "ctrl+alt+k", "ctrl+shift+q")
    code = p.wait()
    print("quit: ended with %d %.2f s after the keys (a hide, then the quit)" % (code, time.monotonic() - t0),
          file=sys.stderr)
    assert code == 0, code
    assert visible() is False

    # The item shown and the page's storage written right before the quit.
    p = h.started()
    page = settings_page(h, p, port)
    page.evaluate("localStorage.setItem('velmora:e2e-quit', 'kept'), true")
    page.close()
    xdotool("key", "ctrl+alt+k", "ctrl+shift+q")
    assert p.wait() == 0
    assert visible() is True, open(os.path.join(room, ".state.json"), encoding="utf-8").read()

    p = h.started()
    page = settings_page(h, p, port)
    assert page.evaluate("localStorage.getItem('velmora:e2e-quit')") == "kept"
    page.close()


def full_show(h):
    """A show as an operator plays it, then ctrl+shift+q: a picture on its
    hotkey, the settings window's peek of it, an insert (插播) from the remote
    page and its end, a video playing, and a save of the room from the editor
    right before the quit, each step once the one before has taken effect.
    Returns (exit code, seconds from the key to
    the end of the process, the room folder, the material states the remote
    page reported right before the key)."""
    from overlay_views_e2e import http, lan_ready, png_bytes, with_lan_server, write_room
    section = write_room(h, ["1=图,ctrl+alt+k,one.png", "2=片,ctrl+alt+v,clip.webm", "3=插,,ins.png,插播"])
    for name, colour in (("one.png", (200, 40, 40, 255)), ("ins.png", (40, 40, 200, 255))):
        with open(os.path.join(section, name), "wb") as f:
            f.write(png_bytes(64, 64, lambda x, y, c=colour: c))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:d=10:r=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=10", "-c:v", "libvpx", "-b:v", "300k",
                    "-c:a", "libopus", os.path.join(section, "clip.webm")], check=True, timeout=BOUND * 10)
    lan = with_lan_server(h)
    devtools = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % devtools
    p = h.started()
    wait_for("the LAN server", lambda: lan_ready(lan))
    xdotool("key", "ctrl+alt+k")
    wait_for("the picture", lambda: windows_named("Velmora"))
    page = settings_page(h, p, devtools)
    wait_for("the editor's room", lambda: page.evaluate("!!document.querySelector('.footer')"))

    def command(name, args):
        out = page.evaluate(COMMAND_JS % {"name": json.dumps(name), "args": json.dumps(args, ensure_ascii=False)})
        assert out["ok"], (name, out)
        return out["payload"]
    def on(items):
        """The items `items` shown, in the state and on the screen (one overlay window each)."""
        keys = json.loads(http(lan, "GET", "/api/state")[1])["keys"]
        shown = sorted(k for k, v in keys.items() if v.get("kind") == "binding" and v.get("visible"))
        return shown == items and len(windows_named("Velmora")) == len(items)

    # The peek runs the picture's cue on the main thread after its answer: the
    # shown picture's key hides it. Its end is done when it answers.
    command("preview_hotkey_start", {"hotkey": "ctrl+alt+k"})
    wait_for("the peek's cue", lambda: on([]))
    command("preview_hotkey_stop", {})
    assert http(lan, "POST", "/api/action", {"action": "insert", "cmd": "start", "s": 0, "i": 2})[0] == 200
    wait_for("the insert", lambda: on(["开场/ins.png"]))
    assert http(lan, "POST", "/api/action", {"action": "insert", "cmd": "end"})[0] == 200
    wait_for("the insert's end", lambda: on([]))
    xdotool("key", "ctrl+alt+v")
    wait_for("the video", lambda: on(["开场/clip.webm"]))

    def playing():
        import cdp
        try:
            targets = [t for t in cdp.list_pages(devtools) if "view=overlay" in t.get("url", "")]
            for target in targets:
                overlay = cdp.Page(target["webSocketDebuggerUrl"])
                try:
                    if overlay.evaluate("(v => !!v && !v.paused && v.currentTime > 0.5)(document.querySelector('video'))"):
                        return True
                finally:
                    overlay.close()
        except OSError:  # a page gone meanwhile: ask again
            pass
        return False
    wait_for("the video playing", playing)
    sections = json.loads(command("get_room", {}))["sections"]
    sections[0]["items"][0]["desc"] = "图（改）"
    assert command("save_room", {"sections": sections, "room": "演示"}) == "[]"
    page.close()
    keys = json.loads(http(lan, "GET", "/api/state")[1])["keys"]
    shown = sorted(k for k, v in keys.items() if v.get("kind") == "binding" and v.get("visible"))
    t0 = time.monotonic()
    xdotool("key", "ctrl+shift+q")
    code = p.wait()
    return code, time.monotonic() - t0, os.path.dirname(section), shown


def case_quit_after_show(h):
    """The quit at the end of a full show (full_show) ends the program with 0,
    and what was prepared is on disk whole: the room saved from the editor,
    the material states with the items on screen at the quit. Prints how long
    the quit took (bench/quit_bench.py compares it; no bound is asserted)."""
    code, took, room, shown = full_show(h)
    print("quit after a full show: ended with %d %.2f s after the key" % (code, took), file=sys.stderr)
    assert code == 0, code
    # The editor had said it holds no unsaved edits: the quit did not wait for its answer.
    assert not h.children[-1].has_line(QUIT_ASKS, stderr=True), h.children[-1].err_lines[-20:]
    with open(os.path.join(room, "直播间_演示_大纲.md"), encoding="utf-8") as f:
        outline = f.read()
    assert "图（改）" in outline and "clip.webm" in outline and "插播" in outline, outline
    with open(os.path.join(room, ".state.json"), encoding="utf-8") as f:
        states = json.load(f)
    assert sorted(k for k, v in states.items() if v.get("visible")) == shown, (states, shown)
    assert shown == ["开场/clip.webm"], shown


def case_quit_asks_a_dirty_editor(h):
    """An edit typed into the editor (real keys through the X server) is an
    unsaved edit the quit asks about: the editor's question comes up and,
    refused, the program stays with the edit."""
    h.prepare_workspace()
    port = free_port()
    h.env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:%d" % port
    p = h.started()
    page = settings_page(h, p, port)
    # The section rows are built after the room's bar.
    wait_for("the editor's section title", lambda: page.evaluate("!!document.querySelector('input.title')"))
    win = wait_for("the settings window", lambda: windows_named(SETTINGS_TITLE))[0]
    # A key into the section's title, as the operator types it, marks the room unsaved.
    page.evaluate("document.querySelector('input.title').focus(), true")
    xdotool("windowactivate", "--sync", win)
    xdotool("key", "--window", win, "y")
    wait_for("the unsaved mark", lambda: "有未保存的改动" in page.evaluate("document.querySelector('.footer').textContent"))
    page.close()
    xdotool("key", "ctrl+shift+q")
    wait_for("the quit's question", lambda: p.has_line(QUIT_ASKS, stderr=True))
    ask = wait_for("the editor's question", lambda: windows_named("关闭"))[0]
    # Qt hands a key to its focus window, whichever window it was sent to:
    # the Escape waits until the question has taken the focus it asks for.
    wait_for("the question focused", lambda: xdotool("getwindowfocus") == [ask])
    xdotool("key", "--window", ask, "Escape")
    wait_for("the question to go", lambda: not windows_named("关闭"))
    time.sleep(4.0)  # past the shell's wait for a silent page: the quit does not go on
    assert p.alive(), "the quit went on although the editor refused it"
    assert windows_named(SETTINGS_TITLE)


DISPLAY_LOST = "[velmora] 与显示服务器的连接已断开，程序退出"
NO_DISPLAY = "运行 Velmora·导播中控 失败: 无法连接到显示 "


def private_x_server(h):
    """An X server of the case's own, to be taken away under the program:
    (its process, its display name) once it accepts connections."""
    r, w = os.pipe()
    x = h.spawn(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r, "rb") as pipe:
        display = ":" + read_line(pipe, "the private X server's display number")
    return x, display


def case_display_gone(h):
    """The X server ends under the running program (a logout, a killed Xvfb),
    once right after a cue showed a picture and once while the program is
    still starting with its LAN server serving: each time the program ends
    with status 1 and says why, never by a signal, and what it kept is whole
    on disk: the settings and the outline as they were, and the material
    states it had posted last (the picture shown by the cue right before the
    end; then, at the second start, no picture shown, as every start
    records)."""
    room = room_with_picture(h, auto_start_server=True)
    port = free_port()
    h.env["VELMORA_WEB_PORT"] = str(port)
    outline = os.path.join(room, "直播间_演示_大纲.md")

    def kept():
        with open(os.path.join(h.app_data, "app.json"), "rb") as f, open(outline, "rb") as g:
            return f.read(), g.read()

    def on(display, *args):
        r = subprocess.run(["xdotool", *args], env=dict(h.env, DISPLAY=display), capture_output=True, text=True,
                           timeout=BOUND)
        return r.stdout.split() if r.returncode == 0 else []

    def visible():
        try:
            with open(os.path.join(room, ".state.json"), encoding="utf-8") as f:
                return json.load(f).get("开场/one.png", {}).get("visible")
        except (OSError, ValueError):
            return None

    # Right after a cue: the overlay is mapped, its state posted to the writer.
    x, display = private_x_server(h)
    h.env["DISPLAY"] = display
    p = h.started()
    wait_for("the LAN server", lambda: p.has_line("[web] HTTP 服务已启动", stderr=True))
    before = kept()
    on(display, "key", "ctrl+alt+k")
    wait_for("the overlay on the program's display", lambda: on(display, "search", "--onlyvisible", "--name",
                                                                 "^Velmora$"))
    os.kill(x.pid, signal.SIGKILL)
    code = p.wait()
    assert code == 1, "ended with %d (a negative status is a signal)" % code
    assert p.has_line(DISPLAY_LOST, stderr=True), p.err_lines[-20:]
    assert kept() == before, "the settings or the outline changed"
    assert visible() is True, "the picture's shown state was lost"

    # While starting: the LAN server answers, the web engine is being made.
    x, display = private_x_server(h)
    h.env["DISPLAY"] = display
    p = h.start()
    wait_for("the LAN server of the second start", lambda: p.has_line("[web] HTTP 服务已启动", stderr=True)
             or not p.alive())
    os.kill(x.pid, signal.SIGKILL)
    code = p.wait()
    assert code == 1, "ended with %d (a negative status is a signal)" % code
    assert p.has_line(DISPLAY_LOST, stderr=True), p.err_lines[-20:]
    assert kept() == before, "the settings or the outline changed"
    assert visible() is False, "the start's material states were lost"


def case_display_gone_while_starting(h):
    """The X server ends at moments spread over the first 3 s of a start (the
    check that the display answers, Qt's connection, the web engine's GL set-up,
    the setup steps with the LAN server serving, the first pages): every start
    ends with status 1 and the program's line, never by a signal or through
    another library's exit, and the files it kept are whole. Each moment is
    one slot of the 3 s plus a seeded offset within it (the seed is printed).
    A display gone before the program first reached it ends the start with
    the program's other line, that it could not connect.
    The killed server is reaped only after the program ended: until then its
    lock file names a process that still exists, so no other X server takes
    its display number and answers in its place."""
    room = room_with_picture(h, auto_start_server=True)
    h.env["VELMORA_WEB_PORT"] = "0"
    outline = os.path.join(room, "直播间_演示_大纲.md")

    def kept():
        with open(os.path.join(h.app_data, "app.json"), "rb") as f, open(outline, "rb") as g:
            return f.read(), g.read()
    before = kept()
    seed = int(os.environ.get("VELMORA_E2E_SEED", time.time_ns() % 1000003))
    rng = random.Random(seed)
    slots = 16
    print("display_gone_while_starting: seed %d" % seed, file=sys.stderr)
    failures = []
    for slot in range(slots):
        moment = 3.0 * (slot + rng.random()) / slots
        x, display = private_x_server(h)
        h.env["DISPLAY"] = display
        p = h.start()
        time.sleep(moment)  # scenario: the moment of the loss
        os.kill(x.pid, signal.SIGKILL)  # not reaped yet: the display number stays taken
        code = p.wait()
        lost = p.has_line(DISPLAY_LOST, stderr=True) or p.has_line(NO_DISPLAY, stderr=True)
        x.wait()
        if code != 1 or not lost:
            failures.append("at %.2f s: status %d, %s; last lines %s" % (
                moment, code, "with the line" if lost else "without the line", p.err_lines[-6:]))
        assert kept() == before, "the settings or the outline changed (at %.2f s)" % moment
    assert not failures, "seed %d:\n" % seed + "\n".join(failures)


def own_display_number():
    """A display number of the case's own: its lock file made as an X server
    makes it (this process's pid), so no X server takes the number while the
    case holds it. (number, lock file)."""
    for n in range(300, 1000):
        lock = "/tmp/.X%d-lock" % n
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        os.write(fd, b"%10d\n" % os.getpid())
        os.close(fd)
        return n, lock
    raise AssertionError("no free display number")


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        assert chunk, "the connection ended after %d of %d bytes" % (len(data), n)
        data += chunk
    return data


def answer_one_set_up_then_go(listener, real_socket):
    """Takes one connection on `listener`, passes its set-up to the X server
    at `real_socket` and the server's answer back, then closes both and stops
    listening: the display answered a client once and is gone."""
    conn, _ = listener.accept()
    listener.close()
    with conn, socket.socket(socket.AF_UNIX) as real:
        head = recv_exactly(conn, 12)  # byte order, protocol version, authorization lengths
        order = "<" if head[:1] == b"l" else ">"
        name_len, data_len = struct.unpack(order + "HH", head[6:10])
        pad = lambda n: (n + 3) & ~3  # noqa: E731
        real.connect(real_socket)
        real.sendall(head + recv_exactly(conn, pad(name_len) + pad(data_len)))
        reply = recv_exactly(real, 8)
        (words,) = struct.unpack(order + "H", reply[6:8])
        conn.sendall(reply + recv_exactly(real, 4 * words))


def start_on_a_stand_in_display(h, serve):
    """Starts the program on a display number of the case's own whose socket
    `serve(listener, real_socket)` serves in front of a private X server, and
    waits for the program's end and the stand-in's: (status, program)."""
    x, real = private_x_server(h)
    n, lock = own_display_number()
    path = "/tmp/.X11-unix/X%d" % n
    try:
        if os.path.exists(path):
            os.unlink(path)  # a socket left by a server that ended: its lock file was gone
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen(4)
        server = threading.Thread(target=serve, args=(listener, "/tmp/.X11-unix/X" + real.lstrip(":")), daemon=True)
        server.start()
        h.env["DISPLAY"] = ":%d" % n
        p = h.start()
        code = p.wait()
        server.join(BOUND)
        assert not server.is_alive(), "the program never connected as the stand-in waited for"
        return code, p
    finally:
        for f in (path, lock):
            if os.path.exists(f):
                os.unlink(f)
        x.terminate()
        x.wait()


def case_display_gone_after_answering(h):
    """The display answers the program's first connection (the check that it
    is there, before anything is built) and goes right after, before the
    check's next request is answered: the start ends with status 1 and the
    program's line, not through the display library's own exit (which gave
    status 1 without the line). The display number is the case's own (its
    lock file), the answer the real X server's."""
    code, p = start_on_a_stand_in_display(h, answer_one_set_up_then_go)
    assert code == 1 and p.has_line(DISPLAY_LOST, stderr=True), (code, p.err_lines[-6:])


def relay_one_client_then_go(listener, real_socket):
    """Relays the first connection on `listener` to the X server at
    `real_socket` until that client closes it, then takes the next connection,
    closes it unanswered and stops listening: the display served the program's
    check that it is there and was gone when Qt connected."""
    conn, _ = listener.accept()
    with conn, socket.socket(socket.AF_UNIX) as real:
        real.connect(real_socket)
        ends = [conn, real]
        while True:
            ready, _, _ = select.select(ends, [], [], BOUND)
            if not ready:
                return
            done = False
            for s in ready:
                data = s.recv(65536)
                if not data:
                    done = True
                    break
                (real if s is conn else conn).sendall(data)
            if done:
                break
    second, _ = listener.accept()
    second.close()
    listener.close()


def case_display_gone_at_qts_connect(h):
    """The display answers the program's check that it is there and is gone
    when Qt connects: the start ends with status 1 and the program's line
    alone, without Qt's messages on the way (its advice to reinstall the
    application is wrong: nothing is broken)."""
    code, p = start_on_a_stand_in_display(h, relay_one_client_then_go)
    assert code == 1, (code, p.err_lines[-6:])
    assert p.has_line(DISPLAY_LOST, stderr=True), p.err_lines[-6:]
    qt_lines = [line for line in p.err_lines if "Qt platform plugin" in line or "Reinstalling" in line
                or "could not connect to display" in line]
    assert not qt_lines, qt_lines


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    run_cases(CASES, helpers=("sni-watcher",))
