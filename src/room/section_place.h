#pragma once
// Where a writer that outlives a save puts its files: the remote page's mouse
// recordings, record_audio, generate_subtitle and generate_dubbing fix their
// section's folder when they start and write seconds later, after ffmpeg or a
// speech service answered; a save may have renamed the folder meanwhile.
//
// Such a writer notes the folder's identity at its start (find) and makes its
// files whole under temporary names in the room folder, outside every lock.
// At the end it moves them into the folder that same folder is now (place),
// under the room's lock: the folder of a section of its own room (the room
// it started in, on air or not), under its old name or under the name a save
// gave its section. A folder no section of that room names any more (a
// deleted section's folder stays on disk) fails the write with
// kSectionGoneText and nothing is written. A writer never makes a section
// folder from a name it holds; the only folder made is the one its room
// names at that moment (find, under the lock), as a save makes it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "room/room.h"

namespace velmora::room {

inline constexpr const char* kSectionGoneText =
    "素材所在的小节目录已经不在了（小节被删除，或目录被移走）：没有写入，请重新打开直播间后再试。";

// "小节目录「{}」不存在：请先保存直播间再试。"
std::string no_section_folder_text(const std::string& section_path);

// A section folder as a writer found it: its room, its name then and its
// identity (device and inode, which a rename keeps), and its room folder's
// identity (a rename of the room keeps that too).
struct SectionFolderAt {
  std::string workspace;
  std::string room;
  std::string name;
  std::filesystem::path folder;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t room_dev = 0;
  uint64_t room_ino = 0;
};

// A folder a workspace move copied to another file system (the room folder,
// or one of its section folders): its identity there and its copy's here.
struct CopiedFolder {
  std::string from_workspace, to_workspace;
  uint64_t from_dev = 0, from_ino = 0;
  uint64_t to_dev = 0, to_ino = 0;
};
// The room folder `room_name` of `from_workspace` and each folder in it,
// paired by name with the copies in the same room of `to_workspace`; taken
// after the copy and before the old folder goes.
std::vector<CopiedFolder> folder_copies(const std::string& from_workspace, const std::string& to_workspace,
                                      const std::string& room_name);
// `at` followed along `copies` (in the order the moves made them) from its
// workspace to `workspace`: the identities of the copies, the room and the
// folder as found kept. `at` itself when its room folder was never copied there.
SectionFolderAt carried_folder(const SectionFolderAt& at, const std::vector<CopiedFolder>& copies,
                               const std::string& workspace);

// Whether the room folder `room_name` of `workspace` is the one `at` was
// found in (its identity; a renamed room's folder is).
bool is_room_folder_of(const std::string& workspace, const std::string& room_name, const SectionFolderAt& at);

// The folder `section_path` of the room, which a section of `sections` (the
// room's, as loaded or saved) must name: a path no section names fails with
// no_section_folder_text, also when a folder of that name is on disk (a
// deleted or never saved section's). A named folder that is missing is made
// (with the room folder when that is missing too), as a save makes it. A path
// that is not one plain folder name fails with "非法小节目录：{}". The caller
// holds the room's lock.
Result<SectionFolderAt> find_section_folder(const std::string& workspace, const std::string& room_name,
                                            const std::vector<Section>& sections, const std::string& section_path);
// Where the folder `at` is now: the folder of the section of `sections` (the
// room's, as loaded or saved) that is `at`, under its old name or a new one.
// Fails with kSectionGoneText when no section's folder is `at`. The caller
// holds the room's lock.
Result<std::filesystem::path> section_folder_now(const std::string& workspace, const std::string& room_name,
                                                 const std::vector<Section>& sections, const SectionFolderAt& at);

// The folder `section_path` of a section of the room on air the editor has
// not saved yet (copy_material; the editor names it by its title): the folder
// of a section of `sections` when one names the path (find_section_folder);
// else the folder `unsaved` notes under that name, while it is still that
// folder; else, when nothing stands at the name, the folder made now and
// noted in `unsaved`. Anything else at the name (a deleted section's folder,
// a file) fails with no_section_folder_text. The caller holds the room's lock.
Result<SectionFolderAt> find_unsaved_section_folder(const std::string& workspace, const std::string& room_name,
                                                    const std::vector<Section>& sections,
                                                    std::vector<SectionFolderAt>& unsaved,
                                                    const std::string& section_path);
// Where the folder `at` is now when it is one `unsaved` notes: under its
// name; kSectionGoneText otherwise. The caller holds the room's lock.
Result<std::filesystem::path> unsaved_folder_now(const std::string& workspace, const std::string& room_name,
                                                 const std::vector<SectionFolderAt>& unsaved,
                                                 const SectionFolderAt& at);

// Runs with the folder's current path; renames and links only, but for a
// result staged on another file system (move_file_across copies it; the lock is held).
using PlaceFn = std::function<Status(const std::filesystem::path& folder)>;
// The seam a writer is given by its caller (commands/, web_server/: whoever
// holds the AppState). `find` and `place` each take the room's lock
// themselves: call them without holding it. `place` runs its function under
// the lock and answers what it answers, or kSectionGoneText.
struct SectionFolders {
  std::function<Result<SectionFolderAt>(const std::string& section_path)> find;
  std::function<Status(const SectionFolderAt& at, const PlaceFn& fn)> place;
};
// The seam without a loaded room (tools, tests of a single writer): no lock,
// no section to follow or to ask; the folder must stay where it was found.
SectionFolders section_folders_on_disk(std::string workspace, std::string room_name);

// A fresh path for a file being made for a section folder: temp_file_name in
// the workspace folder of `at` (the file system of every section folder, so
// the file moves in by a rename; swept at start-up like write_file_atomic's).
// Not in the room folder: a rename of the room or a workspace move while the
// writer runs carries the room folder away, never the workspace folder, so
// the writer still finds (and removes) what it made.
std::filesystem::path staging_path(const SectionFolderAt& at, std::string_view ending);

}  // namespace velmora::room
