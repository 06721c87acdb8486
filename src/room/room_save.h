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
// are to be renamed or copied, the plan and every new file's text are first
// written to the journal ".save_journal.json" (temporary file + rename); when
// every folder is under its scratch name, the journal gets the moves of phase
// two (with each folder's identity) and the marker ".save_journal.phase2" is
// created. A failed move of phase two removes the marker before anything is
// undone, so a crash at any point leaves a room that recover_interrupted_save
// turns back into the old room or forward into the new one. On failure
// nothing on disk or in `states` has changed; a failed outline write answers
// the platform's text and leaves the journal for the next load to finish.
// The journal of an earlier save that cannot be settled first refuses the save.
// The caller holds the main lock (`states` is the AppState's); the states are
// rendered under it, so a caller drops the states nothing names first
// (take_unnamed_states).
Status save_room_files(const std::string& workspace, const std::string& room_name, std::vector<Section>& sections,
                       MaterialStates& states, const RenameDirFn& rename = rename_dir);

// Finishes or undoes a save that a crash interrupted, before anything reads
// the room. With the phase-two marker the remaining moves are made and the
// new files written (the new room); when a move cannot be made, or without
// the marker, the moves made are undone, every folder goes back from its probe
// or temporary name to its old name (to "{old}_{n}" when something else
// stands there now: never left under a scratch name) and scratch copies are
// removed (the old room). Then the journal is removed; it stays, logged, when
// a folder could not be moved at all or the outline could not be written.
// No journal: nothing happens. The caller holds the main lock or runs before
// the room is shared.
void recover_interrupted_save(const std::string& workspace, const std::string& room_name,
                              const RenameDirFn& rename = rename_dir);

// The journal's path in the room folder, and the marker of its phase two.
std::filesystem::path save_journal_path(const std::string& workspace, const std::string& room_name);
std::filesystem::path save_phase_two_marker_path(const std::string& workspace, const std::string& room_name);

}  // namespace velmora::room
