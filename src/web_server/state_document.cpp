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

// The play length of an item: its first video, else its first audio, as the
// duration cache knows it; else the room's default.
double play_length(const AppConfig& config, const RoomSettings& settings, RemoteEngine& engine,
                   const Section& section, const Item& item) {
  const double fallback = settings.autocycle_secs >= 2 ? double(settings.autocycle_secs) : 1.0;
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
  if (!media) return fallback;
  auto path = material_file(config, section, *media);
  if (!path) return fallback;
  return engine.cached_duration(*path).value_or(fallback);
}

// The fields of an item the document reads (the rest of the record stays behind).
Item document_item(const Item& from) {
  Item it;
  it.desc = from.desc;
  it.files = from.files;
  it.linked = from.linked;
  it.insert_play = from.insert_play;
  it.enabled = from.enabled;
  return it;
}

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

std::shared_ptr<StateSnapshot> take_state_snapshot(const StateDocumentInputs& in) {
  auto snap = std::make_shared<StateSnapshot>();
  std::shared_ptr<RemoteEngine> engine_holder = in.engine ? in.engine : std::make_shared<IdleRemoteEngine>();
  RemoteEngine& engine = *engine_holder;
  snap->lan_url = in.lan_url;

  if (in.state) {
    auto lock = in.state->lock_mic();
    snap->mic_muted = in.state->mic_muted;
  }
  snap->cursor = engine.autoplay_cursor_view();
  const std::optional<AutoplayCursorView>& cursor = snap->cursor;

  // An empty console when no state exists yet.
  AppConfig empty_config;
  Room empty_room;
  RoomSettings empty_settings;
  Takes empty_takes;
  MaterialStates empty_materials;
  std::unique_lock<state::StateMutex> main_lock;
  if (in.state) main_lock = in.state->lock_main();
  const AppConfig& config = in.state ? in.state->config : empty_config;
  const Room& room = in.state ? in.state->room : empty_room;
  const RoomSettings& settings = in.state ? in.state->room_settings : empty_settings;
  const Takes& takes = in.state ? in.state->takes : empty_takes;
  const MaterialStates& materials = in.state ? in.state->material_states : empty_materials;
  auto visible = [&](const std::string& key) {
    auto it = materials.find(key);
    return it != materials.end() && it->second.visible;
  };
  const auto& sections = room.sections;

  snap->workspace = config.workspace;
  snap->current_room = config.current_room;
  snap->rooms = config.rooms;
  snap->toggle_all_hotkey = config.toggle_all_hotkey;
  snap->toggle_shown_hotkey = config.toggle_shown_hotkey;
  snap->peers = config.peers;
  snap->is_controller = config.is_controller;
  snap->controller_also_plays = config.controller_also_plays;

  // The cursor's times, read from the duration cache and the section clock now.
  if (cursor && cursor->section < sections.size()) {
    const Section& sec = sections[cursor->section];
    const bool item_ok = cursor->item < sec.items.size();
    const double elapsed = engine.section_elapsed_secs();
    const double fallback = settings.autocycle_secs >= 2 ? double(settings.autocycle_secs) : 1.0;
    const double length = item_ok ? play_length(config, settings, engine, sec, sec.items[cursor->item]) : fallback;
    double rest = 0;
    if (item_ok)
      for (size_t k = cursor->item + 1; k < sec.items.size(); ++k)
        rest += play_length(config, settings, engine, sec, sec.items[k]);
    StateSnapshot::CursorTimes t;
    t.item_key = item_ok ? sec.path + "/" + first_file(sec.items[cursor->item]) : std::string();
    t.cur_left = whole_secs(length - elapsed);
    t.sec_left = whole_secs(rest + std::max(length - elapsed, 0.0));
    // The item's own remaining time: the play length less the section's elapsed time.
    if (item_ok) t.item_remain = whole_secs(length - engine.section_elapsed_secs());
    snap->cursor_times = std::move(t);
  }

  snap->sections.reserve(sections.size());
  for (size_t s = 0; s < sections.size(); ++s) {
    const Section& sec = sections[s];
    StateSnapshot::SectionFacts out;
    out.title = sec.title;
    out.path = sec.path;
    out.enabled = sec.enabled;
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& item = sec.items[i];
      StateSnapshot::ItemFacts f;
      f.item = document_item(item);
      if (!sec.enabled) {
        out.items.push_back(std::move(f));
        continue;
      }
      // Read the way the group entry reads it: the folder path and the first file name.
      f.visible_by_file = visible(sec.path + "/" + first_file(item));
      if (room::item_key_uses_desc(item)) {
        f.visible = visible(room::format_item_key(sec.path, item));
      } else if (!item.files.empty() && !item.files.front().empty() && item.enabled) {
        f.visible = f.visible_by_file;
        if (f.visible) f.sound_override = engine.item_sound_override(s, i);
        const bool open = media::is_open_file(item.files.front());
        const bool cursor_item = cursor && cursor->section == s && cursor->item == i;
        if (!open && !cursor_item) f.timer = engine.item_timer(s, i);
      }
      out.items.push_back(std::move(f));
    }
    snap->sections.push_back(std::move(out));
  }

  snap->take_groups = takes.groups.size();
  snap->take_applied = takes.applied;
  snap->take_auto_rotate = takes.auto_rotate;
  snap->take_names = takes.names;
  snap->take_index = engine.take_index(takes);
  snap->take_labels = take_alt_names(takes, sections);
  uint64_t total = 0;
  if (!takes.groups.empty()) {
    total = 1;
    for (const auto& g : takes.groups) total *= g.size();
  }
  snap->take_total = total;

  snap->current_section = engine.current_section();
  if (auto waiting = engine.running_insert_waiting())
    snap->insert_status = *waiting ? "waiting" : "playing";
  else if (engine.has_deferred_insert())
    snap->insert_status = "queued";
  return snap;
}

