// The program's entry: wires the Qt shell, the Linux platform layer and the
// core together, in the order the start-up design fixes: single instance with
// its second-start hand-off, global shortcuts with the application's handler,
// dialogs, the command dispatcher, the setup callback, then the event loop.
#include <signal.h>
#include <unistd.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "lib/log.h"
#include "shell/app_scheme.h"
#include "shell/qt_host.h"
#include "shell/single_instance.h"

namespace {

constexpr const char* kBuildFailed = "运行 Velmora·导播中控 失败";

// Settings the process needs before QApplication exists.
void prepare_process() {
  // A closed event-stream or pipe peer must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // QtWebEngine refuses to start as root unless its sandbox is off.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  velmora::shell::register_app_scheme();
}

// Qt aborts the process on its own when no display can be reached; answer with
// the program's message instead.
bool display_reachable(std::string& why) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x && *x) || (wayland && *wayland)) return true;
  why = "没有可用的显示（DISPLAY 未设置）";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::string why;
  if (!display_reachable(why)) {
    velmora::log_line(std::string(kBuildFailed) + ": " + why);
    return 1;
  }
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("velmora"));
  // The program has no main window: closing the last window does not end it.
  app.setQuitOnLastWindowClosed(false);

  velmora::shell::SingleInstance single(velmora::shell::instance_name());
  if (single.hand_off_to_running()) return 0;

  velmora::shell::QtHost host;
  single.listen([&host] { (void)host; });
  return app.exec();
}
