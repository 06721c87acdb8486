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
// Threads: end_when_display_lost on the main thread once the QApplication
// exists (after Qt made its X connection) and before any other thread of the
// program starts. `way_out` runs on whichever thread noticed the loss; a
// second thread noticing meanwhile waits for the end. It must not wait for
// the main thread.
#include <functional>

namespace velmora::shell {

inline constexpr const char* kDisplayLostLine = "[velmora] 与显示服务器的连接已断开，程序退出";

void end_when_display_lost(std::function<void()> way_out);

// Held while the QApplication is made (Qt connects to the display, the web
// engine makes its first GL context): a display that goes away then can
// crash the GL driver on the broken connection, before anything of the
// program exists. A crash (SIGSEGV, SIGBUS) while this is held, with the
// display of DISPLAY no longer taking connections, ends the process with
// status 1 and kDisplayLostLine instead; any other crash stays a crash. Only
// a local display (":N", "unix:N") is asked. Main thread, before any thread
// starts; end() (or the destructor) puts the previous handlers back.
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
