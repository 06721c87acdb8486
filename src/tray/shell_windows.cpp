/*
 * Builds the specifications of the settings and tool windows and opens them through the host. The
 * host is also asked whether a window exists, so no window state is kept here. Each opener looks
 * up the label first and creates a window only when there is none, so the label in a specification
 * must equal the one looked up. Leaving the program goes through the event loop, with a direct end
 * of the process as the fallback.
 */
#include "tray/shell_windows.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "room/state_file_writer.h"

namespace velmora::tray {

namespace {

constexpr const char* kSettingsLabel = "settings";
constexpr const char* kShellBackground = "#0f151d";

host::WindowSpec centred(const char* label, const char* page, const char* title, double w, double h) {
  host::WindowSpec spec;
  spec.label = label;
  spec.url = page;
  spec.title = title;
  spec.width = w;
  spec.height = h;
  spec.center = true;
  spec.background_color = kShellBackground;
  return spec;
}

}  // namespace

host::WindowSpec settings_window_spec(const WindowGeometry& settings_win) {
  host::WindowSpec spec = centred(kSettingsLabel, "index.html?view=settings&tab=rooms",
                                  "Velmora·导播中控 - 设置", 960, 680);
  // The item table has some twenty columns: a first opening takes most of
  // the screen; the geometry the view stores afterwards is used as it is.
  spec.fit_screen = true;
  // Size, position and screen fit change together: a stored {100, 50, 1200, 800} gives a 1200 by
  // 800 window at (100, 50), neither centred nor fitted. Without one, the centred 960 by 680
  // request stands with fit_screen set.
  if (settings_win) {
    spec.fit_screen = false;
    const auto& [x, y, w, h] = *settings_win;
    spec.center = false;
    spec.x = x;
    spec.y = y;
    spec.width = w;
    spec.height = h;
  }
  return spec;
}

std::optional<host::WindowSpec> tool_window_spec(std::string_view id) {
  if (id == "llm") return centred("llm", "index.html?view=llm", "Velmora·导播中控 · 大模型设置", 700, 640);
  if (id == "multi") return centred("multi", "index.html?view=multi", "Velmora·导播中控 · 多机中控", 720, 640);
  if (id == "diag") return centred("diag", "index.html?view=diag", "Velmora·导播中控 · 诊断信息", 560, 480);
  return std::nullopt;
}

void open_tool_window(host::Host& host, std::string_view id) {
  auto spec = tool_window_spec(id);
  if (!spec) return;
  if (host.window_exists(spec->label)) {
    (void)host.show_window(spec->label);
    (void)host.focus_window(spec->label);
    return;
  }
  (void)host.create_window(*spec);
}

void open_settings_window(host::Host& host, const std::function<WindowGeometry()>& settings_win) {
  // Only an existing window is sent the tab event, whose payload is JSON text, hence the inner
  // quotes; a new window gets the rooms tab from its URL.
  if (host.window_exists(kSettingsLabel)) {
    (void)host.show_window(kSettingsLabel);
    (void)host.unminimize_window(kSettingsLabel);
    (void)host.focus_window(kSettingsLabel);
    (void)host.emit_to(kSettingsLabel, "velmora://settings-tab", "\"rooms\"");
    return;
  }
  (void)host.create_window(settings_window_spec(settings_win ? settings_win() : std::nullopt));
}

void focus_settings_on_second_launch(host::Host& host, const std::function<WindowGeometry()>& settings_win) {
  if (host.window_exists(kSettingsLabel)) {
    (void)host.show_window(kSettingsLabel);
    (void)host.focus_window(kSettingsLabel);
    return;
  }
  open_settings_window(host, settings_win);
}

void request_app_exit(host::Host& host) {
  room::flush_state_files();  // every cue's saved state is on disk before the way out
  if (host.request_exit(0)) return;
  // Reached only when the loop refused the request. std::_Exit runs no destructors or atexit
  // handlers, so children and buffered output must be dealt with before it.
  platform::kill_running_children();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace velmora::tray
