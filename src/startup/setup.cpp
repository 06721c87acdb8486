#include "startup/setup.h"

#include <memory>
#include <string>

#include "commands/arrival_env.h"
#include "commands/diag_log.h"
#include "controller/engine.h"
#include "hotkeys/registration.h"
#include "lib/endpoints.h"
#include "lib/log.h"
#include "lib/scheduler.h"
#include "settings/app_paths.h"
#include "room/material_state_file.h"
#include "room/state_file_writer.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "room/room_save.h"
#include "room/room_settings_file.h"
#include "lib/build_info.h"
#include "sfx/sfx_library.h"
#include "startup/default_workspace.h"
#include "startup/leftovers.h"
#include "startup/pointer_layer_adapter.h"
#include "startup/remote_engine_adapter.h"
#include "state/app_state.h"
#include "settings/settings_file.h"
#include "tray/app_actions.h"
#include "tray/tray_hint.h"
#include "tray/tray_wait.h"
#include "web_server/web_server.h"

namespace velmora::startup {

namespace {

// --- steps whose bodies belong to other modules ---------------------------------
// Step 10: the LAN server starts when it is not running yet. A failure (the
// port taken, no network) goes to the log and the diagnostics list; the tray's
// web entry tries again.
void start_lan_server(host::Host& host) {
  if (web_server::server_running()) return;
  if (Result<std::string> started = web_server::start_web_server(host); !started) {
    log_line("[web] " + started.error());
    commands::diag_log_push(started.error());
  }
}

// The cue engine of this run, with the program's services behind its seams.
controller::Engine& build_engine(host::Host& host, AppState& state, state::StateRegistry& registry) {
  controller::EngineSeams seams;
  seams.diag_log = [](std::string line) { commands::diag_log_push(std::move(line)); };
  // A room key may take or free an application shortcut: the menu follows.
  seams.register_hotkeys = [&host, &state, &registry] {
    auto failed = hotkeys::register_hotkeys(host, state);
    tray::post_tray_menu_rebuild(host, registry);
    return failed;
  };
  seams.sfx_file = [](const std::string& name) { return sfx::sfx_file_helper(name); };
  // The exit sound's length from the sound-effect list (0 when it has no entry).
  seams.sfx_ms = [](const std::string& name) -> uint32_t {
    for (const sfx::SfxItem& s : sfx::sfx_list_helper().sounds)
      if (s.file == name) return s.ms;
    return 0;
  };
  seams.mic = controller::system_mic();
  seams.sse_push_all = [](const std::string& text) { web_server::sse_push_all(text); };
  controller::Engine& engine = controller::register_engine(
      std::make_unique<controller::Engine>(host, state, real_scheduler(), std::move(seams)), registry);
  // Both do nothing while the LAN server is stopped.
  engine.set_broadcaster([&host] { web_server::broadcast_state(host); });
  // Remote taps reach this engine from here on, before the LAN server can start.
  web_server::set_remote_engine(std::make_shared<RemoteEngineAdapter>(engine));
  web_server::set_pointer_layer(std::make_shared<PointerLayerAdapter>(engine.overlays()));
  return engine;
}

// Step 8: no overlay exists after start-up, so no item may be recorded as visible.
void clear_visible_flags(AppState& state) {
  auto lock = state.lock_main();
  bool any = false;
  for (auto& [key, material] : state.material_states) {
    any = any || material.visible;
    material.visible = false;
  }
  // Posted under the lock (in order with the cues' posts that may follow at
  // once: remote taps reach the engine already); the state-file writer's
  // thread renders and writes it.
  if (any) room::post_state_json(state.config.workspace, state.config.current_room, state.material_states);
}

}  // namespace

void start_sfx_download_if_missing(host::Host& host) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(sfx::sfx_dir() / sfx::kManifestName, ec)))
    sfx::spawn_sfx_setup(host);
}

StartState load_start_state() {
  StartState start;
  // 2, 3. Settings with unwrapped and environment keys.
  start.config = state::load_app_config();
  AppConfig& config = start.config;

  // 4. Default workspace and first room.
  const bool fresh = ensure_default_workspace(config);
  for (const std::string& problem : remove_crash_leftovers(config)) commands::diag_log_push(problem);

  // 5. The current room, after finishing or undoing a save a crash interrupted.
  room::recover_interrupted_save(config.workspace, config.current_room);
  start.room = room::load_room_outline(config.workspace, config.current_room);
  // A first room that could not be made (a full disk): the empty room shown
  // says why, as a room that could not be read does.
  if (fresh && !start.room.load_problem)
    if (Status made = room::make_room_outline(config.workspace, config.current_room); !made)
      start.room.load_problem = room::first_room_problem_text(config.workspace, config.current_room, made.error());
  if (start.room.load_problem) {
    log_line("[velmora] " + *start.room.load_problem);
    commands::diag_log_push(*start.room.load_problem);
  }
  start.material_states = room::load_room_state(config.workspace, config.current_room);
  start.room_settings = room::read_room_settings(config.workspace, config.current_room, config);
  return start;
}

void setup(host::Host& host, state::StateRegistry& registry) {
  // 1. Build line.
  out_line("[velmora] VELMORA_BUILD_ID:" + std::string(build::build_id()));

  // 2 to 5.
  StartState start = load_start_state();

  // 6. The application state.
  AppState& state = state::register_app_state(
      std::make_unique<AppState>(std::move(start.config), std::move(start.room), std::move(start.room_settings),
                                 std::move(start.material_states)),
      registry);

  // The cue engine, before the first hotkey can reach it.
  controller::Engine& engine = build_engine(host, state, registry);

  // 7. Hotkeys; start-up drops the failure list. The line after it tells
  // whoever watches the log that the grabs are in place.
  (void)hotkeys::register_hotkeys(host, state);
  size_t registered = 0;
  {
    auto lock = state.lock_hotkeys();
    registered = state.hotkey_bindings.size();
  }
  log_line("[velmora] 快捷键注册完成 " + std::to_string(registered) + " 个");

  // 8. Visibility and takes.
  clear_visible_flags(state);
  engine.build_takes();
  engine.prepare_pictures();

  // 9. Overlay sweep.
  engine.start();

  // 10. LAN server.
  bool auto_start = false;
  {
    auto lock = state.lock_main();
    auto_start = state.config.auto_start_server;
  }
  if (auto_start) start_lan_server(host);

  // 11. Tray. The menu waits in the host for a tray host that starts later;
  // without one for a while, the settings window stands in for the tray.
  if (Status s = tray::build_tray(host, registry); !s) {
    log_line("[velmora] 托盘初始化失败: " + s.error());
    tray::open_settings_without_tray(host, real_scheduler(), tray::tray_wait(), registry);
  }

  // 12. Sound-effect library.
  start_sfx_download_if_missing(host);

  // 13. Example room (returns at once; the download runs as a task). Without
  // a service address nothing is fetched, here or later; one line says so.
  if (endpoints::service_url().empty())
    log_line("[example] " + std::string(endpoints::kServiceUnset) + "：不下载示例直播间和示例素材");
  commands::check_example_room(host, state, &engine);

  // 14. First-run tray hint.
  const std::filesystem::path data_dir = paths::app_data_dir();
  if (!tray::tray_hint_dismissed(data_dir))
    tray::show_tray_hint(host, data_dir, tray::bound_app_shortcuts(registry).settings);
}

}  // namespace velmora::startup
