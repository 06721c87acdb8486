#include "room/section_dirs.h"

#include <gtest/gtest.h>

#include "room/room_paths.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::tree;
using testing::write;

Section section(const std::string& title, const std::string& path, const std::string& first_file = "") {
  Section s;
  s.title = title;
  s.path = path;
  if (!first_file.empty()) {
    Item it;
    it.files = {first_file};
    s.items.push_back(it);
  }
  return s;
}

MaterialState shown() {
  MaterialState s;
  s.visible = true;
  return s;
}

class SectionDirs : public ::testing::Test {
 protected:
  fs::path room() const { return room_dir(ws.str(), "r"); }
  void folder(const std::string& name, const std::string& file = "a.png") {
    write(room() / name / file, name + "/" + file);
  }
  TempDir ws;
};

TEST_F(SectionDirs, RetitleRenamesTheFolderAndRekeysStates) {
  folder("0001 开场");
  std::vector<Section> secs{section("0001 开场暖场", "0001 开场", "a.png")};
  MaterialStates states{{"0001 开场/a.png", shown()}, {"其它/b.png", MaterialState{}}};
  auto plan = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(*plan, (RenamePlan{{"0001 开场", "0001 开场暖场"}}));
  EXPECT_EQ(secs[0].path, "0001 开场暖场");
  EXPECT_EQ(slurp(room() / "0001 开场暖场" / "a.png"), "0001 开场/a.png");
  EXPECT_FALSE(fs::exists(room() / "0001 开场"));
  EXPECT_TRUE(states.at("0001 开场暖场/a.png").visible);
  EXPECT_TRUE(states.count("其它/b.png"));
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(SectionDirs, ExchangedTitlesExchangeFoldersWithoutNumbers) {
  folder("甲");
  folder("乙");
  std::vector<Section> secs{section("1. 乙", "甲"), section("2. 甲", "乙")};
  MaterialStates states{{"甲/a.png", shown()}};
  ASSERT_TRUE(sync_section_dir_names(ws.str(), "r", secs, states));
  EXPECT_EQ(secs[0].path, "乙");
  EXPECT_EQ(secs[1].path, "甲");
  EXPECT_EQ(slurp(room() / "乙" / "a.png"), "甲/a.png");
  EXPECT_EQ(slurp(room() / "甲" / "a.png"), "乙/a.png");
  EXPECT_TRUE(states.at("乙/a.png").visible);
  EXPECT_EQ(tree(room()).size(), 4u);  // no temporary folder left
}

TEST_F(SectionDirs, DuplicateTitlesAreNumberedAroundNamesThatStay) {
  folder("x");
  folder("y");
  folder("z");
  folder("同名");
  std::vector<Section> secs{section("同名", "x"), section("同名", "同名"), section("同名", "y"), section("同名", "z")};
  MaterialStates states;
  ASSERT_TRUE(sync_section_dir_names(ws.str(), "r", secs, states));
  EXPECT_EQ(secs[0].path, "同名_2");
  EXPECT_EQ(secs[1].path, "同名");
  EXPECT_EQ(secs[2].path, "同名_3");
  EXPECT_EQ(secs[3].path, "同名_4");
  EXPECT_EQ(slurp(room() / "同名_2" / "a.png"), "x/a.png");
}

TEST_F(SectionDirs, NewSectionsGetTheirFolderCreated) {
  fs::create_directories(room());
  std::vector<Section> secs{section("0002. 新节", "新节")};
  MaterialStates states;
  auto plan = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->empty());
  EXPECT_TRUE(fs::is_directory(room() / "新节"));
}

TEST_F(SectionDirs, MissingFolderRecoveryAdoptsOnlyAFreeFolder) {
  // Section 2's folder vanished; the folder of section 1 also holds a.png but is
  // section 1's own, so only "搬走了" may be adopted.
  folder("一");
  folder("搬走了");
  std::vector<Section> secs{section("一", "一", "a.png"), section("二", "二", "a.png")};
  MaterialStates states{{"搬走了/a.png", shown()}};
  ASSERT_TRUE(sync_section_dir_names(ws.str(), "r", secs, states));
  EXPECT_EQ(secs[0].path, "一");
  EXPECT_EQ(secs[1].path, "二");
  EXPECT_EQ(slurp(room() / "二" / "a.png"), "搬走了/a.png");
  EXPECT_EQ(slurp(room() / "一" / "a.png"), "一/a.png");
  EXPECT_TRUE(states.at("二/a.png").visible);

  // With no free folder holding the file, the section is left alone.
  TempDir ws2;
  write(room_dir(ws2.str(), "r") / "一" / "a.png", "x");
  std::vector<Section> only{section("一", "一", "a.png"), section("二", "二", "a.png")};
  ASSERT_TRUE(sync_section_dir_names(ws2.str(), "r", only, states));
  EXPECT_EQ(slurp(room_dir(ws2.str(), "r") / "一" / "a.png"), "x");
  EXPECT_TRUE(fs::is_directory(room_dir(ws2.str(), "r") / "二"));
}

