// Commands that read and change the settings and the current room's subtitle
// and slideshow settings. All run on the main thread. The changing ones take
// the main lock, change the members, write their file while still holding the
// lock (so saves never interleave and each writes the state as this command
// left it), release, and answer null. The change is made to a copy and takes
// effect only once its file is written; when the write fails the members keep
// what they were (memory and disk never disagree) and the command answers
// "设置无法保存：…".
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/all_commands.h"
#include "commands/settings_edits.h"
#include "lib/utf8.h"
#include "room/room_settings_file.h"
#include "state/app_state.h"
#include "web_server/outline_claim.h"

namespace velmora::commands {

namespace {

std::string get_color_scheme(AppState& st) {
  auto lock = st.lock_main();
  return st.config.color_scheme;
}

JsonText get_app_config(AppState& st) {
  AppConfig copy;
  {
    auto lock = st.lock_main();
    copy = clone_app_config(st.config);
  }
  return {write_app_config_compact(copy)};
}

JsonText get_llm_config(AppState& st) {
  LlmConfig copy;
  {
    auto lock = st.lock_main();
    copy = clone_llm_config(st.config.llm);
  }
  return {write_llm_config_compact(copy)};
}

// `room` (optional) names the room whose settings the editor's view shows:
// when another room is on air (switched from the tray or the phone since),
// the change is refused and neither room's settings change.
Status change_room_settings(AppState& st, const std::optional<std::string>& room,
                            const std::function<void(RoomSettings&)>& edit) {
  auto lock = st.lock_main();
  web_server::OutlineClaim claim;
  claim.room = room;
  if (Status held = web_server::claim_refusal_locked(st, std::nullopt, std::nullopt, claim); !held) return held;
  RoomSettings changed = st.room_settings;
  edit(changed);
  if (Status s = room::write_room_settings(st.config.workspace, st.config.current_room, changed); !s) return s;
  st.room_settings = std::move(changed);
  return ok();
}

Status set_anim_templates(AppState& st, std::vector<AnimTemplate> templates) {
  return change_settings(st, [&](AppConfig& c) { c.anim_templates = std::move(templates); });
}

Status set_subtitle_settings(AppState& st, bool subtitle_on, SubStyle style, bool subtitle_screen,
                             std::optional<std::string> room) {
  return change_room_settings(st, room, [&](RoomSettings& r) {
    r.subtitle_on = subtitle_on;
    r.subtitle_style = std::move(style);
    r.subtitle_screen = subtitle_screen;
  });
}

Status set_slideshow_settings(AppState& st, bool slideshow_loop, int32_t autocycle_secs,
                              std::optional<std::string> room) {
  return change_room_settings(st, room, [&](RoomSettings& r) {
    r.slideshow_loop = slideshow_loop;
    r.autocycle_secs = stored_autocycle_secs(autocycle_secs);
  });
}

Status set_multi_config(AppState& st, std::string machine_name, std::string machine_group, std::string control_token,
                        bool is_controller, bool auto_start_server, bool controller_also_plays,
                        std::vector<PeerCfg> peers) {
  return change_settings(st, [&](AppConfig& c) {
    c.machine_name = trimmed(machine_name);
    c.machine_group = trimmed(machine_group);
    c.control_token = trimmed(control_token);
    c.is_controller = is_controller;
    c.auto_start_server = auto_start_server;
    c.controller_also_plays = controller_also_plays;
    c.peers = std::move(peers);
  });
}

Status set_llm_config(AppState& st, LlmConfig cfg) {
  return change_settings(st, [&](AppConfig& c) { c.llm = std::move(cfg); });
}

Status save_settings_win(AppState& st, double x, double y, double w, double h) {
  return change_settings(st, [&](AppConfig& c) { c.settings_win = std::array<double, 4>{x, y, w, h}; });
}

}  // namespace

void add_settings_commands(CommandTable& t) {
  constexpr auto kMain = Runs::kMainThread;
  t.add(command("get_color_scheme", kMain, get_color_scheme, State{}));
  t.add(command("get_app_config", kMain, get_app_config, State{}));
  t.add(command("set_anim_templates", kMain, set_anim_templates, State{},
                ArgWith<std::vector<AnimTemplate>>{"templates", read_anim_templates}));
  t.add(command("set_subtitle_settings", kMain, set_subtitle_settings, State{}, Flag{"subtitleOn"},
                ArgWith<SubStyle>{"style", read_substyle}, Flag{"subtitleScreen"},
                Arg<std::optional<std::string>>{"room"}));
  t.add(command("set_slideshow_settings", kMain, set_slideshow_settings, State{}, Flag{"slideshowLoop"},
                I32{"autocycleSecs"}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("set_multi_config", kMain, set_multi_config, State{}, Text{"machineName"}, Text{"machineGroup"},
                Text{"controlToken"}, Flag{"isController"}, Flag{"autoStartServer"}, Flag{"controllerAlsoPlays"},
                ArgWith<std::vector<PeerCfg>>{"peers", read_peer_list}));
  t.add(command("get_llm_config", kMain, get_llm_config, State{}));
  t.add(command("set_llm_config", kMain, set_llm_config, State{}, ArgWith<LlmConfig>{"cfg", read_llm_config, kJsonObject}));
  t.add(command("save_settings_win", kMain, save_settings_win, State{}, Real{"x"}, Real{"y"}, Real{"w"}, Real{"h"}));
}

}  // namespace velmora::commands
