#include "room/state_prune.h"

#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "room/item_key.h"

namespace velmora::room {

namespace {

constexpr char kNameSeparator = '\x01';  // between the names of a combination key

// The section part of an item key ("{section path}/{name}").
std::string_view section_of(std::string_view key) {
  const size_t slash = key.find('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

}  // namespace

size_t prune_material_states(MaterialStates& states, const std::vector<Section>& sections,
                             const std::vector<std::string>& also_keep) {
  return take_unnamed_states(states, {&sections}, also_keep).size();
}

MaterialStates take_unnamed_states(MaterialStates& states, const std::vector<const std::vector<Section>*>& rooms,
                                   const std::vector<std::string>& also_keep) {
  // The entries that stay, each once; found by name (a lookup per name the
  // rooms hold) and by one pass that reads only `visible` (no key is hashed),
  // so a map of hundreds of thousands of stale entries costs one walk.
  std::vector<MaterialStates::value_type*> kept;
  std::unordered_set<const MaterialStates::value_type*> is_kept;
  auto keep_key = [&](const std::string& key) {
    if (auto it = states.find(key); it != states.end() && is_kept.insert(&*it).second) kept.push_back(&*it);
  };
  for (const std::string& key : also_keep) keep_key(key);
  for (const std::vector<Section>* sections : rooms) {
    for (const Section& section : *sections) {
      for (const Item& item : section.items) {
        keep_key(format_item_key(section.path, item));
        for (const std::string& file : item.files) keep_key(section.path + "/" + file);
      }
    }
  }
  for (auto& entry : states)
    if (entry.second.visible && is_kept.insert(&entry).second) kept.push_back(&entry);
  // A state that stays keeps the states its layouts name (as a bare item key
  // and under its own section); those may name more in turn.
  for (size_t next = 0; next < kept.size(); ++next) {
    const auto& [key, state] = *kept[next];
    const std::string_view section = section_of(key);
    for (const auto& [combo, rect] : state.layouts) {
      std::string_view rest = combo;
      while (!rest.empty()) {
        const size_t end = rest.find(kNameSeparator);
        const std::string_view name = rest.substr(0, end);
        if (!name.empty()) {
          keep_key(std::string(name));
          keep_key(std::string(section) + "/" + std::string(name));
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
    }
  }
  MaterialStates gone;
  if (kept.size() == states.size()) return gone;
  if (kept.size() <= states.size() / 2) {
    MaterialStates stay;
    stay.reserve(kept.size());
    for (auto* entry : kept) stay.insert(states.extract(states.find(entry->first)));
    std::swap(stay, states);
    return stay;
  }
  for (auto it = states.begin(); it != states.end();) {
    auto next = std::next(it);
    if (!is_kept.count(&*it)) gone.insert(states.extract(it));
    it = next;
  }
  return gone;
}

}  // namespace velmora::room
