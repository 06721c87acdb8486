/*
 * Converts a room's cue positions between a JSON file and a list of entries, and looks up or
 * changes entries in that list. An update runs in three steps: read_cue_geometry_for_update,
 * upsert_cue_geometry, then write_cue_geometry_file with the whole list. The plain read is for
 * display only, because it hides a damaged file as an empty list, while the update read first
 * moves such a file aside so that the write does not destroy it. Parsing is all or nothing: one
 * bad entry rejects the whole text.
 */
#include "overlay/cue_geometry.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "lib/file_io.h"
#include "room/file_io.h"
#include "room/room_paths.h"

namespace velmora::overlay {

namespace fs = std::filesystem;

// The order counts: swapping source and target gives a different key.
std::string pull_cue_key(std::string_view source_key, std::string_view target_key) {
  std::string k = "拉起";
  k += kCueSep;
  k += source_key;
  k += kCueSep;
  k += target_key;
  return k;
}

namespace {

// Three results: an error, a success without a pair (JSON null), or a success with one. Callers
// must therefore test the Result before looking into the optional.
Result<std::optional<std::pair<int32_t, int32_t>>> read_pair(const json::Value& v, const char* key) {
  using Out = std::optional<std::pair<int32_t, int32_t>>;
  if (v.is_null()) return Out{};
  if (!v.is_array() || v.items().size() != 2) return fail(std::string("`") + key + "` is not [int, int]");
  int32_t out[2];
  for (size_t n = 0; n < 2; ++n) {
    const json::Value& e = v.items()[n];
    // The kind is tested before the number is read, and the range before the cast below, so the
    // cast cannot change the value: 2147483647 passes, 2147483648 is refused.
    if (e.kind() != json::Value::Kind::kInteger || e.as_int64() < std::numeric_limits<int32_t>::min() ||
        e.as_int64() > std::numeric_limits<int32_t>::max())
      return fail(std::string("`") + key + "` holds a value that is not a 32-bit integer");
    out[n] = static_cast<int32_t>(e.as_int64());
  }
  return Out{std::pair{out[0], out[1]}};
}

// A missing pair is written as null, which read_pair turns back into a missing pair.
json::Value write_pair(const std::optional<std::pair<int32_t, int32_t>>& p) {
  if (!p) return json::Value::null();
  return json::Value::array({json::Value::integer(p->first), json::Value::integer(p->second)});
}

}  // namespace

Result<CueGeometryEntry> cue_geometry_entry_from_value(const json::Value& v) {
  if (!v.is_object()) return fail("an entry is not an object");
  // Checked before any lookup, so find() never has to choose between two values. Fields with other
  // names are ignored here and vanish at the next write, since render_cue_geometry writes only
  // these four.
  for (const char* key : {"cue_key", "label", "pos", "size"})
    if (v.count(key) > 1) return fail(std::string("duplicate field `") + key + "`");
  CueGeometryEntry e;
  const json::Value* key = v.find("cue_key");
  if (!key) return fail("missing field `cue_key`");
  if (!key->is_string()) return fail("`cue_key` is not a text");
  e.cue_key = key->as_string();
  // May be left out, which keeps the default, but null is refused here, unlike for `pos` and
  // `size`.
  if (const json::Value* label = v.find("label")) {
    if (!label->is_string()) return fail("`label` is not a text");
    e.label = label->as_string();
  }
  if (const json::Value* pos = v.find("pos")) {
    auto p = read_pair(*pos, "pos");
    if (!p) return fail(p.error());
    e.pos = *p;
  }
  if (const json::Value* size = v.find("size")) {
    auto p = read_pair(*size, "size");
    if (!p) return fail(p.error());
    e.size = *p;
  }
  return e;
}

Result<CueGeometry> parse_cue_geometry(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not an object");
  // One test covers both cases, a count of 0 and a count of 2 or more. An empty list is valid.
  if (doc->count("entries") != 1) return fail("`entries` missing or given twice");
  const json::Value* entries = doc->find("entries");
  if (!entries->is_array()) return fail("`entries` is not a list");
  CueGeometry out;
  for (const json::Value& v : entries->items()) {
    auto e = cue_geometry_entry_from_value(v);
    if (!e) return fail(e.error());
    out.entries.push_back(std::move(*e));
  }
  return out;
}

// Keeps the list's order and does not merge entries that share a key.
std::string render_cue_geometry(const std::vector<CueGeometryEntry>& entries) {
  std::vector<json::Value> list;
  for (const auto& e : entries)
    list.push_back(json::Value::object({{"cue_key", json::Value::string(e.cue_key)},
                                        {"label", json::Value::string(e.label)},
                                        {"pos", write_pair(e.pos)},
                                        {"size", write_pair(e.size)}}));
  return json::dump_pretty(json::Value::object({{"entries", json::Value::array(std::move(list))}}));
}

// A missing, unreadable or damaged file gives an empty list, and the file stays untouched. Do not
// write the result back: after damage that would replace the old contents with nearly nothing.
std::vector<CueGeometryEntry> read_cue_geometry(const std::string& workspace, const std::string& room_name) {
  auto text = room::read_file(room::cue_geometry_path(workspace, room_name));
  if (!text) return {};
  auto parsed = parse_cue_geometry(*text);
  if (!parsed) return {};
  return std::move(parsed->entries);
}

// Replaces the whole file, so `entries` must hold every entry to keep, not just the changed ones.
Status write_cue_geometry_file(const std::string& workspace, const std::string& room_name,
                               const std::vector<CueGeometryEntry>& entries) {
  return room::write_file_atomic(room::cue_geometry_path(workspace, room_name), render_cue_geometry(entries));
}

// `set_aside` may be null. It is left as it was when the file is missing, empty or sound, so clear
// it before the call to tell whether there is a message.
std::vector<CueGeometryEntry> read_cue_geometry_for_update(const std::string& workspace, const std::string& room_name,
                                                           std::string* set_aside) {
  const fs::path path = room::cue_geometry_path(workspace, room_name);
  auto text = room::read_file(path);
  if (!text) return {};
  auto parsed = parse_cue_geometry(*text);
  if (parsed) return std::move(parsed->entries);
  // An empty file holds nothing to keep; one broken earlier and set aside
  // stays: this one takes the next free name (".bad", ".bad.2", ...).
  if (!text->empty()) {
    // If ".bad" exists, the move answers EEXIST and the next turn tries ".bad.2". Any other answer
    // ends the loop, success or failure, and the message tells which.
    for (int n = 1; n <= 9999; ++n) {
      fs::path bad = fs::path(path).concat(n == 1 ? ".bad" : ".bad." + std::to_string(n));
      const int err = files::move_no_replace(path, bad);
      if (err == EEXIST) continue;
      if (set_aside)
        *set_aside = err == 0 ? "埋点定位文件 " + room::path_text(path) + " 读不出来（内容已损坏），已原样另存为 " +
                                    room::path_text(bad) + "；新的位置存进了新文件，旧的位置可以从另存的文件里找回"
                              : "埋点定位文件 " + room::path_text(path) + " 读不出来（内容已损坏），也没能另存（" +
                                    room::os_error_text(err) + "）";
      break;
    }
  }
  return {};
}

// The pointer leads into `entries` and goes stale once the vector grows, as upsert_cue_geometry
// can make it do. With duplicate keys the first entry wins, the same one that upsert_cue_geometry
// changes.
const CueGeometryEntry* find_cue_geometry(const std::vector<CueGeometryEntry>& entries, std::string_view cue_key) {
  for (const auto& e : entries)
    if (e.cue_key == cue_key) return &e;
  return nullptr;
}

void upsert_cue_geometry(std::vector<CueGeometryEntry>& entries, const std::string& cue_key,
                         std::pair<int32_t, int32_t> pos, std::pair<int32_t, int32_t> size) {
  for (auto& e : entries) {
    if (e.cue_key != cue_key) continue;
    // Only the place and size change; the label already stored stays.
    e.pos = pos;
    e.size = size;
    return;
  }
  // A new key goes to the end with an empty label.
  entries.push_back({cue_key, "", pos, size});
}

}  // namespace velmora::overlay
