#pragma once
// Saving a room from the editor's sections, file-level steps. The command
// save_room (workspace/room_ops.h) adds the locking and the reload.
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/material_state.h"
#include "room/room.h"
#include "room/room_dto.h"
#include "room/section_dirs.h"

namespace velmora::room {

// The new sections from the editor's records. Fails, before anything is
// touched, when a description holds a comma (the outline could not hold it).
Result<std::vector<Section>> sections_from_dtos(const std::vector<SectionDto>& dtos);

// Brings the section folders in step (sync_section_dir_names), re-keys the
// items' link lists and the saved cue positions with the same plan, and
// writes the material-state file. On failure nothing on disk or in `states`
// has changed. The caller holds the main lock (`states` is the AppState's).
Status sync_room_folders(const std::string& workspace, const std::string& room_name, std::vector<Section>& sections,
                         MaterialStates& states, const RenameDirFn& rename = rename_dir);

}  // namespace velmora::room
