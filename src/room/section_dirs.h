#pragma once
// Bringing section folders in step with section titles when a room is saved:
// missing-folder recovery, de-duplicated targets, a lock probe, a two-phase
// rename through temporary names and a complete roll-back, then re-keying of
// everything that names an item by its folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "room/material_state.h"
#include "room/room.h"

namespace velmora::room {

// Renames a folder without ever replacing what stands at `to`. Fails with the
// platform's error text. The save uses rename_dir; tests inject failures.
using RenameDirFn = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
// files::move_no_replace: renameat2(RENAME_NOREPLACE), and where the file
// system lacks it a move that still never replaces (lib/file_io.h).
Status rename_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// (old folder name, target folder name), in section order.
using RenamePlan = std::vector<std::pair<std::string, std::string>>;

// A retitled section whose folder other sections still use keeps that folder
// where it is and gets a fresh one: `to` receives copies of the files its own
// items name (main files and their companions of the same stem). Copy k is
// made under "__copy_{base+k}__" and renamed to `to` with the plan's moves.
struct FolderCopy {
  std::string from;
  std::string to;
  std::vector<std::string> files;  // names inside `from`, regular files only
};
// An item key of such a section, old -> new. `keep_old`: another section's
// item still has the old key, so its state is copied and links stay.
struct KeyMove {
  std::string from;
  std::string to;
  bool keep_old = false;
  bool operator==(const KeyMove&) const = default;
};
struct SectionCopies {
  std::vector<FolderCopy> folders;
  std::vector<KeyMove> keys;
  bool empty() const { return folders.empty(); }
};

// One step of phase two: the folder under the scratch name `from` goes to `to`.
struct FolderMove {
  std::string from;
  std::string to;
  bool operator==(const FolderMove&) const = default;
};

// Points of a save at which a crash-safe caller records its plan. `begin`
// runs once the plan is known and before the first rename or copy (never when
// nothing moves), with the target folder name of every section, the copies and
// the number of the first scratch name (pair k uses "__probe_{base+k}__" and
// "__rntmp_{base+k}__", copy k "__copy_{base+k}__", base being the first
// number whose names are all free); `phase_two` runs when every old folder is
// under its temporary name and every copy is complete, before the first move
// to a target, with the moves of phase two in the order they will be made
// (renames, then copies). A failure of either stops the save, every folder
// back under its old name and the copies removed, with that failure's text.
// `roll_back` runs when a move of phase two failed, before the first move is
// undone: from then on a crash must lead back to the old room.
struct RenameSteps {
  std::function<Status(const RenamePlan& plan, const std::vector<std::string>& targets,
                       const SectionCopies& copies, size_t base)>
      begin;
  std::function<Status(const std::vector<FolderMove>& moves)> phase_two;
  std::function<void()> roll_back;
  // The caller makes the sections' missing folders itself, once its files
  // name them (save_room_files: after the outline; a kill before it then
  // leaves no empty folder the old room does not have).
  bool caller_makes_folders = false;
};

// "__probe_{k}__", "__rntmp_{k}__" and "__copy_{k}__", the scratch folders of a save.
std::string probe_dir_name(size_t k);
std::string temp_dir_name(size_t k);
std::string copy_dir_name(size_t k);
// True for a name of that form: never a section's folder.
bool is_save_scratch_name(std::string_view name);

// What putting a section's folder back under its old name came to.
struct PutBack {
  bool home = false;           // the folder stands under its old name again
  std::string newcomer_aside;  // what had appeared at the old name was moved here
  std::string newcomer_kind;   // "文件夹", "文件", "链接" or "条目": what that was
  std::string folder_aside;    // the folder itself went here (the newcomer would not move)
};
// Moves a section's folder from the scratch name `scratch` back to `old`.
// Something that appeared at `old` since the folder left it is not the
// section's (only this folder is named by the outline): it is moved to the
// first free "{old}_{n}" and the folder goes home. Only when that newcomer
// cannot be moved does the folder itself go to "{old}_{n}"; when not even that
// works it stays under `scratch` (neither `home` nor `folder_aside`).
PutBack put_back_folder(const std::filesystem::path& room, const std::string& scratch, const std::string& old,
                        const RenameDirFn& rename);

// The map with every key re-keyed by the plan (an entry moved onto a key wins
// over a stale entry that already sat there).
MaterialStates rekey_states(const RenamePlan& plan, MaterialStates states);
// The map with the moved items' states under their new keys (copied when the
// old key stays in use).
MaterialStates rekey_item_states(const std::vector<KeyMove>& keys, MaterialStates states);
// Every link entry equal to a moved (not kept) old key.
void rekey_item_links(const std::vector<KeyMove>& keys, std::vector<Section>& sections);

// Works on the new sections and on the material-state map in place. A folder
// that another section still uses is never moved: a retitled section in it
// gets a fresh copy (see FolderCopy). Targets never land on anything in the
// room folder that no section moves away (a deleted section's folder, a file):
// such a name is numbered around ("{name}_2", ...), for renames and copies
// alike, and a section found in "{name}_{n}" keeps it while every lower name
// is still occupied. A rename that fails because something appeared at its
// target answers with what stands there. Every folder goes back through
// put_back_folder, and the answer says what the roll-back really did: a
// newcomer moved aside from a vacated name, or a folder that could not go
// home and where it is. Something that appears at a vacated name during the
// lock probe stops the save the same way. On success each section's path is its
// final folder name, the map's keys follow the renames and copies, the copied
// sections' items' links are re-keyed, and the plan is given back for the
// callers' other re-keying (the copies in `copies` when given). On
// failure every folder is back under its old name (as far as the roll-back
// renames succeed), the map is untouched, and the sections' paths may hold
// adopted names that the caller throws away. The caller holds the main lock.
Result<RenamePlan> sync_section_dir_names(const std::string& workspace, const std::string& room_name,
                                          std::vector<Section>& sections, MaterialStates& states,
                                          const RenameDirFn& rename = rename_dir, const RenameSteps& steps = {},
                                          SectionCopies* copies = nullptr);

// The key with the first plan pair whose old name + "/" begins it replaced by
// the target; unchanged when none does.
std::string rekey_item_key(const RenamePlan& plan, const std::string& key);
// Every entry of the four link lists of every item.
void rekey_links(const RenamePlan& plan, std::vector<Section>& sections);
// The item keys and section paths inside a cue key (parts joined by U+0001).
// Moved item keys (`keys`, not kept) are replaced whole. The section path
// that leads a script marker or a timed cue follows the key's own item when
// that moved out of the folder the path names: a script marker's item key,
// a timed cue's material (the path and its bare file name form its item key).
std::string rekey_cue_key(const RenamePlan& plan, const std::string& cue_key, const std::vector<KeyMove>& keys = {});
// The new text of "cue_geometry.json" of the room when a cue key changes;
// none when nothing changes or the file is missing or unreadable.
std::optional<std::string> rekeyed_cue_geometry(const std::string& workspace, const std::string& room_name,
                                                const RenamePlan& plan, const std::vector<KeyMove>& keys = {});
// Writes that text; the caller holds the main lock.
void rekey_cue_geometry_file(const std::string& workspace, const std::string& room_name, const RenamePlan& plan);

}  // namespace velmora::room
