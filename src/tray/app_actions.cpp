#include "tray/app_actions.h"

#include <map>
#include <mutex>

#include "lib/log.h"
#include "startup/build_info.h"
#include "tray/shell_windows.h"
#include "tray/tray_menu.h"

namespace velmora::tray {

namespace {
// Stand-in until the application state lands.
std::mutex g_mu;
std::map<host::Shortcut, std::string> g_bindings;
std::string g_scheme = "dark";
}  // namespace

void set_bindings_for_now(std::map<host::Shortcut, std::string> b) {
  std::lock_guard lock(g_mu);
  g_bindings = std::move(b);
}

void global_shortcut_handler(host::Host& host, const host::Shortcut& shortcut, host::KeyState state) {
  if (state != host::KeyState::kPressed) return;
  std::string action;
  {
    std::lock_guard lock(g_mu);
    auto it = g_bindings.find(shortcut);
    if (it == g_bindings.end()) return;
    action = it->second;
  }
  if (action.starts_with("app::")) {
    std::string name = action.substr(5);
    if (host.is_main_thread()) return run_app_action(host, name);
    (void)host.queue_on_main([&host, name] { run_app_action(host, name); });
    return;
  }
  // TODO cue engine
}

void run_app_action(host::Host& host, std::string_view name) {
  if (name == "quit") return request_app_exit(host);
  if (name == "settings") return open_settings_window(host);
}

Status build_tray(host::Host& host) {
  std::string scheme;
  {
    std::lock_guard lock(g_mu);
    scheme = g_scheme;
  }
  Status s = host.set_tray_menu(tray_menu_items(startup::build_id(), scheme), std::string(startup::kProductName));
  if (!s) return s;
  host.set_tray_menu_handler([&host](const std::string& id) { on_tray_menu_event(host, id); });
  return ok();
}

void rebuild_tray_menu(host::Host& host) { (void)build_tray(host); }

void post_tray_menu_rebuild(host::Host& host) {
  if (host.is_main_thread()) return rebuild_tray_menu(host);
  (void)host.queue_on_main([&host] { rebuild_tray_menu(host); });
}

void on_tray_menu_event(host::Host& host, const std::string& id) {
  if (id == kSettings) return open_settings_window(host);
  if (id == kLlm || id == kMulti || id == kDiag) return open_tool_window(host, id);
  if (id.starts_with(kThemePrefix)) {
    set_color_scheme(host, id.substr(kThemePrefix.size()));
    return post_tray_menu_rebuild(host);
  }
  if (id == kQuit) return request_app_exit(host);
}

void set_color_scheme(host::Host& host, const std::string& scheme) {
  {
    std::lock_guard lock(g_mu);
    g_scheme = scheme;
  }
  host.emit_all("velmora://color-scheme", "\"" + scheme + "\"");
}

void open_settings_window(host::Host& host) { tray::open_settings_window(host, nullptr); }

void focus_settings_on_second_launch(host::Host& host) { tray::focus_settings_on_second_launch(host, nullptr); }

}  // namespace velmora::tray
