#pragma once
// POST /api/mouserec: the remote page's demonstration recording of a section,
// one ".mouserec.json" in the section's folder, stored as the page sent it.
// Runs on the request thread; the main lock is held only to find the path.
#include <filesystem>
#include <optional>
#include <string>

#include "web_server/http_types.h"

namespace velmora::web_server {

class WebServer;

inline constexpr const char* kMouseRecName = ".mouserec.json";

// room folder / section path / ".mouserec.json"; none when the section path
// would leave the room folder.
std::optional<std::filesystem::path> mouserec_path(const std::string& workspace, const std::string& room_name,
                                                   const std::string& section_path);

// {"cmd":"get"|"save"|"clear","sec":n,"actions":...}. The token was checked by
// the router. "save" writes through a temporary file and a rename.
void handle_mouserec(WebServer& server, Exchange& ex);

}  // namespace velmora::web_server
