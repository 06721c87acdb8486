#pragma once
// Low-level file helpers shared by every writer of the operator's files and of
// the settings. Any thread; no shared state.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/result.h"

namespace velmora::files {

// The operator's words for what the operating system answered, always in
// Chinese with what to do. The errors an operator can meet on a file (a full
// or read-only disk, missing rights, a disk or share that went away, a name
// taken or refused) each have their own text; any other errno is said as a
// system error with the platform's words and the number after it in brackets
// for the diagnosis. The texts carry no full stop: callers embed them in
// their sentences. Every writer and reader of the operator's files that
// names the system's reason goes through here (room::os_error_text).
std::string os_reason_text(int err);
std::string os_reason_text(const std::error_code& ec);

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

// The system calls a move of the operator's files makes, each answering 0 or
// an errno value. Tests replace them to inject what file systems answer: EPERM
// from link on vfat, exFAT and some network shares, EXDEV, EINVAL from
// renameat2 where RENAME_NOREPLACE is unsupported, ENOSPC; or to stop the
// process at a step.
struct FileCalls {
  using Call = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
  Call link;              // link(2)
  Call rename;            // rename(2): replaces what stands at `to`
  Call rename_noreplace;  // renameat2(2) with RENAME_NOREPLACE
};
// The real calls.
const FileCalls& system_file_calls();

// Moves `from` to `to` without ever replacing what stands at `to` (EEXIST
// then) and without hard links. Where the file system lacks RENAME_NOREPLACE
// (EINVAL, ENOSYS, ENOTSUP): a file first claims `to` as a new empty file
// (O_EXCL) and is renamed over its own claim, which is removed again when the
// rename fails; a folder is renamed after a check (a folder rename replaces
// only an empty folder, so nothing of anybody's is lost). Gives 0 or the errno.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                    const FileCalls& calls = system_file_calls());

}  // namespace velmora::files
