#pragma once
// File reading and crash-safe writing for the room layer. Any thread; the
// caller holds whatever lock guards the file's contents.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/result.h"

namespace velmora::room {

// The whole file; none when missing, unreadable or not a regular file. Both
// readers are files::read_regular_file: a pipe or device never blocks them.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The whole file, or the platform's error text ("不是普通文件" for a pipe or device).
Result<std::string> read_file_or_error(const std::filesystem::path& path);
// The whole file when it is valid UTF-8; none otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Writes `bytes` to a fresh temporary file in the same folder, fsyncs it,
// renames it over `path` and fsyncs the folder: after a crash the old file or
// the new one stands, never a torn one. The folder must exist. Fails with the
// platform's error text; the temporary file is removed on failure.
// The temporary is temp_file_name("tmp"); the first write into a folder
// in a process first removes the temporaries of that shape there left by
// processes that have ended (crashes during earlier writes): one listing per
// folder and run.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Moves the file `from` to `to` (a rename). Across file systems (EXDEV: a
// result staged in a workspace the rooms were copied away from) the file is
// copied to a temporary (temp_file_name) beside `to`, fsynced and renamed to
// `to`; `from` goes only then, and a failed step removes the temporary. With
// `replace` false an existing `to` is never replaced (files::move_no_replace).
// 0 or the errno of the step that failed; the caller syncs `to`'s folder.
int move_file_across(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                     const files::FileCalls& calls = files::system_file_calls());
// A second name `to` for the file `from`, which stays: a hard link, or where
// the file system refuses one (EXDEV, EPERM on vfat and exFAT) a copy made as
// move_file_across makes it. Never replaces what stands at `to` (EEXIST).
// 0 or the errno of the step that failed; the caller syncs `to`'s folder.
int second_name(const std::filesystem::path& from, const std::filesystem::path& to,
                const files::FileCalls& calls = files::system_file_calls());

// True when no process `pid` exists any more (kill(pid, 0) says ESRCH); a
// process of another user, or an invalid pid, counts as living.
bool process_gone(long pid);
// The pid in a temporary name of ours: `name` is `prefix` + decimal pid + "-" +
// more; none otherwise.
std::optional<long> temp_owner_pid(std::string_view name, std::string_view prefix);
// The start of every temporary name write_file_atomic makes. Only names with
// it are ever swept: a section folder holds the operator's files, and a file
// of theirs (or another program's temporary) may look like a temporary.
inline constexpr std::string_view kWriteTempPrefix = ".velmora-tmp.";
// ".velmora-tmp.{pid}-{n}.{ending}", n counting up in the process: a name no
// other writer of this or any other process uses. The ending lets a tool that
// goes by it (ffmpeg) write such a file.
std::string temp_file_name(std::string_view ending);
// Removes the temporaries of temp_file_name in `folder` (regular files only)
// whose process has ended; with `own_process_too`, also this process's own
// (start-up, before anything was written). Failures are ignored.
void remove_stale_write_temps(const std::filesystem::path& folder, bool own_process_too = false);
// The same for ".{name}.{pid}-{n}.tmp", the temporaries of older builds. Only
// for folders that hold nothing but the program's own files (the speech cache):
// elsewhere a name of that shape may be anybody's.
void remove_stale_legacy_write_temps(const std::filesystem::path& folder, bool own_process_too = false);

// An entry of a folder: its path and its own type (a link is a link).
struct FolderEntry {
  std::filesystem::path path;
  std::filesystem::file_type type;
};
// The entries of `dir` in listing order; none when it cannot be listed. An
// entry whose type cannot be read is left out; a failing listing ends early.
std::vector<FolderEntry> list_entries(const std::filesystem::path& dir);

// Whether anything stands at `p` (a link counts itself, not what it points at).
bool entry_present(const std::filesystem::path& p);

// How the entry `folder`/`name` is spelled in the folder's listing: `name`
// itself, or, on a case-insensitive volume (exFAT, vfat), the entry it
// reaches that is spelled otherwise ("Intro" for "intro"; ASCII letters);
// none when nothing is there.
std::optional<std::string> entry_spelling(const std::filesystem::path& folder, const std::string& name);
// True when `to` stands only because the volume reaches `from` by it: the
// same entry spelled otherwise (a rename that changes only letter case).
bool same_entry_spelled_otherwise(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives an entry another spelling of its name (same_entry_spelled_otherwise):
// a plain rename, which replaces nothing since the volume finds this very
// entry under both names (a rename that refuses to replace would see it
// there and refuse). The platform's text on failure.
Status respell_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// The text for a failure to make the entry `target` (a file or folder from a
// name the operator or an archive gave). A volume that cannot hold such a
// name (FAT, exFAT: " * : < > ? \ | and control characters) answers ENOENT
// or EINVAL, which would read as a missing folder: then, when the folder it
// was to go in is there, "「{name}」在这个磁盘上不能用：…"; otherwise the
// platform's text.
std::string name_error_text(const std::filesystem::path& target, int err);
// The same on a failure already given as the platform's text (a Status of
// the folder seams); any other failure is given back unchanged.
Status name_error(Status failed, const std::filesystem::path& target);

// The reason for an errno or an error code, as the operator reads it
// (files::os_reason_text: Chinese with what to do where they can act).
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace velmora::room
