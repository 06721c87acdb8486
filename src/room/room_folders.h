#pragma once
// Folder work of the room list: renaming and removing a room's folder, and
// moving every room folder to a new workspace. No locks are taken here; the
// room commands call these with the main lock released.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "room/section_dirs.h"

namespace velmora::room {

// The file-system steps of a workspace move, each replaceable by tests.
using RemoveEntryFn = std::function<Status(const std::filesystem::path& entry)>;
using CopyFileFn = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
// Removes one file, link or empty folder; the platform's text on failure.
Status remove_entry(const std::filesystem::path& entry);
// Copies one regular file to a new name (never replacing one), with its mode,
// and syncs it. Opens the source without waiting and refuses anything but a
// regular file ("不是普通文件"), so a pipe never blocks the copy.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct FolderOps {
  RenameDirFn rename = rename_dir;
  RemoveEntryFn remove = remove_entry;
  CopyFileFn copy_file = copy_regular_file;
};

// Copies a folder tree: folders (not links) recurse, regular files are copied,
// everything else (links, pipes, sockets, devices) is skipped with one log
// line each. Gives the first error; what was copied stays (the caller removes it).
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const CopyFileFn& copy_file = copy_regular_file);
// The regular files and folders below `source` (skipped kinds ignored) all
// stand below `copy` with the same kinds and sizes; otherwise the first
// difference as text.
Status verify_copy(const std::filesystem::path& source, const std::filesystem::path& copy);
// Removes a folder tree entry by entry, deepest first. When one removal
// fails, every entry removed so far is put back from `copy` (a verified copy of
// the tree), so the folder stays as it was, and the failure is given.
Status remove_tree_or_restore(const std::filesystem::path& dir, const std::filesystem::path& copy,
                              const FolderOps& ops = {});

// A room rename's marker in the room's folder: the old name and the new one,
// a line each (an older build wrote the old name alone), written before
// the folder is renamed and removed once the settings name the room by the
// name its folder has (end_room_rename). A start finds a marker only after a
// rename a crash cut off (finish_cut_off_renames).
inline constexpr const char* kRenamedFromName = ".vl_renamed_from";

// What a rename that did not happen answers before the platform's text.
inline const std::string kRoomNotRenamedText = "直播间没有改名：";

// The folder half of rename_room: writes the marker into "直播间_{old}"
// (fails with kRoomNotRenamedText and the platform's text: a full disk),
// renames that folder to "直播间_{new}" (the same; the marker then gone), then the outline file inside it when the new one does
// not exist yet (failure ignored). Refuses, changing nothing, when
// "直播间_{new}" exists already: "目标已存在同名直播间，未做改动：直播间_{new}".
// A missing old folder is no error (and gets no marker). Renames go through
// `ops.rename`.
Status rename_room_folder(const std::string& workspace, const std::string& old_name, const std::string& new_name,
                          const FolderOps& ops = {});
// Puts back what rename_room_folder did (the outline file, then the folder,
// which still holds the marker) when the settings could not name the new room;
// the marker then goes. A failure is given (the marker then stays, so the next
// start puts the folder back).
Status undo_room_rename(const std::string& workspace, const std::string& old_name, const std::string& new_name,
                        const FolderOps& ops = {});
// Removes the marker of a rename from the folder "直播间_{name}" through
// `ops.remove`, once the settings name the room as its folder does.
void end_room_rename(const std::string& workspace, const std::string& name, const FolderOps& ops = {});
// At start-up, before any room is loaded: each room folder of `workspace`
// holding a marker is put under the name the settings (`rooms`) list it by:
// its own name when listed, else the old name the marker gives when that is
// listed and has no folder; its outline file is named for that name; the
// marker goes. A rename cut off at any step so loads whole under one name.
void finish_cut_off_renames(const std::string& workspace, const std::vector<std::string>& rooms);

// Removes write_file_atomic's temporaries left by ended processes (with
// `own_process_too`, also this process's) in the room folder and in each
// folder directly inside it: what a crash during a write leaves.
void remove_stale_room_temps(const std::string& workspace, const std::string& room_name, bool own_process_too);

// Removes the room's folder with everything in it, only for a valid room name
// (check_room_name gives it back unchanged); failures are ignored.
void remove_room_dir(const std::string& workspace, const std::string& name);

// The first half of a workspace move (set_workspace after the equality
// check): refuses a target inside a room folder, creates the new workspace,
// refuses clashes, then brings every listed room folder that exists to the new
// workspace: renamed when the file system allows, otherwise copied and the copy
// verified (same files and folders, same sizes). When any room fails, every
// room is put back (renamed back, copies removed) and the command fails with
// "移动「{}」失败：{}": the old workspace is whole and the new one holds
// nothing of the move (the folders made for it are removed again when empty). On success gives the (old folder, new folder) pairs
// of the rooms that were renamed and of those that were copied; the caller
// switches the workspace, then calls remove_moved_room_folders with the
// copies, or, when the switch cannot be saved, put_room_folders_back.
// `record`, when given, is called once the new workspace stands and no room
// clashes, before the first folder moves, with the rooms that will move (in
// order) and the folders made: a failure of it undoes what was made and is
// the command's answer (set_workspace writes its move record there).
using CopiedFolders = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
struct BroughtFolders {
  CopiedFolders renamed;
  CopiedFolders copied;
  std::vector<std::filesystem::path> made;  // folders made for the new workspace, outermost first
};
using RecordMoveFn =
    std::function<Status(const std::vector<std::string>& moving, const std::vector<std::filesystem::path>& made)>;
Result<BroughtFolders> bring_room_folders(const std::string& old_ws, const std::string& new_ws,
                                          const std::vector<std::string>& rooms, const FolderOps& ops = {},
                                          const RecordMoveFn& record = {});
// A room folder on its way to another file system is copied under this name
// in the new workspace (".vl_ws_copy_直播间_{name}") and takes its own name
// only once the copy is verified: a folder under the room's own name in the
// new workspace is always whole.
inline constexpr std::string_view kWorkspaceCopyPrefix = ".vl_ws_copy_";
std::filesystem::path workspace_copy_path(const std::string& workspace, const std::string& room_name);
// One room folder to `to` (where nothing stands): renamed, else copied under
// workspace_copy_path, verified and renamed into place. True when copied (the
// old folder then still stands); on failure nothing of it is in the new
// workspace and the error is the platform's text or the check's.
Result<bool> bring_room_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::filesystem::path& copy, const FolderOps& ops = {});
// Undoes bring_room_folders: renamed folders go back, copies are removed
// while the old folder holds all of each (else the copy stays, logged), and
// the folders made for the new workspace go when they are empty. Failures
// are logged.
void put_room_folders_back(const BroughtFolders& brought, const FolderOps& ops = {});
// The second half: removes each copied old folder, one at a time. A folder
// that cannot be removed whole is left as it was (restored from its copy) and
// one line is logged; the others are still removed.
void remove_moved_room_folders(const CopiedFolders& copied, const FolderOps& ops = {});

// Both halves at once (no workspace switch in between).
Status move_room_folders(const std::string& old_ws, const std::string& new_ws, const std::vector<std::string>& rooms,
                         const RenameDirFn& rename = rename_dir);
Status move_room_folders(const std::string& old_ws, const std::string& new_ws, const std::vector<std::string>& rooms,
                         const FolderOps& ops);

}  // namespace velmora::room
