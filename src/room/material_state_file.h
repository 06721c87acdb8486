#pragma once
// The room's material states in ".state.json": item key -> MaterialState.
// Read leniently (a missing or broken file is an empty map), written through
// a temporary file. The caller holds the AppState's main lock when the map is
// the AppState's.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/json_value.h"
#include "lib/result.h"
#include "room/material_state.h"

namespace velmora::room {

// Whole file text -> map; fails with the JSON reader's error.
Result<MaterialStates> read_material_state(std::string_view text);
// The "layouts" object.
Status read_material_layouts(const json::Value& v, std::map<std::string, std::array<int32_t, 4>>& out);
json::Value write_material_state(const MaterialState& s);
// Pretty text, two-space indent, entries in key order.
std::string render_material_states(const MaterialStates& states);

// Creates the room folder when missing and writes the file at once, after
// the state-file writer's earlier posts (state_file_writer.h); failures ignored.
void save_state_json(const std::string& workspace, const std::string& room_name, const MaterialStates& states);

// Flushes the state-file writer, reads the file, re-bases absolute "orig" paths onto the room folder and, when
// any was re-based, writes the file back at once.
MaterialStates load_room_state(const std::string& workspace, const std::string& room_name);

// `path` relative to `base` by walking both in step; an absolute path against a
// relative base (or the reverse), or a ".." in the base at a difference, gives
// the path unchanged. Joined with "/".
std::string relative_path(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace velmora::room
