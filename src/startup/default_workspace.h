#pragma once
// The default workspace and first room of a new installation.
#include <filesystem>

#include "settings/app_config.h"

namespace velmora::startup {

inline constexpr const char* kDefaultWorkspaceName = "Velmora直播间";
inline constexpr const char* kDefaultRoomName = "直播间1";

// "Velmora直播间" in the user's Documents folder, else in the home folder, else
// in the current folder.
std::filesystem::path default_workspace_dir();

// When the workspace text or the room list is empty: creates the default
// workspace and the room "直播间1" with the new-room outline, points `config`
// at them (workspace, rooms, current room) and saves the settings. Failures to
// create or save are ignored: start-up goes on with the values in memory.
// True when `config` changed. Main thread, before the AppState exists.
bool ensure_default_workspace(AppConfig& config);

}  // namespace velmora::startup
