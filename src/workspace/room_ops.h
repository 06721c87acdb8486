#pragma once
// The room and material commands on the AppState. All run on the main thread.
// Each takes the main lock only to read or change the AppState (and, where
// noted, for the file work the design puts under it) and never holds it while
// calling a hook, posting, or emitting.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "room/room_dto.h"
#include "room/room_folders.h"
#include "room/section_dirs.h"
#include "settings/app_config.h"

namespace velmora {
struct AppState;
}
namespace velmora::host {
class Host;
}

namespace velmora::room {

// Sent to every window after the current room changed (tray, remote page,
// room commands); the payload is the new room's name as a JSON string.
inline constexpr const char* kRoomSwitchedEvent = "velmora://room-switched";

// What the room commands ask of the shell and the cue engine. Each runs on
// the calling (main) thread with no lock held.
struct RoomHooks {
  std::function<void()> rebuild_tray_menu;                  // the tray's room list mirrors `rooms`
  std::function<std::vector<std::string>()> reload_room;    // gives the hotkeys that failed to register
  std::function<void(const std::string&)> switch_room;      // makes the named room current and loads it
  std::function<void()> ensure_example_room;                // after a workspace move
  RenameDirFn rename_dir = room::rename_dir;                // folder renames of save_room, set_workspace, rename_room
  RemoveEntryFn remove_entry = room::remove_entry;          // removals after a workspace copy; rename_room's marker
};

// The hooks as far as the room layer provides them: reload_room and
// switch_room load the room's files into the AppState (reload_room_files,
// switch_room_files); the tray and example-room hooks do nothing.
RoomHooks default_room_hooks(AppState& state);

// The current sections with each `enabled` flag as saved before takes were
// applied. The caller holds the main lock.
std::vector<Section> sections_clone_with_flags(const AppState& state);

// Applies `edit` to a copy of the loaded room's sections (as
// sections_clone_with_flags gives them) and writes the outline; only once it
// is on disk is `edit` applied to the sections in memory, so memory never holds
// a flag the file does not. Fails with "设置无法保存：…" and changes nothing
// otherwise. `edit` answers false when it has nothing to change (nothing is
// then written). Takes the main lock for the whole of it (outline writes never
// overlap); `edit` runs under it, once per copy, and must do the same to both.
[[nodiscard]] Status change_room_outline(AppState& state, const std::function<bool(std::vector<Section>&)>& edit);

// Reads the current room's outline and room settings into the AppState and
// clears the entered section; the material states in memory stay. Takes the
// main lock.
void reload_room_files(AppState& state);
// Makes `name` the current room (saving the settings, unless they name it
// already) and reads its outline, room settings and material states into the
// AppState; clears the entered section and the toggle-shown memory. When the
// settings cannot be saved nothing changes and the answer is "设置无法保存：…".
// Takes the main lock.
[[nodiscard]] Status switch_room_files(AppState& state, const std::string& name);

// The settings as save_room_choice wrote them: the settings in memory with
// another room as the current one.
struct RoomChoice {
  AppConfig saved;
};
// Saves the settings as they are with `name` as the current room, changing
// nothing in memory: the cue engine asks this before it closes the old room's
// windows, so a switch the disk refuses leaves the room on air untouched.
// Takes the main lock.
[[nodiscard]] Result<RoomChoice> save_room_choice(AppState& state, const std::string& name);
// switch_room_files after save_room_choice: the settings file already names
// the room, so it is not written again (a second write that failed would
// leave the disk naming the new room while the old one stays on air). Only
// when a command saved the settings in between (naming the old room) are
// they written again, and a failure then leaves memory and disk on the old
// room. Takes the main lock.
[[nodiscard]] Status switch_room_files(AppState& state, const RoomChoice& choice);

// get_room: the room answer as compact JSON. Takes the main lock only to copy
// the room (and the states of its items' files); the section folders are
// looked at after it is released. Any thread (the command runs on the task pool).
std::string get_room(AppState& state);
// save_room: the hotkeys that failed to register after the reload. `room`,
// when given, names the room the edits were made in; when another room is
// current (switched from the tray or the remote page meanwhile) the save is
// refused with room_not_current_text and nothing is written. Refused too,
// before anything is written: sections beyond the room limits
// (room/room_limits.h), and any save while the loaded room is `over_limits`
// (its outline on disk was too large to load; the empty room must not replace it).
// A successful save drops the material states the saved room no longer names
// (prune_material_states, room/state_prune.h) and posts the smaller map to
// the state-file writer.
Result<std::vector<std::string>> save_room(AppState& state, const std::vector<SectionDto>& sections,
                                           const RoomHooks& hooks,
                                           const std::optional<std::string>& room = std::nullopt);
std::string room_not_current_text(const std::string& edited_room, const std::string& current_room);

Result<std::vector<std::string>> add_room(AppState& state, const std::string& name, const RoomHooks& hooks);
Result<std::vector<std::string>> rename_room(AppState& state, const std::string& old_name,
                                             const std::string& new_name, const RoomHooks& hooks);
Result<std::vector<std::string>> delete_room(AppState& state, const std::string& name, const RoomHooks& hooks);
// set_workspace: the trimmed path, without trailing separators, must be
// absolute (else relative_workspace_text); one that reaches the workspace
// folder itself (a link to it) answers the workspace as the settings name it
// and moves nothing. A move record an earlier run left is settled first
// (settle_workspace_move, toward the settings' workspace or this path) and
// never refuses the move.
Result<std::string> set_workspace(AppState& state, const std::string& path, const RoomHooks& hooks);
// "工作区要写完整路径（以 / 开头）：{path}"
std::string relative_workspace_text(const std::string& path);

// Material files of the loaded room.
// The companion writers (text "txt", or any `ext`) take `loaded`, when given,
// as the file's text the caller read and edited (what get_material_file
// answered, or what it wrote itself since): a file that holds something else
// by now (another writer, a hand edit; a missing file holds "") is refused
// with companion_changed_text and left as it is. Without `loaded` the file is
// written whatever it holds. Take the main lock themselves.
Status save_material_text(AppState& state, const std::string& section_path, const std::string& primary_file,
                          const std::string& text, const std::optional<std::string>& loaded = std::nullopt);
std::string get_material_file(AppState& state, const std::string& section_path, const std::string& primary_file,
                              const std::string& ext);
Status save_material_file(AppState& state, const std::string& section_path, const std::string& primary_file,
                          const std::string& ext, const std::string& content,
                          const std::optional<std::string>& loaded = std::nullopt);
// "没有保存：文件「{file_name}」已在别处改动，请重新打开后再改"
std::string companion_changed_text(const std::string& file_name);
Result<std::string> copy_material(AppState& state, const std::string& src, const std::string& section_path);
Result<std::string> create_open_material(AppState& state, const std::string& section_path, const std::string& name,
                                         const std::string& content);
Result<std::string> read_open_material(AppState& state, const std::string& section_path,
                                       const std::string& filename);
Status write_open_material(AppState& state, const std::string& section_path, const std::string& filename,
                           const std::string& content);
Result<std::string> section_dir_path(AppState& state, const std::string& section_path);

}  // namespace velmora::room
