#pragma once
// Where the program keeps its files, and paths handed to the desktop.
// Free of shared state; any thread. Nothing here creates a folder or touches a
// file except where_executable (reads the file system) and the two desktop hand-offs.
// Paths are joined with "/"; an absolute second part replaces the first. Texts are
// passed as they are: nothing is normalised, trimmed or checked here, so callers
// that build a path from outside data check it themselves.
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::paths {

// The per-user folder: $XDG_CONFIG_HOME/velmora (when that variable holds an
// absolute path), else ~/.config/velmora; "./velmora" when no home folder is known.
std::filesystem::path app_data_dir();
// The same rule for a given configuration folder (none: no home folder known).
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

// The first executable named `program` on PATH (a name holding "/" answers
// itself when executable); none when not found. Blocks on the file system.
std::optional<std::filesystem::path> where_executable(const std::string& program);
// Opens the path with its associated program; not waited for; failures ignored.
// The path is one argument, never parsed as a command line.
void open_path(const std::string& path);
// Shows the file selected in the file manager (else opens its folder); not waited for.
void select_in_explorer(const std::string& path);

}  // namespace velmora::paths
