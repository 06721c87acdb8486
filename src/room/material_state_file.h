#pragma once
// The room's material states in ".state.json": item key -> MaterialState.
// Read leniently (a missing or broken file is an empty map), written through
// a temporary file. The caller holds the AppState's main lock when the map is
// the AppState's.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_value.h"
#include "lib/result.h"
#include "room/material_state.h"

namespace velmora::room {

// Whole file text -> map; fails with the JSON reader's error.
Result<MaterialStates> read_material_state(std::string_view text);
// The "layouts" object.
Status read_material_layouts(const json::Value& v, std::map<std::string, std::array<int32_t, 4>>& out);
json::Value write_material_state(const MaterialState& s);
// Pretty text, two-space indent, entries in key order. Linear in the text.
std::string render_material_states(const MaterialStates& states);

// The states flattened into a few buffers in one pass, so that the main lock
// is held only for the copy (a copy of the map costs several allocations per
// entry) and the text is rendered later, on another thread.
class StateSnapshot {
 public:
  StateSnapshot() = default;
  explicit StateSnapshot(const MaterialStates& states);
  size_t size() const { return entries_.size(); }
  // Exactly render_material_states of the states it was taken from.
  std::string render() const;

 private:
  struct Text {
    size_t at = 0, len = 0;  // bytes in text_
  };
  struct Entry {
    Text key;
    std::optional<Text> orig;
    bool visible = false;
    std::optional<std::pair<int32_t, int32_t>> pos, size;
    size_t layouts_at = 0, layouts_len = 0;  // entries in layouts_
  };
  struct Layout {
    Text key;
    std::array<int32_t, 4> rect{};
  };
  Text keep(std::string_view s);
  std::string_view text(Text t) const { return std::string_view(text_).substr(t.at, t.len); }

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<Layout> layouts_;
};

// How many material-state files this thread has rendered (render_material_states
// and StateSnapshot::render); tests check that a cue's thread renders none.
size_t material_state_renders_on_this_thread();

// Creates the room folder when missing and writes the file at once, after
// the state-file writer's earlier posts (state_file_writer.h); failures ignored.
void save_state_json(const std::string& workspace, const std::string& room_name, const MaterialStates& states);
// Writes the file at once, after the state-file writer's earlier posts, into
// the room folder as it stands (a missing folder is a failure); gives the
// platform's text when it is not on disk. Call with the main lock held when
// the map is the AppState's, so no later post is written before it.
[[nodiscard]] Status write_state_json(const std::string& workspace, const std::string& room_name,
                                      const MaterialStates& states);

// Flushes the state-file writer, reads the file, re-bases absolute "orig" paths onto the room folder and, when
// any was re-based, writes the file back at once.
MaterialStates load_room_state(const std::string& workspace, const std::string& room_name);

// `path` relative to `base` by walking both in step; an absolute path against a
// relative base (or the reverse), or a ".." in the base at a difference, gives
// the path unchanged. Joined with "/".
std::string relative_path(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace velmora::room
