#pragma once
// Room archives become new rooms, atomically: everything happens in a
// temporary folder ".vl_room_import_{target}" inside the workspace (extraction,
// outline rename, the list of arrived "#!run" files); one rename that never
// replaces anything makes the room folder appear; only then the room list
// and app.json change and the windows and tray are told. Any failure removes
// the temporary folder and leaves the workspace, the room list and app.json
// as they were; an existing folder is never merged into or replaced. When
// app.json cannot be saved, the arrived room is removed again and the import
// fails ("导入失败，设置无法保存：…").
//
// Crashes: the temporary folder is held (flock) by its import; the arrived
// room carries the marker ".vl_import_pending", also held, until the room
// list with it is saved. Start-up and every import remove temporary folders
// nobody holds and add a room whose marker nobody holds to the room list
// (finish_cut_off_imports): an import cut off at any point leaves either no
// trace or a listed room.
//
// Threads: a task (blocking file work). The main lock is taken briefly for
// the workspace copy and for the room-list append with its save; hooks run
// with no lock held. Imports and example-room installs are serialised by
// arrival_mutex(), which is never taken while the main lock is held.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/section_dirs.h"
#include "settings/app_config.h"
#include "room_share/zip_extract.h"

namespace velmora {
struct AppState;
}

namespace velmora::room_share {

struct ArrivalHooks {
  // The room list changed: "velmora://refresh" to every window and the tray
  // menu rebuilt. Runs on the importing thread, no lock held. May be empty.
  std::function<void()> list_changed;
  // The no-replace rename that makes a room appear (tests inject clashes).
  room::RenameDirFn rename_dir = room::rename_dir;
  ExtractLimits limits;
};

std::mutex& arrival_mutex();

// The answer of an import that lands after the workspace was changed (or
// while set_workspace brings the rooms to another one): the arrived room is
// withdrawn again, nothing stays in either workspace and the room list is
// unchanged.
inline constexpr const char* kWorkspaceChangedText =
    "导入失败：导入期间工作目录已更改，直播间没有导入，请重新导入。";

// The marker of a room that arrived before the room list named it.
inline constexpr const char* kImportPendingName = ".vl_import_pending";

// Removes the ".vl_room_import_*" folders of `workspace` that no living import
// holds. The caller holds arrival_mutex() or runs at start-up.
void remove_stale_import_folders(const std::string& workspace);
// The rooms of `workspace` whose marker no living import holds, by name.
std::vector<std::string> cut_off_imports(const std::string& workspace);
// Adds the rooms `names` (from cut_off_imports) to `config.rooms` (unless
// listed) and saves the settings; once saved, or when every one was listed
// already, their markers go. When the save fails the list stays as it was and
// the markers stay. The caller holds the main lock, or runs at start-up
// before the AppState exists.
void list_cut_off_imports(AppConfig& config, const std::vector<std::string>& names);
// Both, for `config.workspace` (start-up).
void finish_cut_off_imports(AppConfig& config);

// The archive's room name from its top folder ("直播间_" removed once).
std::string archive_room_name(const std::string& top_folder);

// Imports the archive file into `workspace`; gives the new room's name. The
// room is listed only while the settings still name `workspace` and no
// workspace move runs (checked under the main lock with the append);
// otherwise it is withdrawn and the answer is kWorkspaceChangedText.
Result<std::string> import_room_zip(AppState& state, const std::string& workspace,
                                    const std::filesystem::path& archive, const ArrivalHooks& hooks);

// The command body: the workspace from the settings ("请先设定工作目录" when
// blank), the file checked readable ("读取文件失败: …"), then import_room_zip.
Result<std::string> import_room_from_file(AppState& state, const std::string& path, const ArrivalHooks& hooks);

}  // namespace velmora::room_share
