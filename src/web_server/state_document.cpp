#include "web_server/state_document.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/file_io.h"
#include "lib/utf8.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "web_server/media_kind.h"

namespace velmora::web_server {

namespace {

using nlohmann::json;

std::string first_file(const Item& item) { return item.files.empty() ? std::string() : item.files.front(); }

bool ascii_iequals(std::string_view a, std::string_view b) { return media::ascii_lower(a) == media::ascii_lower(b); }

// The section folder of a room, or none when the section path would leave the
// room folder (a hand-edited outline): then nothing of it is read.
std::optional<std::filesystem::path> section_folder(const AppConfig& config, const Section& section) {
  if (!section.path.empty() && !room::is_safe_component(section.path)) return std::nullopt;
  return room::room_file_path(config.workspace, config.current_room, section.path);
}

std::optional<std::filesystem::path> material_file(const AppConfig& config, const Section& section,
                                                   const std::string& name) {
  if (!room::is_safe_component(name)) return std::nullopt;
  auto folder = section_folder(config, section);
  if (!folder) return std::nullopt;
  return *folder / name;
}

// A quick-open file that holds a line "#!run" (ASCII case ignored, trimmed).
bool open_file_runs(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  auto text = files::read_regular_file(*path);
  if (!text || !valid_utf8(*text)) return false;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (ascii_iequals(trim_unicode_space(line), "#!run")) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

struct Builder {
  const AppConfig& config;
  const Room& room;
  const RoomSettings& room_settings;
  const Takes& takes;
  const MaterialStates& materials;
  RemoteEngine& engine;

  bool visible(const std::string& key) const {
    auto it = materials.find(key);
    return it != materials.end() && it->second.visible;
  }

  double default_length() const {
    return room_settings.autocycle_secs >= 2 ? double(room_settings.autocycle_secs) : 1.0;
  }

  double play_length(const Section& section, const Item& item) const {
    const std::string* media = nullptr;
    for (const auto& f : item.files)
      if (media::is_video_file(f)) {
        media = &f;
        break;
      }
    if (!media)
      for (const auto& f : item.files)
        if (media::is_audio_file(f)) {
          media = &f;
          break;
        }
    if (!media) return default_length();
    auto path = material_file(config, section, *media);
    if (!path) return default_length();
    return engine.cached_duration(*path).value_or(default_length());
  }
};

}  // namespace

int64_t whole_secs(double secs) {
  if (std::isnan(secs)) return 0;
  if (secs < 0) secs = 0;
  double r = std::round(secs);
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

std::vector<std::string> take_alt_names(const Takes& takes, const std::vector<Section>& sections) {
  std::vector<std::string> out;
  size_t n = std::min(takes.groups.size(), takes.choices.size());
  for (size_t k = 0; k < n; ++k) {
    const auto& group = takes.groups[k];
    size_t choice = takes.choices[k];
    size_t index = choice < group.size() ? group[choice] : sections.size();
    out.push_back(index < sections.size() ? sections[index].title : std::string());
  }
  return out;
}

std::string item_display_label(const Item& item) {
  std::string_view desc = trim_unicode_space(item.desc);
  if (!desc.empty()) return std::string(desc);
  std::string name = first_file(item);
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (char32_t c : decode_utf8(stem))
    if (c >= 0x4E00 && c <= 0x9FFF) return stem;
  return {};
}

bool item_media_flags(const std::vector<std::string>& files) {
  bool picture = false, audio = false;
  for (const auto& f : files) {
    bool a = media::is_audio_file(f);
    audio = audio || a;
    picture = picture || (!f.empty() && !a && !media::is_video_file(f));
  }
  return picture && audio;
}

std::string build_state_json(const StateDocumentInputs& in) {
  std::shared_ptr<RemoteEngine> engine_holder = in.engine ? in.engine : std::make_shared<IdleRemoteEngine>();
  RemoteEngine& engine = *engine_holder;

  bool mic_muted = false;
  if (in.state) {
    auto lock = in.state->lock_mic();
    mic_muted = in.state->mic_muted;
  }
  std::optional<AutoplayCursorView> cursor = engine.autoplay_cursor_view();

  // An empty console when no state exists yet.
  AppConfig empty_config;
  Room empty_room;
  RoomSettings empty_settings;
  Takes empty_takes;
  MaterialStates empty_materials;
  std::unique_lock<state::StateMutex> main_lock;
  if (in.state) main_lock = in.state->lock_main();
  Builder b{in.state ? in.state->config : empty_config,        in.state ? in.state->room : empty_room,
            in.state ? in.state->room_settings : empty_settings, in.state ? in.state->takes : empty_takes,
            in.state ? in.state->material_states : empty_materials, engine};
  const auto& sections = b.room.sections;

  // Remaining time of the cursor's item.
  std::optional<int64_t> cursor_remain;
  if (cursor && cursor->section < sections.size() && cursor->item < sections[cursor->section].items.size()) {
    const Section& sec = sections[cursor->section];
    cursor_remain = whole_secs(b.play_length(sec, sec.items[cursor->item]) - engine.section_elapsed_secs());
  }

  json keys = json::object();
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& sec = sections[s];
    if (!sec.enabled || sec.items.empty()) continue;
    bool any_visible = false;
    for (const Item& item : sec.items) any_visible = any_visible || b.visible(sec.path + "/" + first_file(item));
    keys["sec::" + sec.path] = {{"kind", "group"}, {"label", "进入「" + sec.title + "」"}, {"visible", any_visible}};

    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& item = sec.items[i];
      if (room::item_key_uses_desc(item)) {
        if (item.enabled) {
          std::string key = room::format_item_key(sec.path, item);
          keys[key] = {{"kind", "state"},
                       {"label", std::string(trim_unicode_space(item.desc))},
                       {"visible", b.visible(key)}};
        }
        continue;
      }
      if (item.files.empty() || item.files.front().empty() || !item.enabled) continue;
      const std::string& first = item.files.front();
      std::string key = sec.path + "/" + first;
      bool open = media::is_open_file(first);
      bool run = open && open_file_runs(material_file(b.config, sec, first));
      bool vis = b.visible(key);
      bool sound_on = false;
      if (vis) sound_on = engine.item_sound_override(s, i).value_or(item.linked);
      json remain = nullptr;
      bool paused = false;
      if (open) {
      } else if (cursor && cursor->section == s && cursor->item == i) {
        if (cursor_remain) remain = *cursor_remain;
        paused = cursor->paused;
      } else {
        if (auto t = engine.item_timer(s, i)) {
          remain = whole_secs(t->duration_secs - (t->played_secs + t->running_secs.value_or(0)));
        }
        auto t2 = engine.item_timer(s, i);
        paused = t2 && !t2->running_secs;
      }
      keys[key] = {{"i", uint64_t(i)},
                   {"kind", "binding"},
                   {"label", item_display_label(item)},
                   {"open", open},
                   {"paused", paused},
                   {"remain", remain},
                   {"run", run},
                   {"s", uint64_t(s)},
                   {"sound_on", sound_on},
                   {"sound_split", open ? false : item_media_flags(item.files)},
                   {"visible", vis}};
    }
  }
  if (!b.config.toggle_all_hotkey.empty())
    keys[b.config.toggle_all_hotkey] = {{"kind", "scene"}, {"label", "全部显示/隐藏"}, {"visible", false}};
  if (!b.config.toggle_shown_hotkey.empty())
    keys[b.config.toggle_shown_hotkey] = {{"kind", "scene"}, {"label", "已显示切换"}, {"visible", false}};

