/*
 * Loads, renders and saves one room's settings record. Loading falls through to the application
 * config when the file cannot be read, fails the strict parse, is not an object or does not fit
 * the record.
 */
#include "room/room_settings_file.h"

#include <algorithm>

#include "lib/log.h"
#include "room/file_io.h"
#include "room/room_paths.h"

namespace velmora::room {

RoomSettings room_settings_from_config(const AppConfig& config) {
  RoomSettings s;
  s.subtitle_on = config.subtitle_on;
  s.subtitle_style = config.subtitle_style;
  s.subtitle_screen = false;
  s.slideshow_loop = config.slideshow_loop;
  // A config value of 0 or -5 becomes 1, while 3 stays 3.
  s.autocycle_secs = std::max(config.autocycle_secs, 1);
  return s;
}

RoomSettings read_room_settings(const std::string& workspace, const std::string& room_name, const AppConfig& config) {
  auto text = read_file(room_settings_path(workspace, room_name));
  if (text) {
    // The strict parse and the object test come first, so a text such as "[]" takes the fallback
    // without reaching the typed read.
    auto v = json::parse_strict(*text);
    if (v && v->is_object()) {
      auto s = json::read_text<RoomSettings>(*text);
      if (s) return *s;
    }
  }
  return room_settings_from_config(config);
}

std::string render_room_settings(const RoomSettings& settings) { return json::write_pretty(settings); }

Status write_room_settings(const std::string& workspace, const std::string& room_name,
                           const RoomSettings& settings) {
  const auto path = room_settings_path(workspace, room_name);
  if (Status s = write_file_atomic(path, render_room_settings(settings)); !s) {
    log_line("[velmora] 设置未保存: " + path.string() + ": " + s.error());
    return fail("设置无法保存：" + s.error());
  }
  return ok();
}

}  // namespace velmora::room
