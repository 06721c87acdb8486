#include "shell/display_loss.h"

#include <signal.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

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

// The local display's socket and the line, made before the handlers go in:
// the handler itself calls only async-signal-safe functions.
platform::X11DisplaySocket g_display;
char g_lost_line[128];
struct sigaction g_previous_segv, g_previous_bus, g_previous_abrt;

// How long a crash waits for a fresh connection's answer when the process
// holds none: a server being killed resets it at once; a live one answers
// within this even on a loaded machine.
constexpr int kAnswerWaitMs = 10000;

// Qt's messages while the QApplication is made are held back: when Qt then
// gives up because the display went away meanwhile ("could not connect to
// display", then the fatal "no Qt platform plugin could be initialized ...
// Reinstalling the application may fix this problem"), only the program's own
// line is printed. Otherwise they are printed in their order when the start
// goes on, or before a fatal message of another cause.
std::mutex g_held_mu;
bool g_holding = false;
std::vector<std::pair<QtMsgType, QString>> g_held;  // with their formatted text

void print_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_previous_handler) {
    g_previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
}

void print_held(const std::vector<std::pair<QtMsgType, QString>>& held) {
  for (const auto& entry : held) std::fprintf(stderr, "%s\n", qPrintable(entry.second));
}

// Qt's xcb connection says "The X11 connection broke ..." just before it calls
// exit(1) (the Xlib side comes through on_x11_connection_lost instead).
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  const bool broke =
      type != QtDebugMsg && type != QtInfoMsg && text.startsWith(QLatin1String("The X11 connection broke"));
  {
    std::unique_lock lock(g_held_mu);
    if (g_holding) {
      if (type != QtFatalMsg && !broke) {
        g_held.emplace_back(type, qFormatLogMessage(type, context, text));
        return;
      }
      // Qt aborts after this message: the display gone, the start ends as a
      // display gone ends it.
      if (platform::x11_display_state(g_display, kAnswerWaitMs) == platform::X11DisplayState::gone) {
        (void)!::write(STDERR_FILENO, g_lost_line, std::strlen(g_lost_line));
        ::_exit(1);
      }
      g_holding = false;
      auto held = std::move(g_held);
      g_held.clear();
      lock.unlock();
      print_held(held);
    }
  }
  if (broke) end_now();  // the program's line only: Qt's own is of no use to the operator
  print_message(type, context, text);
}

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
  {
    std::lock_guard lock(g_held_mu);
    g_holding = true;
  }
  held_ = true;
}

void DisplayLossWhileStarting::end() {
  if (!held_) return;
  held_ = false;
  ::sigaction(SIGSEGV, &g_previous_segv, nullptr);
  ::sigaction(SIGBUS, &g_previous_bus, nullptr);
  ::sigaction(SIGABRT, &g_previous_abrt, nullptr);
  std::vector<std::pair<QtMsgType, QString>> held;
  {
    std::lock_guard lock(g_held_mu);
    g_holding = false;
    held = std::move(g_held);
    g_held.clear();
  }
  print_held(held);
}

}  // namespace velmora::shell
