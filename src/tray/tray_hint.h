#pragma once
// The hint that the program lives in the tray, shown at every start until the
// operator chooses "不再提示".
#include <filesystem>
#include <optional>

#include "host/host.h"

namespace velmora::tray {

inline constexpr const char* kTrayHintMarker = ".win_tray_hint_dismissed";

// True when the marker exists in `app_data_dir` (any content, also empty).
bool tray_hint_dismissed(const std::filesystem::path& app_data_dir);

// Shows the hint box without waiting for the answer; the answer goes to
// tray_hint_dialog. The box offers Ctrl+Shift+1 only when `settings_shortcut`
// (the combination is grabbed for the settings window, not a room's key).
// Any thread.
void show_tray_hint(host::Host& host, const std::filesystem::path& app_data_dir, bool settings_shortcut);

// The answer handler: only the second button ("不再提示", false) writes the
// marker with the content "1", creating the folder first. Esc or closing the
// box (nullopt) and "知道了" write nothing. Failures are ignored.
void tray_hint_dialog(std::optional<bool> answer, const std::filesystem::path& app_data_dir);

}  // namespace velmora::tray
