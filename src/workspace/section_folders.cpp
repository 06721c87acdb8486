#include "workspace/section_folders.h"

namespace velmora::room {

SectionFolders section_folders(AppState& state) {
  SectionFolders f;
  f.find = [&state](const std::string& section_path) {
    auto lock = state.lock_main();
    return find_section_folder(state.config.workspace, state.room.name, state.room.sections, section_path);
  };
  f.place = [&state](const SectionFolderAt& at, const PlaceFn& fn) -> Status {
    auto lock = state.lock_main();
    auto now = section_folder_now(state.config.workspace, state.room.name, state.room.sections, at);
    if (!now) return fail(now.error());
    return fn(*now);
  };
  return f;
}

}  // namespace velmora::room
