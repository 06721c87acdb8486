#pragma once
// Where a room's files lie. Pure path arithmetic: nothing is created or
// checked on disk. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace velmora::room {

namespace fs = std::filesystem;

// workspace / ("直播间_" + name); the shared helpers of lib/paths.h.
fs::path room_dir(const std::string& workspace, const std::string& room_name);
// The room folder joined with a "/"-separated relative name.
fs::path room_file_path(const std::string& workspace, const std::string& room_name, const std::string& relative);
// folder / (stem of the last component of `other` + "." + ext); none when the
// stem is empty, not valid UTF-8, or the last component is "." or "..".
std::optional<fs::path> derived_file_path(const fs::path& folder, const std::string& other, const std::string& ext);

fs::path outline_path(const std::string& workspace, const std::string& room_name);        // 直播间_{}_大纲.md
fs::path state_json_path(const std::string& workspace, const std::string& room_name);     // .state.json
fs::path room_settings_path(const std::string& workspace, const std::string& room_name);  // room_settings.json
fs::path cue_geometry_path(const std::string& workspace, const std::string& room_name);   // cue_geometry.json

// A room name from the user or an archive, trimmed. Fails with
// "直播间名不能为空" when blank, and with "直播间名不合法：{}" when it holds "/",
// "\", a control character, or is "." or "..": such a name would leave the
// workspace or name a folder that is not the room's own.
Result<std::string> check_room_name(std::string_view raw);

// True when the text holds U+0000: the C layer would cut a path there and
// reach a different file. Every name and path text from a command or a file
// is refused with it before it reaches the file system.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A single path component that stays inside its folder: not empty, not "."
// or "..", no "/" or "\", no NUL.
bool is_safe_component(std::string_view name);

// A section path as read from an outline or sent by the editor, made safe to
// join to the room folder: an empty text or a safe component is kept as it
// is; anything else is passed through sanitize_file_name.
std::string safe_section_path(std::string_view path);

// Text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

}  // namespace velmora::room
