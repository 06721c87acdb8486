#pragma once
// Planning what a cue key hides and shows. Pure functions over the room and
// the material states; the caller holds the AppState main lock, and planning
// already writes the visible flags so later steps of the same plan see them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/item_key.h"
#include "room/material_state.h"
#include "room/room.h"

namespace velmora::controller {

using room::ItemAddress;

struct CuePlan {
  std::vector<ItemAddress> show;       // in planning order
  std::vector<std::string> hide_keys;  // item keys in planning order
  std::vector<ItemAddress> hide;       // hide_keys that still resolve, same order
};

// Sets the visible flag under `key`, inserting an empty state when missing.
void set_state_visible(MaterialStates& states, const std::string& key, bool visible);
bool is_item_visible(const std::vector<Section>& sections, const MaterialStates& states, size_t s, size_t i);
// Item keys of all visible items, in section order, then item order.
std::vector<std::string> visible_items(const std::vector<Section>& sections, const MaterialStates& states);

void plan_show_item(const std::vector<Section>& sections, MaterialStates& states, size_t s, size_t i, CuePlan& plan);
void plan_hide_item(const std::vector<Section>& sections, MaterialStates& states, size_t s, size_t i, CuePlan& plan);
void enter_section(const std::vector<Section>& sections, MaterialStates& states, std::optional<size_t>& entered,
                   size_t s, CuePlan& plan);

// The section a key enters: "sec::" + folder path (the prefix exact, the path
// ASCII case-insensitive), else a section whose entry key equals the key
// ASCII case-insensitively; enabled sections only.
std::optional<size_t> find_entry_section(const std::vector<Section>& sections, std::string_view key);

// The planning step of a cue (toggle-all, toggle-shown, section entry, item),
// with the hide keys turned into addresses. `toggle_all` and `toggle_shown`
// are the settings' two keys (empty: off).
CuePlan plan_cue(const std::vector<Section>& sections, MaterialStates& states, std::optional<size_t>& entered,
                 std::optional<std::vector<std::string>>& toggled_off, const std::string& toggle_all,
                 const std::string& toggle_shown, std::string_view key);
// Turns plan.hide_keys into plan.hide (keys that no longer resolve are dropped).
void resolve_hides(const std::vector<Section>& sections, CuePlan& plan);

}  // namespace velmora::controller
