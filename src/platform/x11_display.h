#pragma once
// Whether an X display can be reached, asked before the GUI toolkit starts
// (which would abort the process instead of answering). Any thread.
#include <mutex>
#include <string>

namespace velmora::platform {

// True when the display named by DISPLAY accepts a connection; otherwise false
// with the reason for the user in `why`.
bool x11_display_reachable(std::string& why);

// Held by every piece of the program that swaps Xlib's process-wide error
// handler, for as long as its own handler is installed.
std::mutex& x11_error_handler_mutex();

// Makes `lost` Xlib's process-wide I/O error handler: it runs on whichever
// thread first finds an X connection of the process broken (the X server
// ended), and must end the process itself; should it return, the process
// ends with status 1 at once. Xlib's own handler (and the GUI toolkit's,
// which it replaces: call this after the toolkit made its connection) ends
// the process with exit(1), which runs the static destructors under threads
// that still work. Any thread.
void on_x11_connection_lost(void (*lost)());

}  // namespace velmora::platform
