#pragma once
// Files the LAN server hands out or writes must really lie in the room folder:
// a symbolic link inside it (a room folder synced from another machine may
// carry one) must not lead a request to a file elsewhere. Real paths are
// compared with every link resolved, the folder's own included, so a room
// folder that is itself reached through a link still works. Any thread.
#include <filesystem>

namespace velmora::web_server {

// Opens `path` read-only (O_CLOEXEC, O_NONBLOCK) when it is a regular file
// whose real path lies inside the real path of `folder`; -1 otherwise. The
// check is made on the opened file, so a link swapped in afterwards changes
// nothing.
int open_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// True when `dir` exists and its real path is the real path of `folder` or lies inside it.
bool folder_inside(const std::filesystem::path& folder, const std::filesystem::path& dir);

}  // namespace velmora::web_server
