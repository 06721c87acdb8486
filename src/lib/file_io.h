#pragma once
// Low-level file helpers shared by every writer of the operator's files and of
// the settings. Any thread; no shared state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace velmora::files {

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. False with
// errno set on failure.
bool write_all(int fd, std::string_view bytes);
// Flushes a folder's entries to disk (after a rename); failures are ignored.
void fsync_dir(const std::filesystem::path& dir);
// The one reader of the core. The whole file when it is a regular file (links
// followed), or the platform's error text; a folder answers "Is a directory",
// a pipe, socket or device "不是普通文件" without waiting: the open never
// blocks (O_NONBLOCK) and nothing but a regular file is read.
Result<std::string> read_regular_file_or_error(const std::filesystem::path& path);
// The same; none on any failure.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace velmora::files
