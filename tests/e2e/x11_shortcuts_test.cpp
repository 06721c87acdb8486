// Global shortcuts on a real X server (run under xvfb-run): grabs with the lock
// variants, auto-repeat filtering, and a combination held by another client.
#include <gtest/gtest.h>

#include "platform/x11_shortcuts.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace velmora::platform {
namespace {

constexpr uint8_t CS = host::kControl | host::kShift;

class X11ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Xvfb resets itself when its last client leaves; one connection held for
    // the whole run keeps the next test from meeting a server mid-reset.
    static Display* keeper = XOpenDisplay(nullptr);
    ASSERT_NE(keeper, nullptr) << "needs an X server (xvfb-run)";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "needs an X server (xvfb-run)";
    root_ = DefaultRootWindow(dpy_);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  xcb_key_press_event_t key(uint8_t type, const char* keysym, uint16_t state, Window window = 0) {
    xcb_key_press_event_t ev{};
    ev.response_type = type;
    ev.detail = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
    ev.root = static_cast<xcb_window_t>(root_);
    ev.event = static_cast<xcb_window_t>(window ? window : root_);
    ev.state = state;
    return ev;
  }
  std::optional<X11Shortcuts::KeyEvent> feed(X11Shortcuts& s, const xcb_key_press_event_t& ev) {
    return s.match_xcb_event(&ev);
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
};

TEST_F(X11ShortcutsTest, HeldKeyFiresOncePerPressWhateverTheLocks) {
  X11Shortcuts shortcuts(dpy_);
  const host::Shortcut s{CS, "F12"};
  ASSERT_TRUE(shortcuts.grab(s));
  ASSERT_TRUE(shortcuts.grab(s));  // grabbing our own shortcut again is fine
  const uint16_t ctrl_shift = ControlMask | ShiftMask;
  for (uint16_t locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    SCOPED_TRACE(locks);
    auto press = feed(shortcuts, key(XCB_KEY_PRESS, "F12", ctrl_shift | locks));
    ASSERT_TRUE(press);
    EXPECT_EQ(press->shortcut, s);
    EXPECT_EQ(press->state, host::KeyState::kPressed);
    // Detectable auto-repeat: further presses without a release are repeats.
    EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F12", ctrl_shift | locks)));
    EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F12", ctrl_shift | locks)));
    // The modifiers may be up before the key.
    auto release = feed(shortcuts, key(XCB_KEY_RELEASE, "F12", 0));
    ASSERT_TRUE(release);
    EXPECT_EQ(release->state, host::KeyState::kReleased);
    EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_RELEASE, "F12", 0)));
  }
}

TEST_F(X11ShortcutsTest, OtherKeysModifiersAndWindowsAreNotOurs) {
  X11Shortcuts shortcuts(dpy_);
  ASSERT_TRUE(shortcuts.grab({CS, "F12"}));
  ASSERT_TRUE(shortcuts.grab({host::kSuper, "KeyK"}));  // "cmd" is the Super (Mod4) modifier
  EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F11", ControlMask | ShiftMask)));
  EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F12", ControlMask)));
  EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F12", ControlMask | ShiftMask | Mod1Mask)));
  EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F12", ControlMask | ShiftMask, root_ + 1)));
  auto super = feed(shortcuts, key(XCB_KEY_PRESS, "k", Mod4Mask));
  ASSERT_TRUE(super);
  EXPECT_EQ(super->shortcut, (host::Shortcut{host::kSuper, "KeyK"}));
  xcb_generic_event_t expose{};
  expose.response_type = XCB_EXPOSE;
  EXPECT_FALSE(shortcuts.match_xcb_event(&expose));
  shortcuts.ungrab_all();
  EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F12", ControlMask | ShiftMask)));
}

TEST_F(X11ShortcutsTest, CombinationHeldByAnotherClientIsRefusedAndLeavesNothingGrabbed) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode f11 = XKeysymToKeycode(other, XStringToKeysym("F11"));
  // The other client holds only the NumLock variant: one refused variant is enough.
  XGrabKey(other, f11, ControlMask | Mod1Mask | Mod2Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  X11Shortcuts shortcuts(dpy_);
  auto refused = shortcuts.grab({host::kControl | host::kAlt, "F11"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "快捷键已被其他程序占用");
  EXPECT_FALSE(feed(shortcuts, key(XCB_KEY_PRESS, "F11", ControlMask | Mod1Mask)));

  // Our other variants were given back: the other client can take the plain one.
  static int other_error = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    other_error = e->error_code;
    return 0;
  });
  XGrabKey(other, f11, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(other_error, 0);
  XCloseDisplay(other);  // releases its grabs
  EXPECT_TRUE(shortcuts.grab({host::kControl | host::kAlt, "F11"}));
}

// F13 to F24 (sent by macro pads) usually have no keysym on Linux: they are
// grabbed on their evdev key codes.
TEST_F(X11ShortcutsTest, HighFunctionKeysAreGrabbedOnTheirKeyCodes) {
  X11Shortcuts shortcuts(dpy_);
  for (int n = 13; n <= 24; ++n) {
    const std::string name = "F" + std::to_string(n);
    SCOPED_TRACE(name);
    ASSERT_TRUE(shortcuts.grab({host::kControl, name}));
    KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(name.c_str()));
    if (code == 0) code = static_cast<KeyCode>(191 + n - 13);
    xcb_key_press_event_t ev = key(XCB_KEY_PRESS, "a", ControlMask);
    ev.detail = code;
    auto press = feed(shortcuts, ev);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->shortcut, (host::Shortcut{host::kControl, name}));
  }
}

TEST_F(X11ShortcutsTest, KeysWithoutAKeyCodeAreRefused) {
  X11Shortcuts shortcuts(dpy_);
  EXPECT_FALSE(shortcuts.grab({0, "NumpadAdd"}));
  EXPECT_FALSE(shortcuts.grab({0, "F25"}));
}

TEST(X11KeysymName, CodesOfTheHotkeyTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"KeyA", "a"},       {"KeyZ", "z"},          {"Digit0", "0"},         {"F1", "F1"},
      {"F24", "F24"},      {"Quote", "apostrophe"}, {"Backquote", "grave"}, {"Enter", "Return"},
      {"PageUp", "Prior"}, {"PageDown", "Next"},   {"ArrowLeft", "Left"},   {"Backspace", "BackSpace"},
      {"F0", ""},          {"F25", ""},            {"F05", ""},             {"Keya", ""},
      {"NumpadAdd", ""}};
  for (auto [code, name] : cases) EXPECT_EQ(x11_keysym_name(code), name) << code;
}

}  // namespace
}  // namespace velmora::platform