std::string render_state_json(const StateSnapshot& snap) {
  const std::optional<AutoplayCursorView>& cursor = snap.cursor;
  AppConfig paths;  // only the folder of the current room, for the quick-open files
  paths.workspace = snap.workspace;
  paths.current_room = snap.current_room;

  json keys = json::object();
  for (size_t s = 0; s < snap.sections.size(); ++s) {
    const StateSnapshot::SectionFacts& sec = snap.sections[s];
    if (!sec.enabled || sec.items.empty()) continue;
    bool any_visible = false;
    for (const auto& f : sec.items) any_visible = any_visible || f.visible_by_file;
    keys["sec::" + sec.path] = {{"kind", "group"}, {"label", "进入「" + sec.title + "」"}, {"visible", any_visible}};

    Section folder;  // the section as the path helpers know it
    folder.path = sec.path;
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const StateSnapshot::ItemFacts& f = sec.items[i];
      const Item& item = f.item;
      if (room::item_key_uses_desc(item)) {
        if (item.enabled) {
          std::string key = room::format_item_key(sec.path, item);
          keys[key] = {{"kind", "state"}, {"label", std::string(trim_unicode_space(item.desc))}, {"visible", f.visible}};
        }
        continue;
      }
      if (item.files.empty() || item.files.front().empty() || !item.enabled) continue;
      const std::string& first = item.files.front();
      std::string key = sec.path + "/" + first;
      bool open = media::is_open_file(first);
      bool run = open && open_file_runs(material_file(paths, folder, first));
      bool sound_on = f.visible && f.sound_override.value_or(item.linked);
      json remain = nullptr;
      bool paused = false;
      if (open) {
      } else if (cursor && cursor->section == s && cursor->item == i) {
        if (snap.cursor_times && snap.cursor_times->item_remain) remain = *snap.cursor_times->item_remain;
        paused = cursor->paused;
      } else if (f.timer) {
        remain = whole_secs(f.timer->duration_secs - (f.timer->played_secs + f.timer->running_secs.value_or(0)));
        paused = !f.timer->running_secs;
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
                   {"visible", f.visible}};
    }
  }
  if (!snap.toggle_all_hotkey.empty())
    keys[snap.toggle_all_hotkey] = {{"kind", "scene"}, {"label", "全部显示/隐藏"}, {"visible", false}};
  if (!snap.toggle_shown_hotkey.empty())
    keys[snap.toggle_shown_hotkey] = {{"kind", "scene"}, {"label", "已显示切换"}, {"visible", false}};

  json inserts = json::array();
  for (size_t s = 0; s < snap.sections.size(); ++s) {
    const StateSnapshot::SectionFacts& sec = snap.sections[s];
    if (!sec.enabled || sec.items.empty()) continue;
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& item = sec.items[i].item;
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

  json autoplay = nullptr;
  if (cursor) {
    autoplay = {{"sec", uint64_t(cursor->section)},
                {"item", uint64_t(cursor->item)},
                {"paused", cursor->paused},
                {"deferred", cursor->soft_pause}};
    if (snap.cursor_times) {
      autoplay["item_key"] = snap.cursor_times->item_key;
      autoplay["cur_left"] = snap.cursor_times->cur_left;
      autoplay["sec_left"] = snap.cursor_times->sec_left;
    }
  }

  json take = {{"active", snap.take_groups > 0},
               {"applied", snap.take_applied},
               {"auto_rotate", snap.take_auto_rotate},
               {"groups", snap.take_names},
               {"index", snap.take_index},
               {"labels", snap.take_labels},
               {"total", snap.take_total}};

  json peers = json::array();
  for (const PeerCfg& p : snap.peers)
    peers.push_back({{"addr", p.addr},
                     {"group", p.group},
                     {"name", trim_unicode_space(p.name).empty() ? p.addr : p.name}});
  json multi = {{"also_plays", snap.controller_also_plays},
                {"is_controller", snap.is_controller},
                {"peers", std::move(peers)}};

  json doc = {{"type", "state"},
              {"take", std::move(take)},
              {"multi", std::move(multi)},
              {"current_scene", snap.current_room},
              {"scenes", snap.rooms},
              {"keys", std::move(keys)},
              {"toggle_all_key", snap.toggle_all_hotkey},
              {"current_section", uint64_t(snap.current_section)},
              {"mic_muted", snap.mic_muted},
              {"autoplay", std::move(autoplay)},
              {"insert_list", std::move(inserts)},
              {"insert_status", snap.insert_status},
              {"lan_url", snap.lan_url}};
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string build_state_json(const StateDocumentInputs& in) { return render_state_json(*take_state_snapshot(in)); }

}  // namespace velmora::web_server
