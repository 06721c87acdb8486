#pragma once
// The tray icon's menu: its entries and their ids. Pure; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace velmora::tray {

// Ids of the entries, as the menu handler receives them.
inline constexpr const char* kBuildInfo = "build_info";
inline constexpr const char* kToggleAll = "toggle_all";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kLlm = "llm";
inline constexpr const char* kMulti = "multi";
inline constexpr const char* kWeb = "web";
inline constexpr const char* kDiag = "diag";
inline constexpr const char* kQuit = "quit";
inline constexpr std::string_view kThemePrefix = "theme::";

// Which application shortcuts are grabbed for their action right now (a room
// key of the same combination displaces one).
struct AppShortcuts {
  bool settings = false;
  bool quit = false;
};

// The whole menu, top to bottom; the colour-scheme entry whose value equals
// `color_scheme` byte for byte is checked (none for any other text). An
// entry shows its accelerator only while `bound` says the shortcut does it.
std::vector<host::MenuItem> tray_menu_items(std::string_view build_id, std::string_view color_scheme,
                                            AppShortcuts bound);

}  // namespace velmora::tray
