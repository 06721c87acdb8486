// The take commands and the cue list and cue geometry commands.
//
// Takes: the change runs under the main lock, the lock is released for
// apply_take (which takes it itself, sends exits and broadcasts), and the view
// is built under the lock again.
// Cue lists and geometry: each command holds the main lock across reading and
// writing "cue_geometry.json" and the dub texts, so two saves cannot lose each
// other's entries; the answer is written after the release. A failed write of
// the file is logged and answered with its error (nothing is saved then).
#include <set>

#include "commands/all_commands.h"
#include "commands/diag_log.h"
#include "workspace/room_ops.h"
#include "controller/engine.h"
#include "lib/json_value.h"
#include "lib/log.h"
#include "overlay/cue_geometry.h"
#include "overlay/layouts.h"
#include "room/file_io.h"
#include "room/item_key.h"
#include "room/room_paths.h"
#include "room/script_cues.h"
#include "state/app_state.h"
#include "takes/takes.h"
#include "web_server/outline_fragment.h"
#include "web_server/remote_actions.h"
#include "web_server/state_document.h"
#include "web_server/web_server.h"

namespace velmora::commands {

namespace {

using controller::Engine;
using overlay::CueGeometryEntry;

// Gives a complete JSON literal with its quotes and escapes, so the builders below can join it
// into their text as it is.
std::string text(const std::string& s) { return json::dump_compact(json::Value::string(s)); }
std::string flag(bool b) { return b ? "true" : "false"; }
// An absent pair becomes null, which keeps it apart from a real zero: {0,0} gives [0,0].
std::string pair_or_null(const std::optional<std::pair<int32_t, int32_t>>& p) {
  if (!p) return "null";
  return "[" + std::to_string(p->first) + "," + std::to_string(p->second) + "]";
}
std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes before each item except the first, so no trailing comma can arise and an empty
  // list gives [].
  for (size_t k = 0; k < items.size(); ++k) out += (k ? "," : "") + text(items[k]);
  return out + "]";
}

// --- takes --------------------------------------------------------------------------------

// The take view; the caller holds the main lock.
std::string take_view(const AppState& state) {
  const Takes& t = state.takes;
  std::string out = "{\"active\":" + flag(!t.groups.empty());
  out += ",\"total\":" + std::to_string(take_total(t));
  // take_index is asked only when there are groups; without them the index is 0 and "active" is
  // false.
  out += ",\"index\":" + std::to_string(t.groups.empty() ? 0 : take_index(t));
  out += ",\"groups\":" + text_list(t.names);
  // The labels are worked out from the takes and the room's sections together, so both have to be
  // read under the same lock.
  out += ",\"labels\":" + text_list(web_server::take_alt_names(t, state.room.sections));
  out += ",\"auto_rotate\":" + flag(t.auto_rotate) + "}";
  return out;
}

// Takes the lock itself, so callers release theirs first. The returned text is complete before the
// lock goes, and so shows one consistent state.
JsonText view_of(AppState& state) {
  auto lock = state.lock_main();
  return {take_view(state)};
}

// Shared path of the commands that pick another combination. `change` runs under the main lock and
// should only edit the Takes it is given; engine work belongs after the inner scope. The answer is
// read afresh after apply_take, so it shows the takes as they stand then, not as `change` left
// them.
template <class Change>
JsonText change_and_apply(Engine& e, Change change) {
  {
    auto lock = e.state().lock_main();
    change(e.state().takes);
  }
  e.apply_take();
  return view_of(e.state());
}

JsonText take_state(AppState& state) { return view_of(state); }
JsonText take_set(Engine& e, uint64_t index) {
  return change_and_apply(e, [index](Takes& t) { takes_set_combo(t, index); });
}
JsonText take_next(Engine& e) {
  return change_and_apply(e, [](Takes& t) { takes_next_combo(t); });
}
JsonText take_random(Engine& e) {
  // The seed is fixed before the lock is taken and captured by value, so the locked part does
  // nothing but pick the combination.
  const uint64_t seed = web_server::take_seed_now();
  return change_and_apply(e, [seed](Takes& t) { takes_random_combo(t, seed); });
}
// The remote pages show the flag ("take"."auto_rotate").
JsonText take_toggle_auto(host::Host& host, AppState& state) {
  JsonText view;
  {
    // The flip and the view share one locked scope, so the answer shows exactly the value this
    // call set. The chosen combination stays the same, which is why apply_take is not called; the
    // pages are told after the release.
    auto lock = state.lock_main();
    state.takes.auto_rotate = !state.takes.auto_rotate;
    view = {take_view(state)};
  }
  web_server::broadcast_state(host);
  return view;
}

// --- cue lists ---------------------------------------------------------------------------------

std::string geometry_members(const std::vector<CueGeometryEntry>& entries, const std::string& key) {
  // The result begins with a comma, so it can only follow at least one member of an open object. A
  // key without an entry and an entry without a position both read as null.
  const CueGeometryEntry* e = overlay::find_cue_geometry(entries, key);
  return ",\"pos\":" + pair_or_null(e ? e->pos : std::nullopt) + ",\"size\":" + pair_or_null(e ? e->size : std::nullopt);
}

std::string cue_entry(const std::vector<CueGeometryEntry>& geometry, const std::string& key, const std::string& section,
                      const std::string& from_file, const std::string& hotkey, uint64_t index) {
  const CueGeometryEntry* e = overlay::find_cue_geometry(geometry, key);
  std::string out = "{\"cue_key\":" + text(key);
  // The label comes from the stored geometry entry, not from the room; a cue without an entry gets
  // an empty one.
  out += ",\"label\":" + text(e ? e->label : std::string());
  out += ",\"section\":" + text(section);
  out += ",\"from_file\":" + text(from_file);
  out += ",\"hotkey\":" + text(hotkey);
  out += ",\"cue_index\":" + std::to_string(index);
  // A constant here: get_all_cues leaves hidden dub marks out before it builds their rows.
  out += ",\"hide\":false";
  out += geometry_members(geometry, key) + "}";
  return out;
}

// Lists cues from two sources, section by section: first those of the section's script, with an
// empty "from_file", then the time marks in the dub text of each item's main file. The enabled
// flags are not tested here, unlike in get_link_insert_cues.
JsonText get_all_cues(AppState& state) {
  std::vector<std::string> rows;
  {
    auto lock = state.lock_main();
    const auto geometry = overlay::read_cue_geometry(state.config.workspace, state.config.current_room);
    for (const Section& sec : state.room.sections) {
      // Numbers the script cues per item key, starting anew in each section: keys a, b, a get the
      // indexes 0, 0, 1. operator[] creates a missing counter as 0, and the post-increment hands
      // out the old value.
      std::map<std::string, uint64_t> seen;
      for (const auto& cue : web_server::list_script_cues(sec.path, sec.script, sec.items))
        rows.push_back(cue_entry(geometry, cue.cue_key, sec.title, "", cue.item_key, seen[cue.item_key]++));
      for (const Item& item : sec.items) {
        // The first file is the main file, the only one whose dub text is read. The empty() test
        // has to come first, since front() on an empty vector is undefined.
        if (item.files.empty() || item.files.front().empty()) continue;
        const std::string& main_file = item.files.front();
        auto folder = overlay::section_folder_path(state.config.workspace, state.config.current_room, sec);
        // From here on, a folder, path or text that cannot be had means only that this item adds
        // no dub rows; the rest of the list is still answered.
        if (!folder) continue;
        auto path = room::derived_file_path(*folder, main_file, "txt");
        if (!path) continue;
        auto dub = room::read_text_file(*path);
        if (!dub || dub->empty()) continue;
        const auto marks = room::parse_script_time_cues(*dub);
        for (size_t n = 0; n < marks.size(); ++n) {
          // Hidden marks are skipped but still counted: with three marks and the second hidden,
          // the rows carry 0 and 2. The same n goes into the cue key, so renumbering the visible
          // marks would detach them from their stored positions.
          if (marks[n].hide) continue;
          rows.push_back(cue_entry(geometry, controller::format_cue_key(sec.path, main_file, marks[n].ref, n), sec.title,
                                   main_file, marks[n].ref, n));
        }
      }
    }
  }
  // The rows own their text and refer to nothing in the state, so they can be joined after the
  // lock is released.
  std::string out = "[";
  for (size_t k = 0; k < rows.size(); ++k) out += (k ? "," : "") + rows[k];
  return {out + "]"};
}

// The display label, else the main file name, else "".
std::string item_label(const Item& item) {
  std::string label = web_server::item_display_label(item);
  if (!label.empty()) return label;
  return item.files.empty() ? std::string() : item.files.front();
}

// Lists the links between items as rows of two kinds: "pull" for a source item and each item it
// pulls, "insert" for an item marked insert_play. One item can give both.
JsonText get_link_insert_cues(AppState& state) {
  std::vector<std::string> rows;
  {
    auto lock = state.lock_main();
    const auto geometry = overlay::read_cue_geometry(state.config.workspace, state.config.current_room);
    const auto& sections = state.room.sections;
    // Walks by index because item keys are made from, and resolved to, a section and item
    // position.
    for (size_t s = 0; s < sections.size(); ++s) {
      const Section& sec = sections[s];
      // This test and the one on the item apply to the source side only; add_pull does not look at
      // the enabled flags of the target it finds.
      if (!sec.enabled) continue;
      for (size_t i = 0; i < sec.items.size(); ++i) {
        const Item& item = sec.items[i];
        if (!item.enabled) continue;
        const std::string source_key = room::item_key_at(sections, s, i);
        // One set per source item, shared by both pull lists. With pull {a, b} and pull_on_hide
        // {b} the item gives two rows, not three.
        std::set<std::string> targets;
        auto add_pull = [&](const std::string& ref) {
          auto at = room::find_item_by_key(sections, ref);
          // A reference that matches no item is left out without an error, so one stale link does
          // not cost the caller the list.
          if (!at) return;
          const std::string target_key = room::item_key_at(sections, at->first, at->second);
          // Duplicates are judged by the resolved key, not the reference text, so two references
          // that lead to the same item give one row.
          if (!targets.insert(target_key).second) return;
          const Section& tsec = sections[at->first];
          const std::string key = overlay::pull_cue_key(source_key, target_key);
          rows.push_back("{\"kind\":\"pull\",\"cue_key\":" + text(key) + ",\"src_section\":" + text(sec.title) +
                         ",\"src_item\":" + text(item_label(item)) + ",\"tgt_section\":" + text(tsec.title) +
                         ",\"tgt_item\":" + text(item_label(tsec.items[at->second])) + geometry_members(geometry, key) +
                         "}");
        };
        // Both lists produce the same "pull" kind. Those of `pull` come first, and a target named
        // in both keeps its place there.
        for (const auto& ref : item.pull) add_pull(ref);
        for (const auto& ref : item.pull_on_hide) add_pull(ref);
        // An inserted item has no source, so the src members stay empty and the item itself stands
        // as the target.
        if (item.insert_play && !item.files.empty() && !item.files.front().empty()) {
          const std::string key = overlay::insert_cue_key(sec, item);
          rows.push_back("{\"kind\":\"insert\",\"cue_key\":" + text(key) +
                         ",\"src_section\":\"\",\"src_item\":\"\",\"tgt_section\":" + text(sec.title) +
                         ",\"tgt_item\":" + text(item_label(item)) + geometry_members(geometry, key) + "}");
        }
      }
    }
  }
  std::string out = "[";
  for (size_t k = 0; k < rows.size(); ++k) out += (k ? "," : "") + rows[k];
  return {out + "]"};
}

// --- geometry saves ------------------------------------------------------------------------------

Result<std::vector<CueGeometryEntry>> read_entries(const json::Value& v) {
  // Anything but an array is refused with a text naming what came instead; an empty array is valid
  // and gives no entries.
  if (!v.is_array()) return fail("invalid type: " + v.describe() + ", expected a sequence");
  std::vector<CueGeometryEntry> out;
  for (const json::Value& e : v.items()) {
    auto entry = overlay::cue_geometry_entry_from_value(e);
    // One bad entry fails the whole argument, and the entries read before it are dropped, so a
    // save never starts from part of a list.
    if (!entry) return fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// Writes the room's cue positions; a failure is logged and answered with the
// platform's text (nothing else of the command has changed anything).
Status write_cue_geometry(const AppState& state, const std::vector<CueGeometryEntry>& entries) {
  // Reads the workspace and the current room from the state, so the caller has to hold the main
  // lock, as all three saves below do.
  Status s = overlay::write_cue_geometry_file(state.config.workspace, state.config.current_room, entries);
  if (!s)
    log_line("[velmora] 埋点定位未能保存 " +
             room::path_text(room::cue_geometry_path(state.config.workspace, state.config.current_room)) + "：" +
             s.error());
  return s;
}

// `room` (optional) names the room whose cues the editor's view lists: when
// another room is on air (switched from the tray or the phone meanwhile) the
// positions are refused, nothing written into either room.
Status on_air(const AppState& state, const std::optional<std::string>& room) {
  // Without a room name the check passes. It counts only while the caller keeps the lock through
  // to the write; releasing it in between would let a switch slip in.
  if (room && *room != state.room.name) return fail(room::room_not_current_text(*room, state.room.name));
  return ok();
}

// Replaces the stored list as a whole: entries missing from `entries` are gone afterwards, and an
// empty list leaves none. Use save_cue_geoms_merge to keep the others.
Status save_cue_geometry_cmd(AppState& state, std::vector<CueGeometryEntry> entries, std::optional<std::string> room) {
  auto lock = state.lock_main();
  if (Status on = on_air(state, room); !on) return on;
  return write_cue_geometry(state, entries);
}

// The stored positions for an update; a broken file set aside on the way is
// told in the diagnostics list and the log.
std::vector<CueGeometryEntry> stored_for_update(const AppState& state) {
  std::string set_aside;
  auto stored = overlay::read_cue_geometry_for_update(state.config.workspace, state.config.current_room, &set_aside);
  // Non-empty only when a broken file was set aside; the update then goes on with the entries that
  // were returned.
  if (!set_aside.empty()) {
    log_line("[velmora] " + set_aside);
    diag_log_push(set_aside);
  }
  return stored;
}

// Updates by cue key and leaves stored entries that are not named as they were. The list is
// changed in memory and written once at the end.
Status save_cue_geoms_merge(AppState& state, std::vector<CueGeometryEntry> entries, std::optional<std::string> room) {
  auto lock = state.lock_main();
  if (Status on = on_air(state, room); !on) return on;
  auto stored = stored_for_update(state);
  for (auto& incoming : entries) {
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const CueGeometryEntry& e) { return e.cue_key == incoming.cue_key; });
    if (it == stored.end()) {
      // A new key brings its whole entry, label included. If the same key comes twice in
      // `entries`, the second finds this one and overwrites its position and size.
      stored.push_back(std::move(incoming));
    } else {
      // A known key takes over position and size only, so its stored label survives. Both are
      // copied even when absent: an incoming entry with pos [50,60] and no size clears the stored
      // size.
      it->pos = incoming.pos;
      it->size = incoming.size;
    }
  }
  return write_cue_geometry(state, stored);
}

// The overlay page's cue-position save names the room its record came from
// (`room`, optional): a save landing after a switch is refused, nothing
// written into the room on air.
Status set_cue_geometry_one(AppState& state, std::string cue_key, int32_t x, int32_t y, int32_t w, int32_t h,
                            std::optional<std::string> room) {
  auto lock = state.lock_main();
  if (Status on = on_air(state, room); !on) return on;
  auto stored = stored_for_update(state);
  // x and y form the position, w and h the size; unlike a merge, a call here always supplies both.
  overlay::upsert_cue_geometry(stored, cue_key, {x, y}, {w, h});
  return write_cue_geometry(state, stored);
}

// --- previews ------------------------------------------------------------------------------------------

Status preview_cue_start(Engine& e, std::string cue_key, bool adjust) { return e.preview_cue_start(cue_key, adjust); }
// Of the four preview commands only preview_cue_start can answer an error; the others return
// nothing.
void preview_cue_stop(Engine& e) { e.preview_cue_stop(); }
void preview_hotkey_start(Engine& e, std::string hotkey) { e.preview_hotkey_start(hotkey); }
void preview_hotkey_stop(Engine& e) { e.preview_hotkey_stop(); }

}  // namespace

