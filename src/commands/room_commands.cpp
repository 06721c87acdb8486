#include "workspace/room_ops.h"

#include "commands/all_commands.h"
#include "hotkeys/registration.h"
#include "tray/app_actions.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

using room::RoomHooks;

// What the room commands ask of the shell and the cue engine: the tray's menu
// rebuild, and after a reload or switch the hotkeys registered again. Overlay
// windows, takes and the remote page join here as the cue engine lands.
RoomHooks hooks_for(host::Host& host, AppState& state) {
  RoomHooks hooks = room::default_room_hooks(state);
  host::Host* h = &host;
  AppState* s = &state;
  hooks.rebuild_tray_menu = [h] { tray::post_tray_menu_rebuild(*h); };
  hooks.reload_room = [h, s] {
    room::reload_room_files(*s);
    return hotkeys::register_hotkeys(*h, *s);
  };
  hooks.switch_room = [h, s](const std::string& name) {
    room::switch_room_files(*s, name);
    (void)hotkeys::register_hotkeys(*h, *s);
  };
  return hooks;
}

JsonText get_room(AppState& s) { return {room::get_room(s)}; }
Result<std::vector<std::string>> save_room(host::Host& h, AppState& s, std::vector<SectionDto> sections) {
  return room::save_room(s, sections, hooks_for(h, s));
}
Result<std::string> set_workspace(host::Host& h, AppState& s, std::string path) {
  return room::set_workspace(s, path, hooks_for(h, s));
}
Result<std::vector<std::string>> add_room(host::Host& h, AppState& s, std::string name) {
  return room::add_room(s, name, hooks_for(h, s));
}
Result<std::vector<std::string>> rename_room(host::Host& h, AppState& s, std::string old_name, std::string new_name) {
  return room::rename_room(s, old_name, new_name, hooks_for(h, s));
}
Result<std::vector<std::string>> delete_room(host::Host& h, AppState& s, std::string name) {
  return room::delete_room(s, name, hooks_for(h, s));
}

}  // namespace

void add_room_commands(CommandTable& t) {
  t.add(command("get_room", Runs::kMainThread, get_room, State{}));
  t.add(command("save_room", Runs::kMainThread, save_room, App{}, State{},
                ArgWith<std::vector<SectionDto>>{"sections", room::read_section_dtos}));
  t.add(command("set_workspace", Runs::kMainThread, set_workspace, App{}, State{}, Text{"path"}));
  t.add(command("add_room", Runs::kMainThread, add_room, App{}, State{}, Text{"name"}));
  t.add(command("rename_room", Runs::kMainThread, rename_room, App{}, State{}, Text{"old"}, Text{"new"}));
  t.add(command("delete_room", Runs::kMainThread, delete_room, App{}, State{}, Text{"name"}));
  t.add(command("save_material_text", Runs::kMainThread, room::save_material_text, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"text"}));
  t.add(command("get_material_file", Runs::kMainThread, room::get_material_file, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"ext"}));
  t.add(command("save_material_file", Runs::kMainThread, room::save_material_file, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"ext"}, Text{"content"}));
  t.add(command("copy_material", Runs::kMainThread, room::copy_material, State{}, Text{"src"}, Text{"sectionPath"}));
  t.add(command("create_open_material", Runs::kMainThread, room::create_open_material, State{}, Text{"sectionPath"},
                Text{"name"}, Text{"content"}));
  t.add(command("read_open_material", Runs::kMainThread, room::read_open_material, State{}, Text{"sectionPath"},
                Text{"filename"}));
  t.add(command("write_open_material", Runs::kMainThread, room::write_open_material, State{}, Text{"sectionPath"},
                Text{"filename"}, Text{"content"}));
  t.add(command("section_dir_path", Runs::kMainThread, room::section_dir_path, State{}, Text{"sectionPath"}));
}

}  // namespace velmora::commands
