#include "shell/display_loss.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "lib/log.h"
#include "platform/x11_display.h"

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

// The local display's socket name and the line, made before the handlers go
// in: the handler itself calls only async-signal-safe functions. An empty
// name: the display is not asked (the crash stays a crash).
char g_display_socket[64];
char g_lost_line[128];
struct sigaction g_previous_segv, g_previous_bus;

bool display_answers() {
  const size_t n = std::strlen(g_display_socket);
  if (n == 0) return true;
  // The server listens on the abstract name and on the file of the same name.
  for (int abstract = 1; abstract >= 0; --abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + abstract, g_display_socket, n);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + n));
    ::close(fd);
    if (r == 0) return true;
  }
  return false;
}

void fault_while_starting(int sig, siginfo_t*, void*) {
  if (!display_answers()) {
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

DisplayLossWhileStarting::DisplayLossWhileStarting() {
  std::snprintf(g_lost_line, sizeof g_lost_line, "%s\n", kDisplayLostLine);
  g_display_socket[0] = '\0';
  const char* display = std::getenv("DISPLAY");
  std::string_view d = display ? display : "";
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (d.starts_with(":")) {
    d.remove_prefix(1);
    d = d.substr(0, d.find('.'));
    if (!d.empty() && d.size() < 16 && d.find_first_not_of("0123456789") == std::string_view::npos)
      std::snprintf(g_display_socket, sizeof g_display_socket, "/tmp/.X11-unix/X%.*s", static_cast<int>(d.size()),
                    d.data());
  }
  struct sigaction sa {};
  sa.sa_sigaction = fault_while_starting;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGSEGV, &sa, &g_previous_segv);
  ::sigaction(SIGBUS, &sa, &g_previous_bus);
  held_ = true;
}

void DisplayLossWhileStarting::end() {
  if (!held_) return;
  held_ = false;
  ::sigaction(SIGSEGV, &g_previous_segv, nullptr);
  ::sigaction(SIGBUS, &g_previous_bus, nullptr);
}

}  // namespace velmora::shell
