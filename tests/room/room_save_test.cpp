#include "room/room_save.h"

#include <gtest/gtest.h>

#include "lib/json_value.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::tree;
using testing::write;

const std::string kU = "\x01";
const std::string kJsonU = "\\u0001";  // U+0001 as the JSON file writes it

// A room with two sections 开场 and 产品 whose items link to each other, a
// saved state per item and saved cue positions naming both folders.
class RoomSave : public ::testing::Test {
 protected:
  void SetUp() override {
    write(room() / "开场" / "a.png", "a");
    write(room() / "产品" / "b.png", "b");
    write(outline_path(ws.str(), "r"),
          "# x\n\n## 1. 开场\n@path:开场\n@keys:\n\t1=甲,k1,a.png,拉起:产品/b.png,消失排斥:产品/b.png|k9\n\n"
          "## 2. 产品\n@path:产品\n@keys:\n\t1=乙,k2,b.png,排斥:开场/a.png,消失拉起:开场/a.png\n\n");
    write(cue_geometry_path(ws.str(), "r"),
          "{\n  \"entries\": [\n    {\n      \"cue_key\": \"拉起" + kJsonU + "开场/a.png" + kJsonU +
              "产品/b.png\",\n      \"label\": \"l\",\n      \"pos\": null,\n      \"size\": null\n    },\n"
              "    {\n      \"cue_key\": \"产品" + kJsonU + "__script__" + kJsonU + "产品/b.png" + kJsonU +
              "0\",\n      \"label\": \"\",\n      \"pos\": null,\n      \"size\": null\n    }\n  ]\n}");
    states["开场/a.png"].pos = {{1, 2}};
    states["产品/b.png"].size = {{3, 4}};
    save_state_json(ws.str(), "r", states);
  }
  fs::path room() const { return room_dir(ws.str(), "r"); }
  // The editor's answer: the sections as read, retitled and reordered.
  std::vector<Section> edited() {
    auto secs = parse_room_outline(ws.str(), "r").sections;
    std::swap(secs[0], secs[1]);
    secs[0].title = "1. 新品";  // was 产品
    secs[1].title = "2. 开场白";  // was 开场
    return secs;
  }
  TempDir ws;
  MaterialStates states;
};

TEST_F(RoomSave, RetitlingAndReorderingRenamesAndRekeysEverything) {
  auto secs = edited();
  ASSERT_TRUE(sync_room_folders(ws.str(), "r", secs, states));
  ASSERT_TRUE(write_room_outline(ws.str(), "r", secs));

  EXPECT_EQ(slurp(room() / "新品" / "b.png"), "b");
  EXPECT_EQ(slurp(room() / "开场白" / "a.png"), "a");
  EXPECT_FALSE(fs::exists(room() / "开场"));
  EXPECT_FALSE(fs::exists(room() / "产品"));

  auto saved = load_room_state(ws.str(), "r");
  EXPECT_EQ(saved, states);
  EXPECT_EQ(saved.at("开场白/a.png").pos, (std::pair<int32_t, int32_t>{1, 2}));
  EXPECT_EQ(saved.at("新品/b.png").size, (std::pair<int32_t, int32_t>{3, 4}));

  auto back = parse_room_outline(ws.str(), "r").sections;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].path, "新品");
  EXPECT_EQ(back[0].items[0].exclude, std::vector<std::string>{"开场白/a.png"});
  EXPECT_EQ(back[0].items[0].pull_on_hide, std::vector<std::string>{"开场白/a.png"});
  EXPECT_EQ(back[1].items[0].pull, std::vector<std::string>{"新品/b.png"});
  EXPECT_EQ(back[1].items[0].exclude_on_hide, (std::vector<std::string>{"新品/b.png", "k9"}));

  auto geometry = json::parse_strict(slurp(cue_geometry_path(ws.str(), "r")));
  ASSERT_TRUE(geometry);
  const auto& entries = geometry->find("entries")->items();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].find("cue_key")->as_string(), "拉起" + kU + "开场白/a.png" + kU + "新品/b.png");
  EXPECT_EQ(entries[0].find("label")->as_string(), "l");
  EXPECT_EQ(entries[1].find("cue_key")->as_string(), "新品" + kU + "__script__" + kU + "新品/b.png" + kU + "0");
}

TEST_F(RoomSave, AFailureAtAnyStageLeavesEveryFolderAndFileAsBefore) {
  const auto before = tree(room());
  const MaterialStates states_before = states;
  for (const char* stage : {"__probe_", "__rntmp_", "target"}) {
    RenameDirFn failing = [&](const fs::path& from, const fs::path& to) -> Status {
      const std::string f = from.filename().string(), t = to.filename().string();
      // "target": the second pair's move from its temporary name to 开场白.
      bool hit = std::string(stage) == "target" ? f == "__rntmp_1__" && t == "开场白"
                                                : t.starts_with(std::string(stage) + "1");
      if (hit) return fail("Device or resource busy");
      return rename_dir(from, to);
    };
    auto secs = edited();
    auto r = sync_room_folders(ws.str(), "r", secs, states, failing);
    EXPECT_FALSE(r) << stage;
    EXPECT_EQ(tree(room()), before) << stage;
    EXPECT_EQ(states, states_before) << stage;
  }
}

TEST(RoomSaveInput, ACommaInADescriptionIsRefusedBeforeAnything) {
  SectionDto dto;
  dto.title = "开场";
  dto.items.resize(1);
  dto.items[0].desc = "你好,世界";
  auto r = sections_from_dtos({dto});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "素材描述不能含逗号：「你好,世界」（小节「开场」）");
  dto.items[0].desc = "你好，世界";  // the full-width comma is fine
  EXPECT_TRUE(sections_from_dtos({dto}));
}

}  // namespace
}  // namespace velmora::room
