#pragma once
// The section-folder seam (room/section_place.h) over the whole AppState. A
// writer belongs to one room: the sections it asks are that room's, the
// loaded ones while it is on air, else those its saved outline names (a room
// switch does not change a room's sections on disk; only a save of the room
// on air does).
#include <string>

#include "room/section_place.h"
#include "state/app_state.h"

namespace velmora::room {

// `find` and `place` take the main lock themselves (call them without it);
// `place` runs its function with the lock held. `state` outlives the seam.
// `find` looks in `room_name` of the current workspace; `place` in the room
// the folder was found in, followed by its folder's identity: renamed, or
// carried by a workspace move that renamed it, it is the listed room of the
// workspace the settings name whose folder it is; carried by a move that
// copied it (another file system), it is the copy of that folder
// (AppState::copied_folders). It fails with kSectionGoneText when no listed
// room's folder is it (deleted, left the room list). `find` fails so while
// set_workspace brings the rooms to another workspace
// (AppState::workspace_moving); `place` then waits for the move to end
// (workspace_move_over) and lands where the room went. Writers call `place`
// from their own threads; the main thread, which runs the move, never
// reaches it during one.
SectionFolders section_folders(AppState& state, std::string room_name);
// The same with `find` in the room on air at the moment it is called.
SectionFolders section_folders(AppState& state);
// set_workspace's word, under the main lock, that it cleared
// AppState::workspace_moving: the writers waiting in `place` go on.
void workspace_move_over();
// The seam of copy_material: as section_folders(state), and `find` and
// `place` also take the folder of a section the editor has not saved yet
// (find_unsaved_section_folder, noted in AppState::unsaved_section_folders
// until the room is next loaded).
SectionFolders section_folders_with_unsaved(AppState& state);

}  // namespace velmora::room
