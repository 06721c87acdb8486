#pragma once
// The settings record, stored as the object of "app.json" (settings/settings_file.h
// reads and writes that file). One instance lives in the AppState under the
// main lock; callers copy values out under that lock.
//
// Record rules (every settings record): keys matched exactly, unknown keys
// skipped with their values, a duplicate known key fails, null only where a
// member is std::optional, whole numbers refuse fractions and out-of-range
// values, reals accept whole numbers; the array form lists the values in
// declared order. Writers emit every key in declared order, reals with ".0"
// on whole values. Reading yields a whole record or one failure.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_record.h"
#include "settings/anim_template.h"
#include "settings/llm_config.h"
#include "settings/peer_cfg.h"
#include "settings/sub_style.h"

namespace velmora {

struct AppConfig {
  std::string workspace;  // folder holding the room folders; empty until start-up fills it
  std::vector<std::string> rooms;
  std::string current_room;
  std::string color_scheme = "dark";  // "dark", "light", "system"
  std::string toggle_all_hotkey = "ctrl+shift+8";    // empty: key off
  std::string toggle_shown_hotkey = "ctrl+shift+9";  // empty: key off
  // x, y, width, height of the settings window in logical pixels; none: not saved yet.
  std::optional<std::array<double, 4>> settings_win;
  std::vector<AnimTemplate> anim_templates;
  LlmConfig llm = default_llm_config();
  // Fallbacks for a room without a readable room settings file:
  bool subtitle_on = true;
  SubStyle subtitle_style;
  bool slideshow_loop = false;
  int32_t autocycle_secs = 3;  // seconds per automatic-play step
  // Multi-machine control:
  std::string machine_name;
  std::string machine_group;
  std::string control_token;  // empty: the LAN server's POST routes are open
  bool is_controller = false;
  bool auto_start_server = true;
  bool controller_also_plays = false;
  std::vector<PeerCfg> peers;

  bool operator==(const AppConfig&) const = default;
};

template <class V, class R>
  requires json::same_record<R, AppConfig>
void describe(V& v, R& r) {
  v.field("workspace", r.workspace);
  v.field("rooms", r.rooms);
  v.field("current_room", r.current_room);
  v.field("color_scheme", r.color_scheme);
  v.field("toggle_all_hotkey", r.toggle_all_hotkey);
  v.field("toggle_shown_hotkey", r.toggle_shown_hotkey);
  v.field("settings_win", r.settings_win);
  v.field("anim_templates", r.anim_templates);
  v.field("llm", r.llm);
  v.field("subtitle_on", r.subtitle_on);
  v.field("subtitle_style", r.subtitle_style);
  v.field("slideshow_loop", r.slideshow_loop);
  v.field("autocycle_secs", r.autocycle_secs);
  v.field("machine_name", r.machine_name);
  v.field("machine_group", r.machine_group);
  v.field("control_token", r.control_token);
  v.field("is_controller", r.is_controller);
  v.field("auto_start_server", r.auto_start_server);
  v.field("controller_also_plays", r.controller_also_plays);
  v.field("peers", r.peers);
}

// The built-in settings: every default, the five preset voices included.
AppConfig default_app_config();
// Field-by-field copy; callers take it under the main lock.
AppConfig clone_app_config(const AppConfig& c);

// Reads the settings text strictly (white space around the value only; no
// byte-order mark; empty text fails). The error text is the parser's, for logs.
Result<AppConfig> read_app_config(std::string_view text);
// Pretty form (two-space indent, no final newline) and compact form, keys in
// declared order, every value as held (provider keys in plain text).
std::string write_app_config_pretty(const AppConfig& c);
std::string write_app_config_compact(const AppConfig& c);

}  // namespace velmora
