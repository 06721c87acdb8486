/*
 * Checks how titles, items and room names turn into folder names, lookup keys and file paths, and
 * how a text reference leads back to an item. The sections are built by hand in memory, so no test
 * here touches the disk. A key is the section's folder, a slash and the main file name or the
 * description. Lookup tries hotkeys first, then keys, then bare names, each over the whole room,
 * and answers with a section index and an item index.
 */
#include "room/item_key.h"

#include <gtest/gtest.h>

#include "room/room_paths.h"

namespace velmora::room {
namespace {

// A leading number goes only when a dot and a space follow it, and only once: "1. 2. 开场" keeps "2.
// 开场". The digits themselves may be missing. Dot names are tested after that step, so "1. .."
// still ends as 未命名. U+0085 takes two bytes yet becomes one underscore. The literal is split
// because a hex escape would otherwise swallow the letter after it.
TEST(ItemKey, FolderNamesFromTitles) {
  struct Case {
    const char* title;
    const char* folder;
  };
  for (const Case& c : std::initializer_list<Case>{{"0003. 开场", "开场"},
                                                  {"3.开场", "3.开场"},
                                                  {"x2. 开场", "x2. 开场"},
                                                  {". 开场", "开场"},
                                                  {"1. 2. 开场", "2. 开场"},
                                                  {"a/b:c", "a_b_c"},
                                                  {"///", "___"},
                                                  {"   ", "未命名"},
                                                  {"a\x01" "b\xC2\x85" "c,d", "a_b_c_d"},
                                                  {".", "未命名"},
                                                  {"..", "未命名"},
                                                  {"1. ..", "未命名"},
                                                  {" .. ", "未命名"},
                                                  {"..a", "..a"}})
    EXPECT_EQ(desired_section_dir(c.title), c.folder) << c.title;
}

TEST(ItemKey, LabelsParse) {
  EXPECT_EQ(parse_self_control("  同时全部显示 "), 2);
  EXPECT_EQ(parse_self_control("点击显示"), 0);
  // An unknown label gives 0, the same value as 点击显示, so a caller cannot tell the two apart.
  EXPECT_EQ(parse_self_control("别的"), 0);
  EXPECT_EQ(parse_self_control("逐个自动全部显示"), 4);
  EXPECT_EQ(parse_when_next_show("不再显示"), 1);
  // Here an empty label falls back to 1, the value of 不再显示, not to 0.
  EXPECT_EQ(parse_when_next_show(""), 1);
  EXPECT_EQ(parse_when_next_show(" 仍然显示 "), 0);
}

TEST(ItemKey, KeysUseTheMainFileOrTheDescription) {
  Item by_desc;
  by_desc.desc = "  欢迎 ";
  // Only the first entry counts as the main file. It is empty, so the key uses the trimmed
  // description behind "§" even though a.mp3 follows.
  by_desc.files = {"", "a.mp3"};
  EXPECT_TRUE(item_key_uses_desc(by_desc));
  EXPECT_EQ(format_item_key("开场", by_desc), "开场/§欢迎");
  Item by_file = by_desc;
  // The copied description is still set; a main file with a name takes precedence over it.
  by_file.files = {"pic.png"};
  EXPECT_EQ(format_item_key("开场", by_file), "开场/pic.png");
  EXPECT_EQ(format_item_key("开场", Item{}), "开场/");
}

TEST(ItemKey, LookupByHotkeyThenKeyOverEnabledItems) {
  std::vector<Section> secs(3);
  secs[0].path = "A";
  secs[0].items.resize(2);
  secs[0].items[0].files = {"Logo.png"};
  secs[0].items[0].hotkey = "x";
  secs[0].items[1].files = {"b.png"};
  secs[0].items[1].hotkey = "CTRL+1";
  secs[1].path = "B";
  secs[1].items.resize(1);
  secs[1].items[0].hotkey = "A/logo.png";  // an exact hotkey beats an earlier key match
  secs[1].items[0].files = {"c.png"};
  secs[2].path = "C";
  secs[2].enabled = false;
  secs[2].items.resize(1);
  secs[2].items[0].files = {"d.png"};
  secs[2].items[0].hotkey = "k";

  EXPECT_EQ(find_item_by_key(secs, "A/logo.png"), (ItemAddress{1, 0}));
  // No hotkey has these bytes, so the key pass answers, and that pass ignores case.
  EXPECT_EQ(find_item_by_key(secs, "a/LOGO.PNG"), (ItemAddress{0, 0}));
  EXPECT_EQ(find_item_by_key(secs, "ctrl+1"), std::nullopt);  // hotkeys match case-sensitively
  EXPECT_EQ(find_item_by_key(secs, "CTRL+1"), (ItemAddress{0, 1}));
  EXPECT_EQ(find_item_by_key(secs, ""), std::nullopt);
  EXPECT_EQ(find_item_by_key(secs, "k"), std::nullopt);
  EXPECT_EQ(find_item_by_key(secs, "C/d.png"), std::nullopt);
  // The exact lookup does not look at the enabled flags, so it reaches an item in a disabled
  // section.
  EXPECT_EQ(find_item_by_exact_key(secs, "C/d.png"), (ItemAddress{2, 0}));
  // A disabled item drops out of the hotkey pass as well, while its exact key, compared byte by
  // byte, still finds it.
  secs[0].items[1].enabled = false;
  EXPECT_EQ(find_item_by_key(secs, "CTRL+1"), std::nullopt);
  EXPECT_EQ(find_item_by_exact_key(secs, "A/b.png"), (ItemAddress{0, 1}));
  EXPECT_EQ(find_item_by_exact_key(secs, "a/b.png"), std::nullopt);
}

// Markers as the editor writes them name an item by its file name without
// the extension, its file name or its description; these resolve after
// hotkeys and item keys, over enabled items only, first in room order.
TEST(ItemKey, NamesResolveAfterHotkeysAndKeys) {
  std::vector<Section> secs(3);
  secs[0].path = "A";
  secs[0].items.resize(4);
  secs[0].items[0].files = {"Logo.png"};
  secs[0].items[1].files = {"intro.final.mp4", "intro.final.txt"};
  secs[0].items[2].desc = "  抽奖 ";
  secs[0].items[3].files = {".hidden"};
  secs[1].path = "B";
  secs[1].items.resize(3);
  secs[1].items[0].files = {"c.png"};
  secs[1].items[0].hotkey = "intro.final";  // a hotkey beats an earlier name
  secs[1].items[1].files = {"Logo.jpg"};    // same stem as A's logo: the first wins
  secs[1].items[2].files = {"off.png"};
  secs[1].items[2].enabled = false;
  secs[2].path = "C";
  secs[2].enabled = false;
  secs[2].items.resize(1);
  secs[2].items[0].files = {"d.png"};

  struct Case {
    const char* ref;
    std::optional<ItemAddress> at;
  };
  // A description is trimmed before the comparison but the reference is not, so only the bare 抽奖
  // matches. Case is ignored for a key ("a/logo.png") but not for a name ("logo").
  const Case cases[] = {
      {"Logo", ItemAddress{0, 0}},
      {"Logo.png", ItemAddress{0, 0}},
      {"Logo.jpg", ItemAddress{1, 1}},
      {"logo", std::nullopt},  // names are exact bytes
      {"intro.final", ItemAddress{1, 0}},
      {"intro.final.mp4", ItemAddress{0, 1}},
      {"intro", std::nullopt},  // only the last extension goes
      {"抽奖", ItemAddress{0, 2}},
      {"  抽奖 ", std::nullopt},
      {".hidden", ItemAddress{0, 3}},
      {"c", ItemAddress{1, 0}},
      {"off", std::nullopt},  // disabled item
      {"d", std::nullopt},    // disabled section
      {"a/logo.png", ItemAddress{0, 0}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_item_by_key(secs, c.ref), c.at) << c.ref;

  // One section, enabled or not, by the same passes.
  EXPECT_EQ(find_item_in_section("B", secs[1].items, "off"), 2u);
  EXPECT_EQ(find_item_in_section("B", secs[1].items, "intro.final"), 0u);
  // The folder passed in forms the key, so this matches B/Logo.jpg at index 1 of the given list.
  EXPECT_EQ(find_item_in_section("B", secs[1].items, "b/LOGO.JPG"), 1u);
  EXPECT_EQ(find_item_in_section("C", secs[2].items, "d"), 0u);
  EXPECT_EQ(find_item_in_section("C", secs[2].items, "Logo"), std::nullopt);
}

TEST(ItemKey, DerivedFilePaths) {
  // Only the last extension is replaced. A leading dot does not start one, so .profile gains .txt
  // instead of losing its name.
  EXPECT_EQ(derived_file_path("/d", "video.final.mp4", "txt"), std::filesystem::path("/d/video.final.txt"));
  EXPECT_EQ(derived_file_path("/d", "noext", "srt"), std::filesystem::path("/d/noext.srt"));
  EXPECT_EQ(derived_file_path("/d", ".profile", "txt"), std::filesystem::path("/d/.profile.txt"));
  EXPECT_EQ(derived_file_path("/d", "a/..", "txt"), std::nullopt);
  EXPECT_EQ(derived_file_path("/d", "", "txt"), std::nullopt);
}

TEST(RoomNames, UnsafeNamesAreRefused) {
  EXPECT_EQ(*check_room_name("  直播间2 "), "直播间2");
  EXPECT_EQ(check_room_name("   ").error(), "直播间名不能为空");
  for (const char* bad : {".", "..", "a/b", "a\\b", "a\nb", "a\x7f"}) {
    auto r = check_room_name(bad);
    // The result must be known to hold no value before error() is read.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("直播间名不合法：")) << r.error();
  }
}

}  // namespace
}  // namespace velmora::room