// Each row lists its arguments in the parameter order of its function, with State, EngineRef or
// App standing for the leading ones the program supplies. The quoted names are those callers send,
// so renaming one here breaks them. All rows run on the main thread and have answered when invoke
// returns.
void add_take_cue_commands(CommandTable& t) {
  constexpr Runs kMain = Runs::kMainThread;
  t.add(command("take_state", kMain, take_state, State{}));
  t.add(command("take_set", kMain, take_set, EngineRef{}, Index{"index"}));
  t.add(command("take_next", kMain, take_next, EngineRef{}));
  t.add(command("take_random", kMain, take_random, EngineRef{}));
  t.add(command("take_toggle_auto", kMain, take_toggle_auto, App{}, State{}));
  t.add(command("get_all_cues", kMain, get_all_cues, State{}));
  t.add(command("get_link_insert_cues", kMain, get_link_insert_cues, State{}));
  // read_entries converts the list before the body runs, so a malformed one is refused before the
  // lock is taken or the file touched.
  t.add(command("save_cue_geometry_cmd", kMain, save_cue_geometry_cmd, State{},
                ArgWith<std::vector<CueGeometryEntry>>{"entries", read_entries}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("save_cue_geoms_merge", kMain, save_cue_geoms_merge, State{},
                ArgWith<std::vector<CueGeometryEntry>>{"entries", read_entries}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("set_cue_geometry_one", kMain, set_cue_geometry_one, State{}, Text{"cueKey"}, I32{"x"}, I32{"y"},
                I32{"w"}, I32{"h"}, Arg<std::optional<std::string>>{"room"}));
  t.add(command("preview_cue_start", kMain, preview_cue_start, EngineRef{}, Text{"cueKey"}, Flag{"adjust"}));
  t.add(command("preview_cue_stop", kMain, preview_cue_stop, EngineRef{}));
  t.add(command("preview_hotkey_start", kMain, preview_hotkey_start, EngineRef{}, Text{"hotkey"}));
  t.add(command("preview_hotkey_stop", kMain, preview_hotkey_stop, EngineRef{}));
}

}  // namespace velmora::commands
