#pragma once
// Low-level file helpers shared by every writer of the operator's files and of
// the settings. Any thread; no shared state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::files {

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. False with
// errno set on failure.
bool write_all(int fd, std::string_view bytes);
// Flushes a folder's entries to disk (after a rename); failures are ignored.
void fsync_dir(const std::filesystem::path& dir);
// The whole file when it is a regular file (links followed); none when it is
// missing, something else (a folder, a pipe, a device) or unreadable.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace velmora::files
