#pragma once
// Path arithmetic for the program's files: room folders, derived file names.
// Free of shared state; any thread; nothing here touches the file system.
// What needs the platform (the per-user folder, PATH lookup, desktop hand-offs)
// lives in settings/app_paths.h, under the same namespace.
// Paths are joined with "/"; an absolute second part replaces the first. Texts are
// passed as they are: nothing is normalised, trimmed or checked here, so callers
// that build a path from outside data check it themselves.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::paths {

// The per-user folder for a given configuration folder: config_home/velmora;
// "./velmora" when none (no home folder known). See paths::app_data_dir.
std::filesystem::path app_data_dir_in(const std::optional<std::filesystem::path>& config_home);

// workspace / "直播间_{room}".
std::filesystem::path room_dir(const std::string& workspace, const std::string& room);
// room_dir joined with `relative` ("section/file.mp4" style, or absolute: then itself).
std::filesystem::path room_file_path(const std::string& workspace, const std::string& room,
                                     const std::string& relative);

// The file stem of the last component of `path` ("a.b.mp3" -> "a.b", ".profile" ->
// ".profile"); none when the last component is missing, "..", or "/"-only.
std::optional<std::string> file_stem(const std::string& path);
// folder / "{stem}.{ext}" where stem is file_stem(other); none when there is no
// stem, the stem is empty or the stem is not valid UTF-8.
std::optional<std::filesystem::path> derived_file_path(const std::filesystem::path& folder,
                                                       const std::string& other, const std::string& ext);

// path / name; the name's storage is given up.
std::filesystem::path path_join_owned(const std::filesystem::path& path, std::string&& name);

}  // namespace velmora::paths
