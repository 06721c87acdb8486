/*
 * Looks for an owner of the screen's tray selection, `_NET_SYSTEM_TRAY_S0` for screen 0; no owner
 * or a null display gives false.
 */
#include "platform/x11_tray_host.h"

#include <X11/Xlib.h>

#include <string>

namespace velmora::platform {

bool x11_tray_host_present(void* display) {
  auto* dpy = static_cast<Display*>(display);
  if (!dpy) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  const Atom selection = XInternAtom(dpy, name.c_str(), False);
  return XGetSelectionOwner(dpy, selection) != None;
}

}  // namespace velmora::platform
