/*
 * Turns one cue key into a CuePlan by trying the toggle-all key, the toggle-shown key, a section
 * entry and a single item, in that order; the first match wins, and a key that matches nothing
 * gives an empty plan. The show and hide helpers change the visible flag and append to the plan
 * together, so the order of their calls decides the result. Hides are gathered as item keys and
 * become addresses in one last pass. The entered section and the toggled-off list belong to the
 * caller and carry over between cues.
 */
#include "controller/cue_plan.h"

#include "room/text_util.h"

namespace velmora::controller {

void set_state_visible(MaterialStates& states, const std::string& key, bool visible) {
  states[key].visible = visible;
}

bool is_item_visible(const std::vector<Section>& sections, const MaterialStates& states, size_t s, size_t i) {
  auto it = states.find(room::item_key_at(sections, s, i));
  return it != states.end() && it->second.visible;
}

std::vector<std::string> visible_items(const std::vector<Section>& sections, const MaterialStates& states) {
  std::vector<std::string> out;
  for (size_t s = 0; s < sections.size(); ++s)
    for (size_t i = 0; i < sections[s].items.size(); ++i)
      if (is_item_visible(sections, states, s, i)) out.push_back(room::item_key_at(sections, s, i));
  return out;
}

void plan_show_item(const std::vector<Section>& sections, MaterialStates& states, size_t s, size_t i, CuePlan& plan) {
  // The indexes must be in range. An item hidden earlier in the same plan passes this check again
  // and so lands in both lists, which restarts it.
  if (!sections[s].enabled || !sections[s].items[i].enabled || is_item_visible(sections, states, s, i)) return;
  set_state_visible(states, room::item_key_at(sections, s, i), true);
  plan.show.emplace_back(s, i);
}

void plan_hide_item(const std::vector<Section>& sections, MaterialStates& states, size_t s, size_t i, CuePlan& plan) {
  // Enabled flags are not checked, so an item disabled while on screen can still be hidden.
  if (!is_item_visible(sections, states, s, i)) return;
  std::string key = room::item_key_at(sections, s, i);
  set_state_visible(states, key, false);
  plan.hide_keys.push_back(std::move(key));
}

void enter_section(const std::vector<Section>& sections, MaterialStates& states, std::optional<size_t>& entered,
                   size_t s, CuePlan& plan) {
  if (entered == s) return;
  // The remembered index may exceed a section list that has since shrunk, hence the bounds check.
  // Any other when_next_show value leaves the old section's items up.
  if (entered && *entered < sections.size() && sections[*entered].when_next_show == 1)
    for (size_t i = 0; i < sections[*entered].items.size(); ++i) plan_hide_item(sections, states, *entered, i, plan);
  entered = s;
}

std::optional<size_t> find_entry_section(const std::vector<Section>& sections, std::string_view key) {
  constexpr std::string_view kPrefix = "sec::";
  if (key.size() >= kPrefix.size() && key.starts_with(kPrefix)) {
    const std::string rest = ascii_lower(key.substr(kPrefix.size()));
    for (size_t s = 0; s < sections.size(); ++s)
      if (sections[s].enabled && ascii_lower(sections[s].path) == rest) return s;
    // An unmatched "sec::" key ends here and is never compared with entry keys.
    return std::nullopt;
  }
  const std::string wanted = ascii_lower(key);
  for (size_t s = 0; s < sections.size(); ++s)
    if (sections[s].enabled && sections[s].come_in_key && ascii_lower(*sections[s].come_in_key) == wanted)
      return s;
  return std::nullopt;
}

void resolve_hides(const std::vector<Section>& sections, CuePlan& plan) {
  plan.hide.clear();
  for (const auto& key : plan.hide_keys)
    if (auto a = room::find_item_by_exact_key(sections, key)) plan.hide.push_back(*a);
}

namespace {

void hide_all_visible(const std::vector<Section>& sections, MaterialStates& states, CuePlan& plan,
                      std::vector<std::string>& keys) {
  // The list is taken before any flag changes; callers read an empty one as "nothing was visible".
  keys = visible_items(sections, states);
  for (const auto& k : keys) {
    set_state_visible(states, k, false);
    plan.hide_keys.push_back(k);
  }
}

}  // namespace

CuePlan plan_cue(const std::vector<Section>& sections, MaterialStates& states, std::optional<size_t>& entered,
                 std::optional<std::vector<std::string>>& toggled_off, const std::string& toggle_all,
                 const std::string& toggle_shown, std::string_view key) {
  CuePlan plan;
  if (!toggle_all.empty() && key == toggle_all) {
    std::vector<std::string> keys;
    hide_all_visible(sections, states, plan, keys);
    if (keys.empty())
      for (size_t s = 0; s < sections.size(); ++s)
        for (size_t i = 0; i < sections[s].items.size(); ++i) plan_show_item(sections, states, s, i, plan);
  } else if (!toggle_shown.empty() && key == toggle_shown) {
    auto remembered = std::move(toggled_off);
    // A moved-from optional still holds a value, so without this reset the next press would
    // restore an empty list.
    toggled_off.reset();
    if (!remembered) {
      std::vector<std::string> keys;
      hide_all_visible(sections, states, plan, keys);
      // Remembering an empty list would make the next press a restore that shows nothing.
      if (!keys.empty()) toggled_off = std::move(keys);
    } else {
      for (const auto& k : *remembered)
        if (auto a = room::find_item_by_exact_key(sections, k)) plan_show_item(sections, states, a->first, a->second, plan);
    }
  } else if (auto l = find_entry_section(sections, key)) {
    const Section& sec = sections[*l];
    bool any_visible = false;
    for (size_t i = 0; i < sec.items.size(); ++i) any_visible = any_visible || is_item_visible(sections, states, *l, i);
    // Pressing the key of the entered section again hides it; `entered` stays set, so a third
    // press shows it anew.
    if (entered == *l && any_visible) {
      for (size_t i = 0; i < sec.items.size(); ++i) plan_hide_item(sections, states, *l, i, plan);
    } else {
      enter_section(sections, states, entered, *l, plan);
      if (sec.self_control == 2) {
        for (size_t i = 0; i < sec.items.size(); ++i) plan_show_item(sections, states, *l, i, plan);
      } else if (sec.enabled) {
        std::optional<size_t> first;
        for (size_t i = 0; i < sec.items.size() && !first; ++i)
          if (sec.items[i].enabled) first = i;
        if (first) {
          // The first enabled item is hidden too if visible: with items 0 and 1 up, both go to
          // hide_keys and 0 then goes to show, starting over.
          if (sec.self_control <= 1)
            for (size_t i = 0; i < sec.items.size(); ++i) plan_hide_item(sections, states, *l, i, plan);
          plan_show_item(sections, states, *l, *first, plan);
        }
      }
    }
  } else if (auto a = room::find_item_by_key(sections, key)) {
    auto [s, i] = *a;
    enter_section(sections, states, entered, s, plan);
    if (is_item_visible(sections, states, s, i)) {
      plan_hide_item(sections, states, s, i, plan);
    } else {
      // Values up to 1 keep one item of the section visible, so siblings go first; higher values
      // let items add up.
      if (sections[s].self_control <= 1)
        for (size_t j = 0; j < sections[s].items.size(); ++j)
          if (j != i) plan_hide_item(sections, states, s, j, plan);
      plan_show_item(sections, states, s, i, plan);
    }
  }
  resolve_hides(sections, plan);
  return plan;
}

}  // namespace velmora::controller
