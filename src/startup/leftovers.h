#pragma once
// What a crash of an earlier run left behind, dealt with at start-up before
// anything reads or writes the workspace.
#include <string>
#include <vector>

#include "settings/app_config.h"

namespace velmora::startup {

// First finishes or undoes a workspace move a kill cut off, as the settings
// name the old workspace or the new one (room::settle_workspace_move). Then
// finishes the moves of file sets (a dubbing's MP3 and SRT) a kill cut off
// (room::recover_interrupted_moves). Removes the temporaries of ours whose
// process has ended: the long writers' in the workspace folder,
// write_file_atomic's in the current room's folder and its folders, in every
// listed room's folder and in the speech cache; pack temporaries (and
// libzip's beside them) in the workspace and the system's temporary folder;
// the example room's download and unpacking folder in the workspace
// (example::remove_example_leftovers); import folders no living import
// holds. A room whose import was cut off after its folder appeared joins the
// room list, and the settings are saved (room_share::finish_cut_off_imports);
// a room whose rename was cut off is put under the name the settings list
// (room::finish_cut_off_renames). Never fails: gives what it found and could
// not settle (a workspace move's rooms kept in both places), in the
// operator's words with what to do, for the log and the diagnostics list.
// Main thread, before the AppState exists and before any task starts.
std::vector<std::string> remove_crash_leftovers(AppConfig& config);

}  // namespace velmora::startup