TEST_F(SectionDirs, InjectedFailuresLeaveEveryFolderAsBefore) {
  struct Case {
    const char* fail_from;  // the rename from this name (any when empty) to `fail_to` fails
    const char* fail_to;
    const char* message_start;
    const char* named;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "__probe_1__", "以下小节目录里有文件正被其它程序打开、无法改名：", "乙"},
           {"", "__rntmp_1__", "目录「乙」改名失败（很可能里面有文件正被其它程序打开）：", "乙"},
           {"__rntmp_1__", "甲", "目录「甲」改名失败（很可能里面有文件正被其它程序打开）：", "甲"}}) {
    TempDir ws3;
    const fs::path room = room_dir(ws3.str(), "r");
    write(room / "甲" / "a.png", "甲");
    write(room / "乙" / "b.png", "乙");
    write(room / "丙" / "c.png", "丙");
    const auto before = tree(room);
    std::vector<Section> secs{section("乙", "甲"), section("甲", "乙"), section("丁", "丙")};
    MaterialStates states{{"甲/a.png", shown()}};
    const MaterialStates states_before = states;
    RenameDirFn failing = [&](const fs::path& from, const fs::path& to) -> Status {
      if ((*c.fail_from == 0 || from.filename() == c.fail_from) && to.filename() == c.fail_to) return fail("Device or resource busy");
      return rename_dir(from, to);
    };
    auto r = sync_section_dir_names(ws3.str(), "r", secs, states, failing);
    ASSERT_FALSE(r) << c.fail_to;
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    EXPECT_NE(r.error().find(c.named), std::string::npos);
    EXPECT_EQ(tree(room), before) << c.fail_to;
    EXPECT_EQ(states, states_before);
  }
}

// Something in the room folder that no section uses (a deleted section's
// folder, a file) is never replaced nor blocks a save: the target is numbered
// around it, and the next save keeps the numbered folder.
TEST_F(SectionDirs, AnUnrelatedEntryAtTheTargetIsNumberedAround) {
  folder("旧");
  fs::create_directories(room() / "新");  // empty, belongs to no section
  write(room() / "新_2", "a file");
  std::vector<Section> secs{section("新", "旧")};
  MaterialStates states{{"旧/a.png", shown()}};
  auto r = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(secs[0].path, "新_3");
  EXPECT_EQ(slurp(room() / "新_3" / "a.png"), "旧/a.png");
  EXPECT_TRUE(fs::is_empty(room() / "新"));
  EXPECT_EQ(slurp(room() / "新_2"), "a file");
  EXPECT_TRUE(states.at("新_3/a.png").visible);
  auto again = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(secs[0].path, "新_3");
}

// A folder that appears at a target after the plan was made (another
// program): the save is rolled back and the answer says what is in the way,
// not that a file is held open.
TEST_F(SectionDirs, AFolderAppearingAtTheTargetIsNamedInTheAnswer) {
  folder("旧");
  const auto before = tree(room());
  std::vector<Section> secs{section("新", "旧")};
  MaterialStates states;
  RenameDirFn racing = [&](const fs::path& from, const fs::path& to) -> Status {
    if (to.filename() == "新") fs::create_directories(to);
    return rename_dir(from, to);
  };
  auto r = sync_section_dir_names(ws.str(), "r", secs, states, racing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "目录「旧」无法改名为「新」：直播间目录里已有一个不属于任何小节的文件夹「新」挡在那里。"
                       "已全部撤回、目录名未改，请把它移走或改名后再试。");
  auto after = before;
  after["新"] = "<dir>";
  EXPECT_EQ(tree(room()), after);
}

