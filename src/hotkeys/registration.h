#pragma once
// Registering the operator's hotkeys and the two application shortcuts with the
// framework's global-shortcut service.
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "room/room.h"
#include "settings/app_config.h"

namespace velmora {
struct AppState;
}

namespace velmora::hotkeys {

inline constexpr const char* kSettingsShortcut = "ctrl+shift+1";
inline constexpr const char* kQuitShortcut = "ctrl+shift+q";
inline constexpr const char* kSettingsAction = "app::settings";
inline constexpr const char* kQuitAction = "app::quit";

struct HotkeyRegistration {
  // Shortcut -> action text: the hotkey text verbatim, or "app::settings" /
  // "app::quit" for the application shortcuts.
  std::map<host::Shortcut, std::string> bindings;
  // Texts the service refused, in registration order ("ctrl+shift+1" /
  // "ctrl+shift+q" for the application shortcuts).
  std::vector<std::string> failures;
};

// The texts to register, in order: per section its entry key, then its items'
// hotkeys (disabled sections and items too); then the settings' two toggle
// keys. Empty texts are left out. Call under the main lock (copies only).
std::vector<std::string> collect_hotkey_texts(const Room& room, const AppConfig& config);

// Unregisters every shortcut of the program, then registers `texts` in order
// (the first text of a shortcut wins; an unparsable text is logged and left
// out, not reported) and after them the application shortcuts, which a room
// hotkey of the same combination displaces. Main thread; takes no lock.
HotkeyRegistration register_hotkey_texts(host::Host& host, const std::vector<std::string>& texts);

// Registers the current room's hotkeys and the application shortcuts and
// replaces `hotkey_bindings`: copies the texts under the main lock, registers
// with no lock held, then swaps the map under the hotkey lock. Answers the
// failure list. Main thread; call it without holding any AppState lock.
std::vector<std::string> register_hotkeys(host::Host& host, AppState& state);

// Body of the command `resume_hotkeys`: register_hotkeys, failures dropped.
void resume_hotkeys(host::Host& host, AppState& state);

// Body of the command `suspend_hotkeys`: unregisters every shortcut, ignoring
// the service's error. The bindings are kept for the next registration.
void suspend_hotkeys(host::Host& host);

}  // namespace velmora::hotkeys
