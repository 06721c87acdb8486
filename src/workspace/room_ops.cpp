#include "workspace/room_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "lib/log.h"

#include "room/file_io.h"
#include "room/material_files.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_answer.h"
#include "room/room_folders.h"
#include "room/room_limits.h"
#include "room/room_paths.h"
#include "room/room_save.h"
#include "room/room_settings_file.h"
#include "room/state_file_writer.h"
#include "room/state_prune.h"
#include "room/text_util.h"
#include "room/workspace_move.h"
#include "state/app_state.h"
#include "workspace/section_folders.h"
#include "settings/settings_file.h"

namespace velmora::room {

namespace {

void call(const std::function<void()>& fn) {
  if (fn) fn();
}

std::string room_exists_text(const std::string& name) { return "直播间「" + name + "」已存在"; }

bool listed(const std::vector<std::string>& rooms, const std::string& name) {
  return std::find(rooms.begin(), rooms.end(), name) != rooms.end();
}

struct Place {
  std::string workspace;
  std::string room;
};

Place current_place(AppState& state) {
  auto lock = state.lock_main();
  return {state.config.workspace, state.room.name};
}

// Every file of every item of the loaded room's sections in that folder. The
// caller holds the main lock.
std::vector<std::string> section_files(const AppState& state, const std::string& section_path) {
  std::vector<std::string> files;
  for (const auto& sec : state.room.sections)
    if (sec.path == section_path)
      for (const auto& it : sec.items) files.insert(files.end(), it.files.begin(), it.files.end());
  return files;
}

// Both paths stand and reach one folder.
bool same_existing_folder(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The folder steps as the hooks give them (tests replace them).
FolderOps folder_ops(const RoomHooks& hooks) {
  FolderOps ops;
  if (hooks.rename_dir) ops.rename = hooks.rename_dir;
  if (hooks.remove_entry) ops.remove = hooks.remove_entry;
  return ops;
}

// The room folder a save writes into. One missing since the room was loaded
// without it is made (the room is saved as the editor shows it), unless the
// workspace folder itself is missing (a disk not connected: nothing is made
// on the mount point). Refused: a folder there now that was missing at the
// load (the empty room shown must not replace what came back), and a folder
// gone since the load (an empty folder is never made in its place).
Status room_folder_for_save(const std::string& workspace, const std::string& room, bool loaded_without_folder) {
  const fs::path folder = room_dir(workspace, room);
  std::error_code ec;
  const bool there = fs::exists(fs::symlink_status(folder, ec));
  if (there && loaded_without_folder)
    return fail("没有保存：直播间目录 " + path_text(folder) + " 是在直播间载入之后才出现的，请重新打开直播间后再改");
  if (there) return ok();
  if (!fs::is_directory(workspace, ec))
    return fail("没有保存：工作区目录 " + path_text(workspace) + " 不存在（所在的磁盘没有接上，或被移走了？）");
  // Loaded from its folder, which has gone since (moved or deleted behind the
  // program): the save would make an empty folder in its place, and every
  // material the sections name is no longer there.
  if (!loaded_without_folder) return fail(vanished_room_folder_text(folder));
  if (!fs::create_directory(folder, ec) && ec) return fail("没有保存：直播间目录无法创建：" + os_error_text(ec));
  return ok();
}

}  // namespace

RoomHooks default_room_hooks(AppState& state) {
  RoomHooks hooks;
  AppState* s = &state;
  hooks.reload_room = [s] {
    reload_room_files(*s);
    return std::vector<std::string>{};
  };
  hooks.switch_room = [s](const std::string& name) { (void)switch_room_files(*s, name); };
  return hooks;
}

std::vector<Section> sections_clone_with_flags(const AppState& state) {
  std::vector<Section> sections = state.room.sections;
  if (!state.takes.groups.empty()) {
    const size_t n = std::min(sections.size(), state.takes.saved_enabled.size());
    for (size_t i = 0; i < n; ++i) sections[i].enabled = state.takes.saved_enabled[i];
  }
  return sections;
}

void reload_room_files(AppState& state) {
  auto lock = state.lock_main();
  const std::string workspace = state.config.workspace;
  const std::string name = state.config.current_room;
  recover_interrupted_save(workspace, name);
  state.room = load_room_outline(workspace, name);
  state.room_settings = read_room_settings(workspace, name, state.config);
  state.entered_section.reset();
  state.unsaved_section_folders.clear();  // a save or a reload: the editor loads the room again
}

Result<RoomChoice> save_room_choice(AppState& state, const std::string& name) {
  auto lock = state.lock_main();
  RoomChoice choice{clone_app_config(state.config)};
  if (state.config.current_room == name) return choice;  // the settings in memory are those on disk
  choice.saved.current_room = name;
  if (Status saved = state::save_app_config(choice.saved); !saved) return fail(saved.error());
  return choice;
}

namespace {

// Puts the named room's files in place of the loaded room's. The caller holds
// the main lock and has made `name` the current room.
void load_current_room(AppState& state, const std::string& name) {
  const std::string workspace = state.config.workspace;
  recover_interrupted_save(workspace, name);
  state.room = load_room_outline(workspace, name);
  state.room_settings = read_room_settings(workspace, name, state.config);
  state.material_states = load_room_state(workspace, name);
  state.entered_section.reset();
  state.toggled_off.reset();
  state.unsaved_section_folders.clear();
}

}  // namespace

Status switch_room_files(AppState& state, const std::string& name) {
  auto lock = state.lock_main();
  // The room becomes current only once the settings on disk name it (they
  // already do when memory does: a room deleted from the list named the next).
  if (state.config.current_room != name) {
    AppConfig chosen = clone_app_config(state.config);
    chosen.current_room = name;
    if (Status saved = state::save_app_config(chosen); !saved) return saved;
    state.config.current_room = name;
  }
  load_current_room(state, name);
  return ok();
}

Status switch_room_files(AppState& state, const RoomChoice& choice) {
  auto lock = state.lock_main();
  const std::string& name = choice.saved.current_room;
  AppConfig chosen = clone_app_config(state.config);
  chosen.current_room = name;
  // Settings saved since the choice named the old room: they are saved again.
  if (chosen != choice.saved)
    if (Status saved = state::save_app_config(chosen); !saved) return saved;
  state.config.current_room = name;
  load_current_room(state, name);
  return ok();
}

Status change_room_outline(AppState& state, const std::function<bool(std::vector<Section>&)>& edit) {
  auto lock = state.lock_main();
  std::vector<Section> sections = sections_clone_with_flags(state);
  if (!edit(sections)) return ok();
  if (Status s = write_room_outline(state.config.workspace, state.config.current_room, sections); !s)
    return fail("设置无法保存：" + s.error());
  edit(state.room.sections);
  return ok();
}

std::string get_room(AppState& state) {
  RoomAnswerSource source;
  MaterialStates states;
  {
    auto lock = state.lock_main();
    RoomAnswerSource& src = source;
    src.name = state.room.name;
    src.workspace = state.config.workspace;
    src.rooms = state.config.rooms;
    src.sections = sections_clone_with_flags(state);
    src.settings = state.room_settings;
    src.toggle_all_hotkey = state.config.toggle_all_hotkey;
    src.toggle_shown_hotkey = state.config.toggle_shown_hotkey;
    src.load_problem = state.room.load_problem;
    // Only the states the answer looks up (one per file of an item): the map
    // may hold far more, and the answer is built after the lock is released.
    for (const Section& section : src.sections)
      for (const Item& item : section.items)
        for (const std::string& file : item.files)
          if (auto found = state.material_states.find(section.path + "/" + file);
              found != state.material_states.end())
            states.insert(*found);
  }
  // The companion texts and recording markers are read without the lock: a
  // room at the size limit reads thousands of them.
  return write_room_answer(build_room_answer(source, states));
}

std::string room_not_current_text(const std::string& edited_room, const std::string& current_room) {
  return "这些改动属于直播间「" + edited_room + "」，当前直播间已是「" + current_room + "」：没有保存";
}

Result<std::vector<std::string>> save_room(AppState& state, const std::vector<SectionDto>& dtos,
                                           const RoomHooks& hooks, const std::optional<std::string>& room) {
  const Place place = current_place(state);
  if (room && *room != place.room) return fail(room_not_current_text(*room, place.room));
  auto sections = sections_from_dtos(dtos);
  if (!sections) return fail(sections.error());
  // A room the program refuses to load it also refuses to save.
  Status size = check_room_size(*sections);
  if (size) size = check_outline_bytes(render_room_outline(place.room, *sections).size());
  if (!size) return fail("直播间超出上限，没有保存：" + size.error());
  // The states neither the room on air nor the saved one names; freed after
  // the lock is released (a room saved long ago may hold hundreds of
  // thousands of them).
  MaterialStates unnamed;
  {
    // The folder renames, the state file, the cue positions and the outline
    // are written together under the lock, through the save journal.
    auto lock = state.lock_main();
    if (room && *room != state.room.name) return fail(room_not_current_text(*room, state.room.name));
    // Its outline on disk was too large to load: the empty room shown in its
    // place must not replace it.
    if (state.room.over_limits) return fail("没有保存：" + state.room.load_problem.value_or(""));
    if (Status folder = room_folder_for_save(place.workspace, place.room, state.room.folder_missing); !folder)
      return fail(folder.error());
    // They go whether the save succeeds or not, before the save renders the
    // states into its journal: the text then holds only what a room names.
    unnamed = take_unnamed_states(state.material_states, {&state.room.sections, &*sections},
                                  state.toggled_off.value_or(std::vector<std::string>{}));
    if (Status s = save_room_files(place.workspace, place.room, *sections, state.material_states,
                                   hooks.rename_dir ? hooks.rename_dir : RenameDirFn(rename_dir));
        !s)
      return fail(s.error());
    // The sections in memory name the folders as they are now, before the lock
    // goes: a writer asking for its section's folder between this save and the
    // reload below would otherwise be told of a folder the save renamed away,
    // and make it again empty (a folder no section names).
    state.room.sections = *sections;
    // The states of items the saved room no longer has go (every cue copies
    // the whole map); the file the save wrote is replaced by the state-file
    // writer, in order with the cues' posts.
    if (prune_material_states(state.material_states, *sections, state.toggled_off.value_or(std::vector<std::string>{})) >
        0)
      post_state_json(place.workspace, place.room, state.material_states);
  }
  if (!hooks.reload_room) return std::vector<std::string>{};
  return hooks.reload_room();
}

Result<std::vector<std::string>> add_room(AppState& state, const std::string& raw, const RoomHooks& hooks) {
  auto name = check_room_name(raw);
  if (!name) return fail(name.error());
  std::string workspace;
  {
    auto lock = state.lock_main();
    if (listed(state.config.rooms, *name)) return fail(room_exists_text(*name));
    workspace = state.config.workspace;
  }
  // The folder and outline first: a room is listed only once it exists, and
  // what this command made goes again when the list cannot be saved.
  const fs::path folder = room_dir(workspace, *name);
  // On a case-insensitive volume "直播间_abc" reaches a listed room's
  // "直播间_Abc": the new room would share that room's folder.
  if (auto spelled = entry_spelling(workspace, folder.filename().string());
      spelled && *spelled != folder.filename().string() && spelled->starts_with("直播间_")) {
    const std::string other = spelled->substr(std::string("直播间_").size());
    auto lock = state.lock_main();
    if (listed(state.config.rooms, other)) return fail(room_exists_text(other));
  }
  std::error_code ec;
  const bool made_folder = !fs::exists(fs::symlink_status(folder, ec));
  auto withdraw = [&] {
    std::error_code ignored;
    if (made_folder) fs::remove_all(folder, ignored);
  };
  if (Status made = make_room_outline(workspace, *name); !made) {
    withdraw();
    log_line("[velmora] 新建直播间失败: " + made.error());
    return fail("新建直播间失败：" + made.error());
  }
  std::vector<std::string> rooms;
  {
    auto lock = state.lock_main();
    if (listed(state.config.rooms, *name)) return fail(room_exists_text(*name));
    state.config.rooms.push_back(*name);
    if (Status saved = state::write_app_config_file(state.config); !saved) {
      state.config.rooms.pop_back();
      withdraw();
      return fail(saved.error());
    }
    rooms = state.config.rooms;
  }
  call(hooks.rebuild_tray_menu);
  return rooms;
}

namespace {

// The lines of the new-room outline that name the room (its heading, the
// outline's path in the first section's script) name it by its new name, in
// the outline file and in the loaded room when it is this one; a line the
// operator changed stays. A write that fails is logged: the rename stands.
void rename_in_new_room_lines(AppState& state, const std::string& workspace, const std::string& from,
                              const std::string& to) {
  const auto path = outline_path(workspace, to);
  if (auto text = read_file(path)) {
    const std::string renamed = rename_new_room_lines(*text, from, to);
    if (renamed != *text)
      if (Status s = write_file_atomic(path, renamed); !s)
        log_line("[velmora] 直播间改名：大纲里的直播间名未能改写 " + path_text(path) + "：" + s.error());
  }
  auto lock = state.lock_main();
  if (state.room.name != to) return;
  for (Section& sec : state.room.sections) sec.script = rename_new_room_lines(sec.script, from, to);
}

}  // namespace

Result<std::vector<std::string>> rename_room(AppState& state, const std::string& old_name, const std::string& raw,
                                             const RoomHooks& hooks) {
  auto new_name = check_room_name(raw);
  if (!new_name) return fail(new_name.error());
  // The old name names a folder too: it must be a plain room name.
  if (auto checked = check_room_name(old_name); !checked || *checked != old_name)
    return fail(checked ? "直播间名不合法：" + old_name : checked.error());
  std::string workspace;
  {
    auto lock = state.lock_main();
    if (listed(state.config.rooms, *new_name)) return fail(room_exists_text(*new_name));
    workspace = state.config.workspace;
  }
  const FolderOps ops = folder_ops(hooks);
  // The folder holds a marker with the old name until the settings name the
  // new one: a start after a crash in between puts it under the name the
  // settings list (finish_cut_off_renames).
  if (Status s = rename_room_folder(workspace, old_name, *new_name, ops); !s) return fail(s.error());
  std::vector<std::string> rooms;
  {
    auto lock = state.lock_main();
    const std::vector<std::string> rooms_before = state.config.rooms;
    const std::string current_before = state.config.current_room;
    const std::string loaded = state.room.name;
    for (auto& r : state.config.rooms)
      if (r == old_name) r = *new_name;
    if (state.config.current_room == old_name) {
      state.config.current_room = *new_name;
      state.room.name = *new_name;
    }
    if (Status saved = state::write_app_config_file(state.config); !saved) {
      // The settings still name the old room: its folder goes back too.
      state.config.rooms = rooms_before;
      state.config.current_room = current_before;
      state.room.name = loaded;
      if (Status back = undo_room_rename(workspace, old_name, *new_name, ops); !back)
        log_line("[velmora] 直播间改名：设置未保存，目录也未能改回: " + back.error());
      return fail(saved.error());
    }
    rooms = state.config.rooms;
  }
  // The marker goes last: a start after a kill before it rewrites the lines too.
  rename_in_new_room_lines(state, workspace, old_name, *new_name);
  end_room_rename(workspace, *new_name, ops);
  call(hooks.rebuild_tray_menu);
  return rooms;
}

Result<std::vector<std::string>> delete_room(AppState& state, const std::string& name, const RoomHooks& hooks) {
  std::string workspace, current;
  bool was_listed = false, current_changed = false;
  std::vector<std::string> rooms;
  {
    auto lock = state.lock_main();
    auto& list = state.config.rooms;
    // The list is never left empty, also not by a hand-edited list that names one room twice.
    const bool all_same = std::all_of(list.begin(), list.end(), [&](const std::string& r) { return r == name; });
    if (list.size() <= 1 || all_same) return fail("至少保留一个直播间");
    const std::vector<std::string> before = list;
    const std::string current_before = state.config.current_room;
    was_listed = listed(list, name);
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
    if (state.config.current_room == name) {
      state.config.current_room = list.front();
      current_changed = true;
    }
    // The folder goes only once the settings no longer name the room.
    if (Status saved = state::write_app_config_file(state.config); !saved) {
      list = before;
      state.config.current_room = current_before;
      return fail(saved.error());
    }
    workspace = state.config.workspace;
    current = state.config.current_room;
    rooms = list;
  }
  if (was_listed) remove_room_dir(workspace, name);
  if (current_changed && hooks.switch_room) hooks.switch_room(current);
  call(hooks.rebuild_tray_menu);
  return rooms;
}

std::string relative_workspace_text(const std::string& path) {
  return "工作区要写完整路径（以 / 开头）：" + path;
}

Result<std::string> set_workspace(AppState& state, const std::string& raw, const RoomHooks& hooks) {
  std::string path(trim_unicode_space(raw));
  if (path.empty()) return fail("路径为空");
  if (has_nul(path)) return fail("路径不能含有 NUL 字符");
  // A relative path would name another folder at every start from another
  // folder; a trailing separator names the same folder.
  if (!fs::path(path).is_absolute()) return fail(relative_workspace_text(path));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string old_ws;
  std::vector<std::string> rooms;
  {
    auto lock = state.lock_main();
    old_ws = state.config.workspace;
    if (path == old_ws) return path;
    // The same folder spelled otherwise (through a link): nothing moves and
    // the settings keep the spelling they have.
    if (same_existing_folder(path, old_ws)) return old_ws;
    rooms = state.config.rooms;
    // Until the move is over nothing lands in a room (writers, imports, the
    // example room): the room list stays the one read here, and no file
    // arrives in a folder after it was copied.
    state.workspace_moving = true;
  }
  // The move is over (done, refused or failed): the material states saved
  // meanwhile go to the room in the workspace the settings name now.
  auto end_move_locked = [&state] {
    state.workspace_moving = false;
    workspace_move_over();
    if (!state.material_states_owed) return;
    state.material_states_owed = false;
    post_state_json(state.config.workspace, state.config.current_room, state.material_states);
  };
  struct MoveOver {
    AppState& state;
    std::function<void()> end;
    ~MoveOver() {
      auto lock = state.lock_main();
      if (state.workspace_moving) end();
    }
  } move_over{state, end_move_locked};
  const FolderOps ops = folder_ops(hooks);
  // A record a kill left is settled first, by what is on disk: toward the
  // workspace the settings name, else toward the one the operator picks now
  // (settings edited by hand to a third folder). What cannot be settled is
  // kept (logged, its record kept aside) and blocks nothing: this move
  // touches only the rooms in the old workspace and the new one.
  (void)settle_workspace_move(old_ws, ops, path);
  // Every room is complete and verified in the new place before the settings
  // name it; the old copies go only after the switch is saved, and when it
  // cannot be saved every room goes back (and a workspace folder made for it
  // goes). The move is recorded before the first folder moves, so that a
  // start after a kill at any step finishes or undoes it (settle_workspace_move).
  auto record = [&](const std::vector<std::string>& moving, const std::vector<fs::path>& made) {
    WorkspaceMove move{old_ws, path, moving, {}};
    for (const fs::path& p : made) move.made.push_back(p.string());
    return write_workspace_move(move);
  };
  auto brought = bring_room_folders(old_ws, path, rooms, ops, record);
  if (!brought) {
    // Put back already; what could not be is tried again from the record (kept when it still fails).
    (void)settle_workspace_move(old_ws, ops);
    return fail(brought.error());
  }
  {
    auto lock = state.lock_main();
    state.config.workspace = path;
    if (Status saved = state::write_app_config_file(state.config); !saved) {
      // The settings on disk still name the old workspace: so must the rooms.
      state.config.workspace = old_ws;
      put_room_folders_back(*brought, ops);
      (void)settle_workspace_move(old_ws, ops);
      end_move_locked();
      return fail(saved.error());
    }
    // The copied rooms (a renamed room keeps its folders' identity; its old name is gone).
    for (const std::string& name : rooms) {
      auto copies = folder_copies(old_ws, path, name);
      // An older copy from a folder whose identity a new folder took since (the number reused) is stale.
      for (const CopiedFolder& c : copies)
        std::erase_if(state.copied_folders, [&](const CopiedFolder& o) {
          return o.from_workspace == c.from_workspace && o.from_dev == c.from_dev && o.from_ino == c.from_ino;
        });
      state.copied_folders.insert(state.copied_folders.end(), copies.begin(), copies.end());
    }
    end_move_locked();
  }
  if (hooks.reload_room) (void)hooks.reload_room();
  remove_moved_room_folders(brought->copied, ops);
  end_workspace_move();
  call(hooks.ensure_example_room);
  return path;
}

// --- material files ------------------------------------------------------------------
// Every writer of a section's files goes through the section-folder seam
// (workspace/section_folders.h): the folder a section of the room on air names,
// found under the main lock; the file lands, under the lock, in the folder
// that same folder is then. A path no section names (a section deleted by a
// save, never saved) is refused and nothing is written.

namespace {

// save_material_text and save_material_file: the companion written (or, for
// blank text, deleted) in the section's folder, under the main lock. With
// `loaded`, the file must still hold it (a missing file holds ""), checked
// under the same lock as the write.
Status write_companion(AppState& state, const std::string& section_path, const std::string& primary_file,
                       const std::string& ext, const std::string& text, const char* no_main_file,
                       const std::optional<std::string>& loaded) {
  const SectionFolders folders = section_folders(state);
  auto at = folders.find(section_path);
  if (!at) return fail(at.error());
  return folders.place(*at, [&](const fs::path& folder) -> Status {
    if (loaded && read_companion(folder, primary_file, ext) != *loaded) {
      auto companion = derived_file_path(folder, primary_file, ext);
      return fail(companion_changed_text(companion ? companion->filename().string() : primary_file));
    }
    return save_companion(folder, primary_file, ext, text, no_main_file,
                          section_files(state, folder.filename().string()));
  });
}

}  // namespace

std::string companion_changed_text(const std::string& file_name) {
  return "没有保存：文件「" + file_name + "」已在别处改动，请重新打开后再改";
}

Status save_material_text(AppState& state, const std::string& section_path, const std::string& primary_file,
                          const std::string& text, const std::optional<std::string>& loaded) {
  return write_companion(state, section_path, primary_file, "txt", text, "该素材没有图片/视频主文件，无法配文字",
                         loaded);
}

std::string get_material_file(AppState& state, const std::string& section_path, const std::string& primary_file,
                              const std::string& ext) {
  if (!extension_ok(ext)) return "";
  auto lock = state.lock_main();
  auto folder = section_folder(state.config.workspace, state.room.name, section_path);
  if (!folder) return "";
  return read_companion(*folder, primary_file, ext);
}

Status save_material_file(AppState& state, const std::string& section_path, const std::string& primary_file,
                          const std::string& ext, const std::string& content,
                          const std::optional<std::string>& loaded) {
  if (!extension_ok(ext)) return fail("非法后缀");
  return write_companion(state, section_path, primary_file, ext, content, "该素材没有主文件", loaded);
}

Result<std::string> copy_material(AppState& state, const std::string& src, const std::string& section_path) {
  // A section the editor has not saved yet gets the folder its title gives.
  const SectionFolders folders = section_folders_with_unsaved(state);
  auto at = folders.find(section_path);
  if (!at) return fail(at.error());
  // Copied under its temporary name in the folder, without the lock; renamed
  // in under it (the temporary moves with the folder if a save renamed it).
  auto staged = stage_material_copy(src, at->folder);
  if (!staged) return fail(staged.error());
  Status landed = folders.place(*at, [&](const fs::path& folder) -> Status {
    // The origin is on disk before the copy takes its name: a copy whose
    // record cannot be written does not land (a full disk), and the map in
    // memory keeps the entry it had.
    const std::string section = folder.filename().string();
    const std::string key = section + "/" + staged->name;
    const auto found = state.material_states.find(key);
    const std::optional<MaterialState> previous =
        found == state.material_states.end() ? std::nullopt : std::optional<MaterialState>(found->second);
    auto put_back = [&] {
      if (previous)
        state.material_states[key] = *previous;
      else
        state.material_states.erase(key);
    };
    record_material_origin(state.material_states, room_dir(at->workspace, at->room), section, staged->name, src);
    if (Status written = write_state_json(at->workspace, at->room, state.material_states); !written) {
      put_back();
      return fail("设置无法保存：" + written.error());
    }
    if (Status s = land_material_copy(folder, *staged); !s) {
      put_back();
      if (Status back = write_state_json(at->workspace, at->room, state.material_states); !back)
        log_line("[velmora] 复制素材未成，素材状态也未能改回：" + back.error());
      return s;
    }
    return ok();
  });
  if (!landed) {
    drop_material_copy(at->folder, *staged);
    return fail(landed.error());
  }
  return staged->name;
}

Result<std::string> create_open_material(AppState& state, const std::string& section_path, const std::string& name,
                                         const std::string& content) {
  const SectionFolders folders = section_folders(state);
  auto at = folders.find(section_path);
  if (!at) return fail(at.error());
  Result<std::string> made = fail("");
  Status placed = folders.place(*at, [&](const fs::path& folder) -> Status {
    made = room::create_open_material(folder, name, content);
    return made ? ok() : fail(made.error());
  });
  if (!placed) return fail(placed.error());
  return made;
}

Result<std::string> read_open_material(AppState& state, const std::string& section_path,
                                       const std::string& filename) {
  if (Status s = check_open_material_name(filename); !s) return fail(s.error());
  const Place place = current_place(state);
  auto folder = section_folder(place.workspace, place.room, section_path);
  if (!folder) return fail(folder.error());
  return room::read_open_material(*folder, filename);
}

Status write_open_material(AppState& state, const std::string& section_path, const std::string& filename,
                           const std::string& content) {
  if (Status s = check_open_material_name(filename); !s) return s;
  const SectionFolders folders = section_folders(state);
  auto at = folders.find(section_path);
  if (!at) return fail(at.error());
  return folders.place(*at, [&](const fs::path& folder) { return room::write_open_material(folder, filename, content); });
}

Result<std::string> section_dir_path(AppState& state, const std::string& section_path) {
  auto lock = state.lock_main();
  auto folder = section_folder(state.config.workspace, state.room.name, section_path);
  if (!folder) return fail(folder.error());
  return path_text(*folder);
}

}  // namespace velmora::room