  json inserts = json::array();
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& sec = sections[s];
    if (!sec.enabled || sec.items.empty()) continue;
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& item = sec.items[i];
      if (!item.insert_play || !item.enabled) continue;
      bool video = false, audio = false, picture = false;
      for (const auto& f : item.files) {
        std::string lower = media::ascii_lower(f);
        video = video || media::ends_with_any(lower, {".mp4", ".mov", ".webm", ".m4v", ".avi", ".mkv"});
        audio = audio || media::ends_with_any(lower, {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"});
        picture = picture || media::ends_with_any(lower, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"});
      }
      const char* type = video ? "视频" : audio ? (picture ? "图+音" : "音频") : "图片";
      inserts.push_back({{"hotkey", sec.path + "/" + first_file(item)},
                         {"i", uint64_t(i)},
                         {"label", item_display_label(item)},
                         {"s", uint64_t(s)},
                         {"sec", sec.title},
                         {"type", type}});
    }
  }

  std::string insert_status = "none";
  if (auto waiting = engine.running_insert_waiting())
    insert_status = *waiting ? "waiting" : "playing";
  else if (engine.has_deferred_insert())
    insert_status = "queued";

  json autoplay = nullptr;
  if (cursor) {
    autoplay = {{"sec", uint64_t(cursor->section)},
                {"item", uint64_t(cursor->item)},
                {"paused", cursor->paused},
                {"deferred", cursor->soft_pause}};
    if (cursor->section < sections.size()) {
      const Section& sec = sections[cursor->section];
      bool item_ok = cursor->item < sec.items.size();
      autoplay["item_key"] = item_ok ? sec.path + "/" + first_file(sec.items[cursor->item]) : std::string();
      double length = item_ok ? b.play_length(sec, sec.items[cursor->item]) : b.default_length();
      double elapsed = engine.section_elapsed_secs();
      double rest = 0;
      if (item_ok)
        for (size_t k = cursor->item + 1; k < sec.items.size(); ++k) rest += b.play_length(sec, sec.items[k]);
      autoplay["cur_left"] = whole_secs(length - elapsed);
      autoplay["sec_left"] = whole_secs(rest + std::max(length - elapsed, 0.0));
    }
  }

  uint64_t total = 0;
  if (!b.takes.groups.empty()) {
    total = 1;
    for (const auto& g : b.takes.groups) total *= g.size();
  }
  json take = {{"active", !b.takes.groups.empty()},
               {"applied", b.takes.applied},
               {"auto_rotate", b.takes.auto_rotate},
               {"groups", b.takes.names},
               {"index", engine.take_index(b.takes)},
               {"labels", take_alt_names(b.takes, sections)},
               {"total", total}};

  json peers = json::array();
  for (const PeerCfg& p : b.config.peers)
    peers.push_back({{"addr", p.addr},
                     {"group", p.group},
                     {"name", trim_unicode_space(p.name).empty() ? p.addr : p.name}});
  json multi = {{"also_plays", b.config.controller_also_plays},
                {"is_controller", b.config.is_controller},
                {"peers", std::move(peers)}};

  json doc = {{"type", "state"},
              {"take", std::move(take)},
              {"multi", std::move(multi)},
              {"current_scene", b.config.current_room},
              {"scenes", b.config.rooms},
              {"keys", std::move(keys)},
              {"toggle_all_key", b.config.toggle_all_hotkey},
              {"current_section", uint64_t(engine.current_section())},
              {"mic_muted", mic_muted},
              {"autoplay", std::move(autoplay)},
              {"insert_list", std::move(inserts)},
              {"insert_status", insert_status},
              {"lan_url", in.lan_url}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velmora::web_server
