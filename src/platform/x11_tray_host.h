#pragma once
// Whether a system-tray host of the freedesktop system-tray protocol (an
// XEmbed tray: trayer, stalonetray, most panels' tray areas) runs on the
// display's default screen. Neither Qt nor Xlib headers leak from here.
//
// Threads: the thread that owns `display`. One round trip to the X server.
namespace velmora::platform {

// True while some client owns the selection _NET_SYSTEM_TRAY_S<screen> of the
// default screen. `display` is an Xlib Display*.
bool x11_tray_host_present(void* display);

}  // namespace velmora::platform
