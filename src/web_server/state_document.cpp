/*
 * Turns the console's live state into the remote page's JSON text in two steps.
 * take_state_snapshot copies rooms, cues, cursor times and takes into a StateSnapshot, resolving
 * visibility, sound and timers while the state cannot change. render_state_json then builds a
 * sorted map from cue key to finished entry text and hands it to write_document, which appends the
 * members to one string in byte order. Section and item indices have to stay the same in both
 * steps, because the cursor and the page refer to cues by index.
 */
#include "web_server/state_document.h"

#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "lib/file_io.h"
#include "lib/utf8.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "web_server/media_kind.h"
#include "web_server/outline_fragment.h"
#include "web_server/replies.h"

namespace velmora::web_server {

namespace {

using nlohmann::json;

// An item without files gives "", so a key built from it is just the section path and a slash.
std::string first_file(const Item& item) { return item.files.empty() ? std::string() : item.files.front(); }

bool ascii_iequals(std::string_view a, std::string_view b) { return media::ascii_lower(a) == media::ascii_lower(b); }

// The section folder of a room, or none when the section path would leave the
// room folder (a hand-edited outline): then nothing of it is read.
std::optional<std::filesystem::path> section_folder(const AppConfig& config, const Section& section) {
  // An empty path skips the component check and is passed on as it is; any other path must be a
  // single safe component.
  if (!section.path.empty() && !room::is_safe_component(section.path)) return std::nullopt;
  return room::room_file_path(config.workspace, config.current_room, section.path);
}

std::optional<std::filesystem::path> material_file(const AppConfig& config, const Section& section,
                                                   const std::string& name) {
  // The file name is checked as well as the section path, since both come from the outline and are
  // joined into a path that is then read or looked up.
  if (!room::is_safe_component(name)) return std::nullopt;
  auto folder = section_folder(config, section);
  if (!folder) return std::nullopt;
  return *folder / name;
}

// A quick-open file that holds a line "#!run" (ASCII case ignored, trimmed).
bool open_file_runs(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  auto text = files::read_regular_file(*path);
  // An unreadable file or one that is not valid UTF-8 counts as not running.
  if (!text || !valid_utf8(*text)) return false;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes the whole rest, so a marker without a
    // final newline is still found.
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
  // Settings below 2 count as one second: 5 gives 5.0, while 1 and 0 both give 1.0.
  const double fallback = settings.autocycle_secs >= 2 ? double(settings.autocycle_secs) : 1.0;
  const std::string* media = nullptr;
  // The whole list is searched for a video before any audio is considered, so an audio file listed
  // ahead of the video does not decide the length.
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
  // Only the cache is asked, so a file whose length is not known yet counts with the fallback.
  return engine.cached_duration(*path).value_or(fallback);
}

// The fields of an item the document reads (the rest of the record stays behind).
Item document_item(const Item& from) {
  // The renderer sees only what is copied here. A document member that needs another Item field
  // must have it added, or it would be written from the default value.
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
  // NaN fails every comparison below and would reach the cast, which is undefined for it.
  if (std::isnan(secs)) return 0;
  if (secs < 0) secs = 0;
  double r = std::round(secs);
  // As a double this constant is 2^63, one above the largest int64, so >= stops the first value
  // that the cast could not hold. Ordinary values just round: 2.5 gives 3, and -0.4 gives 0.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

std::vector<std::string> take_alt_names(const Takes& takes, const std::vector<Section>& sections) {
  std::vector<std::string> out;
  // Groups and choices may differ in length. With three groups and two choices only two labels
  // come out, and label k still belongs to group k.
  size_t n = std::min(takes.groups.size(), takes.choices.size());
  for (size_t k = 0; k < n; ++k) {
    const auto& group = takes.groups[k];
    size_t choice = takes.choices[k];
    // A choice past its group is turned into sections.size(), which fails the test below and gives
    // an empty title, so the labels after it keep their places.
    size_t index = choice < group.size() ? group[choice] : sections.size();
    out.push_back(index < sections.size() ? sections[index].title : std::string());
  }
  return out;
}

std::string item_display_label(const Item& item) {
  std::string_view desc = trim_unicode_space(item.desc);
  if (!desc.empty()) return std::string(desc);
  std::string name = first_file(item);
  // Only the last extension is cut: "a.b.png" gives "a.b". A name without a dot is its own stem.
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  // One ideograph is enough to return the whole stem, other characters included: "第1幕.mp4" gives
  // "第1幕", while "intro.mp4" gives an empty label.
  for (char32_t c : decode_utf8(stem))
    if (c >= 0x4E00 && c <= 0x9FFF) return stem;
  return {};
}

bool item_media_flags(const std::vector<std::string>& files) {
  bool picture = false, audio = false;
  for (const auto& f : files) {
    bool a = media::is_audio_file(f);
    audio = audio || a;
    // Whatever is neither audio nor video counts as a picture, whatever its extension. Both flags
    // must come from separate names, since a name counted as audio is excluded here.
    picture = picture || (!f.empty() && !a && !media::is_video_file(f));
  }
  return picture && audio;
}

std::shared_ptr<StateSnapshot> take_state_snapshot(const StateDocumentInputs& in) {
  auto snap = std::make_shared<StateSnapshot>();
  // A missing engine is replaced by an idle one, so the calls below need no null checks. The
  // holder keeps the engine alive until the snapshot is done.
  std::shared_ptr<RemoteEngine> engine_holder = in.engine ? in.engine : std::make_shared<IdleRemoteEngine>();
  RemoteEngine& engine = *engine_holder;
  snap->lan_url = in.lan_url;

  if (in.state) {
    // This lock ends with the block, before the main lock is taken, so the two are not held
    // together here.
    auto lock = in.state->lock_mic();
    snap->mic_muted = in.state->mic_muted;
  }
  snap->cursor = engine.autoplay_cursor_view();
  // Refers to the copy inside the snapshot, so the times computed here and the text rendered later
  // belong to the same cursor.
  const std::optional<AutoplayCursorView>& cursor = snap->cursor;

  // An empty console when no state exists yet.
  AppConfig empty_config;
  Room empty_room;
  RoomSettings empty_settings;
  Takes empty_takes;
  MaterialStates empty_materials;
  // Declared outside the if so that it stays held until the function returns. The references below
  // point straight into the live state and are only valid for reading under this lock; without a
  // state they name the empty locals.
  std::unique_lock<state::StateMutex> main_lock;
  if (in.state) main_lock = in.state->lock_main();
  const AppConfig& config = in.state ? in.state->config : empty_config;
  const Room& room = in.state ? in.state->room : empty_room;
  const RoomSettings& settings = in.state ? in.state->room_settings : empty_settings;
  const Takes& takes = in.state ? in.state->takes : empty_takes;
  const MaterialStates& materials = in.state ? in.state->material_states : empty_materials;
  auto visible = [&](const std::string& key) {
    // A key with no record counts as hidden.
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
  // Pages compare it with the outline they loaded and load it again when it differs.
  snap->outline_rev = outline_revision(config.current_room, room.sections);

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
    // The current item's part is clamped before the sum, so an overrun does not eat into the later
    // items. With length 10, elapsed 12 and rest 20, cur_left is 0 and sec_left is 20, not 18.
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
      // Items of a disabled section are still added, with no facts beyond the copied fields, so
      // item indices stay equal to those of the room.
      if (!sec.enabled) {
        out.items.push_back(std::move(f));
        continue;
      }
      // Read the way the group entry reads it: the folder path and the first file name.
      f.visible_by_file = visible(sec.path + "/" + first_file(item));
      // An item keyed by its description has its visibility under the formatted key and gets no
      // sound or timer facts. One that is disabled or has no first file falls through both cases:
      // its visible flag stays false, but visible_by_file is already set and still counts for the
      // group entry.
      if (room::item_key_uses_desc(item)) {
        f.visible = visible(room::format_item_key(sec.path, item));
      } else if (!item.files.empty() && !item.files.front().empty() && item.enabled) {
        f.visible = f.visible_by_file;
        if (f.visible) f.sound_override = engine.item_sound_override(s, i);
        const bool open = media::is_open_file(item.files.front());
        const bool cursor_item = cursor && cursor->section == s && cursor->item == i;
        // The cursor's item takes its time from cursor_times and a quick-open file has no play
        // time, so neither asks for a timer.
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
  // The number of combinations: groups of 2 and 3 sections give 6, and an empty group makes it 0.
  // Without groups the total stays 0 rather than the 1 of an empty product.
  if (!takes.groups.empty()) {
    total = 1;
    for (const auto& g : takes.groups) total *= g.size();
  }
  snap->take_total = total;

  snap->current_section = engine.current_section();
  // The outer test tells whether an insert is running, the inner value whether that one is
  // waiting. A running insert hides a deferred one, and with neither the default "none" remains.
  if (auto waiting = engine.running_insert_waiting())
    snap->insert_status = *waiting ? "waiting" : "playing";
  else if (engine.has_deferred_insert())
    snap->insert_status = "queued";
  return snap;
}

namespace {

// The document is written straight into one string, the way the JSON library
// wrote its tree before (compact, keys in byte order, invalid UTF-8 replaced
// by U+FFFD): a tap's frame is made on the network thread before its first
// write, where the tree's hundreds of small allocations cost more than the
// rest of the frame's work.

// A JSON string: ASCII escaped here; any other text by the library, one text
// at a time, so its UTF-8 checks and replacements stay exactly as they were.
void put_text(std::string& out, std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) {
      // Indent -1 gives compact text, false leaves non-ASCII characters unescaped, and the replace
      // handler takes the place of the default one, which throws on invalid UTF-8.
      out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  append_json_quoted(out, text);
}

// One object's members; the caller names them in ascending byte order.
class ObjectWriter {
 public:
  // The braces come from the constructor and the destructor, so a nested writer has to end before
  // its parent names the next member. That is why the callers put nested writers in blocks of
  // their own.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the comma, name and colon and returns the shared output. The caller must append exactly
  // one JSON value before the next call; neither that nor the order of names is checked.
  std::string& member(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    put_text(out_, name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, std::string_view value) { put_text(member(name), value); }
  void flag(std::string_view name, bool value) { member(name) += value ? "true" : "false"; }
  void number(std::string_view name, uint64_t value) { member(name) += std::to_string(value); }
  void signed_number(std::string_view name, int64_t value) { member(name) += std::to_string(value); }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = member(name);
    out += '[';
    for (size_t k = 0; k < values.size(); ++k) {
      if (k) out += ',';
      put_text(out, values[k]);
    }
    out += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string entry(std::string_view kind, std::string_view label, bool visible) {
  std::string out;
  {
    // The inner block ends the writer before the return; otherwise the closing brace might come
    // too late for the returned string.
    ObjectWriter o(out);
    o.text("kind", kind);
    o.text("label", label);
    o.flag("visible", visible);
  }
  return out;
}

// The document around its cue keys (`keys`: key -> entry text), members in byte order.
void write_document(std::string& out, const StateSnapshot& snap, const std::map<std::string, std::string>& keys) {
  const std::optional<AutoplayCursorView>& cursor = snap.cursor;
  // Lives until the function returns, so its destructor writes the document's last brace. The
  // string references taken below all name this same output, and everything is appended in the
  // order of the statements.
  ObjectWriter doc(out);

  std::string& autoplay = doc.member("autoplay");
  if (!cursor) {
    autoplay += "null";
  } else {
    ObjectWriter o(autoplay);
    // When the cursor's section is past the room there are no times, and cur_left, item_key and
    // sec_left are left out altogether rather than written as null.
    if (snap.cursor_times) o.signed_number("cur_left", snap.cursor_times->cur_left);
    o.flag("deferred", cursor->soft_pause);
    o.number("item", cursor->item);
    if (snap.cursor_times) o.text("item_key", snap.cursor_times->item_key);
    o.flag("paused", cursor->paused);
    o.number("sec", cursor->section);
    if (snap.cursor_times) o.signed_number("sec_left", snap.cursor_times->sec_left);
  }
  doc.text("current_scene", snap.current_room);
  doc.number("current_section", snap.current_section);

  std::string& inserts = doc.member("insert_list");
  inserts += '[';
  bool first_insert = true;
  for (size_t s = 0; s < snap.sections.size(); ++s) {
    const StateSnapshot::SectionFacts& sec = snap.sections[s];
    if (!sec.enabled || sec.items.empty()) continue;
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& item = sec.items[i].item;
      // Skipped items are not renumbered: the i and s written below remain indices into the full
      // lists.
      if (!item.insert_play || !item.enabled) continue;
      bool video = false, audio = false, picture = false;
      for (const auto& f : item.files) {
        std::string lower = media::ascii_lower(f);
        // These extension lists are separate from media::is_video_file and media::is_audio_file,
        // which decide play length and sound_split, so a change there does not reach the type
        // written here.
        video = video || media::ends_with_any(lower, {".mp4", ".mov", ".webm", ".m4v", ".avi", ".mkv"});
        audio = audio || media::ends_with_any(lower, {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"});
        picture = picture || media::ends_with_any(lower, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"});
      }
      // Video wins over everything else, and audio is split by whether a picture comes with it: a
      // .png with an .mp3 gives "图+音". Files that match no list fall to "图片".
      const char* type = video ? "视频" : audio ? (picture ? "图+音" : "音频") : "图片";
      if (!first_insert) inserts += ',';
      first_insert = false;
      ObjectWriter o(inserts);
      o.text("hotkey", sec.path + "/" + first_file(item));
      o.number("i", i);
      o.text("label", item_display_label(item));
      o.number("s", s);
      o.text("sec", sec.title);
      o.text("type", type);
    }
  }
  inserts += ']';
  doc.text("insert_status", snap.insert_status);

  std::string& key_map = doc.member("keys");
  key_map += '{';
  bool first_key = true;
  // The map iterates in byte order, which keeps the promised key order. The values are finished
  // JSON objects and go in unquoted; only the key needs escaping.
  for (const auto& [key, value] : keys) {
    if (!first_key) key_map += ',';
    first_key = false;
    put_text(key_map, key);
    key_map += ':';
    key_map += value;
  }
  key_map += '}';

  doc.text("lan_url", snap.lan_url);
  doc.flag("mic_muted", snap.mic_muted);
  {
    ObjectWriter multi(doc.member("multi"));
    multi.flag("also_plays", snap.controller_also_plays);
    multi.flag("is_controller", snap.is_controller);
    std::string& peers = multi.member("peers");
    peers += '[';
    for (size_t k = 0; k < snap.peers.size(); ++k) {
      const PeerCfg& p = snap.peers[k];
      if (k) peers += ',';
      ObjectWriter o(peers);
      o.text("addr", p.addr);
      o.text("group", p.group);
      // Trimming only decides whether the name is blank, in which case the address stands in; a
      // name with content is written with its spaces.
      o.text("name", trim_unicode_space(p.name).empty() ? p.addr : p.name);
    }
    peers += ']';
  }
  doc.text("outline_rev", snap.outline_rev);
  doc.texts("scenes", snap.rooms);
  {
    ObjectWriter take(doc.member("take"));
    take.flag("active", snap.take_groups > 0);
    take.flag("applied", snap.take_applied);
    take.flag("auto_rotate", snap.take_auto_rotate);
    take.texts("groups", snap.take_names);
    take.number("index", snap.take_index);
    take.texts("labels", snap.take_labels);
    take.number("total", snap.take_total);
  }
  doc.text("toggle_all_key", snap.toggle_all_hotkey);
  doc.text("type", "state");
}

}  // namespace

std::string render_state_json(const StateSnapshot& snap) {
  const std::optional<AutoplayCursorView>& cursor = snap.cursor;
  AppConfig paths;  // only the folder of the current room, for the quick-open files
  paths.workspace = snap.workspace;
  paths.current_room = snap.current_room;

  // Cue key -> its entry; a later entry of the same key replaces the earlier one.
  std::map<std::string, std::string> keys;
  for (size_t s = 0; s < snap.sections.size(); ++s) {
    const StateSnapshot::SectionFacts& sec = snap.sections[s];
    if (!sec.enabled || sec.items.empty()) continue;
    bool any_visible = false;
    // The group entry is visible as soon as one item is, judged by the file key even for items
    // that are keyed by description or disabled.
    for (const auto& f : sec.items) any_visible = any_visible || f.visible_by_file;
    // The prefix keeps a group's key apart from the item keys, which start with the section path
    // itself.
    keys.insert_or_assign("sec::" + sec.path, entry("group", "进入「" + sec.title + "」", any_visible));

    Section folder;  // the section as the path helpers know it
    folder.path = sec.path;
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const StateSnapshot::ItemFacts& f = sec.items[i];
      const Item& item = f.item;
      // A description-keyed item gets the short "state" entry and never a binding, so a disabled
      // one adds nothing to the map.
      if (room::item_key_uses_desc(item)) {
        if (item.enabled)
          keys.insert_or_assign(room::format_item_key(sec.path, item),
                                entry("state", trim_unicode_space(item.desc), f.visible));
        continue;
      }
      // The same condition under which the snapshot filled in the visibility, sound and timer of a
      // file-keyed item.
      if (item.files.empty() || item.files.front().empty() || !item.enabled) continue;
      const std::string& first = item.files.front();
      bool open = media::is_open_file(first);
      // The file is read from disk here, and only for quick-open names because && stops early for
      // the others.
      bool run = open && open_file_runs(material_file(paths, folder, first));
      // An override beats the item's linked flag in either direction, but a hidden item is never
      // reported as sounding.
      bool sound_on = f.visible && f.sound_override.value_or(item.linked);
      std::optional<int64_t> remain;
      bool paused = false;
      // A quick-open file keeps remain unset and paused false. The cursor's item comes before the
      // timer case, since the snapshot takes no timer for it.
      if (open) {
      } else if (cursor && cursor->section == s && cursor->item == i) {
        if (snap.cursor_times && snap.cursor_times->item_remain) remain = *snap.cursor_times->item_remain;
        paused = cursor->paused;
      } else if (f.timer) {
        // Played time is what earlier runs added up, running time the current run. With duration
        // 30, played 10 and running 5 the rest is 15; without a running part it is 20 and the item
        // counts as paused.
        remain = whole_secs(f.timer->duration_secs - (f.timer->played_secs + f.timer->running_secs.value_or(0)));
        paused = !f.timer->running_secs;
      }
      std::string binding;
      {
        ObjectWriter o(binding);
        o.number("i", i);
        o.text("kind", "binding");
        o.text("label", item_display_label(item));
        o.flag("open", open);
        o.flag("paused", paused);
        if (remain)
          o.signed_number("remain", *remain);
        else
          o.member("remain") += "null";
        o.flag("run", run);
        o.number("s", s);
        o.flag("sound_on", sound_on);
        o.flag("sound_split", open ? false : item_media_flags(item.files));
        o.flag("visible", f.visible);
      }
      keys.insert_or_assign(sec.path + "/" + first, std::move(binding));
    }
  }
  // Added last, so a hotkey equal to a cue key replaces that cue's entry. Both hotkey entries
  // carry a constant false for visible.
  if (!snap.toggle_all_hotkey.empty())
    keys.insert_or_assign(snap.toggle_all_hotkey, entry("scene", "全部显示/隐藏", false));
  if (!snap.toggle_shown_hotkey.empty())
    keys.insert_or_assign(snap.toggle_shown_hotkey, entry("scene", "已显示切换", false));

  std::string out;
  // A starting size only; a longer document grows the string.
  out.reserve(4096);
  write_document(out, snap, keys);
  return out;
}

// The main lock is already released when rendering starts, and the temporary pointer keeps the
// snapshot alive until the text is complete.
std::string build_state_json(const StateDocumentInputs& in) { return render_state_json(*take_state_snapshot(in)); }

}  // namespace velmora::web_server
