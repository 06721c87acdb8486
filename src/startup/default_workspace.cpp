/*
 * Chooses the default workspace folder and fills in a config that lacks a workspace or rooms. The
 * folder and the room outline come first, then the config changes in memory, then it is saved.
 */
#include "startup/default_workspace.h"

#include <system_error>

#include "platform/desktop.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "settings/settings_file.h"

namespace velmora::startup {

namespace fs = std::filesystem;

fs::path default_workspace_dir() {
  if (auto docs = platform::documents_dir()) return *docs / kDefaultWorkspaceName;
  if (auto home = platform::home_dir()) return *home / kDefaultWorkspaceName;
  return fs::path(".") / kDefaultWorkspaceName;
}

bool ensure_default_workspace(AppConfig& config) {
  // One empty value is enough: a config with a workspace but no rooms has that workspace replaced
  // too.
  if (!config.workspace.empty() && !config.rooms.empty()) return false;
  const fs::path dir = default_workspace_dir();
  std::error_code ec;
  // With an error code the call reports failure without throwing, and a folder that already exists
  // is no error.
  fs::create_directories(dir, ec);
  const std::string workspace = room::path_text(dir);
  (void)room::ensure_room_outline(workspace, kDefaultRoomName);
  config.workspace = workspace;
  config.rooms = {kDefaultRoomName};
  config.current_room = kDefaultRoomName;
  // Start-up answers nobody: a failure is logged, and the next save writes it.
  (void)state::save_app_config(config);
  return true;
}

}  // namespace velmora::startup
