#pragma once
// Files beside the materials in a section folder: companion texts and other
// companions named after a material's main file, copies of chosen files, and
// quick-open (".open") files. File-level work on plain values; the commands
// in workspace/room_ops.h add the locking and the AppState. Errors are the
// platform's texts unless named here.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "room/material_state.h"

namespace velmora::room {

// The section folder of `section_path` in the room; fails with
// "非法小节目录：{}" when the path is not one plain folder name.
Result<std::filesystem::path> section_folder(const std::string& workspace, const std::string& room_name,
                                             const std::string& section_path);

// Every character an ASCII letter or digit (empty passes).
bool extension_ok(std::string_view ext);

// True for the extensions of pictures, videos, sounds and quick-open files
// (ASCII case ignored).
bool is_media_extension(std::string_view ext);

// Writes the companion (main file's stem + "." + ext) when the trimmed text is
// not empty, deletes it otherwise (a missing one counts as deleted; a delete
// the file system refuses answers its text). `no_main_file` is the error when the main
// file gives no companion name. Refuses, touching nothing, a companion that
// would be a material: the main file itself, one of `material_files` (the
// files of the section's items) or a file with a media extension
// ("配套文件不能是素材文件本身：{name}"). The caller holds the main lock.
Status save_companion(const std::filesystem::path& folder, const std::string& primary_file, const std::string& ext,
                      const std::string& text, const char* no_main_file,
                      const std::vector<std::string>& material_files = {});
// The companion's text; "" when there is none, it is unreadable or not UTF-8,
// or the extension breaks the rule. The caller holds the main lock.
std::string read_companion(const std::filesystem::path& folder, const std::string& primary_file,
                           const std::string& ext);

// Copies `src` into `folder` under its own name through a temporary file
// there, replacing a file of that name. Gives the name. Fails with
// "文件名不能含逗号" or "非法文件名" before touching anything.
// stage_material_copy followed by land_material_copy in the same folder.
Result<std::string> copy_material_file(const std::filesystem::path& src, const std::filesystem::path& folder);
// A copy on its way: the material's name, and the temporary file in its
// folder (temp_file_name("tmp~"): swept by a start after a kill, as
// write_file_atomic's are).
struct StagedCopy {
  std::string name;
  std::string temp;
};
// The copy's first half: `src` copied whole to a temporary in `folder` (which
// must exist) and synced. Nothing is left on failure.
Result<StagedCopy> stage_material_copy(const std::filesystem::path& src, const std::filesystem::path& folder);
// The second half: the temporary in `folder` renamed to the name, replacing a
// file of that name; on failure the temporary is removed.
Status land_material_copy(const std::filesystem::path& folder, const StagedCopy& copy);
// Removes a staged copy that will not land.
void drop_material_copy(const std::filesystem::path& folder, const StagedCopy& copy);
// After a copy: the state under section_path + "/" + name gets `orig` relative
// to the room folder (other fields kept or defaulted). The caller holds the
// main lock and saves the states.
void record_material_origin(MaterialStates& states, const std::filesystem::path& room,
                            const std::string& section_path, const std::string& name,
                            const std::filesystem::path& src);

// "非法文件名" unless a plain name of at least five bytes ending ".open".
Status check_open_material_name(std::string_view filename);
// Cleans `name`, picks "{}.open" or "{} {n}.open" that does not exist yet,
// writes the trimmed content. Gives the file name.
Result<std::string> create_open_material(const std::filesystem::path& folder, const std::string& name,
                                         const std::string& content);
Result<std::string> read_open_material(const std::filesystem::path& folder, const std::string& filename);
// Writes the trimmed content; the folder is not created.
Status write_open_material(const std::filesystem::path& folder, const std::string& filename,
                           const std::string& content);

}  // namespace velmora::room
