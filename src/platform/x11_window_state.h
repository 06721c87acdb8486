#pragma once
// Window-manager hints of a top-level window that Qt does not set itself,
// and where the X server has put a window.
// Neither Qt nor Xlib headers leak from here.
//
// Threads: the thread that owns `display` (the main thread for Qt's own
// connection). Each call flushes the connection; none waits for an answer
// but reading the window's _NET_WM_STATE property before a first map and
// x11_root_position.
#include <optional>

namespace velmora::platform {

// Keeps a window out of the taskbar and the pager (Alt+Tab, workspace
// switchers): the EWMH states _NET_WM_STATE_SKIP_TASKBAR and
// _NET_WM_STATE_SKIP_PAGER. `mapped` false: the window is about to be mapped
// (or is withdrawn); both atoms are merged into its _NET_WM_STATE property,
// keeping the atoms already there, and the window manager reads them when
// it manages the window. `mapped` true: the window manager already manages
// it; a _NET_WM_STATE client message (add, both states, from an application)
// goes to the root window. Without a window manager the message has no
// effect and the property is what pagers and taskbars read.
// `display` is an Xlib Display*; `window` an X window id.
void x11_skip_taskbar_and_pager(void* display, unsigned long window, bool mapped);

// Before a window that this program withdrew itself is mapped again: both
// states become the whole of its _NET_WM_STATE, written without reading the
// property first (a read is a round trip to the X server before every show).
// Nothing of a withdrawn window's states is kept: the window manager drops
// the property at the withdrawal, and the toolkit adds its own states from
// the window's flags when it maps.
void x11_skip_taskbar_and_pager_on_remap(void* display, unsigned long window);

// A window that stays on top, mapped: the _NET_WM_STATE client message (add,
// _NET_WM_STATE_ABOVE, from an application) to the root window. The state
// the toolkit writes before a map is not always the one the window manager
// reads: a window shown again right after its own hide can be mapped before
// the window manager has let go of it, and openbox then drops the window's
// _NET_WM_STATE at the late withdrawal and takes it on in its normal layer,
// under every window that stays on top. The request puts it back.
void x11_ask_to_stay_above(void* display, unsigned long window);

// True when `xcb_event` (an xcb_generic_event_t*, as the toolkit hands native
// events to a window) is the X server's UnmapNotify: the window it was sent
// for is no longer mapped. Synthetic events (sent by a client) are not.
bool x11_is_unmap_notify(const void* xcb_event);

// The same for the X server's MapNotify: the window is mapped now.
bool x11_is_map_notify(const void* xcb_event);

// The same for an Expose, which a window gets once it is viewable (also
// when the frame it was mapped in is mapped after it).
bool x11_is_expose(const void* xcb_event);

// The top-left corner of `window`'s inside in root-window coordinates
// (physical pixels), as the X server has it now: two round trips. None when
// the window is not viewable (unmapped, or mapped inside a window manager's
// frame that is not placed and mapped yet: its corner then is the frame's
// first place, not the window's) or the server refuses (a window gone,
// another screen's root).
struct X11Point {
  int x = 0;
  int y = 0;
};
std::optional<X11Point> x11_root_position(void* display, unsigned long window);

// Whether the X server holds any pixel of `window` that shows: one with an
// alpha above zero in a 32-bit (transparent) window under a compositing
// manager; a window of another depth is opaque, and without a compositing
// manager the screen's pixels carry no alpha to read. `connection` is the xcb connection of the window's
// program (an error comes back as an answer, never as Xlib's handler). True
// when the server cannot tell (a window not viewable, gone): nothing is
// held on what cannot be read. One round trip carrying the window's pixels
// (width × height × 4 bytes).
bool x11_window_shows_anything(void* connection, unsigned long window);

// Whether the screen shows `window`: at least half of its opaque pixels
// (alpha 255, a 32-bit window's) are on the root window's pixels at its
// place, as a compositing manager composes the screen there (a window
// mapped and drawn is not on the screen until the compositing manager has
// drawn it, tens of ms later and more on a loaded machine). True when it
// cannot tell: no compositing manager, a window of another depth or without
// an opaque pixel, not viewable, gone. Two images of the window's size
// (width x height x 4 bytes each).
bool x11_screen_shows_window(void* connection, unsigned long window);

// Whether the screen no longer shows `window`: fewer than one in 16 of its
// opaque pixels are on the screen at its place (a window made transparent,
// once the compositing manager has drawn it so; a window covered by
// others). True when it cannot tell, as above, and for a window without an
// opaque pixel.
bool x11_screen_hides_window(void* connection, unsigned long window);

// The window manager's frame that holds `window`: its ancestor that is a
// child of the root window. 0 when `window` is a child of the root itself
// (no reparenting window manager) or the server cannot tell. Round trips,
// one per level.
unsigned long x11_frame_of(void* connection, unsigned long window);

// Makes `window` (a top-level window: a frame) fully transparent on a
// compositing manager's screen: _NET_WM_WINDOW_OPACITY 0, which the
// compositing manager reads on the top-level windows it draws.
void x11_make_transparent(void* connection, unsigned long window);

}  // namespace velmora::platform
