#include "platform/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11_display.h"

namespace velmora::platform {

using host::InjectResult;
using host::InputEvent;
using host::ScreenRect;

namespace {

constexpr auto kReopenPause = std::chrono::seconds(3);
constexpr auto kMonitorCacheLife = std::chrono::seconds(2);
// Clients fetch the key map when they see the change, possibly well after the
// keys were sent: a batch's spare key codes keep their keysyms until the next
// batch (at least this long), so that a slow client still reads the mapped ones.
constexpr auto kRemapSettle = std::chrono::milliseconds(250);

Display* g_trap_display = nullptr;  // under x11_error_handler_mutex()
XErrorHandler g_trap_previous = nullptr;
int g_trap_error = 0;

int trap_error(Display* dpy, XErrorEvent* ev) {
  if (dpy != g_trap_display) return g_trap_previous ? g_trap_previous(dpy, ev) : 0;
  if (!g_trap_error) g_trap_error = ev->error_code;
  return 0;
}

// Catches the X errors of one display while alive.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : lock_(x11_error_handler_mutex()) {
    g_trap_display = dpy;
    g_trap_error = 0;
    g_trap_previous = XSetErrorHandler(trap_error);
  }
  ~ErrorTrap() {
    XSetErrorHandler(g_trap_previous);
    g_trap_display = nullptr;
  }
  int error() const { return g_trap_error; }

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace

struct X11InputInjector::Impl {
  Display* dpy = nullptr;
  std::chrono::steady_clock::time_point next_open_try{};
  ScreenRect cached{};
  std::vector<KeyCode> left_mapped;  // spare key codes the last batch mapped
  std::chrono::steady_clock::time_point mapped_at{};
  std::chrono::steady_clock::time_point cached_at{};
  bool has_cache = false;

  ~Impl() {
    if (!dpy) return;
    clear_left_mapped();
    XCloseDisplay(dpy);
  }

  // Gives the previous batch's spare key codes back (no keysym).
  void clear_left_mapped() {
    if (left_mapped.empty()) return;
    auto since = std::chrono::steady_clock::now() - mapped_at;
    if (since < kRemapSettle) std::this_thread::sleep_for(kRemapSettle - since);
    ErrorTrap trap(dpy);
    for (KeyCode kc : left_mapped) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, kc, 2, none, 1);
    }
    XSync(dpy, False);
    left_mapped.clear();
  }

  bool open() {
    if (dpy) return true;
    auto now = std::chrono::steady_clock::now();
    if (now < next_open_try) return false;
    next_open_try = now + kReopenPause;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
      XCloseDisplay(d);
      return false;
    }
    dpy = d;
    return true;
  }

  ScreenRect query_monitor() {
    int screen = DefaultScreen(dpy);
    ScreenRect whole{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    int ev = 0, err = 0;
    if (!XRRQueryExtension(dpy, &ev, &err)) return whole;
    int count = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, RootWindow(dpy, screen), True, &count);
    if (!mons) return whole;
    ScreenRect out = whole;
    if (count > 0) {
      int pick = 0;
      for (int i = 0; i < count; ++i)
        if (mons[i].primary) {
          pick = i;
          break;
        }
      if (mons[pick].width > 0 && mons[pick].height > 0)
        out = {mons[pick].x, mons[pick].y, mons[pick].width, mons[pick].height};
    }
    XRRFreeMonitors(mons);
    return out;
  }

  ScreenRect monitor() {
    if (!open()) return {};
    auto now = std::chrono::steady_clock::now();
    if (!has_cache || now - cached_at > kMonitorCacheLife) {
      ErrorTrap trap(dpy);
      cached = query_monitor();
      cached_at = now;
      has_cache = true;
    }
    return cached;
  }

  // Key codes without any keysym, lowest first.
  std::vector<KeyCode> spare_keycodes() {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> out;
    if (!map) return out;
    for (int kc = min; kc <= max; ++kc) {
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && map[(kc - min) * per + k] == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
    return out;
  }

  // The key code whose first level types `sym`, or 0.
  KeyCode plain_keycode(KeySym sym) {
    KeyCode kc = XKeysymToKeycode(dpy, sym);
    if (kc && XkbKeycodeToKeysymCompat(kc) == sym) return kc;
    return 0;
  }
  KeySym XkbKeycodeToKeysymCompat(KeyCode kc) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, kc, 1, &per);
    KeySym first = syms && per > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return first;
  }

  InjectResult send(const std::vector<InputEvent>& events) {
    if (!open()) return {0, host::kInjectUnavailable};
    clear_left_mapped();
    ErrorTrap trap(dpy);
    InjectResult result;
    std::vector<KeyCode> spares;
    bool spares_read = false;
    std::map<KeySym, KeyCode> mapped;  // this batch's spare key codes
    auto restore = [&] {
      if (mapped.empty()) return;
      XSync(dpy, False);
      std::this_thread::sleep_for(kRemapSettle);
      for (const auto& [sym, kc] : mapped) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(dpy, kc, 2, none, 1);
      }
      XSync(dpy, False);
      for (const auto& [sym, kc] : mapped) spares.push_back(kc);
      mapped.clear();
    };
    auto keycode_for = [&](KeySym sym) -> KeyCode {
      if (KeyCode kc = plain_keycode(sym)) return kc;
      if (auto it = mapped.find(sym); it != mapped.end()) return it->second;
      if (!spares_read) {
        spares = spare_keycodes();
        spares_read = true;
      }
      if (spares.empty()) restore();  // every spare in use: let the typed ones settle, then reuse them
      if (spares.empty()) return 0;
      KeyCode kc = spares.front();
      spares.erase(spares.begin());
      KeySym both[2] = {sym, sym};
      XChangeKeyboardMapping(dpy, kc, 2, both, 1);
      XSync(dpy, False);
      mapped[sym] = kc;
      return kc;
    };
    for (const InputEvent& e : events) {
      int ok = 0;
      switch (e.kind) {
        case InputEvent::Kind::kMotion:
          ok = XTestFakeMotionEvent(dpy, DefaultScreen(dpy), e.x, e.y, CurrentTime);
          break;
        case InputEvent::Kind::kButton:
          ok = XTestFakeButtonEvent(dpy, e.button, e.press ? True : False, CurrentTime);
          break;
        case InputEvent::Kind::kKeysym:
        case InputEvent::Kind::kCodePoint: {
          KeySym sym = e.kind == InputEvent::Kind::kKeysym ? e.keysym : host::keysym_of_code_point(e.code_point);
          KeyCode kc = keycode_for(sym);
          if (kc) ok = XTestFakeKeyEvent(dpy, kc, e.press ? True : False, CurrentTime);
          break;
        }
      }
      if (ok) ++result.sent;
    }
    XSync(dpy, False);
    for (const auto& [sym, kc] : mapped) left_mapped.push_back(kc);
    if (!mapped.empty()) mapped_at = std::chrono::steady_clock::now();
    result.error = trap.error();
    if (!result.error && result.sent < events.size()) result.error = host::kInjectUnavailable;
    return result;
  }
};

X11InputInjector::X11InputInjector() : impl_(std::make_unique<Impl>()) {}
X11InputInjector::~X11InputInjector() = default;

ScreenRect X11InputInjector::monitor() { return impl_->monitor(); }

InjectResult X11InputInjector::send(const std::vector<InputEvent>& events) { return impl_->send(events); }

}  // namespace velmora::platform
