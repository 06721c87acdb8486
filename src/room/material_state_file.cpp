/*
 * Turns a room's map of item states into JSON text and back, and keeps that text on disk. Parsing
 * is all or nothing: one bad entry fails the whole text, and load_room_state then starts from an
 * empty map. The text is made either straight from the map or from a StateSnapshot that was copied
 * first and is rendered later; both sort by key and build entries with write_material_state, so
 * they agree. The functions that touch the file call flush_state_files first, so that posted
 * writes are done before a direct read or write.
 */
#include "room/material_state_file.h"

#include <algorithm>
#include <vector>

#include "lib/json_record.h"
#include "room/file_io.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"
#include "room/text_util.h"

namespace velmora::room {

namespace fs = std::filesystem;
using json::Value;

namespace {


template <size_t N>
Status read_ints(const Value& v, std::array<int32_t, N>& out) {
  return json::read_value(v, out);
}

// Null clears the pair. The two numbers go through a local array, so a failed read leaves `out` as
// it was.
Status read_pair(const Value& v, std::optional<std::pair<int32_t, int32_t>>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  std::array<int32_t, 2> a{};
  if (Status s = read_ints(v, a); !s) return s;
  out = std::pair{a[0], a[1]};
  return ok();
}

// Fills a local state and moves it out only on success. An absent field keeps its MaterialState
// default, and a key outside the five names is passed over without an error.
Status read_state(const Value& v, MaterialState& out) {
  if (!v.is_object()) return json::invalid_type(v, "struct MaterialState");
  MaterialState s;
  // find gives one member per name, so a name given twice is refused here instead of being settled
  // by picking one of the values.
  for (const char* key : {"visible", "pos", "size", "orig", "layouts"})
    if (v.count(key) > 1) return fail(std::string("duplicate field `") + key + "`");
  if (const Value* m = v.find("visible"))
    if (Status st = json::read_value(*m, s.visible); !st) return st;
  if (const Value* m = v.find("pos"))
    if (Status st = read_pair(*m, s.pos); !st) return st;
  if (const Value* m = v.find("size"))
    if (Status st = read_pair(*m, s.size); !st) return st;
  if (const Value* m = v.find("orig"))
    if (Status st = json::read_value(*m, s.orig); !st) return st;
  if (const Value* m = v.find("layouts"))
    if (Status st = read_material_layouts(*m, s.layouts); !st) return st;
  out = std::move(s);
  return ok();
}

Value pair_value(const std::optional<std::pair<int32_t, int32_t>>& p) {
  if (!p) return Value::null();
  return Value::array({Value::integer(p->first), Value::integer(p->second)});
}

}  // namespace

Status read_material_layouts(const Value& v, std::map<std::string, std::array<int32_t, 4>>& out) {
  return json::read_value(v, out);
}

Result<MaterialStates> read_material_state(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(json::invalid_type(*v, "a map").error);
  MaterialStates states;
  for (const auto& [key, value] : v->members()) {
    MaterialState s;
    if (Status st = read_state(value, s); !st) return fail(st.error());
    // Assignment, so if a key comes twice the later entry wins.
    states[key] = std::move(s);
  }
  return states;
}

// All five fields are written, absent ones as null: a visible item at (10, 20) with nothing else
// set gives visible true, pos [10, 20], size null, orig null and empty layouts. read_state takes
// these nulls back as absent values.
Value write_material_state(const MaterialState& s) {
  std::vector<Value::Member> layouts;
  for (const auto& [k, r] : s.layouts) layouts.emplace_back(k, json::write_value(r));
  return Value::object({{"visible", Value::boolean(s.visible)},
                        {"pos", pair_value(s.pos)},
                        {"size", pair_value(s.size)},
                        {"orig", s.orig ? Value::string(*s.orig) : Value::null()},
                        {"layouts", Value::object(std::move(layouts))}});
}

namespace {
thread_local size_t renders_on_this_thread = 0;
}  // namespace

size_t material_state_renders_on_this_thread() { return renders_on_this_thread; }

std::string render_material_states(const MaterialStates& states) {
  ++renders_on_this_thread;
  std::vector<const MaterialStates::value_type*> entries;
  entries.reserve(states.size());
  for (const auto& e : states) entries.push_back(&e);
  // The map's own order is unspecified; sorting is what gives equal states equal text. Pointers
  // are sorted to spare copying the states.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<Value::Member> members;
  members.reserve(entries.size());
  for (const auto* e : entries) members.emplace_back(e->first, write_material_state(e->second));
  return json::dump_pretty(Value::object(std::move(members)));
}

// Returns an offset and a length, not a view, because a later append may move the buffer. With 5
// bytes already kept, a 3-byte string becomes {5, 3}.
StateSnapshot::Text StateSnapshot::keep(std::string_view s) {
  Text t{text_.size(), s.size()};
  text_.append(s);
  return t;
}

StateSnapshot::StateSnapshot(const MaterialStates& states) {
  entries_.reserve(states.size());
  text_.reserve(states.size() * 64);
  for (const auto& [key, s] : states) {
    Entry e;
    e.key = keep(key);
    if (s.orig) e.orig = keep(*s.orig);
    e.visible = s.visible;
    e.pos = s.pos;
    e.size = s.size;
    // Must be taken before this entry's layouts are pushed. If the first entry has two layouts and
    // the second has one, their ranges are (0, 2) and (2, 1).
    e.layouts_at = layouts_.size();
    e.layouts_len = s.layouts.size();
    for (const auto& [layout, rect] : s.layouts) layouts_.push_back({keep(layout), rect});
    entries_.push_back(e);
  }
}

std::string StateSnapshot::render() const {
  ++renders_on_this_thread;
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  for (const Entry& e : entries_) order.push_back(&e);
  // Views compare as the strings they came from, so this order matches render_material_states.
  std::sort(order.begin(), order.end(), [this](const Entry* a, const Entry* b) { return text(a->key) < text(b->key); });
  std::vector<Value::Member> members;
  members.reserve(order.size());
  MaterialState s;
  for (const Entry* e : order) {
    s.visible = e->visible;
    s.pos = e->pos;
    s.size = e->size;
    // `s` is reused for all entries; without this reset and the clear below, an entry would
    // inherit the path or layouts of the one before.
    s.orig.reset();
    if (e->orig) s.orig.emplace(text(*e->orig));
    s.layouts.clear();
    for (size_t k = e->layouts_at; k < e->layouts_at + e->layouts_len; ++k)
      s.layouts.emplace(std::string(text(layouts_[k].key)), layouts_[k].rect);
    members.emplace_back(std::string(text(e->key)), write_material_state(s));
  }
  return json::dump_pretty(Value::object(std::move(members)));
}

void save_state_json(const std::string& workspace, const std::string& room_name, const MaterialStates& states) {
  flush_state_files();  // a snapshot posted earlier never lands over this one
  std::error_code ec;
  fs::create_directories(room_dir(workspace, room_name), ec);
  (void)write_file_atomic(state_json_path(workspace, room_name), render_material_states(states));
}

Status write_state_json(const std::string& workspace, const std::string& room_name, const MaterialStates& states) {
  flush_state_files();  // a snapshot posted earlier never lands over this one
  return write_file_atomic(state_json_path(workspace, room_name), render_material_states(states));
}

MaterialStates load_room_state(const std::string& workspace, const std::string& room_name) {
  flush_state_files();  // read what the last cue saved
  auto text = read_file(state_json_path(workspace, room_name));
  if (!text) return {};
  auto states = read_material_state(*text);
  if (!states) return {};
  const fs::path base = room_dir(workspace, room_name);
  bool rebased = false;
  for (auto& [key, s] : *states) {
    if (s.orig && fs::path(*s.orig).is_absolute()) {
      // With the room folder /w/r, an orig of /w/r/s/a.png becomes s/a.png, which still holds
      // after the workspace is moved.
      s.orig = relative_path(base, *s.orig);
      rebased = true;
    }
  }
  if (rebased) save_state_json(workspace, room_name, *states);
  // The map sits inside the Result, so it would be copied without the explicit move.
  return std::move(*states);
}

// Drops the shared leading components, then climbs out of what is left of the base. From /w/r, the
// path /w/x/a gives ../x/a, /w gives "..", and /w/r itself gives an empty string.
std::string relative_path(const fs::path& base, const fs::path& path) {
  auto unchanged = [&] { return to_valid_utf8(path.string()); };
  if (path.is_absolute() != base.is_absolute()) return unchanged();
  // Components as a path walk sees them: empty ones (doubled or trailing
  // separators) and "." go, except a "." that begins a relative path.
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty() && (c != "." || out.empty())) out.push_back(c.string());
    return out;
  };
  const auto b = parts(base);
  const auto p = parts(path);
  std::vector<std::string> comps;
  size_t ib = 0, ip = 0;
  for (;;) {
    const bool has_b = ib < b.size(), has_p = ip < p.size();
    if (!has_b && !has_p) break;
    if (!has_b) {
      comps.insert(comps.end(), p.begin() + static_cast<long>(ip), p.end());
      break;
    }
    if (!has_p) {
      comps.push_back("..");
      ++ib;
      continue;
    }
    // Components are skipped as shared only until the first one is emitted; a match further on
    // says nothing about a common folder.
    if (comps.empty() && b[ib] == p[ip]) {
      ++ib, ++ip;
      continue;
    }
    if (b[ib] == ".") {
      comps.push_back(p[ip]);
      ++ib, ++ip;
      continue;
    }
    // Undoing a ".." would take the name of the folder it left, which the text of the path doesn't
    // hold.
    if (b[ib] == "..") return unchanged();
    for (; ib < b.size(); ++ib) comps.push_back("..");
    comps.insert(comps.end(), p.begin() + static_cast<long>(ip), p.end());
    break;
  }
  std::string out;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return to_valid_utf8(out);
}

}  // namespace velmora::room
