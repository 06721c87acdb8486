#include "platform/x11_window_state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <vector>

namespace velmora::platform {

namespace {

constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;

void write_states(Display* dpy, Window window, Atom state, const std::vector<Atom>& atoms) {
  XChangeProperty(dpy, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
  XFlush(dpy);
}

}  // namespace

void x11_skip_taskbar_and_pager(void* display, unsigned long window, bool mapped) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return;
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  const Atom skip[] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                       XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
  if (mapped) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = state;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = kNetWmStateAdd;
    ev.xclient.data.l[1] = static_cast<long>(skip[0]);
    ev.xclient.data.l[2] = static_cast<long>(skip[1]);
    ev.xclient.data.l[3] = kSourceApplication;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);
    return;
  }
  // Merged, not replaced: the toolkit and the window manager keep their own
  // states in the same property (Qt merges ours the same way when it maps).
  std::vector<Atom> atoms;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (type == XA_ATOM && format == 32) {
      const auto* held = reinterpret_cast<const Atom*>(data);  // Xlib hands format 32 out as longs
      atoms.assign(held, held + count);
    }
    XFree(data);
  }
  bool changed = false;
  for (Atom a : skip) {
    bool present = false;
    for (Atom b : atoms) present = present || a == b;
    if (!present) {
      atoms.push_back(a);
      changed = true;
    }
  }
  if (changed) write_states(dpy, window, state, atoms);
}

void x11_skip_taskbar_and_pager_on_remap(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return;
  // Xlib keeps interned atoms: after the window's first show these ask the
  // server nothing.
  write_states(dpy, window, XInternAtom(dpy, "_NET_WM_STATE", False),
               {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False), XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)});
}

bool x11_is_unmap_notify(const void* xcb_event) {
  const auto* ev = static_cast<const xcb_generic_event_t*>(xcb_event);
  // The high bit marks an event a client sent (the toolkit's own synthetic
  // UnmapNotify to the root window at each hide).
  return ev && ev->response_type == XCB_UNMAP_NOTIFY;
}

bool x11_is_map_notify(const void* xcb_event) {
  const auto* ev = static_cast<const xcb_generic_event_t*>(xcb_event);
  return ev && ev->response_type == XCB_MAP_NOTIFY;
}

std::optional<X11Point> x11_root_position(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return std::nullopt;
  // A window mapped inside an ancestor not mapped yet (a reparenting window
  // manager's frame before it is placed) is not where it will stand.
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
  return X11Point{x, y};
}

bool x11_is_expose(const void* xcb_event) {
  const auto* ev = static_cast<const xcb_generic_event_t*>(xcb_event);
  return ev && (ev->response_type & 0x7f) == XCB_EXPOSE;
}

}  // namespace velmora::platform
