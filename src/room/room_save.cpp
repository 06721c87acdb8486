#include "room/room_save.h"

#include "room/material_state_file.h"
#include "room/item_key.h"
#include "room/outline.h"

namespace velmora::room {

Result<std::vector<Section>> sections_from_dtos(const std::vector<SectionDto>& dtos) {
  std::vector<Section> sections;
  sections.reserve(dtos.size());
  for (const auto& dto : dtos) sections.push_back(section_from_dto(dto));
  // The outline will hold the folder names the save gives (always a title's
  // folder name); checked here, before any folder or file is touched.
  std::vector<Section> as_saved = sections;
  for (auto& s : as_saved) s.path = desired_section_dir(s.title);
  if (auto why = outline_round_trip_error(as_saved)) return fail(*why);
  return sections;
}

Status sync_room_folders(const std::string& workspace, const std::string& room_name, std::vector<Section>& sections,
                         MaterialStates& states, const RenameDirFn& rename) {
  auto plan = sync_section_dir_names(workspace, room_name, sections, states, rename);
  if (!plan) return fail(plan.error());
  rekey_links(*plan, sections);
  save_state_json(workspace, room_name, states);
  rekey_cue_geometry_file(workspace, room_name, *plan);
  return ok();
}

}  // namespace velmora::room
