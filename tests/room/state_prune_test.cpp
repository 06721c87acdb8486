#include "room/state_prune.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::room {
namespace {

Item file_item(std::vector<std::string> files) {
  Item it;
  it.files = std::move(files);
  return it;
}

Item state_item(std::string desc) {
  Item it;
  it.desc = std::move(desc);
  return it;
}

Section section_of(std::string path, std::vector<Item> items, bool enabled = true) {
  Section s;
  s.path = std::move(path);
  s.title = s.path;
  s.items = std::move(items);
  s.enabled = enabled;
  return s;
}

std::set<std::string> keys_of(const MaterialStates& states) {
  std::set<std::string> keys;
  for (const auto& [k, s] : states) keys.insert(k);
  return keys;
}

// Which entries a save keeps: what an item, the toggle-shown memory, a layout
// that stays or a showing overlay still names; the rest goes.
TEST(StatePrune, KeepsWhatIsStillNamedAndDropsTheRest) {
  const std::vector<Section> sections = {
      section_of("开场", {file_item({"a.png", "a.mp3"}), state_item(" 灯光 ")}),
      section_of("备选", {file_item({"b.png"})}, /*enabled=*/false),  // a take's alternative
  };
  MaterialStates states;
  for (const char* key : {"开场/a.png", "开场/a.mp3", "开场/§灯光", "备选/b.png", "旧节/gone.png", "开场/deleted.png",
                          "开场/toggled.png", "开场/sibling.png", "开场/§旧灯", "开场/chain.png", "开场/showing.png",
                          "旧节/layout_of_gone.png"})
    states[key].pos = std::pair{1, 2};
  // The layouts of a kept state name a deleted sibling and a deleted state
  // item; the sibling's own layout names one more. A deleted item's layout
  // keeps nothing.
  states["开场/a.png"].layouts["a.png\x01sibling.png\x01开场/§旧灯"] = {0, 0, 10, 10};
  states["开场/sibling.png"].layouts["chain.png\x01sibling.png"] = {0, 0, 10, 10};
  states["旧节/gone.png"].layouts["gone.png\x01layout_of_gone.png"] = {0, 0, 10, 10};
  states["开场/showing.png"].visible = true;

  EXPECT_EQ(prune_material_states(states, sections, {"开场/toggled.png"}), 3u);
  EXPECT_EQ(keys_of(states), (std::set<std::string>{"开场/a.png", "开场/a.mp3", "开场/§灯光", "备选/b.png",
                                                    "开场/toggled.png", "开场/sibling.png", "开场/§旧灯",
                                                    "开场/chain.png", "开场/showing.png"}));
  // Pruning again changes nothing.
  EXPECT_EQ(prune_material_states(states, sections, {"开场/toggled.png"}), 0u);
}

TEST(StatePrune, AnEmptyRoomKeepsOnlyShowingStates) {
  MaterialStates states;
  states["a/x.png"].visible = true;
  states["a/y.png"].pos = std::pair{0, 0};
  EXPECT_EQ(prune_material_states(states, {}, {}), 1u);
  EXPECT_EQ(keys_of(states), (std::set<std::string>{"a/x.png"}));
}

}  // namespace
}  // namespace velmora::room
