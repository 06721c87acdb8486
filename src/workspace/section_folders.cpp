#include "workspace/section_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "room/file_io.h"
#include "room/outline.h"
#include "room/room_limits.h"
#include "room/room_paths.h"

namespace velmora::room {

namespace {

// What the outline file is: a save replaces it by a rename (a new inode).
struct OutlineStamp {
  bool exists = false;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const OutlineStamp&) const = default;
};

OutlineStamp outline_stamp(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// The sections a room's outline on disk names, and the file they were read
// from. An outline that cannot be read, or is beyond the room limits, names none.
struct SavedSections {
  std::vector<Section> sections;
  OutlineStamp stamp;
};

SavedSections read_saved_sections(const std::string& workspace, const std::string& room_name) {
  const std::filesystem::path path = outline_path(workspace, room_name);
  SavedSections out;
  out.stamp = outline_stamp(path);
  if (out.stamp.exists && out.stamp.size <= kMaxOutlineBytes)
    if (auto text = read_text_file(path)) out.sections = parse_outline_text(*text);
  // Replaced while it was read: the stamp no longer matches and the caller reads again.
  if (outline_stamp(path) != out.stamp) out.stamp = {};
  return out;
}

// Runs `fn(workspace, room, sections)` under the main lock with the sections
// of `room_name` (empty: the room on air) in `workspace` (empty: the current
// one). A room not on air is read outside the lock and used when its outline
// is still that file under it; after a few outlines replaced meanwhile it is
// read under the lock.
template <class R, class Fn>
R with_room_sections(AppState& state, const std::string& workspace, const std::string& room_name, Fn fn) {
  std::optional<SavedSections> saved;
  for (int attempt = 0;; ++attempt) {
    std::string ws, name;
    {
      auto lock = state.lock_main();
      ws = workspace.empty() ? state.config.workspace : workspace;
      name = room_name.empty() ? state.room.name : room_name;
      if (ws != state.config.workspace || state.workspace_moving) return fail(kSectionGoneText);
      if (name == state.room.name) return fn(ws, name, state.room.sections);
      const auto& rooms = state.config.rooms;
      if (std::find(rooms.begin(), rooms.end(), name) == rooms.end()) return fail(kSectionGoneText);
      if (saved && saved->stamp == outline_stamp(outline_path(ws, name))) return fn(ws, name, saved->sections);
      if (attempt >= 3) return fn(ws, name, read_saved_sections(ws, name).sections);
    }
    saved = read_saved_sections(ws, name);
  }
}

// Where the room `at` was found in is now: renamed meanwhile, it is the
// listed room of the same workspace whose folder is that room folder; carried
// to the workspace the settings name now by a move that kept the folder's
// identity (a rename), it is the listed room there whose folder it is. Its own
// workspace and name when it still has them, or when no listed room's folder
// is it (the place then fails as for a room gone).
struct RoomNow {
  std::string workspace;
  std::string room;
};
RoomNow room_now(AppState& state, const SectionFolderAt& at) {
  std::vector<std::string> rooms;
  std::string ws;
  {
    auto lock = state.lock_main();
    if (state.workspace_moving) return {at.workspace, at.room};
    ws = state.config.workspace;
    rooms = state.config.rooms;
  }
  const bool listed = std::find(rooms.begin(), rooms.end(), at.room) != rooms.end();
  if (listed && is_safe_component(at.room) && is_room_folder_of(ws, at.room, at)) return {ws, at.room};
  for (const std::string& name : rooms)
    if (is_safe_component(name) && is_room_folder_of(ws, name, at)) return {ws, name};
  return {at.workspace, at.room};
}

// Waits on the main lock's mutex for the end of a workspace move (never
// destroyed: a writer may still wait while the process ends).
std::condition_variable_any& move_over_cv() {
  static auto* cv = new std::condition_variable_any;
  return *cv;
}

// A writer's result that comes while set_workspace moves the rooms waits for
// the move to end, then lands where the room went. Bounded only so that a
// caller on the main thread (which runs the move) could never hang: none does.
void wait_out_workspace_move(AppState& state) {
  auto lock = state.lock_main();
  (void)move_over_cv().wait_for(lock, std::chrono::minutes(30), [&] { return !state.workspace_moving; });
}

SectionFolders folders_of(AppState& state, std::string room_name) {
  SectionFolders f;
  f.find = [&state, room_name](const std::string& section_path) {
    return with_room_sections<Result<SectionFolderAt>>(
        state, {}, room_name, [&](const std::string& ws, const std::string& name, const std::vector<Section>& secs) {
          return find_section_folder(ws, name, secs, section_path);
        });
  };
  f.place = [&state](const SectionFolderAt& at, const PlaceFn& fn) -> Status {
    if (at.workspace.empty() || at.room.empty()) return fail(kSectionGoneText);
    wait_out_workspace_move(state);
    SectionFolderAt carried = at;
    {
      auto lock = state.lock_main();
      if (!state.workspace_moving) carried = carried_folder(at, state.copied_folders, state.config.workspace);
    }
    const RoomNow now_at = room_now(state, carried);
    return with_room_sections<Status>(
        state, now_at.workspace, now_at.room,
        [&](const std::string& ws, const std::string& name, const std::vector<Section>& secs) -> Status {
          auto now = section_folder_now(ws, name, secs, carried);
          if (!now) return fail(now.error());
          return fn(*now);
        });
  };
  return f;
}

}  // namespace

SectionFolders section_folders_with_unsaved(AppState& state) {
  SectionFolders f = folders_of(state, {});
  f.find = [&state](const std::string& section_path) -> Result<SectionFolderAt> {
    auto lock = state.lock_main();
    if (state.workspace_moving) return fail(kSectionGoneText);
    return find_unsaved_section_folder(state.config.workspace, state.room.name, state.room.sections,
                                       state.unsaved_section_folders, section_path);
  };
  f.place = [&state, named = f.place](const SectionFolderAt& at, const PlaceFn& fn) -> Status {
    {
      auto lock = state.lock_main();
      if (!state.workspace_moving && at.workspace == state.config.workspace && at.room == state.room.name)
        if (auto now = unsaved_folder_now(at.workspace, at.room, state.unsaved_section_folders, at)) return fn(*now);
    }
    return named(at, fn);
  };
  return f;
}

SectionFolders section_folders(AppState& state, std::string room_name) {
  return folders_of(state, std::move(room_name));
}

SectionFolders section_folders(AppState& state) { return folders_of(state, {}); }

void workspace_move_over() { move_over_cv().notify_all(); }

}  // namespace velmora::room
