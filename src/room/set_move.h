#pragma once
// Files made for a section folder moved into it as one set: a dubbing's MP3
// and its SRT are both the new ones or both the old ones, across a refusal of
// the file system and across a kill.
//
// prepare (outside every lock): the staged files (made whole in the workspace
// folder, room::staging_path) get the set's names ".velmora-move.{pid}-{n}.{i}.new",
// then the set's journal ".velmora-move.{pid}-{n}.json" is written beside them
// (the room, the section folder as found: name and device:inode; each file's
// name). All names of a set are in the workspace folder, which no rename of a
// room and no workspace move carries away.
// move_in (under the room's lock, from SectionFolders::place) first brings the
// set to where the folder is now, so that the start that follows a kill finds
// it: when the room was renamed, or the folder's identity changed, the journal
// is rewritten in place (one rename); when the room went to another workspace
// (a move, on the same or another file system), each new file gets a second
// name in that workspace folder (a hard link, else a copy), the journal is
// written there, and only then the old journal and the old names go. A kill
// before the new journal leaves new files without one, which the start drops;
// a kill after it leaves a set that never began there, which the start drops
// too. Then, for each file in
// order: the file it replaces is kept as ".velmora-move.{pid}-{n}.{i}.old" (a
// second name by a hard link, or moved there where the file system has none:
// vfat, exFAT, some network shares), then the new one is renamed in. A step
// that fails puts every kept file back and takes the new ones out again. A
// folder standing at a file's name is never moved aside: the set fails.
// The destructor (after the lock) removes the kept files and then the journal,
// or the new files of a set that never moved.
//
// A kill leaves the journal. recover_interrupted_moves (start-up, before the
// sweep of temporaries) finishes a set that had begun to move in (a file kept
// or moved: its place had found the section's folder under the lock) and
// drops one that had not. The set's names are never swept
// as temporaries: only the set's owner or the recovery removes them.
//
// Threads: any; prepare and the destructor without the room's lock, move_in
// with it (renames and links only; the folder syncs come after).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_io.h"
#include "lib/result.h"
#include "room/section_place.h"

namespace velmora::room {

inline constexpr std::string_view kMoveSetPrefix = ".velmora-move.";

struct NewFile {
  std::filesystem::path staged;  // made whole, in the room folder
  std::string name;              // its name in the section folder
};

// What a set's moves go through; tests inject refusals and kills.
struct MoveSeams {
  files::FileCalls calls = files::system_file_calls();
  // Writes the journal; empty: write_file_atomic.
  std::function<Status(const std::filesystem::path&, std::string_view)> write_journal;
};

// A step of move_in that failed: the file's index and the system's reason
// (os_error_text), in Chinese.
struct MoveFailure {
  size_t file = 0;
  std::string reason;
};

class SetMove {
 public:
  // Renames the staged files to the set's names and writes the journal. On
  // failure nothing of the set is left (the staged files are gone too) and
  // the answer is the system's text.
  static Result<std::unique_ptr<SetMove>> prepare(const SectionFolderAt& at, const std::vector<NewFile>& files,
                                                  const MoveSeams& seams = {});
  // Under the room's lock, with the folder's current path. None on success;
  // otherwise the step that failed, every file back as it was.
  std::optional<MoveFailure> move_in(const std::filesystem::path& folder);
  ~SetMove();
  SetMove(const SetMove&) = delete;
  SetMove& operator=(const SetMove&) = delete;

 private:
  SetMove() = default;
  // Brings the set's names and journal to the workspace `folder` is in now,
  // and the journal to its room and identity there. Nothing on failure.
  std::optional<MoveFailure> follow(const std::filesystem::path& folder);
  std::filesystem::path base_;    // the workspace folder: the set's names
  std::string journal_;           // what the journal in base_ says
  std::filesystem::path placed_;  // the section folder move_in was given
  std::string id_;  // "{pid}-{n}"
  std::vector<std::string> names_;
  MoveSeams seams_;
  bool started_ = false;  // move_in ran
  bool whole_ = true;     // every file is either in or back: the journal may go
};

// Finishes or drops the sets of the workspace left by ended processes (with
// `own_process_too`, also this process's: start-up, before anything moves),
// and removes the set files a journal never named. A set whose folder cannot
// be found, or whose moves fail, is left as it is and logged. Start-up,
// before anything writes into the workspace.
void recover_interrupted_moves(const std::string& workspace, bool own_process_too, const MoveSeams& seams = {});

}  // namespace velmora::room
