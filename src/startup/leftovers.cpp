#include "startup/leftovers.h"

#include <filesystem>
#include <system_error>

#include "example/example_room.h"
#include "room/file_io.h"
#include "room/room_folders.h"
#include "room/room_paths.h"
#include "room/set_move.h"
#include "room/workspace_move.h"
#include "room_share/room_import.h"
#include "room_share/zip_pack.h"
#include "subtitle/speech_cache.h"

namespace velmora::startup {

namespace fs = std::filesystem;

std::vector<std::string> remove_crash_leftovers(AppConfig& config) {
  // First: which workspace holds the rooms decides where everything else is looked for.
  std::vector<std::string> problems = room::settle_workspace_move(config.workspace);
  if (!config.workspace.empty()) {
    room_share::remove_stale_import_folders(config.workspace);
    room_share::remove_stale_pack_temps(config.workspace);
    example::remove_example_leftovers(config.workspace);
    room_share::finish_cut_off_imports(config);
    // After the imports: a room that arrived is listed by its own name.
    room::finish_cut_off_renames(config.workspace, config.rooms);
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) room_share::remove_stale_pack_temps(tmp);
  // Nothing of this process writes yet: a temporary with its own pid (a
  // reused pid of the crashed run) is stale too.
  room::remove_stale_write_temps(subtitle::tts_cache_dir(), true);
  room::remove_stale_legacy_write_temps(subtitle::tts_cache_dir(), true);
  if (!config.workspace.empty()) {
    // A set of files (a dubbing's pair) a kill cut off while it moved into a
    // section is finished (or dropped) before anything reads a room; then the
    // files the long writers were making there go.
    room::recover_interrupted_moves(config.workspace, true);
    room::remove_stale_write_temps(config.workspace, true);
  }
  if (!config.workspace.empty() && !config.current_room.empty())
    room::remove_stale_room_temps(config.workspace, config.current_room, true);
  // The other rooms' own files (outline, states, a rename's marker) are
  // written in their folders too: a kill leaves its temporary there.
  if (!config.workspace.empty())
    for (const std::string& name : config.rooms)
      if (room::is_safe_component(name)) room::remove_stale_write_temps(room::room_dir(config.workspace, name), true);
  return problems;
}

}  // namespace velmora::startup
