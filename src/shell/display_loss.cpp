#include "shell/display_loss.h"

#include <signal.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/log.h"
#include "platform/x11_display.h"
#include "platform/display_socket.h"

namespace velmora::shell {

namespace {

std::function<void()> g_way_out;  // set before any other thread starts
QtMessageHandler g_previous_handler = nullptr;

// Held from the first notice to the end of the process: a second notice waits.
[[noreturn]] void end_now() {
  static std::mutex once;
  once.lock();
  log_line(kDisplayLostLine);
  if (g_way_out) g_way_out();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Qt's xcb connection says "The X11 connection broke ..." just before it calls
// exit(1) (the Xlib side comes through on_x11_connection_lost instead).
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_previous_handler) {
    g_previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
  if (type != QtDebugMsg && type != QtInfoMsg && text.startsWith(QLatin1String("The X11 connection broke")))
    end_now();
}

// The local display's socket and the line, made before the handlers go in:
// the handler itself calls only async-signal-safe functions.
platform::X11DisplaySocket g_display;
char g_lost_line[128];
struct sigaction g_previous_segv, g_previous_bus, g_previous_abrt;

// How long a crash waits for a fresh connection's answer when the process
// holds none: a server being killed resets it at once; a live one answers
// within this even on a loaded machine.
constexpr int kAnswerWaitMs = 10000;

void fault_while_starting(int sig, siginfo_t*, void*) {
  if (platform::x11_display_state(g_display, kAnswerWaitMs) == platform::X11DisplayState::gone) {
    (void)!::write(STDERR_FILENO, g_lost_line, std::strlen(g_lost_line));
    ::_exit(1);
  }
  // A crash of its own: the default action, with its core.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void end_when_display_lost(std::function<void()> way_out) {
  g_way_out = std::move(way_out);
  g_previous_handler = qInstallMessageHandler(message_handler);
  platform::on_x11_connection_lost([] { end_now(); });
}

void reclaim_x11_io_errors() { platform::on_x11_connection_lost([] { end_now(); }); }

DisplayLossWhileStarting::DisplayLossWhileStarting() {
  std::snprintf(g_lost_line, sizeof g_lost_line, "%s\n", kDisplayLostLine);
  g_display = platform::x11_display_socket(std::getenv("DISPLAY"));
  struct sigaction sa {};
  sa.sa_sigaction = fault_while_starting;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGSEGV, &sa, &g_previous_segv);
  ::sigaction(SIGBUS, &sa, &g_previous_bus);
  ::sigaction(SIGABRT, &sa, &g_previous_abrt);
  held_ = true;
}

void DisplayLossWhileStarting::end() {
  if (!held_) return;
  held_ = false;
  ::sigaction(SIGSEGV, &g_previous_segv, nullptr);
  ::sigaction(SIGBUS, &g_previous_bus, nullptr);
  ::sigaction(SIGABRT, &g_previous_abrt, nullptr);
}

}  // namespace velmora::shell
