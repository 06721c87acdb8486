// The window-manager hints and the tray-host check of the platform layer on a
// real X server (run under xvfb_run.sh): the property a window carries before
// it is mapped, the client message a window manager receives for a mapped
// one, and the tray selection's owner.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/x11_tray_host.h"
#include "platform/x11_window_state.h"

namespace velmora::platform {
namespace {

class X11Hints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Xvfb resets itself when its last client leaves; one connection held for
    // the whole run keeps the next test from meeting a server mid-reset.
    static Display* keeper = XOpenDisplay(nullptr);
    ASSERT_NE(keeper, nullptr) << "needs an X server (xvfb_run.sh)";
    app_ = XOpenDisplay(nullptr);
    wm_ = XOpenDisplay(nullptr);
    ASSERT_TRUE(app_ && wm_);
    window_ = XCreateSimpleWindow(app_, DefaultRootWindow(app_), 0, 0, 50, 50, 0, 0, 0);
    XSync(app_, False);
  }
  void TearDown() override {
    if (app_) XCloseDisplay(app_);
    if (wm_) XCloseDisplay(wm_);
  }
  Atom atom(const char* name) { return XInternAtom(wm_, name, False); }
  // The window's _NET_WM_STATE as the window manager would read it.
  std::vector<Atom> states() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(wm_, window_, atom("_NET_WM_STATE"), 0, 1024, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      const auto* a = reinterpret_cast<const Atom*>(data);
      out.assign(a, a + count);
      XFree(data);
    }
    return out;
  }

  Display* app_ = nullptr;
  Display* wm_ = nullptr;
  Window window_ = 0;
};

// Before a map: both states join what the property already holds, once.
TEST_F(X11Hints, AnUnmappedWindowCarriesBothStatesBesideItsOwn) {
  const Atom above = atom("_NET_WM_STATE_ABOVE");
  XChangeProperty(app_, window_, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);
  x11_skip_taskbar_and_pager(app_, window_, false);
  x11_skip_taskbar_and_pager(app_, window_, false);
  XSync(app_, False);
  const std::vector<Atom> want = {above, atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER")};
  EXPECT_EQ(states(), want);
}

// Mapped again after the program's own hide: both states alone, whatever the
// withdrawn window's property still held, and the one request is the write
// (no read of the property: that would be a round trip before every show).
TEST_F(X11Hints, AWindowShownAgainCarriesBothStatesWrittenWithoutARead) {
  x11_skip_taskbar_and_pager(app_, window_, false);  // the first show; interns the atoms
  const Atom stale[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_HIDDEN")};
  XChangeProperty(wm_, window_, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(stale), 2);
  XSync(wm_, False);
  XSync(app_, False);
  const unsigned long before = XNextRequest(app_);
  x11_skip_taskbar_and_pager_on_remap(app_, window_);
  EXPECT_EQ(XNextRequest(app_) - before, 1u);
  XSync(app_, False);
  const std::vector<Atom> want = {atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER")};
  EXPECT_EQ(states(), want);
}

// A mapped window: the window manager (here this test's second connection,
// holding the root's substructure redirect) gets the EWMH request to add the
// states: both skip states, or the above state of a window that stays on top.
TEST_F(X11Hints, AMappedWindowAsksTheWindowManagerToAddItsStates) {
  XSelectInput(wm_, DefaultRootWindow(wm_), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(wm_, False);
  const struct {
    const char* what;
    void (*ask)(Display*, Window);
    const char* first;
    const char* second;  // none: 0 in the message
  } cases[] = {
      {"skip taskbar and pager", [](Display* d, Window w) { x11_skip_taskbar_and_pager(d, w, true); },
       "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"},
      {"stay above", [](Display* d, Window w) { x11_ask_to_stay_above(d, w); }, "_NET_WM_STATE_ABOVE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.ask(app_, window_);
    XEvent ev{};
    bool got = false;
    for (int i = 0; i < 100 && !got; ++i) {
      XSync(wm_, False);
      while (!got && XPending(wm_)) {
        XNextEvent(wm_, &ev);
        got = ev.type == ClientMessage;
      }
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(ev.xclient.window, window_);
    EXPECT_EQ(ev.xclient.message_type, atom("_NET_WM_STATE"));
    EXPECT_EQ(ev.xclient.format, 32);
    EXPECT_EQ(ev.xclient.data.l[0], 1);  // _NET_WM_STATE_ADD
    EXPECT_EQ(static_cast<Atom>(ev.xclient.data.l[1]), atom(c.first));
    EXPECT_EQ(static_cast<Atom>(ev.xclient.data.l[2]), c.second ? atom(c.second) : None);
    EXPECT_EQ(ev.xclient.data.l[3], 1);  // from an application
    EXPECT_TRUE(states().empty());       // the window manager, not the program, writes the property now
  }
}

TEST_F(X11Hints, ATrayHostIsTheOwnerOfTheScreensTraySelection) {
  EXPECT_FALSE(x11_tray_host_present(app_));
  const Window tray = XCreateSimpleWindow(wm_, DefaultRootWindow(wm_), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(wm_))).c_str());
  XSetSelectionOwner(wm_, selection, tray, CurrentTime);
  XSync(wm_, False);
  EXPECT_TRUE(x11_tray_host_present(app_));
  XDestroyWindow(wm_, tray);  // the owner's window gone: the selection is free again
  XSync(wm_, False);
  EXPECT_FALSE(x11_tray_host_present(app_));
}

// Where the server has a window is told only once the window is viewable: a
// reparenting window manager maps the window inside its frame before it
// places that frame and maps it, and the frame's corner then is no place the
// window will stand (a window moved there would stay there).
TEST_F(X11Hints, TheRootPositionIsToldOnlyForAViewableWindow) {
  struct Case {
    const char* what;
    bool framed;        // taken into a frame the window manager made
    bool window_mapped;
    bool frame_mapped;  // the window manager has placed and mapped its frame
    std::optional<X11Point> told;
  };
  const Case cases[] = {
      {"mapped on the root window", false, true, false, X11Point{40, 30}},
      {"never mapped", false, false, false, std::nullopt},
      {"mapped inside a frame not placed or mapped yet", true, true, false, std::nullopt},
      {"mapped inside a frame placed and mapped", true, true, true, X11Point{640, 330}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Window window = XCreateSimpleWindow(app_, DefaultRootWindow(app_), 40, 30, 50, 50, 0, 0, 0);
    Window frame = 0;
    XSync(app_, False);
    if (c.framed) {
      // The window manager's frame, made at the root's corner, the window
      // taken into it, then (when it is placed) moved and mapped.
      frame = XCreateSimpleWindow(wm_, DefaultRootWindow(wm_), 0, 0, 60, 60, 0, 0, 0);
      XReparentWindow(wm_, window, frame, 0, 0);
      if (c.window_mapped) XMapWindow(wm_, window);
      if (c.frame_mapped) {
        XMoveWindow(wm_, frame, 640, 330);
        XMapWindow(wm_, frame);
      }
      XSync(wm_, False);
    } else if (c.window_mapped) {
      XMapWindow(app_, window);
      XSync(app_, False);
    }
    const std::optional<X11Point> told = x11_root_position(app_, window);
    EXPECT_EQ(told.has_value(), c.told.has_value());
    if (told && c.told) {
      EXPECT_EQ(told->x, c.told->x);
      EXPECT_EQ(told->y, c.told->y);
    }
    if (frame) XDestroyWindow(wm_, frame);  // and the window inside it
    else XDestroyWindow(app_, window);
    XSync(wm_, False);
    XSync(app_, False);
  }
}

}  // namespace
}  // namespace velmora::platform
