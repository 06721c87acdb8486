#pragma once
// The answer of get_room: the loaded room as the editor sees it.
#include <optional>
#include <string>
#include <vector>

#include "room/material_state.h"
#include "room/room.h"
#include "room/room_dto.h"
#include "room/room_settings.h"

namespace velmora::room {

// What the answer is made of, copied from the AppState under its main lock.
struct RoomAnswerSource {
  std::string name;
  std::string workspace;
  std::vector<std::string> rooms;
  std::vector<Section> sections;  // the snapshot with the flags saved before takes
  RoomSettings settings;
  std::string toggle_all_hotkey;
  std::string toggle_shown_hotkey;
  std::optional<std::string> load_problem;  // Room::load_problem
};

struct RoomAnswer {
  std::string name;
  std::string workspace;
  std::vector<std::string> rooms;
  std::vector<SectionDto> sections;
  std::vector<std::string> self_control_options;
  std::vector<std::string> reserved_hotkeys;
  bool subtitle_on = true;
  SubStyle subtitle_style;
  bool subtitle_screen = false;
  bool slideshow_loop = false;
  int32_t autocycle_secs = 3;
  std::optional<std::string> load_problem;  // which file could not be read and why; null when none
};

template <class V, class R>
  requires json::same_record<R, RoomAnswer>
void describe(V& v, R& r) {
  v.field("name", r.name);
  v.field("workspace", r.workspace);
  v.field("rooms", r.rooms);
  v.field("sections", r.sections);
  v.field("self_control_options", r.self_control_options);
  v.field("reserved_hotkeys", r.reserved_hotkeys);
  v.field("subtitle_on", r.subtitle_on);
  v.field("subtitle_style", r.subtitle_style);
  v.field("subtitle_screen", r.subtitle_screen);
  v.field("slideshow_loop", r.slideshow_loop);
  v.field("autocycle_secs", r.autocycle_secs);
  v.field("load_problem", r.load_problem);
}

// Reads each item's companion text and each section's recording marker from
// disk. `states` needs to hold only the entries of the items' files (the
// origins); get_room passes such a copy and calls this without any lock.
RoomAnswer build_room_answer(const RoomAnswerSource& source, const MaterialStates& states);
// Compact JSON, keys in the answer's order.
std::string write_room_answer(const RoomAnswer& answer);

}  // namespace velmora::room
