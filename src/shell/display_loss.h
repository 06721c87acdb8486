#pragma once
// The way out when the display goes away under the running program (the X
// server ended: a logout, a killed Xvfb). Qt and Xlib end the process with
// exit(1) on the thread that noticed, which runs the static destructors while
// the LAN server's, the cue engine's and the web engine's threads still work,
// and skips what the program's own way out keeps (the material states still
// being written). Instead the program ends as its quit does, without the
// windows (nothing can reach them any more): `way_out` runs once, then the
// process ends at once with status 1 and the line kDisplayLostLine.
//
// Threads: end_when_display_lost on the main thread before the QApplication
// is made (Qt's connection can break while it is made, and a later loss must
// find the program's handlers in place) and before any other thread of the
// program starts; reclaim_x11_io_errors once the QApplication exists.
// `way_out` runs on whichever thread noticed the loss; a second thread
// noticing meanwhile waits for the end. It must not wait for the main thread,
// and must do nothing when what it ends was never made.
#include <functional>

namespace velmora::shell {

inline constexpr const char* kDisplayLostLine = "[velmora] 与显示服务器的连接已断开，程序退出";

void end_when_display_lost(std::function<void()> way_out);

// Qt puts an Xlib I/O error handler of its own in while its connection is made
// (it logs "The X11 connection broke" and exits); this makes the program's the
// one Xlib calls again. Main thread, once the QApplication exists.
void reclaim_x11_io_errors();

// Held while the QApplication is made (Qt connects to the display, the web
// engine makes its first GL context): a display that goes away then crashes
// the GL driver or Qt's xcb code on the broken connection (SIGSEGV, SIGBUS),
// or makes Qt's connect fail after the program found the display reachable,
// and Qt aborts (SIGABRT, "no Qt platform plugin could be initialized"),
// before anything of the program exists. Such a signal while this is held
// ends the process with status 1 and kDisplayLostLine when the display of
// DISPLAY is gone as this process meets it (platform::x11_display_state: a
// connection of its own hung up, or none held and a fresh one refused or
// reset); otherwise, and for a display that is not local, the signal keeps
// its default action and its core. Qt's messages meanwhile are held back:
// when Qt gives up because the display went away, only the program's line is
// printed (not Qt's advice to reinstall); otherwise end() prints them in their
// order. Main thread, before any thread starts; end() (or the destructor) puts
// the previous handlers back.
class DisplayLossWhileStarting {
 public:
  DisplayLossWhileStarting();
  ~DisplayLossWhileStarting() { end(); }
  DisplayLossWhileStarting(const DisplayLossWhileStarting&) = delete;
  DisplayLossWhileStarting& operator=(const DisplayLossWhileStarting&) = delete;
  void end();

 private:
  bool held_ = false;
};

}  // namespace velmora::shell