// Renamed and copied sections number by one rule: a copy that the numbering
// puts on "_3" is kept there by the next save, and a copy never skips a
// number whose folder leaves in the same save.
TEST_F(SectionDirs, CopiesAndRenamesAgreeOnNumbers) {
  folder("X");           // a deleted section's folder
  folder("X_2", "d.png");  // section D's folder; D is retitled away
  folder("共", "b.png");
  write(room() / "共" / "c.png", "c");
  std::vector<Section> secs{section("共", "共", "b.png"), section("X", "共", "c.png"), section("Z", "X_2", "d.png")};
  MaterialStates states;
  auto r = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(secs[1].path, "X_2");  // D's old folder, free once D moved
  EXPECT_EQ(secs[2].path, "Z");
  EXPECT_EQ(slurp(room() / "X_2" / "c.png"), "c");
  EXPECT_EQ(slurp(room() / "Z" / "d.png"), "X_2/d.png");
  EXPECT_EQ(slurp(room() / "X" / "a.png"), "X/a.png");
  // Loaded again, nothing moves.
  const auto files = tree(room());
  auto again = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(tree(room()), files);

  // A section left on "X_3" by an earlier copy, with X taken by a stale
  // folder and X_2 free again: it moves down to X_2, never onto X.
  TempDir ws2;
  const fs::path room2 = room_dir(ws2.str(), "r");
  write(room2 / "X" / "old.png", "stale");
  write(room2 / "X_3" / "c.png", "c");
  std::vector<Section> loaded{section("X", "X_3", "c.png")};
  auto moved = sync_section_dir_names(ws2.str(), "r", loaded, states);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(loaded[0].path, "X_2");
  EXPECT_EQ(slurp(room2 / "X" / "old.png"), "stale");
  EXPECT_EQ(slurp(room2 / "X_2" / "c.png"), "c");
}

// A chain of numbered folders keeps its places whatever the sections' order.
TEST_F(SectionDirs, NumberedFoldersStayInAnyOrder) {
  folder("同名");
  folder("同名_2");
  folder("同名_3");
  std::vector<Section> secs{section("同名", "同名_3"), section("同名", "同名_2"), section("1. 同名", "同名")};
  MaterialStates states;
  const auto files = tree(room());
  auto r = sync_section_dir_names(ws.str(), "r", secs, states);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(tree(room()), files);
}

TEST(Rekey, LinksAndCueKeysFollowThePlan) {
  const RenamePlan plan{{"甲", "乙"}, {"乙", "甲"}, {"拉起", "x"}};
  EXPECT_EQ(rekey_item_key(plan, "甲/a.png"), "乙/a.png");
  EXPECT_EQ(rekey_item_key(plan, "乙/§说明"), "甲/§说明");
  EXPECT_EQ(rekey_item_key(plan, "甲乙/a.png"), "甲乙/a.png");
  EXPECT_EQ(rekey_item_key(plan, "ctrl+1"), "ctrl+1");

  struct Case {
    std::string in, out;
  };
  const std::string u = "\x01";
  for (const Case& c : std::vector<Case>{
           {"拉起" + u + "甲/a.png" + u + "乙/b.png", "拉起" + u + "乙/a.png" + u + "甲/b.png"},
           {"插播" + u + "甲/a.png", "插播" + u + "乙/a.png"},
           {"甲" + u + "a.mp4" + u + "甲/b.png" + u + "0", "乙" + u + "a.mp4" + u + "乙/b.png" + u + "0"},
           {"乙" + u + "__script__" + u + "乙/c.png" + u + "2", "甲" + u + "__script__" + u + "甲/c.png" + u + "2"},
           {"ctrl+shift+1", "ctrl+shift+1"}})
    EXPECT_EQ(rekey_cue_key(plan, c.in), c.out);

  std::vector<Section> secs{section("s", "s", "f.png")};
  secs[0].items[0].pull = {"甲/a.png", "hot"};
  secs[0].items[0].exclude = {"乙/b.png"};
  secs[0].items[0].pull_on_hide = {"甲/§x"};
  secs[0].items[0].exclude_on_hide = {"丙/c.png"};
  rekey_links(plan, secs);
  EXPECT_EQ(secs[0].items[0].pull, (std::vector<std::string>{"乙/a.png", "hot"}));
  EXPECT_EQ(secs[0].items[0].exclude, std::vector<std::string>{"甲/b.png"});
  EXPECT_EQ(secs[0].items[0].pull_on_hide, std::vector<std::string>{"乙/§x"});
  EXPECT_EQ(secs[0].items[0].exclude_on_hide, std::vector<std::string>{"丙/c.png"});
}

