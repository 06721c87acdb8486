#include "platform/x11_window_state.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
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

// The EWMH request to the window manager to add `first` (and `second`, when
// not None) to a mapped window's states.
void ask_to_add_states(Display* dpy, Window window, Atom first, Atom second) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = kNetWmStateAdd;
  ev.xclient.data.l[1] = static_cast<long>(first);
  ev.xclient.data.l[2] = static_cast<long>(second);
  ev.xclient.data.l[3] = kSourceApplication;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
}

}  // namespace

void x11_skip_taskbar_and_pager(void* display, unsigned long window, bool mapped) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return;
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  const Atom skip[] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                       XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
  if (mapped) return ask_to_add_states(dpy, window, skip[0], skip[1]);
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

void x11_ask_to_stay_above(void* display, unsigned long window) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy || !window) return;
  ask_to_add_states(dpy, window, XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False), None);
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

namespace {

// Whether a compositing manager owns the screen of `root` (_NET_WM_CM_S<n>).
bool compositing_manager_runs(xcb_connection_t* c, xcb_window_t root) {
  int screen = 0;
  for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++screen)
    if (it.data->root == root) break;
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  free(atom);
  if (selection == XCB_ATOM_NONE) return false;  // never interned: nobody owns it
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool runs = owner && owner->owner != XCB_WINDOW_NONE;
  free(owner);
  return runs;
}

// A 32-bit window's size and root, when a compositing manager draws the
// screen; none otherwise, for an empty window, or when it is gone. Without a
// compositing manager a window is drawn into the screen's own pixels, which
// carry no alpha: only a redirected window has pixels of its own to read.
struct Redirected {
  uint16_t width = 0, height = 0;
  xcb_window_t root = XCB_WINDOW_NONE;
};

std::optional<Redirected> redirected_with_alpha(xcb_connection_t* c, xcb_window_t window) {
  xcb_generic_error_t* error = nullptr;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error);
  free(error);
  if (!geometry) return std::nullopt;
  const uint8_t depth = geometry->depth;
  const Redirected found{geometry->width, geometry->height, geometry->root};
  free(geometry);
  if (depth != 32 || found.width == 0 || found.height == 0 || !compositing_manager_runs(c, found.root))
    return std::nullopt;
  return found;
}

}  // namespace

bool x11_window_shows_anything(void* connection, unsigned long window) {
  auto* c = static_cast<xcb_connection_t*>(connection);
  if (!c || !window) return true;
  const std::optional<Redirected> r = redirected_with_alpha(c, static_cast<xcb_window_t>(window));
  if (!r) return true;
  const uint16_t width = r->width, height = r->height;
  xcb_generic_error_t* error = nullptr;
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(window), 0, 0, width, height, ~0u),
      &error);
  free(error);
  if (!image) return true;
  const uint8_t* data = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  // 32 bits a pixel, the alpha in the top byte of each pixel's value.
  const int alpha_at = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? 3 : 0;
  bool shows = length < static_cast<int>(width) * height * 4;  // not what was asked: cannot tell
  for (int i = alpha_at; !shows && i < length; i += 4) shows = data[i] != 0;
  free(image);
  return shows;
}

