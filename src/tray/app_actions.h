#pragma once
// The application's reactions that the tray menu, the global shortcuts, the
// second start and the command `quit_app` share. They reach the application
// state through a state registry: the process-wide state manager unless the
// caller (a test) passes its own; handlers registered with the host keep
// using the registry they were built with, which must outlive them.
#include <string>
#include <string_view>

#include "host/host.h"
#include "lib/result.h"
#include "state/state_registry.h"
#include "tray/tray_menu.h"

namespace velmora::tray {

// The global-shortcut service's handler: ignores releases, looks the shortcut
// up in the hotkey bindings (hotkey lock only), runs "app::" actions on the
// main thread and hands every other action text to the cue engine as a cue key.
void global_shortcut_handler(host::Host& host, const host::Shortcut& shortcut, host::KeyState state,
                             state::StateRegistry& registry = state::state_manager());
// "quit" and "settings"; any other name does nothing. Main thread.
void run_app_action(host::Host& host, std::string_view name, state::StateRegistry& registry = state::state_manager());

// Start-up: registers the menu handler, then sets the tray menu of the current
// settings on the tray icon. Main thread.
Status build_tray(host::Host& host, state::StateRegistry& registry = state::state_manager());
// Which application shortcuts the hotkey bindings hold for their action
// (hotkey lock only). The menu and the first-run hint name only these.
AppShortcuts bound_app_shortcuts(state::StateRegistry& registry = state::state_manager());
// Rebuilds the menu (colour scheme, shortcuts, room list); a failure keeps the
// old menu. Run after every hotkey registration, which may move a shortcut.
void rebuild_tray_menu(host::Host& host, state::StateRegistry& registry = state::state_manager());
// Posts rebuild_tray_menu to the main thread (runs at once on it).
void post_tray_menu_rebuild(host::Host& host, state::StateRegistry& registry = state::state_manager());
// The tray menu's handler. Main thread.
void on_tray_menu_event(host::Host& host, const std::string& id, state::StateRegistry& registry = state::state_manager());

// Stores the scheme (saving the settings under the main lock) and sends
// "velmora://color-scheme" to every window. Main thread.
void set_color_scheme(host::Host& host, const std::string& scheme,
                      state::StateRegistry& registry = state::state_manager());

// The settings window opener with the stored geometry. Main thread.
void open_settings_window(host::Host& host, state::StateRegistry& registry = state::state_manager());
// The single-instance callback. Main thread.
void focus_settings_on_second_launch(host::Host& host, state::StateRegistry& registry = state::state_manager());

}  // namespace velmora::tray
