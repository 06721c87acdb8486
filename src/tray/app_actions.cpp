#include "tray/app_actions.h"

#include "controller/engine.h"
#include "hotkeys/registration.h"
#include "lib/json_value.h"
#include "lib/build_info.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "settings/app_paths.h"
#include "settings/settings_file.h"
#include "tray/shell_windows.h"
#include "tray/tray_menu.h"
#include "web_server/web_server.h"

namespace velmora::tray {

namespace {

// --- hand-offs to the cue engine and the LAN server ---------------------------
// The cue engine posts the cue key to the main thread, where it resolves it.
void hand_cue_to_engine(const std::string& cue_key, state::StateRegistry& registry) {
  if (controller::Engine* engine = controller::find_engine(registry)) engine->trigger_cue_on_main(cue_key);
}
// Auto-play stops first, its current item hidden (on the main thread the
// posted stop runs before the call returns), so no later step brings
// material back; then every overlay is paused and hidden.
void hide_everything(state::StateRegistry& registry) {
  controller::Engine* engine = controller::find_engine(registry);
  if (!engine) return;
  engine->post_autoplay_stop(true);
  engine->hide_all_overlays();
}
// The LAN server starts when stopped, then the remote page opens in the browser here.
// Starts the LAN server when it is not running, opens the remote page in the
// browser and tells the operator its address. Main thread.
void open_remote_page(host::Host& host, state::StateRegistry& registry) {
  controller::Engine* engine = controller::find_engine(registry);
  auto status = [engine](const std::string& text) {
    if (engine) engine->emit_status(text);
  };
  if (!web_server::server_running()) {
    if (Result<std::string> started = web_server::start_web_server(host); !started) {
      status("启动失败：" + started.error());
      return;
    }
  }
  const std::string url = web_server::web_remote_url();
  paths::open_path(url);  // xdg-open, not waited for; a failure to start it is dropped
  status("网页互动端：" + url + "（手机同 WiFi 也访问这个）");
}

WindowGeometry stored_settings_geometry(state::StateRegistry& registry) {
  AppState* state = state::find_app_state(registry);
  if (!state) return std::nullopt;
  auto lock = state->lock_main();
  return state->config.settings_win;
}

// The menu of the current colour scheme and shortcuts, set on the tray icon.
Status set_tray_menu(host::Host& host, state::StateRegistry& registry) {
  std::string scheme = "dark";
  if (AppState* state = state::find_app_state(registry)) {
    auto lock = state->lock_main();
    scheme = state->config.color_scheme;
  }
  return host.set_tray_menu(tray_menu_items(build::build_id(), scheme, bound_app_shortcuts(registry)),
                            std::string(build::kProductName));
}

}  // namespace

AppShortcuts bound_app_shortcuts(state::StateRegistry& registry) {
  AppShortcuts out;
  AppState* state = state::find_app_state(registry);
  if (!state) return out;
  auto lock = state->lock_hotkeys();
  for (const auto& binding : state->hotkey_bindings) {
    if (binding.second == hotkeys::kSettingsAction) out.settings = true;
    if (binding.second == hotkeys::kQuitAction) out.quit = true;
  }
  return out;
}

void global_shortcut_handler(host::Host& host, const host::Shortcut& shortcut, host::KeyState key_state,
                             state::StateRegistry& registry) {
  if (key_state != host::KeyState::kPressed) return;
  AppState* state = state::find_app_state(registry);
  if (!state) return;
  std::string action;
  {
    auto lock = state->lock_hotkeys();
    auto it = state->hotkey_bindings.find(shortcut);
    if (it == state->hotkey_bindings.end()) return;
    action = it->second;
  }
  if (action.starts_with("app::")) {
    (void)state::run_on_main_thread(host, [&host, &registry, name = action.substr(5)] {
      run_app_action(host, name, registry);
    });
    return;
  }
  hand_cue_to_engine(action, registry);
}

void run_app_action(host::Host& host, std::string_view name, state::StateRegistry& registry) {
  if (name == "quit") return request_app_exit(host);
  if (name == "settings") return open_settings_window(host, registry);
}

Status build_tray(host::Host& host, state::StateRegistry& registry) {
  // Registered once: a rebuild runs inside this handler (a colour-scheme entry)
  // and must not replace the handler that is running.
  host.set_tray_menu_handler([&host, &registry](const std::string& id) { on_tray_menu_event(host, id, registry); });
  return set_tray_menu(host, registry);
}

void rebuild_tray_menu(host::Host& host, state::StateRegistry& registry) { (void)set_tray_menu(host, registry); }

void post_tray_menu_rebuild(host::Host& host, state::StateRegistry& registry) {
  (void)state::run_on_main_thread(host, [&host, &registry] { rebuild_tray_menu(host, registry); });
}

void on_tray_menu_event(host::Host& host, const std::string& id, state::StateRegistry& registry) {
  if (id == kToggleAll) return hide_everything(registry);
  if (id == kSettings) return open_settings_window(host, registry);
  if (id == kLlm || id == kMulti || id == kDiag) return open_tool_window(host, id);
  if (id.starts_with(kThemePrefix)) {
    set_color_scheme(host, id.substr(kThemePrefix.size()), registry);
    return post_tray_menu_rebuild(host, registry);
  }
  if (id == kWeb) return open_remote_page(host, registry);
  if (id == kQuit) return request_app_exit(host);
}

void set_color_scheme(host::Host& host, const std::string& scheme, state::StateRegistry& registry) {
  // Saved while the main lock is held, so concurrent saves never interleave.
  if (AppState* state = state::find_app_state(registry)) {
    auto lock = state->lock_main();
    state->config.color_scheme = scheme;
    // The tray answers nobody: the scheme takes effect for this run either
    // way; a failed save is logged and the next save writes it.
    (void)state::save_app_config(state->config);
  }
  host.emit_all("velmora://color-scheme", json::dump_compact(json::Value::string(scheme)));
}

void open_settings_window(host::Host& host, state::StateRegistry& registry) {
  tray::open_settings_window(host, [&registry] { return stored_settings_geometry(registry); });
}

void focus_settings_on_second_launch(host::Host& host, state::StateRegistry& registry) {
  tray::focus_settings_on_second_launch(host, [&registry] { return stored_settings_geometry(registry); });
}

}  // namespace velmora::tray