namespace {

// How many of `window`'s opaque pixels there are and how many of them the
// root window shows at its place; none when it cannot tell.
struct ScreenMatch {
  long opaque = 0;
  long on_screen = 0;
};

std::optional<ScreenMatch> screen_match(void* connection, unsigned long window) {
  auto* c = static_cast<xcb_connection_t*>(connection);
  if (!c || !window) return std::nullopt;
  const auto w = static_cast<xcb_window_t>(window);
  const std::optional<Redirected> r = redirected_with_alpha(c, w);
  if (!r) return std::nullopt;
  const uint16_t width = r->width, height = r->height;
  const xcb_window_t root = r->root;
  xcb_generic_error_t* error = nullptr;
  xcb_translate_coordinates_reply_t* at =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), &error);
  free(error);
  if (!at) return std::nullopt;
  const int x = at->dst_x, y = at->dst_y;
  free(at);
  const xcb_screen_t* screen = nullptr;
  for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
    if (it.data->root == root) screen = it.data;
  if (!screen) return std::nullopt;
  // The part of the window on the screen.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + width, static_cast<int>(screen->width_in_pixels));
  const int y1 = std::min(y + height, static_cast<int>(screen->height_in_pixels));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const auto image_of = [c](xcb_drawable_t d, int ix, int iy, int iw, int ih) {
    xcb_generic_error_t* e = nullptr;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<int16_t>(ix), static_cast<int16_t>(iy),
                      static_cast<uint16_t>(iw), static_cast<uint16_t>(ih), ~0u),
        &e);
    free(e);
    return image;
  };
  const int iw = x1 - x0, ih = y1 - y0;
  xcb_get_image_reply_t* mine = image_of(w, x0 - x, y0 - y, iw, ih);
  if (!mine) return std::nullopt;
  xcb_get_image_reply_t* shown = image_of(root, x0, y0, iw, ih);
  if (!shown) {
    free(mine);
    return std::nullopt;
  }
  const uint8_t* a = xcb_get_image_data(mine);
  const uint8_t* b = xcb_get_image_data(shown);
  const int pixels = iw * ih;
  const int bytes_b = xcb_get_image_data_length(shown) / std::max(pixels, 1);
  std::optional<ScreenMatch> answer;  // none unless both images are what was asked
  if (xcb_get_image_data_length(mine) >= pixels * 4 && (bytes_b == 4 || bytes_b == 3) &&
      xcb_get_image_data_length(shown) >= pixels * bytes_b) {
    const bool lsb = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // A 32-bit pixel's colour bytes and its alpha byte, in the server's order.
    const int alpha_at = lsb ? 3 : 0, colour_at = lsb ? 0 : 1;
    long opaque = 0, on_screen = 0;
    for (int i = 0; i < pixels; ++i) {
      const uint8_t* p = a + i * 4;
      if (p[alpha_at] != 0xff) continue;
      ++opaque;
      const uint8_t* q = b + i * bytes_b + (bytes_b == 4 ? colour_at : 0);
      int off = 0;
      for (int k = 0; k < 3; ++k) off = std::max(off, std::abs(int(p[colour_at + k]) - int(q[k])));
      if (off <= 2) ++on_screen;
    }
    answer = ScreenMatch{opaque, on_screen};
  }
  free(mine);
  free(shown);
  return answer;
}

}  // namespace

bool x11_screen_shows_window(void* connection, unsigned long window) {
  const std::optional<ScreenMatch> m = screen_match(connection, window);
  return !m || m->opaque == 0 || m->on_screen * 2 >= m->opaque;
}

bool x11_screen_hides_window(void* connection, unsigned long window) {
  const std::optional<ScreenMatch> m = screen_match(connection, window);
  // Nearly none: where the window stood above another, only the pixels it
  // did not cover showed it; a few of the window's pixels may be the same
  // colour as what is under them.
  return !m || m->opaque == 0 || m->on_screen * 16 < m->opaque;
}

unsigned long x11_frame_of(void* connection, unsigned long window) {
  auto* c = static_cast<xcb_connection_t*>(connection);
  if (!c || !window) return 0;
  auto w = static_cast<xcb_window_t>(window);
  for (int level = 0; level < 8; ++level) {
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), &error);
    free(error);
    if (!tree) return 0;
    const xcb_window_t parent = tree->parent, root = tree->root;
    free(tree);
    if (parent == XCB_WINDOW_NONE) return 0;
    if (parent == root) return w == static_cast<xcb_window_t>(window) ? 0 : w;
    w = parent;
  }
  return 0;
}

void x11_make_transparent(void* connection, unsigned long window) {
  auto* c = static_cast<xcb_connection_t*>(connection);
  if (!c || !window) return;
  static constexpr char kName[] = "_NET_WM_WINDOW_OPACITY";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
  if (!atom) return;
  const uint32_t opacity = 0;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window), atom->atom, XCB_ATOM_CARDINAL, 32,
                      1, &opacity);
  free(atom);
  xcb_flush(c);
}

bool x11_is_expose(const void* xcb_event) {
  const auto* ev = static_cast<const xcb_generic_event_t*>(xcb_event);
  return ev && (ev->response_type & 0x7f) == XCB_EXPOSE;
}

}  // namespace velmora::platform
