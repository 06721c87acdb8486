#include "platform/x11_shortcuts.h"

#include "platform/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <map>

namespace velmora::platform {

namespace {

// Locks that must not change whether a shortcut fires.
constexpr unsigned kIgnoredLocks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevantMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// The error handler is process-wide; grabs happen on the main thread only.
int g_grab_error = 0;
int record_grab_error(Display*, XErrorEvent* e) {
  if (!g_grab_error) g_grab_error = e->error_code;
  return 0;
}

unsigned to_x_mask(uint8_t mods) {
  unsigned m = 0;
  if (mods & host::kAlt) m |= Mod1Mask;
  if (mods & host::kControl) m |= ControlMask;
  if (mods & host::kShift) m |= ShiftMask;
  if (mods & host::kSuper) m |= Mod4Mask;
  return m;
}

// F13 to F24 have no keysym in the usual Linux keymaps: the keys (and the
// macro pads that send them) arrive on the evdev key codes KEY_F13..KEY_F24,
// which X numbers 191 to 202. 0 for any other code or a server without them.
KeyCode function_key_fallback(Display* dpy, const std::string& code) {
  if (code.size() != 3 || code[0] != 'F') return 0;
  const int n = (code[1] - '0') * 10 + (code[2] - '0');
  if (n < 13 || n > 24) return 0;
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  const int keycode = 191 + (n - 13);
  return keycode >= min && keycode <= max ? static_cast<KeyCode>(keycode) : 0;
}

}  // namespace

std::string x11_keysym_name(const std::string& code) {
  static const std::map<std::string, std::string> kNamed = {
      {"Quote", "apostrophe"}, {"Comma", "comma"},         {"Minus", "minus"},
      {"Period", "period"},    {"Slash", "slash"},         {"Semicolon", "semicolon"},
      {"Equal", "equal"},      {"BracketLeft", "bracketleft"}, {"Backslash", "backslash"},
      {"BracketRight", "bracketright"}, {"Backquote", "grave"}, {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},   {"ArrowLeft", "Left"},      {"ArrowRight", "Right"},
      {"Tab", "Tab"},          {"Escape", "Escape"},       {"Delete", "Delete"},
      {"End", "End"},          {"Home", "Home"},           {"Space", "space"},
      {"Enter", "Return"},     {"PageUp", "Prior"},        {"PageDown", "Next"},
      {"Backspace", "BackSpace"}};
  if (auto it = kNamed.find(code); it != kNamed.end()) return it->second;
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return code.substr(5);
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0') {
    int n = 0;
    for (size_t i = 1; i < code.size(); ++i) {
      if (code[i] < '0' || code[i] > '9') return {};
      n = n * 10 + (code[i] - '0');
    }
    if (n >= 1 && n <= 24) return code;
  }
  return {};
}

X11Shortcuts::X11Shortcuts(void* display) : display_(display) {
  auto* dpy = static_cast<Display*>(display_);
  root_ = DefaultRootWindow(dpy);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
}

X11Shortcuts::~X11Shortcuts() { ungrab_all(); }

// Xlib defines `Status` as a macro: spell the result type out.
Result<void> X11Shortcuts::grab(const host::Shortcut& shortcut) {
  for (const Grab& g : grabs_)
    if (g.shortcut == shortcut) return ok();
  auto* dpy = static_cast<Display*>(display_);
  const std::string name = x11_keysym_name(shortcut.code);
  const KeySym sym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (keycode == 0 && !name.empty()) keycode = function_key_fallback(dpy, shortcut.code);
  if (keycode == 0) return fail("这个键盘上没有该按键");
  const unsigned mask = to_x_mask(shortcut.modifiers);

  std::lock_guard handler_lock(x11_error_handler_mutex());
  XSync(dpy, False);
  g_grab_error = 0;
  XErrorHandler previous = XSetErrorHandler(record_grab_error);
  for (unsigned lock : kIgnoredLocks)
    XGrabKey(dpy, keycode, mask | lock, root_, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  const int error = g_grab_error;
  if (error) {
    // A refused variant leaves the others grabbed; give all of them back.
    for (unsigned lock : kIgnoredLocks) XUngrabKey(dpy, keycode, mask | lock, root_);
    XSync(dpy, False);
  }
  XSetErrorHandler(previous);
  if (error == BadAccess) return fail("快捷键已被其他程序占用");
  if (error) return fail("快捷键注册失败（X 错误 " + std::to_string(error) + "）");
  grabs_.push_back({shortcut, keycode, mask});
  return ok();
}

void X11Shortcuts::ungrab_all() {
  if (grabs_.empty()) return;
  auto* dpy = static_cast<Display*>(display_);
  for (const Grab& g : grabs_)
    for (unsigned lock : kIgnoredLocks) XUngrabKey(dpy, g.keycode, g.mask | lock, root_);
  XFlush(dpy);
  grabs_.clear();
}

std::optional<X11Shortcuts::KeyEvent> X11Shortcuts::match_xcb_event(const void* xcb_event) {
  const auto* ev = static_cast<const xcb_generic_event_t*>(xcb_event);
  const uint8_t type = ev->response_type & 0x7f;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return std::nullopt;
  const auto* key = static_cast<const xcb_key_press_event_t*>(xcb_event);
  if (key->event != root_) return std::nullopt;  // the window's own keys are not ours
  const unsigned state = key->state & kRelevantMask;
  const bool press = type == XCB_KEY_PRESS;
  for (Grab& g : grabs_) {
    if (g.keycode != key->detail) continue;
    if (press) {
      if (g.mask != state) continue;
      if (g.held) return std::nullopt;  // auto-repeat of a held key
      g.held = true;
      return KeyEvent{g.shortcut, host::KeyState::kPressed};
    }
    // Modifiers may already be up when the key is released: match the key alone.
    if (!g.held) continue;
    g.held = false;
    return KeyEvent{g.shortcut, host::KeyState::kReleased};
  }
  return std::nullopt;
}

}  // namespace velmora::platform
