#pragma once
// Quick-open files with a "#!run" line that arrived from outside (an imported
// or downloaded room, the example room, sample materials) wait for the
// operator's confirmation before they may run. The room folder keeps their
// SHA-256 digests in the dot-file ".run_unconfirmed.json" (dot-entries never
// travel in an archive, so an archive cannot bring or clear the list):
//   {"files":[{"section":"…","file":"…","sha256":"<lowercase hex>"}]}
// The runner refuses bytes whose digest is listed, and refuses every "#!run"
// file of the room while the list exists but cannot be read. A file the
// operator edits gets a new digest and is no longer held.
//
// Threads: any. Writers of one room folder are serialised by the callers
// (imports hold the import lock; confirmations run on the main thread); each
// write replaces the file atomically.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace velmora::room {

inline constexpr std::string_view kRunListName = ".run_unconfirmed.json";

struct RunEntry {
  std::string section;  // section folder, "" for the room folder itself
  std::string file;     // name inside it
  std::string sha256;   // lowercase hex of the bytes that arrived
  bool operator==(const RunEntry&) const = default;
};

// A line reads "#!run" (trimmed, ASCII case-insensitive): the file runs a command.
bool has_run_line(std::string_view text);

// The list; an absent file is an empty list; an unreadable or broken one fails.
Result<std::vector<RunEntry>> read_run_list(const std::filesystem::path& room_folder);
// Writes the list (removes the file when empty). The platform's text on failure.
Status write_run_list(const std::filesystem::path& room_folder, const std::vector<RunEntry>& entries);

// Walks the room folder (links not followed; dot-entries skipped) and adds
// every ".open" file holding a "#!run" line to the list, keeping what the list
// held. Run on a folder before it appears in the workspace.
Status record_arrived_run_files(const std::filesystem::path& room_folder);
// Adds one arrived file of a section folder when it holds a "#!run" line.
Status record_arrived_run_file(const std::filesystem::path& room_folder, const std::string& section,
                               const std::string& file, std::string_view bytes);

// True when the runner must not run these bytes from this room folder.
bool run_held(const std::filesystem::path& room_folder, std::string_view bytes);

// Removes the entries of (section, file); the list is rewritten. Confirming a
// file that is not listed is no error.
Status confirm_run_file(const std::filesystem::path& room_folder, const std::string& section,
                        const std::string& file);

}  // namespace velmora::room
