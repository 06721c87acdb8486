/*
 * Passes each request to the platform layer; the per-user folder is the one derived value, built
 * from the platform's configuration home by app_data_dir_in().
 */
#include "settings/app_paths.h"

#include "platform/desktop.h"

namespace velmora::paths {

namespace fs = std::filesystem;

fs::path app_data_dir() { return app_data_dir_in(platform::config_home()); }

std::optional<fs::path> where_executable(const std::string& program) { return platform::where_executable(program); }
void open_path(const std::string& path) { platform::open_path(path); }
void select_in_explorer(const std::string& path) { platform::select_in_explorer(path); }

}  // namespace velmora::paths
