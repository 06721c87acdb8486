/*
 * Turns a copied snapshot of the room into the get_room answer and its JSON. Most fields are plain
 * copies; the sections go through section_to_dto, which reads the room folder, so building the
 * answer costs disk access for each section.
 */
#include "room/room_answer.h"

#include "room/item_key.h"
#include "room/room_paths.h"

namespace velmora::room {

RoomAnswer build_room_answer(const RoomAnswerSource& source, const MaterialStates& states) {
  RoomAnswer a;
  a.name = source.name;
  a.workspace = source.workspace;
  a.rooms = source.rooms;
  const auto room = room_dir(source.workspace, source.name);
  for (const auto& s : source.sections) a.sections.push_back(section_to_dto(room, s, states));
  for (const char* label : self_control_label) a.self_control_options.emplace_back(label);
  // Two fixed keys, then the two toggle hotkeys as the source holds them, so this list changes
  // with the settings.
  a.reserved_hotkeys = {"ctrl+shift+1", "ctrl+shift+q", source.toggle_all_hotkey, source.toggle_shown_hotkey};
  a.subtitle_on = source.settings.subtitle_on;
  a.subtitle_style = source.settings.subtitle_style;
  a.subtitle_screen = source.settings.subtitle_screen;
  a.slideshow_loop = source.settings.slideshow_loop;
  a.autocycle_secs = source.settings.autocycle_secs;
  a.load_problem = source.load_problem;
  return a;
}

std::string write_room_answer(const RoomAnswer& answer) { return json::write_compact(answer); }

}  // namespace velmora::room
