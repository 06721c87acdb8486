#pragma once
// Room archives become new rooms, atomically: everything happens in a
// temporary folder ".vl_room_import_{target}" inside the workspace (extraction,
// outline rename, the list of arrived "#!run" files); one rename that never
// replaces anything makes the room folder appear; only then the room list
// and app.json change and the windows and tray are told. Any failure removes
// the temporary folder and leaves the workspace, the room list and app.json
// as they were; an existing folder is never merged into or replaced.
//
// Threads: a task (blocking file work). The main lock is taken briefly for
// the workspace copy and for the room-list append with its save; hooks run
// with no lock held. Imports and example-room installs are serialised by
// arrival_mutex(), which is never taken while the main lock is held.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "lib/result.h"
#include "room/section_dirs.h"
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

// The archive's room name from its top folder ("直播间_" removed once).
std::string archive_room_name(const std::string& top_folder);

// Imports the archive file into `workspace`; gives the new room's name.
Result<std::string> import_room_zip(AppState& state, const std::string& workspace,
                                    const std::filesystem::path& archive, const ArrivalHooks& hooks);

// The command body: the workspace from the settings ("请先设定工作目录" when
// blank), the file checked readable ("读取文件失败: …"), then import_room_zip.
Result<std::string> import_room_from_file(AppState& state, const std::string& path, const ArrivalHooks& hooks);

}  // namespace velmora::room_share
