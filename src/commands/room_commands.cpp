#include "workspace/room_ops.h"

#include "commands/all_commands.h"
#include "commands/arrival_env.h"
#include "lib/endpoints.h"
#include "lib/task_pool.h"
#include "state/main_thread.h"
#include "commands/diag_log.h"
#include "commands/material_events.h"
#include "controller/engine.h"
#include "hotkeys/registration.h"
#include "lib/json_value.h"
#include "lib/log.h"
#include "tray/app_actions.h"
#include "state/app_state.h"
#include "web_server/web_server.h"

namespace velmora::commands {

void report_load_problem(AppState& state) {
  std::optional<std::string> problem;
  {
    auto lock = state.lock_main();
    problem = state.room.load_problem;
  }
  if (!problem) return;
  log_line("[velmora] " + *problem);
  diag_log_push(*problem);
}

namespace {

using room::RoomHooks;

// What the room commands ask of the shell and the cue engine: the tray's menu
// rebuild, and the engine's reload and switch (without an engine: the room's
// files loaded and the hotkeys registered again).
RoomHooks hooks_for(host::Host& host, AppState& state, controller::Engine* engine) {
  RoomHooks hooks = room::default_room_hooks(state);
  host::Host* h = &host;
  AppState* s = &state;
  hooks.rebuild_tray_menu = [h] { tray::post_tray_menu_rebuild(*h); };
  hooks.ensure_example_room = [h, s, engine] { check_example_room(*h, *s, engine); };
  if (engine && &engine->state() == &state) {
    // The cue engine's sequences: overlays closed, playback reset, the room
    // loaded, hotkeys registered, visible items shown again, state broadcast.
    hooks.reload_room = [engine, s] {
      auto failed = engine->reload_room();
      report_load_problem(*s);
      return failed;
    };
    hooks.switch_room = [engine, s](const std::string& name) {
      (void)engine->switch_room(name);
      report_load_problem(*s);
    };
    return hooks;
  }
  hooks.reload_room = [h, s] {
    room::reload_room_files(*s);
    report_load_problem(*s);
    auto failed = hotkeys::register_hotkeys(*h, *s);
    tray::post_tray_menu_rebuild(*h);
    web_server::broadcast_state(*h);
    return failed;
  };
  hooks.switch_room = [h, s](const std::string& name) {
    if (Status switched = room::switch_room_files(*s, name); !switched) return;
    report_load_problem(*s);
    (void)hotkeys::register_hotkeys(*h, *s);
    tray::post_tray_menu_rebuild(*h);
    h->emit_all(room::kRoomSwitchedEvent, json::dump_compact(json::Value::string(name)));
    web_server::broadcast_state(*h);
  };
  return hooks;
}

JsonText get_room(AppState& s) { return {room::get_room(s)}; }

}  // namespace

example::ExampleEnv example_env_for(host::Host& host, AppState& state, controller::Engine* engine) {
  example::ExampleEnv env;
  env.state = &state;
  env.base_url = endpoints::service_url();
  env.arrival = arrival_hooks_for(host);
  host::Host* h = &host;
  env.post_main = [h](std::function<void()> fn) { (void)state::run_on_main_thread(*h, std::move(fn), state::kPostFailedLog); };
  env.switch_room = hooks_for(host, state, engine).switch_room;
  env.spawn = [](std::function<void()> fn) { return core_tasks().spawn_blocking(std::move(fn)); };
  return env;
}

void check_example_room(host::Host& host, AppState& state, controller::Engine* engine) {
  std::string workspace;
  {
    auto lock = state.lock_main();
    workspace = state.config.workspace;
  }
  example::ensure_example_room(example_env_for(host, state, engine), workspace);
}

namespace {
// The remote pages learn every change of the room list, the current room's
// name and its outline from the state document (its "scenes",
// "current_scene" and "outline_rev"): each command that may change one
// broadcasts it once it has answered its change. The engine's reload and
// switch broadcast too; a second document is harmless.
template <class R>
R broadcast_after(host::Host& h, R answer) {
  web_server::broadcast_state(h);
  return answer;
}

Result<std::vector<std::string>> save_room(host::Host& h, AppState& s, controller::Engine* e,
                                           std::vector<SectionDto> sections, std::optional<std::string> room) {
  return broadcast_after(h, room::save_room(s, sections, hooks_for(h, s, e), room));
}
Result<std::string> set_workspace(host::Host& h, AppState& s, controller::Engine* e, std::string path) {
  return broadcast_after(h, room::set_workspace(s, path, hooks_for(h, s, e)));
}
Result<std::vector<std::string>> add_room(host::Host& h, AppState& s, controller::Engine* e, std::string name) {
  return broadcast_after(h, room::add_room(s, name, hooks_for(h, s, e)));
}
Result<std::vector<std::string>> rename_room(host::Host& h, AppState& s, controller::Engine* e, std::string old_name,
                                             std::string new_name) {
  return broadcast_after(h, room::rename_room(s, old_name, new_name, hooks_for(h, s, e)));
}
Result<std::vector<std::string>> delete_room(host::Host& h, AppState& s, controller::Engine* e, std::string name) {
  return broadcast_after(h, room::delete_room(s, name, hooks_for(h, s, e)));
}
// The editor's writers of a section's files name the room its view shows
// (`room`, optional): a call from a view of a room no longer on air (switched
// from the tray or the phone meanwhile) is refused before anything is written.
// Main thread: nothing switches the room between this check and the write.
Status on_air(AppState& s, const std::optional<std::string>& room) {
  if (!room) return ok();
  auto lock = s.lock_main();
  if (*room != s.room.name) return fail(room::room_not_current_text(*room, s.room.name));
  return ok();
}
// A companion written tells the pages which item's file changed; `loaded`
// (optional) is the file as the caller read it, see room::save_material_text.
std::string room_on_air(AppState& s) {
  auto lock = s.lock_main();
  return s.room.name;
}
Status save_material_text(host::Host& h, AppState& s, std::string section, std::string primary, std::string text,
                          std::optional<std::string> room, std::optional<std::string> loaded) {
  if (Status on = on_air(s, room); !on) return on;
  Status saved = room::save_material_text(s, section, primary, text, loaded);
  if (saved) tell_material_changed(h, room.value_or(room_on_air(s)), section, primary);
  return saved;
}
Status save_material_file(host::Host& h, AppState& s, std::string section, std::string primary, std::string ext,
                          std::string content, std::optional<std::string> room, std::optional<std::string> loaded) {
  if (Status on = on_air(s, room); !on) return on;
  Status saved = room::save_material_file(s, section, primary, ext, content, loaded);
  if (saved) tell_material_changed(h, room.value_or(room_on_air(s)), section, primary);
  return saved;
}
Result<std::string> copy_material(AppState& s, std::string src, std::string section, std::optional<std::string> room) {
  if (Status on = on_air(s, room); !on) return fail(on.error());
  return room::copy_material(s, src, section);
}
Result<std::string> create_open_material(AppState& s, std::string section, std::string name, std::string content,
                                         std::optional<std::string> room) {
  if (Status on = on_air(s, room); !on) return fail(on.error());
  return room::create_open_material(s, section, name, content);
}
// A quick-open file's "#!run" line is the state document's "run".
Status write_open_material(host::Host& h, AppState& s, std::string section, std::string filename,
                           std::string content, std::optional<std::string> room) {
  if (Status on = on_air(s, room); !on) return on;
  return broadcast_after(h, room::write_open_material(s, section, filename, content));
}

}  // namespace

void add_room_commands(CommandTable& t) {
  // A room at the size limit takes half a second to answer: never on the main thread.
  t.add(command("get_room", Runs::kBlocking, get_room, State{}));
  t.add(command("save_room", Runs::kMainThread, save_room, App{}, State{}, MaybeEngine{},
                ArgWith<std::vector<SectionDto>>{"sections", room::read_section_dtos},
                Arg<std::optional<std::string>>{"room"}));
  t.add(command("set_workspace", Runs::kMainThread, set_workspace, App{}, State{}, MaybeEngine{}, Text{"path"}));
  t.add(command("add_room", Runs::kMainThread, add_room, App{}, State{}, MaybeEngine{}, Text{"name"}));
  t.add(command("rename_room", Runs::kMainThread, rename_room, App{}, State{}, MaybeEngine{}, Text{"old"}, Text{"new"}));
  t.add(command("delete_room", Runs::kMainThread, delete_room, App{}, State{}, MaybeEngine{}, Text{"name"}));
  t.add(command("save_material_text", Runs::kMainThread, save_material_text, App{}, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"text"}, Arg<std::optional<std::string>>{"room"},
                Arg<std::optional<std::string>>{"loaded"}));
  t.add(command("get_material_file", Runs::kMainThread, room::get_material_file, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"ext"}));
  t.add(command("save_material_file", Runs::kMainThread, save_material_file, App{}, State{}, Text{"sectionPath"},
                Text{"primaryFile"}, Text{"ext"}, Text{"content"}, Arg<std::optional<std::string>>{"room"},
                Arg<std::optional<std::string>>{"loaded"}));
  t.add(command("copy_material", Runs::kMainThread, copy_material, State{}, Text{"src"}, Text{"sectionPath"},
                Arg<std::optional<std::string>>{"room"}));
  t.add(command("create_open_material", Runs::kMainThread, create_open_material, State{}, Text{"sectionPath"},
                Text{"name"}, Text{"content"}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("read_open_material", Runs::kMainThread, room::read_open_material, State{}, Text{"sectionPath"},
                Text{"filename"}));
  t.add(command("write_open_material", Runs::kMainThread, write_open_material, App{}, State{}, Text{"sectionPath"},
                Text{"filename"}, Text{"content"}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("section_dir_path", Runs::kMainThread, room::section_dir_path, State{}, Text{"sectionPath"}));
}

}  // namespace velmora::commands
