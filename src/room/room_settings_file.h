#pragma once
// Reading and writing "room_settings.json". A room without a readable file
// takes the application-wide values.
#include <string>

#include "lib/result.h"
#include "room/room_settings.h"
#include "settings/app_config.h"

namespace velmora::room {

// The file's record, or (missing, unreadable, not parsing) the AppConfig's
// subtitle_on, subtitle_style and slideshow_loop with subtitle_screen off and
// autocycle_secs raised to at least 1. Never fails; never rewrites the file.
RoomSettings read_room_settings(const std::string& workspace, const std::string& room_name, const AppConfig& config);
// The AppConfig fallback alone.
RoomSettings room_settings_from_config(const AppConfig& config);
// Pretty, two-space indent, keys in declared order.
std::string render_room_settings(const RoomSettings& settings);
// Writes through a temporary file. The room folder is not created. On
// failure the old file stays as it was, the failure is logged and the answer
// is "设置无法保存：" + the platform's text. The caller holds the main lock
// when writing the AppState's record.
[[nodiscard]] Status write_room_settings(const std::string& workspace, const std::string& room_name,
                                         const RoomSettings& settings);

}  // namespace velmora::room
