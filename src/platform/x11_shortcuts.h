#pragma once
// System-wide shortcuts grabbed on an existing X connection (the one the GUI
// toolkit reads events from). Neither Qt nor Xlib headers leak from here.
//
// Threads: every member runs on the thread that owns the connection's event
// loop (the main thread). Grabbing swaps the process-wide X error handler for
// the duration of one XSync, so no other thread may make Xlib calls meanwhile.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/shortcut.h"
#include "lib/result.h"

namespace velmora::platform {

class X11Shortcuts {
 public:
  // `display` is the Xlib Display* of the connection; not owned. Turns on
  // detectable auto-repeat for that connection, so a held key sends presses
  // without releases in between and the repeats can be told apart.
  explicit X11Shortcuts(void* display);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // Grabs the key with its CapsLock/NumLock variants on the root window.
  // Fails with a text for the user when the key has no key code on this
  // keyboard or another client holds the combination (BadAccess); nothing
  // stays grabbed then. Grabbing a shortcut already held by us succeeds.
  Status grab(const host::Shortcut& shortcut);
  void ungrab_all();

  struct KeyEvent {
    host::Shortcut shortcut;
    host::KeyState state;
  };
  // Looks at one raw xcb event. Answers the grabbed shortcut it concerns;
  // auto-repeated presses of a held key and events of other keys give none.
  std::optional<KeyEvent> match_xcb_event(const void* xcb_event);

 private:
  struct Grab {
    host::Shortcut shortcut;
    unsigned keycode;
    unsigned mask;
    bool held = false;
  };
  void* display_;
  unsigned long root_;
  std::vector<Grab> grabs_;
};

// The X keysym name of a W3C `code` value ("KeyA" -> "a", "F5" -> "F5"); empty
// when the code has none. Exposed for tests.
std::string x11_keysym_name(const std::string& code);

}  // namespace velmora::platform
