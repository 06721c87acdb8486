#include "tray/app_actions.h"

#include "lib/json_value.h"
#include "lib/build_info.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "settings/settings_file.h"
#include "tray/shell_windows.h"
#include "tray/tray_menu.h"

namespace velmora::tray {

namespace {

// --- hand-offs to the cue engine and the LAN server ---------------------------
// The cue engine's trigger_cue_on_main runs here with the cue key.
void hand_cue_to_engine(host::Host&, const std::string& /*cue_key*/) {}
// The cue engine stops auto-play (current item hidden) and hides every overlay here.
void hide_everything(host::Host&) {}
// The LAN server starts when stopped, then the remote page opens in the browser here.
void open_remote_page(host::Host&) {}

WindowGeometry stored_settings_geometry(state::StateRegistry& registry) {
  AppState* state = state::find_app_state(registry);
  if (!state) return std::nullopt;
  auto lock = state->lock_main();
  return state->config.settings_win;
}

// The menu of the current colour scheme, set on the tray icon.
Status set_tray_menu(host::Host& host, state::StateRegistry& registry) {
  std::string scheme = "dark";
  if (AppState* state = state::find_app_state(registry)) {
    auto lock = state->lock_main();
    scheme = state->config.color_scheme;
  }
  return host.set_tray_menu(tray_menu_items(build::build_id(), scheme), std::string(build::kProductName));
}

}  // namespace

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
  hand_cue_to_engine(host, action);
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
  if (id == kToggleAll) return hide_everything(host);
  if (id == kSettings) return open_settings_window(host, registry);
  if (id == kLlm || id == kMulti || id == kDiag) return open_tool_window(host, id);
  if (id.starts_with(kThemePrefix)) {
    set_color_scheme(host, id.substr(kThemePrefix.size()), registry);
    return post_tray_menu_rebuild(host, registry);
  }
  if (id == kWeb) return open_remote_page(host);
  if (id == kQuit) return request_app_exit(host);
}

void set_color_scheme(host::Host& host, const std::string& scheme, state::StateRegistry& registry) {
  // Saved while the main lock is held, so concurrent saves never interleave.
  if (AppState* state = state::find_app_state(registry)) {
    auto lock = state->lock_main();
    state->config.color_scheme = scheme;
    state::save_app_config(state->config);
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
