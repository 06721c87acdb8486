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

}  // namespace velmora::platform
