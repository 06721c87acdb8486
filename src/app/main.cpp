// The program's entry: wires the Qt shell, the Linux platform layer and the
// core together, in the order the start-up design fixes: single instance with
// its second-start hand-off (asked before anything is built), global shortcuts with the application's handler,
// dialogs, the command dispatcher, the setup callback, then the event loop.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands/table_dispatcher.h"
#include "lib/log.h"
#include "settings/app_paths.h"
#include "overlay/overlays.h"
#include "platform/process.h"
#include "platform/x11_display.h"
#include "platform/x11_input.h"
#include "room/state_file_writer.h"
#include "shell/app_scheme.h"
#include "shell/application.h"
#include "shell/display_loss.h"
#include "shell/instance_socket.h"
#include "shell/qt_host.h"
#include "shell/single_instance.h"
#include "startup/setup.h"
#include "web_server/open_file_limit.h"
#include "web_server/web_server.h"
#include "state/app_state.h"
#include "tray/app_actions.h"

namespace {

constexpr const char* kBuildFailed = "运行 Velmora·导播中控 失败";

// Settings the process needs before QApplication exists.
void prepare_process() {
  // A closed event-stream or pipe peer must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  // The LAN server's connections and the program's own files share one table.
  velmora::web_server::raise_open_file_limit();
  // Each thread that allocates otherwise gets a malloc arena of its own (up to
  // eight per core), mostly empty: with the web engine's threads and ours,
  // several MB held for the whole show. Our threads mostly wait, and two
  // arenas serve them; the web engine's processes inherit the setting. A
  // value already in the environment is kept.
  if (!std::getenv("MALLOC_ARENA_MAX")) {
    ::mallopt(M_ARENA_MAX, 2);
    ::setenv("MALLOC_ARENA_MAX", "2", 1);
  }
  // QtWebEngine refuses to start as root unless its sandbox is off.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  // Every window's page shares one renderer process (each would otherwise
  // take its own, about 80 MB apiece with ten overlays up). A renderer
  // choice already in the caller's flags is kept.
  {
    const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string flags = given ? given : "";
    if (flags.find("--renderer-process-limit") == std::string::npos &&
        flags.find("--process-per-") == std::string::npos && flags.find("--single-process") == std::string::npos) {
      flags += flags.empty() ? "" : " ";
      flags += "--renderer-process-limit=1";
      ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    }
  }
  velmora::shell::register_app_scheme();
  // QtWebEngine lists its whole start-up configuration at info level.
  if (!std::getenv("QT_LOGGING_RULES")) ::setenv("QT_LOGGING_RULES", "qt.webenginecontext=false", 1);
  // Every name the process environment will hold is in it before the first
  // thread starts. glibc's getenv reads the array of variables without a
  // lock, and a setenv of a name not there yet moves that array and frees
  // the old one: a getenv on another thread meanwhile reads freed memory.
  // The LAN server's threads, libcurl and the libraries it loads on a peer
  // worker read the environment all the time, and the web engine, made
  // after the LAN server started, sets this name for Mesa as it makes its GL
  // context (start-ups under load died of it in a peer worker's getenv). Set
  // here, the engine's write only replaces the value, which frees nothing.
  ::setenv("force_s3tc_enable", "true", 0);
}

// Qt aborts the process on its own when no display can be reached; answer with
// the program's message instead.
bool display_reachable(std::string& why) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if ((!x || !*x) && wayland && *wayland) return true;
  return velmora::platform::x11_display_reachable(why);
}

// Folders whose files the pages may load through app://asset/: the workspace,
// the per-user folder (which holds the sound-effect library). Main thread.
std::vector<std::filesystem::path> asset_roots() {
  std::vector<std::filesystem::path> roots{velmora::paths::app_data_dir()};
  if (velmora::AppState* state = velmora::state::find_app_state()) {
    auto lock = state->lock_main();
    if (!state->config.workspace.empty()) roots.emplace_back(state->config.workspace);
  }
  return roots;
}

}  // namespace