// A section that leaves a shared folder takes its items' keys along
// (copies.keys); cue keys that belong to those items follow, others stay.
TEST(Rekey, CueKeysFollowItemsThatLeftASharedFolder) {
  const std::vector<KeyMove> keys{{"开场/b.mp4", "产品_2/b.mp4", false}, {"开场/a.png", "产品_2/a.png", true}};
  struct Case {
    std::string in, out;
  };
  const std::string u = "\x01";
  for (const Case& c : std::vector<Case>{
           // A timed cue inside the moved material: its section path follows it.
           {"开场" + u + "b.mp4" + u + "kb" + u + "0", "产品_2" + u + "b.mp4" + u + "kb" + u + "0"},
           {"开场" + u + "b.mp4" + u + "开场/a.png" + u + "3", "产品_2" + u + "b.mp4" + u + "开场/a.png" + u + "3"},
           // A material that stays keeps its timed cues where they are, also
           // one whose mark names the moved item (only the mark follows).
           {"开场" + u + "v.mp4" + u + "kb" + u + "0", "开场" + u + "v.mp4" + u + "kb" + u + "0"},
           {"开场" + u + "v.mp4" + u + "开场/b.mp4" + u + "1", "开场" + u + "v.mp4" + u + "产品_2/b.mp4" + u + "1"},
           // The other section still names a.png: its state and cues stay.
           {"开场" + u + "a.png" + u + "k" + u + "0", "开场" + u + "a.png" + u + "k" + u + "0"},
           // The same file name in another folder is another item.
           {"其它" + u + "b.mp4" + u + "k" + u + "0", "其它" + u + "b.mp4" + u + "k" + u + "0"},
           {"开场" + u + "__script__" + u + "开场/b.mp4" + u + "0",
            "产品_2" + u + "__script__" + u + "产品_2/b.mp4" + u + "0"},
           {"拉起" + u + "开场/a.png" + u + "开场/b.mp4", "拉起" + u + "开场/a.png" + u + "产品_2/b.mp4"},
           {"插播" + u + "开场/b.mp4", "插播" + u + "产品_2/b.mp4"}})
    EXPECT_EQ(rekey_cue_key({}, c.in, keys), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::room

namespace velmora::room {
namespace {

// Two sections sharing a folder and naming the same file: the retitled one
// gets a copy and a copy of the state; the other keeps key, state and links.
TEST(SectionDirsShared, AnItemKeyBothSectionsNameKeepsItsStateAndLinks) {
  testing::TempDir ws;
  const fs::path room = room_dir(ws.str(), "r");
  testing::write(room / "甲" / "a.png", "a");
  std::vector<Section> secs{section("甲", "甲", "a.png"), section("甲", "甲", "a.png")};
  secs[0].items[0].pull = {"甲/a.png"};
  secs[1].title = "乙";
  MaterialStates states{{"甲/a.png", shown()}};
  SectionCopies copies;
  auto plan = sync_section_dir_names(ws.str(), "r", secs, states, rename_dir, {}, &copies);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->empty());
  EXPECT_EQ(copies.keys, (std::vector<KeyMove>{{"甲/a.png", "乙/a.png", true}}));
  EXPECT_EQ(secs[0].path, "甲");
  EXPECT_EQ(secs[1].path, "乙");
  EXPECT_EQ(testing::slurp(room / "甲" / "a.png"), "a");
  EXPECT_EQ(testing::slurp(room / "乙" / "a.png"), "a");
  EXPECT_TRUE(states.at("甲/a.png").visible);
  EXPECT_TRUE(states.at("乙/a.png").visible);
  EXPECT_EQ(secs[0].items[0].pull, std::vector<std::string>{"甲/a.png"});
}

// The whole way of a save: the section that leaves the shared folder takes the
// timed-cue positions of its material along; the one that stays keeps its own.
TEST(SectionDirsShared, TimedCuePositionsFollowTheSectionThatLeaves) {
  testing::TempDir ws;
  const fs::path room = room_dir(ws.str(), "r");
  testing::write(room / "开场" / "a.mp4", "a");
  testing::write(room / "开场" / "b.mp4", "b");
  const std::string u = "\\u0001";
  testing::write(cue_geometry_path(ws.str(), "r"),
                 "{\"entries\":[{\"cue_key\":\"开场" + u + "a.mp4" + u + "ka" + u + "0\",\"label\":\"A\"},"
                 "{\"cue_key\":\"开场" + u + "b.mp4" + u + "kb" + u + "1\",\"label\":\"B\"}]}");
  std::vector<Section> secs{section("开场", "开场", "a.mp4"), section("开场", "开场", "b.mp4")};
  secs[1].title = "产品";
  MaterialStates states;
  SectionCopies copies;
  auto plan = sync_section_dir_names(ws.str(), "r", secs, states, rename_dir, {}, &copies);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(secs[1].path, "产品");
  auto text = rekeyed_cue_geometry(ws.str(), "r", *plan, copies.keys);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"开场" + u + "a.mp4" + u + "ka" + u + "0\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"产品" + u + "b.mp4" + u + "kb" + u + "1\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace velmora::room
