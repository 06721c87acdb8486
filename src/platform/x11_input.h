#pragma once
// Synthetic mouse and keyboard input on this machine's X display for the
// remote page's real-control mode (host::InputInjector).
//
// The injector has its own X connection to $DISPLAY, opened on first use and
// retried at most every few seconds while it cannot be opened; it is used only
// by the LAN server's request thread, one batch at a time. Events go out
// through XTest; absolute positions refer to the XRandR monitor marked
// primary, else the first monitor, else the whole screen. Characters without
// a key of their own are typed on spare key codes (codes without any keysym)
// mapped to their keysym. A character keeps its code while the injector lives,
// since clients read map changes late and would type a reused code's old
// character; only when every spare is taken is the code used longest ago (at
// least a second before) mapped anew. The codes are cleared when the injector
// ends. X errors are caught for the batch only, under x11_error_handler_mutex().
//
// Under Wayland the X display is Xwayland: injected input reaches only X
// clients, never other programs.
#include <chrono>
#include <memory>

#include <vector>

#include "host/input_injector.h"

namespace velmora::platform {

class X11InputInjector final : public host::InputInjector {
 public:
  X11InputInjector();
  ~X11InputInjector() override;
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  host::ScreenRect monitor() override;
  // sent: events the display accepted; error 0, host::kInjectUnavailable
  // without a usable display or XTest, else the first X error code of the batch.
  host::InjectResult send(const std::vector<host::InputEvent>& events, const host::InjectGate& gate) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
