#pragma once
// Folder work of the room list: renaming and removing a room's folder, and
// moving every room folder to a new workspace. No locks are taken here; the
// room commands call these with the main lock released.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/section_dirs.h"

namespace velmora::room {

// Copies a folder tree; folders (not links) recurse, everything else is copied
// as a file. Gives the first error.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Renames "直播间_{old}" to "直播间_{new}" (fails with the platform's text),
// then the outline file inside it when the new one does not exist yet (failure
// ignored). Refuses, changing nothing, when "直播间_{new}" exists already:
// "目标已存在同名直播间，未做改动：直播间_{new}". A missing old folder is no error.
Status rename_room_folder(const std::string& workspace, const std::string& old_name, const std::string& new_name);

// Removes the room's folder with everything in it, only for a valid room name
// (check_room_name gives it back unchanged); failures are ignored.
void remove_room_dir(const std::string& workspace, const std::string& name);

// Moves the listed rooms' folders from `old_ws` to `new_ws` (steps of
// set_workspace after the equality check): refuses a target inside a room
// folder, creates the new workspace, refuses clashes,
// then renames each folder, or copies and removes it when the rename fails
// (another file system). Rooms moved before a failure stay moved.
Status move_room_folders(const std::string& old_ws, const std::string& new_ws, const std::vector<std::string>& rooms,
                         const RenameDirFn& rename = rename_dir);

}  // namespace velmora::room
