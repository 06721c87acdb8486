#pragma once
// Section layouts: per item, one rectangle for each combination of visible
// items of its section. Pure functions over the room and its material
// states; the caller holds the AppState main lock or works on copies.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "room/material_state.h"
#include "room/room.h"

namespace velmora::overlay {

// The visibility key of an item: section path + "/" + main file name ("" when
// the item has no file). Equal to the item key for items with a file.
std::string item_state_key(const Section& section, const Item& item);
// The cue key of an insert of the item: "插播", U+0001, item_state_key. The
// insert start sets it as the pending cue key and the cue lists show it, so a
// rectangle saved under it places the insert window.
std::string insert_cue_key(const Section& section, const Item& item);

// The room folder / section path / file, when both names are single safe
// components (no "/", "\", "..", NUL); none otherwise, so nothing joined from
// room data leaves the room folder.
std::optional<std::filesystem::path> item_file_path(const std::string& workspace, const std::string& room_name,
                                                    const Section& section, const std::string& file);
// The section folder, under the same rule for its path.
std::optional<std::filesystem::path> section_folder_path(const std::string& workspace, const std::string& room_name,
                                                         const Section& section);

// Indexes of the section's visual items: a first file that is neither audio
// nor quick-open, and a visible material state. Empty for an index out of range.
std::vector<size_t> section_items(const std::vector<Section>& sections, const MaterialStates& states, size_t s);
// First file names of the visual items and item keys of the visible state
// items, sorted by bytes, joined with U+0001; "" for none or an index out of range.
std::string section_combo_key(const std::vector<Section>& sections, const MaterialStates& states, size_t s);
// Stores the rectangle under `key` and makes it the state's pos and size.
void set_layout_geometry(MaterialState& state, const std::string& key, const std::array<int32_t, 4>& rect);

}  // namespace velmora::overlay
