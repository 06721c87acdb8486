#include "room/room_save.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/json_value.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "fakes/temp_dir.h"
#include "room/text_util.h"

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
  ASSERT_TRUE(save_room_files(ws.str(), "r", secs, states));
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
    auto r = save_room_files(ws.str(), "r", secs, states, failing);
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

namespace velmora::room {
namespace {

// Three sections as the editor sends them; each case changes one field.
std::vector<SectionDto> three_sections() {
  std::vector<SectionDto> dtos(3);
  const char* titles[] = {"1. 开场", "2. 产品", "3. 结尾"};
  for (size_t s = 0; s < 3; ++s) {
    dtos[s].title = titles[s];
    dtos[s].script = "第" + std::to_string(s + 1) + "段讲稿";
    dtos[s].self_control = "点击显示";
    dtos[s].when_next_show = "不再显示";
    dtos[s].items.resize(1);
    dtos[s].items[0].desc = "图";
    dtos[s].items[0].hotkey = "ctrl+shift+" + std::to_string(s + 1);
    dtos[s].items[0].files = {"a" + std::to_string(s) + ".png"};
  }
  return dtos;
}

struct GuardCase {
  const char* name;
  std::function<void(std::vector<SectionDto>&)> edit;
  const char* refusal;  // nullptr: the save must round-trip faithfully
};

TEST(OutlineReadBackGuard, EachHazardIsRefusedByNameOrRoundTrips) {
  const GuardCase cases[] = {
      {"two urls in two scripts",
       [](auto& d) {
         d[1].script = "看 https://a.example";
         d[2].script = "再看 https://b.example";
       },
       "第2节「2. 产品」的讲稿含有会被当作注释的「//」"},
      {"one url alone", [](auto& d) { d[1].script = "看 https://a.example 就好"; }, nullptr},
      {"a comment pair inside one script", [](auto& d) { d[0].script = "a //旁注// b"; },
       "第1节「1. 开场」的讲稿含有会被当作注释的「//」"},
      {"line break in a description", [](auto& d) { d[0].items[0].desc = "上\n下"; },
       "第1节「1. 开场」第1项素材「上\n下」的描述含有换行"},
      {"line break in a title", [](auto& d) { d[2].title = "3. 结\n尾"; }, "第3节「3. 结\n尾」的标题含有换行"},
      {"blank title", [](auto& d) { d[1].title = "  "; }, "第2节的标题为空"},
      {"script line that is a heading", [](auto& d) { d[0].script = "开头\n## 不是标题"; },
       "第1节「1. 开场」的讲稿第2行「## 不是标题」会被当作小节标题"},
      {"script line that is a directive", [](auto& d) { d[1].script = "  @path:别处"; },
       "第2节「2. 产品」的讲稿第1行「@path:别处」会被当作指令「@path:」"},
      {"hotkey on the comma key", [](auto& d) { d[0].items[0].hotkey = "ctrl+,"; },
       "第1节「1. 开场」第1项素材「图」的快捷键「ctrl+,」含有逗号，大纲会把它拆开"},
      {"comma in an entry sound", [](auto& d) { d[2].items[0].sfx_in = "a.mp3,b.mp3"; },
       "第3节「3. 结尾」第1项素材「图」的入场音效「a.mp3,b.mp3」含有逗号，大纲会把它拆开"},
      {"comma in an exit sound", [](auto& d) { d[2].items[0].sfx_out = "x,y"; },
       "第3节「3. 结尾」第1项素材「图」的出场音效「x,y」含有逗号，大纲会把它拆开"},
      {"comma in a description", [](auto& d) { d[1].items[0].desc = "你好,世界"; },
       "素材描述不能含逗号：「你好,世界」（小节「2. 产品」）"},
      {"bar inside one reference", [](auto& d) { d[0].items[0].pull = {"产品/a|b.png"}; },
       "第1节「1. 开场」第1项素材「图」的拉起「产品/a|b.png」含有「|」，大纲会把它拆成两个引用"},
      {"file name that is an option word", [](auto& d) { d[0].items[0].files.push_back("循环"); },
       "第1节「1. 开场」第1项素材「图」的文件名「循环」会被当作选项"},
      {"empty main file name", [](auto& d) { d[0].items[0].files = {"", "x.mp3"}; },
       "第1节「1. 开场」第1项素材「图」的文件列表含有空文件名"},
      {"white space the reader trims", [](auto& d) {
         d[0].items[0].desc = "  图  ";
         d[0].script = "  缩进的一行\n\n\n第二段  \n\n";
         d[1].items[0].pull = {" 开场/a0.png ", "  "};
         d[2].items[0].sfx_in = "";
       },
       nullptr},
      {"everything else an item can hold", [](auto& d) {
         auto& it = d[1].items[0];
         it.muted = true;
         it.loop_play = true;
         it.restart_on_show = false;
         it.pull = {"开场/a0.png", "ctrl+shift+3"};
         it.exclude_on_hide = {"结尾/a2.png"};
         it.linked = false;
         it.anim_id = 7;
         it.subtitle = false;
         it.sfx_out = "叮.mp3";
         it.enabled = false;
         d[1].come_in_key = "ctrl+shift+k";
         d[1].enabled = false;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir ws;
    auto dtos = three_sections();
    c.edit(dtos);
    auto secs = sections_from_dtos(dtos);
    if (c.refusal) {
      ASSERT_FALSE(secs) << c.name;
      EXPECT_EQ(secs.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(secs) << c.name << ": " << secs.error();
    MaterialStates states;
    fs::create_directories(room_dir(ws.str(), "r"));
    ASSERT_TRUE(save_room_files(ws.str(), "r", *secs, states)) << c.name;
    ASSERT_TRUE(write_room_outline(ws.str(), "r", *secs)) << c.name;
    auto back = parse_room_outline(ws.str(), "r").sections;
    ASSERT_EQ(back.size(), 3u) << c.name;
    for (size_t s = 0; s < 3; ++s) {
      EXPECT_EQ(back[s].title, secs->at(s).title) << c.name;
      EXPECT_EQ(back[s].path, secs->at(s).path) << c.name;
      EXPECT_EQ(back[s].come_in_key, secs->at(s).come_in_key) << c.name;
      EXPECT_EQ(back[s].enabled, secs->at(s).enabled) << c.name;
      ASSERT_EQ(back[s].items.size(), 1u) << c.name;
      const Item& want = secs->at(s).items[0];
      const Item& got = back[s].items[0];
      EXPECT_EQ(got.desc, std::string(trim_unicode_space(want.desc))) << c.name;
      EXPECT_EQ(got.hotkey, want.hotkey) << c.name;
      EXPECT_EQ(got.files, want.files) << c.name;
      EXPECT_EQ(got.muted, want.muted) << c.name;
      EXPECT_EQ(got.anim_id, want.anim_id) << c.name;
      EXPECT_EQ(got.sfx_out, want.sfx_out) << c.name;
      EXPECT_EQ(got.linked, want.linked) << c.name;
      EXPECT_EQ(got.enabled, want.enabled) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::room

namespace velmora::room {
namespace {

// A scratch folder left by a crash before the journal existed is never taken
// as a section's folder: the saves after it keep working.
TEST(RoomSaveRecovery, AScratchFolderIsNeverAdopted) {
  TempDir ws;
  const fs::path room = room_dir(ws.str(), "r");
  write(room / "__rntmp_0__" / "a.png", "a");
  write(room / "__probe_1__" / "a.png", "a");
  std::vector<Section> secs(1);
  secs[0].title = "开场";
  secs[0].path = "开场";
  secs[0].items.resize(1);
  secs[0].items[0].files = {"a.png"};
  MaterialStates states;
  // The section's folder is missing; only the scratch folders hold its file.
  ASSERT_TRUE(save_room_files(ws.str(), "r", secs, states));
  EXPECT_EQ(secs[0].path, "开场");
  EXPECT_TRUE(fs::is_empty(room / "开场"));
  write(room / "开场" / "a.png", "mine");
  for (const char* title : {"开场", "开场白", "开场"}) {
    secs[0].title = title;
    ASSERT_TRUE(save_room_files(ws.str(), "r", secs, states)) << title;
    EXPECT_EQ(secs[0].path, title);
    EXPECT_EQ(slurp(room / title / "a.png"), "mine");
  }
  EXPECT_EQ(slurp(room / "__rntmp_0__" / "a.png"), "a");  // left as it was
}

}  // namespace
}  // namespace velmora::room

namespace velmora::room {
namespace {

// Two sections in one folder (a hand-written outline, or a new section with an
// existing title): retitling one never carries the other's files or states
// off. The retitled section gets a fresh folder with copies of its own items'
// files (main files and same-stem companions); a stray folder of the wanted
// name, as a crash before an outline write can leave, is numbered around.
TEST(RoomSaveSharedFolder, RetitlingOneOfTwoSectionsSharingAFolderLeavesTheOther) {
  TempDir ws;
  const fs::path room = room_dir(ws.str(), "r");
  write(room / "开场" / "a.png", "a");
  write(room / "开场" / "a.txt", "a words");
  write(room / "开场" / "b.png", "b");
  write(room / "开场" / "b.txt", "b words");
  write(room / "开场" / "c.png", "c");
  write(room / "产品" / "old.png", "stray");
  write(cue_geometry_path(ws.str(), "r"),
        "{\n  \"entries\": [\n    {\n      \"cue_key\": \"拉起" + kJsonU + "开场/a.png" + kJsonU +
            "开场/b.png\",\n      \"label\": \"l\",\n      \"pos\": null,\n      \"size\": null\n    },\n"
            "    {\n      \"cue_key\": \"开场" + kJsonU + "__script__" + kJsonU + "开场/b.png" + kJsonU +
            "0\",\n      \"label\": \"\",\n      \"pos\": null,\n      \"size\": null\n    }\n  ]\n}");
  std::vector<Section> secs(2);
  for (int s = 0; s < 2; ++s) {
    secs[s].title = "开场";
    secs[s].path = "开场";
    secs[s].items.resize(1);
    secs[s].items[0].files = {s == 0 ? "a.png" : "b.png"};
  }
  secs[0].items[0].pull = {"开场/b.png"};
  secs[1].items[0].exclude = {"开场/a.png"};
  MaterialStates states;
  states["开场/a.png"].pos = {{1, 1}};
  states["开场/b.png"].pos = {{2, 2}};
  save_state_json(ws.str(), "r", states);
  const auto other_before = states.at("开场/a.png");
  secs[1].title = "产品";
  ASSERT_TRUE(save_room_files(ws.str(), "r", secs, states));

  // The shared folder is whole and in place, the stray folder untouched.
  EXPECT_EQ(slurp(room / "开场" / "a.png"), "a");
  EXPECT_EQ(slurp(room / "开场" / "a.txt"), "a words");
  EXPECT_EQ(slurp(room / "开场" / "b.png"), "b");
  EXPECT_EQ(slurp(room / "开场" / "b.txt"), "b words");
  EXPECT_EQ(slurp(room / "开场" / "c.png"), "c");
  EXPECT_EQ(tree(room / "产品"), (std::map<std::string, std::string>{{"old.png", "stray"}}));
  // The fresh folder holds copies of the retitled section's own files only.
  EXPECT_EQ(tree(room / "产品_2"), (std::map<std::string, std::string>{{"b.png", "b"}, {"b.txt", "b words"}}));

  EXPECT_EQ(states.at("开场/a.png"), other_before);
  EXPECT_EQ(states.at("产品_2/b.png").pos, (std::pair<int32_t, int32_t>{2, 2}));
  EXPECT_FALSE(states.count("开场/b.png"));
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(load_room_state(ws.str(), "r"), states);
  const std::string geometry = slurp(cue_geometry_path(ws.str(), "r"));
  EXPECT_NE(geometry.find("拉起" + kJsonU + "开场/a.png" + kJsonU + "产品_2/b.png"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("产品_2" + kJsonU + "__script__" + kJsonU + "产品_2/b.png"), std::string::npos) << geometry;

  auto back = parse_room_outline(ws.str(), "r").sections;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].path, "开场");
  EXPECT_EQ(back[0].items[0].pull, std::vector<std::string>{"产品_2/b.png"});
  EXPECT_EQ(back[1].path, "产品_2");
  EXPECT_EQ(back[1].title, "产品");
  EXPECT_EQ(back[1].items[0].exclude, std::vector<std::string>{"开场/a.png"});
  EXPECT_EQ(back, secs);  // a reload gives the room as saved
  EXPECT_FALSE(fs::exists(save_journal_path(ws.str(), "r")));

  // A second save of the reloaded room changes nothing.
  const auto files_before = tree(room);
  const MaterialStates states_before = states;
  ASSERT_TRUE(save_room_files(ws.str(), "r", back, states));
  EXPECT_EQ(tree(room), files_before);
  EXPECT_EQ(states, states_before);
}

// A crash after the copy was made but before the outline named it: the next
// load gives the old room back, no scratch folder stays, and the save then
// succeeds.
TEST(RoomSaveSharedFolder, ACrashDuringTheCopyLeavesTheOldRoom) {
  TempDir ws;
  const fs::path room = room_dir(ws.str(), "r");
  write(room / "开场" / "a.png", "a");
  write(room / "开场" / "b.png", "b");
  std::vector<Section> secs(2);
  for (int s = 0; s < 2; ++s) {
    secs[s].title = "开场";
    secs[s].path = "开场";
    secs[s].items.resize(1);
    secs[s].items[0].files = {s == 0 ? "a.png" : "b.png"};
  }
  ASSERT_TRUE(write_room_outline(ws.str(), "r", secs));
  MaterialStates states;
  states["开场/b.png"].pos = {{2, 2}};
  save_state_json(ws.str(), "r", states);
  const auto files_before = tree(room);

  // The crash: a phase-1 journal naming a finished scratch copy.
  write(save_journal_path(ws.str(), "r"),
        "{\"phase\":1,\"scratch_base\":0,\"renames\":[],\"copies\":[[\"开场\",\"产品\"]],"
        "\"outline\":\"x\",\"states\":\"{}\",\"cue_geometry\":null}");
  write(room / copy_dir_name(0) / "b.png", "b");
  recover_interrupted_save(ws.str(), "r");
  EXPECT_EQ(tree(room), files_before);
  EXPECT_FALSE(is_save_scratch_name("产品"));
  EXPECT_TRUE(is_save_scratch_name(copy_dir_name(7)));

  secs[1].title = "产品";
  ASSERT_TRUE(save_room_files(ws.str(), "r", secs, states));
  EXPECT_EQ(secs[1].path, "产品");
  EXPECT_EQ(slurp(room / "产品" / "b.png"), "b");
  EXPECT_EQ(slurp(room / "开场" / "b.png"), "b");
  EXPECT_EQ(states.at("产品/b.png").pos, (std::pair<int32_t, int32_t>{2, 2}));
  EXPECT_EQ(parse_room_outline(ws.str(), "r").sections, secs);
}

}  // namespace
}  // namespace velmora::room

namespace velmora::room {
namespace {

// A process that dies at a rename: thrown from the rename seam, it leaves the
// disk as a kill at that moment would.
struct Crash {};

bool scratch_left(const fs::path& room) {
  for (const auto& e : fs::directory_iterator(room))
    if (is_save_scratch_name(e.path().filename().string())) return true;
  return false;
}

// A move of phase two fails because a folder appeared at its target. A crash
// in the roll-back, or before the failing move with the folder still in the
// way of the recovery, gives the old room back whole: no scratch folder, the
// new outline never written, the folder in the way untouched.
TEST_F(RoomSave, ACrashWhileASaveRollsBackGivesTheOldRoom) {
  const auto before = tree(room());
  struct Case {
    const char* name;
    bool crash_before_failing_move;  // else: crash at the first undo
  };
  for (const Case& c : {Case{"crash at the first undo", false}, Case{"crash before the failing move", true}}) {
    SCOPED_TRACE(c.name);
    RenameDirFn racing = [&](const fs::path& from, const fs::path& to) -> Status {
      const std::string f = from.filename().string(), t = to.filename().string();
      if (f == "__rntmp_1__" && t == "开场白") {
        if (c.crash_before_failing_move) throw Crash{};
        fs::create_directories(to);  // another program, just now
      }
      if (f == "新品" && t == "__rntmp_0__") throw Crash{};
      return rename_dir(from, to);
    };
    auto secs = edited();
    EXPECT_THROW((void)save_room_files(ws.str(), "r", secs, states, racing), Crash);
    EXPECT_TRUE(fs::exists(save_journal_path(ws.str(), "r")));
    if (c.crash_before_failing_move) fs::create_directories(room() / "开场白");  // in the way of the recovery

    recover_interrupted_save(ws.str(), "r");
    auto after = before;
    after["开场白"] = "<dir>";
    EXPECT_EQ(tree(room()), after);
    EXPECT_FALSE(scratch_left(room()));
    fs::remove(room() / "开场白");
  }
}

// Recovery never leaves a folder under a scratch name: when its old name is
// taken by now, what took it is not the section's (the outline names only the
// folder), so that goes to the next free numbered name and the folder home.
TEST(RoomSaveRecovery, AFolderWhoseOldNameIsTakenGoesHomeAndTheNewcomerAside) {
  TempDir ws;
  const fs::path room = room_dir(ws.str(), "r");
  write(room / "__rntmp_0__" / "a.png", "a");
  write(room / "开场" / "x.png", "someone else's");
  write(room / "开场_2" / "y.png", "also taken");
  write(save_journal_path(ws.str(), "r"),
        "{\"phase\":1,\"scratch_base\":0,\"renames\":[[\"开场\",\"产品\"]],\"copies\":[],"
        "\"outline\":\"x\",\"states\":\"{}\",\"cue_geometry\":null}");
  recover_interrupted_save(ws.str(), "r");
  EXPECT_EQ(tree(room), (std::map<std::string, std::string>{{"开场", "<dir>"},
                                                            {"开场/a.png", "a"},
                                                            {"开场_2", "<dir>"},
                                                            {"开场_2/y.png", "also taken"},
                                                            {"开场_3", "<dir>"},
                                                            {"开场_3/x.png", "someone else's"}}));
}

// Every item of a fresh load has its files in its section's folder.
void expect_every_item_found(const std::string& ws) {
  const Room loaded = load_room_outline(ws, "r");
  ASSERT_EQ(loaded.sections.size(), 2u);
  for (const auto& sec : loaded.sections)
    for (const auto& it : sec.items)
      for (const auto& f : it.files)
        EXPECT_TRUE(fs::is_regular_file(room_dir(ws, "r") / sec.path / f)) << sec.path << "/" << f;
}

// Another program makes a folder under a name the save has just vacated, at
// every step that vacates one: the lock probe, phase one, phase two, and a
// crash whose recovery rolls back. The roll-back puts the section's own folder
// back under its name and moves the newcomer aside, a fresh load lists every
// item, and the answer says exactly that.
TEST_F(RoomSave, AFolderAppearingAtAVacatedNameIsMovedAsideAndTheAnswerSaysSo) {
  const auto before = tree(room());
  const MaterialStates states_before = states;
  const std::string outline_before = slurp(outline_path(ws.str(), "r"));
  struct Case {
    const char* name;
    std::string vacating_to;  // the newcomer appears once 产品 left for this name
    std::function<bool(const std::string& from, const std::string& to)> fail_at;  // then this rename fails
    bool crash = false;       // ...or the process dies there
  };
  const std::vector<Case> cases = {
      {"lock probe", "__probe_0__", [](auto&, auto&) { return false; }},
      {"phase one", "__rntmp_0__", [](auto& f, auto& t) { return f == "开场" && t == "__rntmp_1__"; }},
      {"phase two", "__rntmp_0__", [](auto& f, auto& t) { return f == "__rntmp_1__" && t == "开场白"; }},
      {"recovery after a crash", "__rntmp_0__", [](auto& f, auto& t) { return f == "开场" && t == "__rntmp_1__"; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenameDirFn racing = [&](const fs::path& from, const fs::path& to) -> Status {
      const std::string f = from.filename().string(), t = to.filename().string();
      if (c.fail_at(f, t)) {
        if (c.crash) throw Crash{};
        return fail("Device or resource busy");
      }
      Status st = rename_dir(from, to);
      if (st && f == "产品" && t == c.vacating_to) write(from / "x.png", "someone else's");
      return st;
    };
    auto secs = edited();
    std::string answer;
    if (c.crash) {
      EXPECT_THROW((void)save_room_files(ws.str(), "r", secs, states, racing), Crash);
      recover_interrupted_save(ws.str(), "r");
    } else {
      auto r = save_room_files(ws.str(), "r", secs, states, racing);
      ASSERT_FALSE(r);
      answer = r.error();
    }
    auto after = before;
    after["产品_2"] = "<dir>";
    after["产品_2/x.png"] = "someone else's";
    EXPECT_EQ(tree(room()), after);
    EXPECT_EQ(states, states_before);
    EXPECT_EQ(slurp(outline_path(ws.str(), "r")), outline_before);
    expect_every_item_found(ws.str());
    if (!c.crash) {
      EXPECT_NE(answer.find("目录名"), std::string::npos) << answer;
      EXPECT_NE(answer.find("原名「产品」处新出现了一个不属于任何小节的文件夹，已把它移到「产品_2」，小节的文件夹已放回「产品」"),
                std::string::npos)
          << answer;
      EXPECT_EQ(answer.find("未能全部撤回"), std::string::npos) << answer;
    }
    fs::remove_all(room() / "产品_2");
  }
}

// 开场 takes the title of 产品, which is retitled: another program makes a
// folder at 产品 once that folder left for its temporary name, so 开场's move
// there fails. The roll-back moves the newcomer aside and puts 产品's own
// folder back under its name: the answer names what was moved and does not
// tell the operator to move 「产品」 (that is the section's own folder now).
TEST_F(RoomSave, ANameTakenDuringTheSaveIsToldAsMovedAsideNotAsInTheWay) {
  const auto before = tree(room());
  RenameDirFn racing = [&](const fs::path& from, const fs::path& to) -> Status {
    Status st = rename_dir(from, to);
    if (st && from.filename() == "产品" && to.filename().string().starts_with("__rntmp_"))
      write(from / "x.png", "someone else's");
    return st;
  };
  auto secs = parse_room_outline(ws.str(), "r").sections;
  secs[0].title = "1. 产品";  // was 开场
  secs[1].title = "2. 新品";  // was 产品
  auto r = save_room_files(ws.str(), "r", secs, states, racing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "目录「开场」无法改名为「产品」：那里新出现了一个不属于任何小节的文件夹。已全部撤回、目录名未改"
            "（原名「产品」处新出现了一个不属于任何小节的文件夹，已把它移到「产品_2」，小节的文件夹已放回「产品」），"
            "请看过移开的内容后再保存。");
  auto after = before;
  after["产品_2"] = "<dir>";
  after["产品_2/x.png"] = "someone else's";
  EXPECT_EQ(tree(room()), after);
}

// When the newcomer cannot be moved either, the folder goes beside it and the
// answer no longer claims that everything was undone: it says where the
// folder is.
TEST_F(RoomSave, AFolderThatCannotGoHomeIsNamedInTheAnswer) {
  RenameDirFn racing = [&](const fs::path& from, const fs::path& to) -> Status {
    const std::string f = from.filename().string(), t = to.filename().string();
    if (f == "开场" && t == "__rntmp_1__") return fail("Device or resource busy");
    if (f == "产品" && t == "产品_2") return fail("Permission denied");  // the newcomer stays
    Status st = rename_dir(from, to);
    if (st && f == "产品" && t == "__rntmp_0__") write(from / "x.png", "someone else's");
    return st;
  };
  auto secs = edited();
  auto r = save_room_files(ws.str(), "r", secs, states, racing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "目录「开场」改名失败（很可能里面有文件正被其它程序打开）：Device or resource busy。未能全部撤回："
            "小节文件夹「产品」放不回原名（那里新出现了一个不属于任何小节的文件夹，移不开），现在名为「产品_2」，"
            "请把「产品」处的文件夹移走，再把「产品_2」改回「产品」。请先关闭该文件再重试。");
  EXPECT_EQ(slurp(room() / "产品_2" / "b.png"), "b");
  EXPECT_EQ(slurp(room() / "产品" / "x.png"), "someone else's");
  EXPECT_FALSE(fs::exists(save_journal_path(ws.str(), "r")));
}

// The default room: save it, delete its first section, give the second the
// first one's title. The deleted section's folder stays on disk; the save
// numbers around it and every later save succeeds without moving anything.
TEST(RoomSaveStaleFolders, RetitlingOntoADeletedSectionsTitleSaves) {
  TempDir ws;
  ensure_room_outline(ws.str(), "r");
  auto secs = parse_room_outline(ws.str(), "r").sections;
  ASSERT_EQ(secs.size(), 2u);
  MaterialStates states;
  ASSERT_TRUE(save_room_files(ws.str(), "r", secs, states));
  const fs::path room = room_dir(ws.str(), "r");
  write(room / secs[0].path / "上方固定图片.png", "p0");
  write(room / secs[1].path / "欢迎词.png", "p1");
  const std::string deleted_title = secs[0].title;
  secs.erase(secs.begin());
  secs[0].title = deleted_title;
  auto r = save_room_files(ws.str(), "r", secs, states);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(secs[0].path, "开场之前准备_2");
  EXPECT_EQ(slurp(room / "开场之前准备_2" / "欢迎词.png"), "p1");
  EXPECT_EQ(slurp(room / "开场之前准备" / "上方固定图片.png"), "p0");
  for (int round = 0; round < 3; ++round) {
    auto loaded = parse_room_outline(ws.str(), "r").sections;
    const auto files = tree(room);
    ASSERT_TRUE(save_room_files(ws.str(), "r", loaded, states)) << round;
    EXPECT_EQ(tree(room), files) << round;
  }

  // Two sections and a folder 丙 left by a deleted one: 甲 -> 乙 and 乙 -> 丙.
  TempDir ws2;
  const fs::path room2 = room_dir(ws2.str(), "r");
  write(room2 / "甲" / "a.png", "a");
  write(room2 / "乙" / "b.png", "b");
  write(room2 / "丙" / "c.png", "c");
  std::vector<Section> two(2);
  two[0].title = "乙";
  two[0].path = "甲";
  two[1].title = "丙";
  two[1].path = "乙";
  auto r2 = save_room_files(ws2.str(), "r", two, states);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(two[0].path, "乙");
  EXPECT_EQ(two[1].path, "丙_2");
  EXPECT_EQ(tree(room2).at("乙/a.png"), "a");
  EXPECT_EQ(tree(room2).at("丙_2/b.png"), "b");
  EXPECT_EQ(tree(room2).at("丙/c.png"), "c");
}

}  // namespace
}  // namespace velmora::room
