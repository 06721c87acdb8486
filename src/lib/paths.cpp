/*
 * Joins path texts and takes file stems by string work alone; derived_file_path puts another
 * file's stem, as found by file_stem, under a new folder and extension.
 */
#include "lib/paths.h"

#include "lib/utf8.h"

namespace velmora::paths {

namespace fs = std::filesystem;

fs::path app_data_dir_in(const std::optional<fs::path>& config_home) {
  if (config_home) return *config_home / "velmora";
  return fs::path(".") / "velmora";
}

fs::path room_dir(const std::string& workspace, const std::string& room) {
  return fs::path(workspace) / ("直播间_" + room);
}

fs::path room_file_path(const std::string& workspace, const std::string& room, const std::string& relative) {
  return room_dir(workspace, room) / relative;
}

std::optional<std::string> file_stem(const std::string& path) {
  // The last component, ignoring trailing "/" and "/." as a path-component walk does.
  std::string p = path;
  // Loops because stripping one ending can bare another: "a/b/./" becomes "a/b/.", then "a/b/",
  // then "a/b".
  for (;;) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p == ".") return std::nullopt;
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
      p.resize(p.size() - 2);
      continue;
    }
    break;
  }
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // A dot at index 0 starts the name, and cutting there would leave an empty stem. Otherwise the
  // last dot ends it, so "a." gives "a".
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<fs::path> derived_file_path(const fs::path& folder, const std::string& other, const std::string& ext) {
  auto stem = file_stem(other);
  if (!stem || stem->empty() || !valid_utf8(*stem)) return std::nullopt;
  // The dot is added here, so ext comes without one: "x/a.mp3" with "srt" gives folder/a.srt.
  return folder / (*stem + "." + ext);
}

fs::path path_join_owned(const fs::path& path, std::string&& name) {
  std::string owned = std::move(name);
  return path / owned;
}

}  // namespace velmora::paths
