#pragma once
// POST /api/mouserec: the remote page's demonstration recording of a section,
// one ".mouserec.json" in the section's folder: the value the page sent,
// compact, the members of every object in the byte order of their names.
//
// Threads: the route only hands the request to the server's recording worker
// (WebServer::recordings), which reads the body, finds the path (holding the
// main lock only for that), reads, writes or deletes the file and answers. A
// "save" writes the recording beside the section folder without the lock and
// moves it in under the lock, into the folder the section has then (a save of
// the room may have renamed it: room/section_place.h); a "clear" deletes under
// the lock. So
// a large recording never holds the request thread (taps are answered while
// it is saved), and "get", "save" and "clear" run in the order they arrived.
// Memory: the body is read without a document tree (recording_request.h) and
// a "get" streams the file. The server's slots bound what is held at once:
// `large_path_slots` requests of this route from their head until their job
// ends (reading, waiting for the worker, running; the next is answered 503
// before its body is read), `large_body_slots` of them above 1 MiB. Freed
// memory goes back to the system after each burst of recordings.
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
// the router. "save" writes through a temporary file and a rename; a refused
// save answers "保存失败" and logs "[web] 保存录制失败: " and why
// (room::kSectionGoneText when the section's folder is gone by then, the room
// or the workspace changed; the platform's text of a failed write). Nothing is
// read, written or deleted where the
// section folder's real path leaves the room folder ("get" then answers [],
// "save" the section-gone text).
void handle_mouserec(WebServer& server, const ExchangePtr& ex);

}  // namespace velmora::web_server
