#pragma once
// Saving a room from the editor's sections, file-level steps. The command
// save_room (workspace/room_ops.h) adds the locking and the reload.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/material_state.h"
#include "room/room.h"
#include "room/room_dto.h"
#include "room/section_dirs.h"

namespace velmora::room {

// The new sections from the editor's records. Fails, before anything is
// touched, when the outline could not hold them: rendered and read back they
// would give a different room (outline_round_trip_error names the field).
Result<std::vector<Section>> sections_from_dtos(const std::vector<SectionDto>& dtos);

// Saves the room's files from the new sections: brings the section folders in
// step (sync_section_dir_names), re-keys the items' link lists, the material
// states and the saved cue positions with the same plan, and writes
// ".state.json", "cue_geometry.json" and the outline. Crash-safe: when folders
// are to be renamed or copied, the plan and every new file's text are first written to
// the journal ".save_journal.json" (temporary file + rename); a crash at any
// point leaves a room that recover_interrupted_save turns back into the old
// room or forward into the new one. On failure before the renames are done
// nothing on disk or in `states` has changed; a failed outline write answers
// the platform's text and leaves the journal for the next load to finish.
// The caller holds the main lock (`states` is the AppState's).
Status save_room_files(const std::string& workspace, const std::string& room_name, std::vector<Section>& sections,
                       MaterialStates& states, const RenameDirFn& rename = rename_dir);

// Finishes or undoes a save that a crash interrupted, before anything reads
// the room: with a journal whose renames had not all reached their temporary
// names, every folder goes back to its old name and unfinished copies are
// removed (the old room); otherwise the remaining renames and copy moves are done and the new files written (the new room). Then
// the journal is removed. No journal: nothing happens. Failures are logged.
// The caller holds the main lock or runs before the room is shared.
void recover_interrupted_save(const std::string& workspace, const std::string& room_name);

// The journal's path in the room folder.
std::filesystem::path save_journal_path(const std::string& workspace, const std::string& room_name);

}  // namespace velmora::room
