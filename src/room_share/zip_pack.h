#pragma once
// Room archives: the whole-folder packer and the enabled-only packer. Both
// stream into a ZIP file on disk, never holding the room in memory: the walk
// only lists the files; while libzip writes the archive, DeflatePipeline
// (deflate_source.h) reads and compresses them on its workers, a few pieces
// ahead of the writer.
//
// Layout: every name starts with the top folder "直播间_{name}/"; folder
// entries ("…/") come before their contents; inside each folder names are in
// byte order; dot-entries are left out at every level except the rewritten
// ".state.json" of the room folder; links are never followed (left out), nor
// anything but plain files and folders. Every entry is Deflate at zlib's
// default level (6; files in pieces, see deflate_source.h), dated 1980-01-01
// 00:00 (zip_file_set_dostime), with fixed Unix modes (0644 files, 0755
// folders): one room gives the same bytes every time.
//
// Failure texts: "目录名非法", "读目录失败: …", "文件名非 UTF-8", "加目录失败: …",
// "加文件失败: …", "开文件失败: …", "加大纲失败: …" from the walk; then, while
// libzip writes the entries, "开文件失败: …" (a file that became a link or
// vanished once the walk was over), "读文件失败: …" (a read error, or a file
// that shrank while it was read), "写 zip 失败: …" (a file's bytes or the state
// file that could not be compressed), "写大纲失败: …" (the same for the
// outline), "加目录失败: …" (a folder entry), "写文件失败: …" for the archive
// file that could not be written at any step (a full or read-only disk, its
// folder gone), and "打包完成失败: …" for the rest. The reason is the
// operator's text for the system's answer where there is one
// (room::os_error_text), else libzip's.
// Threads: any; blocking file work; each pack runs its own compressing
// workers for its duration.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/room.h"
#include "room_share/deflate_source.h"

namespace velmora::room_share {

// The material-state file rewritten for an archive: states with a pos or a
// size only (restricted to `keys` when given), orig removed, visible false,
// pretty with a two-space indent. None when unreadable, broken or empty.
std::optional<std::string> filter_state_json_for_pack(const std::filesystem::path& file,
                                                      const std::optional<std::set<std::string>>& keys);

// Copies of the enabled sections, each with only its enabled items.
std::vector<Section> collect_enabled_items(const std::vector<Section>& sections);

// Both packers write a new archive at `out` (which must not exist; on
// failure nothing is left there). `read_at` reads the files' bytes (pread(2)
// when empty; tests give a failing disk).
Status pack_room_zip_all(const std::filesystem::path& room_folder, const std::filesystem::path& out,
                         const DeflatePipeline::ReadAt& read_at = {});
Status pack_room_zip_enabled(const std::filesystem::path& room_folder, const Room& room,
                             const std::filesystem::path& out, const DeflatePipeline::ReadAt& read_at = {});

// Packs into a fresh temporary file beside `dest`, syncs it and renames it
// over `dest`: `dest` is either untouched or the whole new archive. A failed
// rename gives "写文件失败: " + the platform's text; a folder of `dest` that
// is not there, "写文件失败: 保存位置的文件夹不存在：{folder}". `still_whole`
// (optional) runs once the archive is complete, just before the rename: its
// failure is the answer and `dest` stays untouched (the room changed while it
// was read, so the archive may hold parts of two rooms).
Status pack_room_to_path(const std::filesystem::path& room_folder, const Room* enabled_only_room,
                         const std::filesystem::path& dest, const std::function<Status()>& still_whole = {});

// A new name ".velmora-pack-{pid}-XXXXXXXXXX.zip" not yet existing inside
// `dir`, after removing the pack temporaries there of processes that have
// ended (remove_stale_pack_temps).
std::filesystem::path fresh_temp_zip_path(const std::filesystem::path& dir);
// Removes from `dir` the regular files ".velmora-pack-{pid}-…" (ours, and
// libzip's hidden temporary archive beside them) whose process has ended.
void remove_stale_pack_temps(const std::filesystem::path& dir);

}  // namespace velmora::room_share
