/*
 * Derives the names under which a section's items are filed: the state key of one item, its folder
 * and file path, and the combination key of the items visible together. section_combo_key takes
 * its file names from section_items, which looks up visibility by item_state_key, so a change to
 * that key changes which layouts are found. Nothing is cached; the room and states passed in must
 * hold still during a call.
 */
#include "overlay/layouts.h"

#include <algorithm>

#include "ffprobe/media_kinds.h"
#include "room/item_key.h"
#include "room/room_paths.h"

namespace velmora::overlay {

std::string item_state_key(const Section& section, const Item& item) {
  return section.path + "/" + (item.files.empty() ? std::string() : item.files.front());
}

std::string insert_cue_key(const Section& section, const Item& item) {
  return "插播\x01" + item_state_key(section, item);
}

std::optional<std::filesystem::path> section_folder_path(const std::string& workspace, const std::string& room_name,
                                                         const Section& section) {
  if (!room::is_safe_component(section.path)) return std::nullopt;
  return room::room_dir(workspace, room_name) / section.path;
}

std::optional<std::filesystem::path> item_file_path(const std::string& workspace, const std::string& room_name,
                                                    const Section& section, const std::string& file) {
  if (!room::is_safe_component(file)) return std::nullopt;
  auto folder = section_folder_path(workspace, room_name, section);
  if (!folder) return std::nullopt;
  return *folder / file;
}

namespace {
bool visible_under(const MaterialStates& states, const std::string& key) {
  auto it = states.find(key);
  return it != states.end() && it->second.visible;
}
}  // namespace

std::vector<size_t> section_items(const std::vector<Section>& sections, const MaterialStates& states, size_t s) {
  std::vector<size_t> out;
  if (s >= sections.size()) return out;
  const Section& sec = sections[s];
  for (size_t i = 0; i < sec.items.size(); ++i) {
    const Item& item = sec.items[i];
    if (item.files.empty()) continue;
    const std::string& first = item.files.front();
    if (ffprobe::is_audio_file(first) || ffprobe::is_open_file(first)) continue;
    if (visible_under(states, item_state_key(sec, item))) out.push_back(i);
  }
  return out;
}

std::string section_combo_key(const std::vector<Section>& sections, const MaterialStates& states, size_t s) {
  if (s >= sections.size()) return {};
  const Section& sec = sections[s];
  std::vector<std::string> parts;
  for (size_t i : section_items(sections, states, s)) parts.push_back(sec.items[i].files.front());
  // These are looked up by format_item_key, and that whole key joins the combination in place of a
  // file name.
  for (const Item& item : sec.items) {
    if (!room::item_key_uses_desc(item)) continue;
    std::string key = room::format_item_key(sec.path, item);
    if (visible_under(states, key)) parts.push_back(std::move(key));
  }
  // Sorting makes the key independent of item order: with b.png and a.png visible it is a.png,
  // U+0001, b.png whichever comes first in the section, so reordering items keeps their saved
  // layouts.
  std::stable_sort(parts.begin(), parts.end());
  std::string out;
  for (size_t n = 0; n < parts.size(); ++n) {
    if (n) out += '\x01';
    out += parts[n];
  }
  return out;
}

// rect is x, y, width, height: {10, 20, 300, 200} gives pos (10, 20) and size (300, 200). Layouts
// under other keys stay.
void set_layout_geometry(MaterialState& state, const std::string& key, const std::array<int32_t, 4>& rect) {
  state.layouts[key] = rect;
  state.pos = std::pair{rect[0], rect[1]};
  state.size = std::pair{rect[2], rect[3]};
}

}  // namespace velmora::overlay
