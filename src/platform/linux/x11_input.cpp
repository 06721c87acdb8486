#include "platform/x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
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
// Clients read key map changes late: Chromium was seen typing a spare key
// code's previous character seconds after the code had been cleared and mapped
// anew. So a character keeps its spare key code for as long as the injector
// lives (the codes have no physical key, nothing else types them), and a code
// is handed to another character only when every spare is taken: the one used
// longest ago, and not before this long after its last use.
constexpr auto kRemapSettle = std::chrono::milliseconds(1000);
// How long a batch that changed the key map waits before its first event.
constexpr auto kMapSettle = std::chrono::milliseconds(100);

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
  struct SpareUse {
    KeySym sym = NoSymbol;
    std::chrono::steady_clock::time_point last_used{};
  };
  std::map<KeyCode, SpareUse> spare_map;  // spare key codes this injector has mapped
  std::chrono::steady_clock::time_point cached_at{};
  bool has_cache = false;

  ~Impl() {
    if (!dpy) return;
    ErrorTrap trap(dpy);
    for (const auto& [kc, use] : spare_map) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, kc, 2, none, 1);
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  // The spare key code that types `sym`, mapping one when needed: a code that
  // already types it, else a code without any keysym, else (every spare taken)
  // the code used longest ago outside `batch`, once it has settled. 0 when
  // every spare is taken by this batch.
  KeyCode spare_for(KeySym sym, std::vector<KeyCode>& free_codes, bool& free_read,
                    const std::vector<KeyCode>& batch, KeySym& had) {
    for (const auto& [kc, use] : spare_map)
      if (use.sym == sym) {
        had = sym;
        return kc;
      }
    KeyCode kc = 0;
    if (!free_read) {
      free_codes = spare_keycodes();
      free_read = true;
    }
    if (!free_codes.empty()) {
      kc = free_codes.front();
      free_codes.erase(free_codes.begin());
    } else {
      auto oldest = spare_map.end();
      for (auto it = spare_map.begin(); it != spare_map.end(); ++it) {
        if (std::find(batch.begin(), batch.end(), it->first) != batch.end()) continue;
        if (oldest == spare_map.end() || it->second.last_used < oldest->second.last_used) oldest = it;
      }
      if (oldest == spare_map.end()) return 0;
      auto settled = oldest->second.last_used + kRemapSettle;
      if (settled > std::chrono::steady_clock::now()) std::this_thread::sleep_until(settled);
      kc = oldest->first;
    }
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(dpy, kc, 2, both, 1);
    XSync(dpy, False);
    spare_map[kc] = {sym, {}};
    return kc;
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

  InjectResult send(const std::vector<InputEvent>& events, const host::InjectGate& gate) {
    if (!open()) return {0, host::kInjectUnavailable};
    ErrorTrap trap(dpy);
    InjectResult result;
    auto is_key = [](const InputEvent& e) {
      return e.kind == InputEvent::Kind::kKeysym || e.kind == InputEvent::Kind::kCodePoint;
    };
    auto sym_of = [](const InputEvent& e) {
      return e.kind == InputEvent::Kind::kKeysym ? KeySym(e.keysym) : host::keysym_of_code_point(e.code_point);
    };
    std::vector<KeyCode> free_codes;
    bool free_read = false;
    size_t next_piece = 0;  // where the next piece starts
    // The batch goes out in segments: each maps every key code it needs before
    // its first event (and waits kMapSettle when it changed the map, so that
    // clients read the new map before its keys arrive); a segment ends where
    // the spares run out, and the next one takes settled codes back.
    for (size_t at = 0; at < events.size();) {
      std::map<KeySym, KeyCode> codes;
      std::vector<KeyCode> segment;  // spare key codes this segment types on
      bool mapped_any = false;
      size_t end = at;
      for (; end < events.size(); ++end) {
        if (!is_key(events[end])) continue;
        KeySym sym = sym_of(events[end]);
        if (codes.count(sym)) continue;
        KeyCode kc = plain_keycode(sym);
        if (!kc) {
          KeySym had = NoSymbol;
          kc = spare_for(sym, free_codes, free_read, segment, had);
          if (!kc) break;
          if (std::find(segment.begin(), segment.end(), kc) == segment.end()) segment.push_back(kc);
          mapped_any = mapped_any || had != sym;
        }
        codes[sym] = kc;
      }
      if (end == at) ++end;  // no key code to be had at all: the event is not sent
      if (mapped_any) std::this_thread::sleep_for(kMapSettle);
      for (size_t i = at; i < end; ++i) {
        if (i == next_piece) {
          next_piece = host::piece_end(events, i);
          if (gate) {
            // A round trip first: a display that stalled answers only once
            // it runs again (and has taken every earlier piece), and the
            // gate judges the rest at that moment.
            XSync(dpy, False);
            if (!gate()) {
              result.held_back = true;
              result.error = trap.error();
              return result;
            }
          }
          ++result.done;
        }
        const InputEvent& e = events[i];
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
            auto it = codes.find(sym_of(e));
            if (it != codes.end() && it->second) ok = XTestFakeKeyEvent(dpy, it->second, e.press ? True : False, CurrentTime);
            break;
          }
        }
        if (ok) ++result.sent;
      }
      XSync(dpy, False);
      auto now = std::chrono::steady_clock::now();
      for (KeyCode kc : segment) spare_map[kc].last_used = now;
      at = end;
    }
    result.error = trap.error();
    if (!result.error && result.sent < events.size()) result.error = host::kInjectUnavailable;
    return result;
  }
};

X11InputInjector::X11InputInjector() : impl_(std::make_unique<Impl>()) {}
X11InputInjector::~X11InputInjector() = default;

ScreenRect X11InputInjector::monitor() { return impl_->monitor(); }

InjectResult X11InputInjector::send(const std::vector<InputEvent>& events, const host::InjectGate& gate) {
  return impl_->send(events, gate);
}

}  // namespace velmora::platform
