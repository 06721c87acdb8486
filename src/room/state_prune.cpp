#include "room/state_prune.h"

#include <string_view>
#include <unordered_set>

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
  std::unordered_set<std::string> named(also_keep.begin(), also_keep.end());
  for (const Section& section : sections) {
    for (const Item& item : section.items) {
      named.insert(format_item_key(section.path, item));
      for (const std::string& file : item.files) named.insert(section.path + "/" + file);
    }
  }
  // A state that stays keeps the states its layouts name; those may name
  // more in turn, so this runs until nothing new is kept.
  std::vector<const std::string*> frontier;
  auto keep = [&](const std::string& key, const MaterialState& s) { return s.visible || named.count(key) > 0; };
  std::unordered_set<const std::string*> walked;
  for (;;) {
    frontier.clear();
    for (const auto& [key, s] : states)
      if (!s.layouts.empty() && keep(key, s) && walked.insert(&key).second) frontier.push_back(&key);
    if (frontier.empty()) break;
    for (const std::string* key : frontier) {
      const std::string_view section = section_of(*key);
      for (const auto& [combo, rect] : states.at(*key).layouts) {
        std::string_view rest = combo;
        while (!rest.empty()) {
          const size_t end = rest.find(kNameSeparator);
          const std::string_view name = rest.substr(0, end);
          if (!name.empty()) {
            named.emplace(name);
            named.insert(std::string(section) + "/" + std::string(name));
          }
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
      }
    }
  }
  return std::erase_if(states, [&](const auto& entry) { return !keep(entry.first, entry.second); });
}

}  // namespace velmora::room