int main(int argc, char** argv) {
  // A second start asks the running program before it builds anything: the
  // toolkit, its display connection and the web engine's GL set-up are the
  // first start's alone. Nobody answering, this start goes on; two starts
  // racing each other meet again under the start-up lock below.
  // A running program that does not read the hello within the wait is frozen
  // or busy: this start says so and ends with status 1 (the hello stays
  // queued, and the program shows its settings window when it comes back).
  constexpr int kWait = velmora::shell::SingleInstance::kHandOffWaitMs;
  if (auto paths = velmora::shell::instance_paths(velmora::shell::instance_name_text())) {
    switch (velmora::shell::hand_off_to_running_instance(paths->socket, kWait)) {
      case velmora::shell::HandOff::taken:
        return 0;
      case velmora::shell::HandOff::queued:
        velmora::log_line(velmora::shell::hand_off_queued_text(kWait));
        return 1;
      case velmora::shell::HandOff::no_instance:
        break;
    }
  }
  prepare_process();
  // The display gone under the program, from the check below on (it opens a
  // connection and makes a round trip on it, which Xlib's own handler would
  // end with exit(1) and without the program's line): what the quit below
  // keeps is kept, without the windows.
  velmora::shell::end_when_display_lost([] {
    // The web engine's helper processes go first, before the loss reaches
    // them through their broken pipes (a renderer then aborted and dumped its core).
    velmora::platform::kill_descendants();
    velmora::room::flush_state_files();
    velmora::platform::kill_running_children();
  });
  std::string why;
  if (!display_reachable(why)) {
    velmora::log_line(std::string(kBuildFailed) + ": " + why);
    return 1;
  }
  // A display gone while Qt connects to it ends the start as a display gone
  // later does, not as a crash in the GL driver or Qt's abort.
  velmora::shell::DisplayLossWhileStarting connecting;
  velmora::shell::Application app(argc, argv);
  connecting.end();
  velmora::shell::reclaim_x11_io_errors();
  app.setApplicationName(QStringLiteral("velmora"));
  // The program has no main window: closing the last window does not end it.
  app.setQuitOnLastWindowClosed(false);

  velmora::shell::SingleInstance single(velmora::shell::instance_name());
  if (single.hand_off_to_running()) {
    if (!single.queued()) return 0;
    velmora::log_line(velmora::shell::hand_off_queued_text(kWait));
    return 1;
  }

  velmora::shell::QtHost host;
  app.set_on_air_gate(&host.on_air_gate());
  if (!single.listen([&host] {
        velmora::tray::focus_settings_on_second_launch(host);
        velmora::log_line("[velmora] 已处理第二次启动");
      }))
    velmora::log_line("[velmora] 单实例服务启动失败: " + velmora::shell::instance_name().toStdString() +
                      (single.unavailable().isEmpty() ? "" : "（" + single.unavailable().toStdString() + "）"));
  host.set_shortcut_handler([&host](const velmora::host::Shortcut& s, velmora::host::KeyState state) {
    velmora::tray::global_shortcut_handler(host, s, state);
  });
  // Dialogs need no registration: the host opens them itself.
  // Finds the AppState and the cue engine in the program's registry, which setup fills.
  auto dispatcher = velmora::commands::make_program_dispatcher(host);
  host.set_dispatcher(dispatcher.get());
  host.set_asset_roots(asset_roots);
  // The remote page's real control: its own X connection, used by the LAN server's request thread.
  velmora::web_server::set_input_injector(std::make_shared<velmora::platform::X11InputInjector>());
  {
    // Start-up is the main thread's work like any event: a remote tap that
    // comes meanwhile waits for the event loop instead of being decided at once.
    velmora::host::OnAirGate::Span start_up(host.on_air_gate());
    velmora::startup::setup(host, velmora::state::state_manager());
    // A new overlay takes a window made ahead, its page already loaded, at
    // the size the room's next new overlay most likely has. The first starts
    // the web engine: the host makes it once the tray icon set up above is on
    // screen.
    host.keep_spare_window(velmora::overlay::overlay_window_spec(), std::string(velmora::overlay::kOverlayUrlPrefix),
                           [&host]() -> std::pair<double, double> {
                             velmora::AppState* state = velmora::state::find_app_state();
                             if (!state) return {velmora::overlay::kSpareOverlaySize, velmora::overlay::kSpareOverlaySize};
                             const auto size = velmora::overlay::spare_window_size(host, *state);
                             return {size.width, size.height};
                           });
  }
  const int code = app.exec();
  app.set_on_air_gate(nullptr);  // the host goes before the application
  host.set_dispatcher(nullptr);  // no page may reach the dispatcher while it goes away
  // The last cues' material states are on disk before the process ends.
  velmora::room::flush_state_files();
  // Tasks are not waited for on the way out: a recognition, probe or install
  // still running is killed with whatever it started.
  velmora::platform::kill_running_children();
  // Everything the operator made is on disk now (settings and room files are
  // written when they change, the material states were flushed above), and
  // the pages' own storage once their windows and profile are gone. The
  // teardown of the web engine (its threads and helper processes) took
  // seconds and kept the single-instance name, so a restart right after the
  // quit handed itself to the dying process: the process ends here instead.
  // The engine's helper processes end with their pipes to it; the X
  // connection, the tray icon and the sockets go with the process.
  host.close_all_pages();
  std::fflush(nullptr);
  std::_Exit(code);
}
