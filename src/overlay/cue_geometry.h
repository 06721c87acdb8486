#pragma once
// Saved overlay rectangles per cue: "cue_geometry.json" in the room folder.
//
// Cue keys (U+0001 separates the parts; compared byte for byte):
//   pull          "拉起" \1 pulling item key \1 pulled item key
//   insert        "插播" \1 inserted item key
//   timed cue     section path \1 main file \1 cue hotkey \1 cue index
//   script marker section path \1 "__script__" \1 item key \1 earlier markers of that item
// Several entries may share a key; readers use the first.
//
// The file is the operator's work: it is written through a temporary file and
// renamed (room::write_file_atomic); a file that does not read is moved aside
// to "cue_geometry.json.bad" before an update writes a new one. Callers that
// change the file hold the AppState main lock across read and write. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json_value.h"
#include "lib/result.h"

namespace velmora::overlay {

inline constexpr std::string_view kCueSep = "\x01";

struct CueGeometryEntry {
  std::string cue_key;
  std::string label;
  std::optional<std::pair<int32_t, int32_t>> pos;   // outer top-left, logical pixels
  std::optional<std::pair<int32_t, int32_t>> size;  // inner size, logical pixels
  bool operator==(const CueGeometryEntry&) const = default;
};

struct CueGeometry {
  std::vector<CueGeometryEntry> entries;
};

// "拉起" \1 source \1 target.
std::string pull_cue_key(std::string_view source_key, std::string_view target_key);

// One entry from a JSON value: an object with "cue_key" (text, required),
// "label" (text), "pos" and "size" (null or [int32, int32]); unknown keys are
// ignored, a key given twice is refused. Fails with the reason.
Result<CueGeometryEntry> cue_geometry_entry_from_value(const json::Value& v);
// The whole file text; fails on anything the rules refuse.
Result<CueGeometry> parse_cue_geometry(std::string_view text);
// Pretty text, two-space indent, keys cue_key, label, pos, size; no final line end.
std::string render_cue_geometry(const std::vector<CueGeometryEntry>& entries);

// The entries of the room's file; an empty list on any problem. Never writes.
std::vector<CueGeometryEntry> read_cue_geometry(const std::string& workspace, const std::string& room_name);
// Writes the whole file through a temporary file. Fails with the platform's text.
Status write_cue_geometry_file(const std::string& workspace, const std::string& room_name,
                               const std::vector<CueGeometryEntry>& entries);
// The entries for an update: like read_cue_geometry, but a file that exists
// and does not read is renamed to "cue_geometry.json.bad" first (when that is
// taken by an earlier one, ".bad.2", ".bad.3", ...: none is replaced), so the
// write that follows never replaces the operator's entries unseen. Then
// `set_aside` (when given) receives the words for the operator: which file
// did not read and where its bytes are now.
std::vector<CueGeometryEntry> read_cue_geometry_for_update(const std::string& workspace, const std::string& room_name,
                                                           std::string* set_aside = nullptr);
// The first entry with `cue_key`, or nullptr.
const CueGeometryEntry* find_cue_geometry(const std::vector<CueGeometryEntry>& entries, std::string_view cue_key);
// Gives the first entry with `cue_key` the rectangle (its label stays) or
// appends {cue_key, "", pos, size}.
void upsert_cue_geometry(std::vector<CueGeometryEntry>& entries, const std::string& cue_key,
                         std::pair<int32_t, int32_t> pos, std::pair<int32_t, int32_t> size);

}  // namespace velmora::overlay
