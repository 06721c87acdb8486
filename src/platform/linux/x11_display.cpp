/*
 * Probes whether the X display can be opened, shares one lock for Xlib's process-wide error
 * handler, and ends the process when the connection breaks.
 */
#include "platform/x11_display.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>

namespace velmora::platform {

bool x11_display_reachable(std::string& why) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    why = "没有可用的显示（DISPLAY 未设置）";
    return false;
  }
  Display* dpy = XOpenDisplay(name);
  if (!dpy) {
    why = std::string("无法连接到显示 ") + name;
    return false;
  }
  XCloseDisplay(dpy);
  return true;
}

std::mutex& x11_error_handler_mutex() {
  static std::mutex mu;
  return mu;
}

namespace {

std::atomic<void (*)()> g_connection_lost{nullptr};

// `_Exit` skips atexit handlers and static destructors, so whatever must still happen has to be
// done inside `lost`.
int connection_lost(Display*) {
  if (void (*lost)() = g_connection_lost.load()) lost();
  std::_Exit(1);
}

}  // namespace

void on_x11_connection_lost(void (*lost)()) {
  g_connection_lost = lost;
  XSetIOErrorHandler(connection_lost);
}

}  // namespace velmora::platform
