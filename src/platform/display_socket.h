#pragma once
// Whether a local X display is still there, asked without Xlib, without
// allocating and with async-signal-safe calls only: a crash or abort handler
// asks it to tell a display that went away from a fault of the program's own.
#include <sys/un.h>

#include <cstddef>

namespace velmora::platform {

// The socket a local display (":N", ":N.S", "unix:N") listens on: the
// server binds the abstract name and the file of the same name.
struct X11DisplaySocket {
  char path[sizeof(sockaddr_un::sun_path)] = {};
  std::size_t length = 0;  // 0: not a local display
};

// Made before a handler needs it (it reads the display name). `display` may be
// null.
X11DisplaySocket x11_display_socket(const char* display);

enum class X11DisplayState { answers, gone, unknown };

// The display's state as this process meets it:
// - the process holds connections to the display's socket: gone when any of
//   them is hung up or in error (the server closed it: it ended), answers
//   otherwise. A server of another session that took the same number since
//   is not asked.
// - it holds none (the toolkit's connect failed, or has not happened): a
//   fresh connection sends the X protocol's opening and waits up to
//   `wait_ms` for the server's first byte. A refused connect, a reset or an
//   end of stream is gone (a server being killed still takes a connect into
//   its backlog and resets it as it closes); any reply answers (also one
//   refusing this client); no reply within the wait is unknown.
// A socket of length 0 is unknown. Any thread, signal handlers included.
X11DisplayState x11_display_state(const X11DisplaySocket& socket, int wait_ms);

}  // namespace velmora::platform
