/*
 * Builds the paths of a room's files and screens the names that go into them. The outline, state,
 * settings and cue paths start from room_dir, which is handed the room name as given, so a name
 * from outside goes through check_room_name first. Section folder names go through
 * safe_section_path, which rewrites a bad name instead of refusing it.
 */
#include "room/room_paths.h"

#include "lib/paths.h"
#include "room/item_key.h"
#include "room/text_util.h"

namespace velmora::room {

fs::path room_dir(const std::string& workspace, const std::string& room_name) {
  return paths::room_dir(workspace, room_name);
}

fs::path room_file_path(const std::string& workspace, const std::string& room_name, const std::string& relative) {
  return paths::room_file_path(workspace, room_name, relative);
}

std::optional<fs::path> derived_file_path(const fs::path& folder, const std::string& other, const std::string& ext) {
  return paths::derived_file_path(folder, other, ext);
}

// The room name stands in both the folder and the file name, so renaming a room must change both.
fs::path outline_path(const std::string& workspace, const std::string& room_name) {
  return room_dir(workspace, room_name) / ("直播间_" + room_name + "_大纲.md");
}
fs::path state_json_path(const std::string& workspace, const std::string& room_name) {
  return room_dir(workspace, room_name) / ".state.json";
}
fs::path room_settings_path(const std::string& workspace, const std::string& room_name) {
  return room_dir(workspace, room_name) / "room_settings.json";
}
fs::path cue_geometry_path(const std::string& workspace, const std::string& room_name) {
  return room_dir(workspace, room_name) / "cue_geometry.json";
}

Result<std::string> check_room_name(std::string_view raw) {
  std::string name(trim_unicode_space(raw));
  if (name.empty()) return fail("直播间名不能为空");
  bool bad = name == "." || name == "..";
  // Compares code points, not bytes: "直" is E7 9B B4, and its byte 9B (155) would pass for a
  // control character.
  for (char32_t c : decode_utf8(name))
    if (c == '/' || c == '\\' || c <= 31 || (c >= 127 && c <= 159)) bad = true;
  if (bad) return fail("直播间名不合法：" + name + "（不能含 / \\ 或控制字符，也不能是 . 或 ..）");
  return name;
}

bool is_safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 keeps the NUL in the set; without it the view would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string safe_section_path(std::string_view path) {
  return path.empty() || is_safe_component(path) ? std::string(path) : sanitize_file_name(path);
}

std::string path_text(const fs::path& p) { return to_valid_utf8(p.string()); }

}  // namespace velmora::room
