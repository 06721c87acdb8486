// The overlay record of one item (command `get_item_overlay`).
#include <cmath>

#include "controller/engine.h"
#include "ffprobe/media_kinds.h"
#include "lib/json_value.h"
#include "overlay/layouts.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "room/script_cues.h"
#include "state/app_state.h"

namespace velmora::controller {

namespace fs = std::filesystem;

namespace {

std::string text(const std::string& s) { return json::dump_compact(json::Value::string(s)); }
std::string flag(bool b) { return b ? "true" : "false"; }
std::string real(double d) { return json::dump_compact(json::Value::real(d)); }

std::string cue_triggers_json(const std::optional<std::string>& dub) {
  std::string out = "[";
  if (dub) {
    bool first = true;
    for (const auto& c : room::parse_script_time_cues(*dub)) {
      if (!first) out += ',';
      first = false;
      out += "{\"frac\":" + real(c.frac) + ",\"hotkey\":" + text(c.ref) + ",\"hide\":" + flag(c.hide);
      if (c.time_on) out += ",\"time_on\":" + (std::isfinite(*c.time_on) ? real(*c.time_on) : std::string("null"));
      out += '}';
    }
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> Engine::get_item_overlay(size_t s, size_t i) {
  // The engine's records first: their locks are never taken under the main lock.
  const std::optional<bool> sound_override = item_sound_override(s, i);
  const CueAdjustState adjust = cue_adjust_state();
  const PeekState peek = peek_state();
  // What the window was made or placed with, not only what the item stores:
  // a window made at its cue's rectangle has a size the page must keep.
  const bool has_size = overlays_.placed_with_size(s, i);

  auto lock = state_.lock_main();
  const auto& sections = state_.room.sections;
  if (s >= sections.size() || i >= sections[s].items.size()) return std::nullopt;
  const Section& sec = sections[s];
  const Item& item = sec.items[i];
  const auto folder = overlay::section_folder_path(state_.config.workspace, state_.config.current_room, sec);

  bool muted = true;
  for (const auto& f : item.files)
    if (ffprobe::is_shown_video_file(f) || ffprobe::is_audio_file(f)) {
      muted = false;
      break;
    }
  if (item.muted) muted = *item.muted;
  const bool sound_auto = sound_override.value_or(item.linked);

  std::string image, video, audio;
  if (folder)
    for (const auto& f : item.files) {
      if (!room::is_safe_component(f)) continue;
      std::string p = room::path_text(*folder / f);
      if (ffprobe::is_shown_video_file(f)) video = p;
      else if (ffprobe::is_audio_file(f)) audio = p;
      else image = p;
    }

  std::string cue_adjust = "null";
  if (adjust.on && adjust.adjust && adjust.shown == ItemAddress{s, i}) cue_adjust = text(adjust.cue_key);

  std::string anim = "null";
  if (item.anim_id)
    if (const AnimTemplate* t = find_anim_template(state_.config.anim_templates, *item.anim_id))
      anim = write_anim_template(*t);

  auto sfx_path = [&](const std::optional<std::string>& name) -> std::string {
    if (!name || !seams_.sfx_file) return "";
    auto p = seams_.sfx_file(*name);
    return p ? room::path_text(*p) : "";
  };
  uint32_t sfx_out_ms = 0;
  if (item.sfx_out && seams_.sfx_ms) sfx_out_ms = seams_.sfx_ms(*item.sfx_out);

  std::string srt;
  std::optional<std::string> dub;
  if (folder && !item.files.empty()) {
    if (item.subtitle)
      if (auto p = room::derived_file_path(*folder, item.files.front(), "srt"))
        srt = room::read_text_file(*p).value_or("");
    if (auto p = room::derived_file_path(*folder, item.files.front(), "txt")) dub = room::read_text_file(*p);
  }

  const int32_t stay = state_.room_settings.autocycle_secs >= 2 ? state_.room_settings.autocycle_secs : 1;

  std::string out = "{";
  out += "\"image\":" + text(image);
  out += ",\"video\":" + text(video);
  out += ",\"audio\":" + text(audio);
  out += ",\"muted\":" + flag(muted);
  out += ",\"sound_auto\":" + flag(sound_auto);
  out += ",\"loop_play\":" + flag(item.loop_play);
  out += ",\"restart_on_show\":" + flag(item.restart_on_show);
  out += ",\"has_size\":" + flag(has_size);
  out += ",\"cue_adjust\":" + cue_adjust;
  out += ",\"peek\":" + flag(peek.shown == ItemAddress{s, i});
  out += ",\"anim\":" + anim;
  out += ",\"subtitle\":" + flag(item.subtitle);
  out += ",\"srt\":" + text(srt);
  out += ",\"sub_style\":" + write_substyle_compact(state_.room_settings.subtitle_style);
  out += ",\"sub_screen\":" + flag(state_.room_settings.subtitle_screen);
  out += ",\"cue_triggers\":" + cue_triggers_json(dub);
  out += ",\"sfx_in\":" + text(sfx_path(item.sfx_in));
  out += ",\"sfx_out\":" + text(sfx_path(item.sfx_out));
  out += ",\"sfx_out_ms\":" + std::to_string(sfx_out_ms);
  out += ",\"disappear_on_end\":" + flag(item.disappear_on_end);
  out += ",\"img_stay_secs\":" + std::to_string(stay);
  // What the page's index-addressed saves claim (set_item_loop,
  // set_item_geometry, set_cue_geometry_one): the room and the item it shows.
  out += ",\"room\":" + text(state_.room.name);
  out += ",\"sec_path\":" + text(sec.path);
  out += ",\"item_key\":" + text(sec.path + "/" + (item.files.empty() ? std::string() : item.files.front()));
  out += "}";
  return out;
}

void Engine::prepare_pictures() {
  std::vector<fs::path> pictures;
  {
    auto lock = state_.lock_main();
    for (const Section& sec : state_.room.sections) {
      const auto folder = overlay::section_folder_path(state_.config.workspace, state_.config.current_room, sec);
      if (!folder) continue;
      for (const Item& item : sec.items)
        for (const auto& f : item.files)
          if (room::is_safe_component(f) && !ffprobe::is_shown_video_file(f) && !ffprobe::is_audio_file(f))
            pictures.push_back(*folder / f);
    }
  }
  host_.prepare_pictures(pictures);
}

}  // namespace velmora::controller
