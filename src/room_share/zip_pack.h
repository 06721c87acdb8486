#pragma once
// Room archives: the whole-folder packer and the enabled-only packer. Both
// stream into a ZIP file on disk (libzip reads each file from disk while the
// archive is written), never holding the room in memory.
//
// Layout: every name starts with the top folder "直播间_{name}/"; folder
// entries ("…/") come before their contents; inside each folder names are in
// byte order; dot-entries are left out at every level except the rewritten
// ".state.json" of the room folder; links are never followed (left out), nor
// anything but plain files and folders. Every entry is Deflate at the default
// level, dated 1980-01-01 00:00 (zip_file_set_dostime), with fixed Unix modes
// (0644 files, 0755 folders): one room gives the same bytes every time.
//
// Failure texts: "目录名非法", "读目录失败: …", "文件名非 UTF-8", "加目录失败: …",
// "加文件失败: …", "开文件失败: …", "加大纲失败: …", "打包完成失败: …".
// Threads: any; blocking file work.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/room.h"

namespace velmora::room_share {

// The material-state file rewritten for an archive: states with a pos or a
// size only (restricted to `keys` when given), orig removed, visible false,
// pretty with a two-space indent. None when unreadable, broken or empty.
std::optional<std::string> filter_state_json_for_pack(const std::filesystem::path& file,
                                                      const std::optional<std::set<std::string>>& keys);

// Copies of the enabled sections, each with only its enabled items.
std::vector<Section> collect_enabled_items(const std::vector<Section>& sections);

// Both packers write a new archive at `out` (which must not exist; on
// failure nothing is left there).
Status pack_room_zip_all(const std::filesystem::path& room_folder, const std::filesystem::path& out);
Status pack_room_zip_enabled(const std::filesystem::path& room_folder, const Room& room,
                             const std::filesystem::path& out);

// Packs into a fresh temporary file beside `dest`, syncs it and renames it
// over `dest`: `dest` is either untouched or the whole new archive. A failed
// rename gives "写文件失败: " + the platform's text.
Status pack_room_to_path(const std::filesystem::path& room_folder, const Room* enabled_only_room,
                         const std::filesystem::path& dest);

// A new name "velmora-pack-XXXXXX.zip" not yet existing inside `dir`.
std::filesystem::path fresh_temp_zip_path(const std::filesystem::path& dir);

}  // namespace velmora::room_share
