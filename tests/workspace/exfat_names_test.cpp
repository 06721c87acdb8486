// Names on a real exFAT volume (the operator's USB stick or camera card),
// through the commands the editor sends: a rename that changes only the case
// of a letter takes effect (the volume finds "Intro" when asked for "intro"),
// and a name the volume cannot hold is refused saying so, with nothing made.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "fakes/env_guard.h"
#include "fakes/exfat_volume.h"
#include "fakes/temp_dir.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_dto.h"
#include "room/room_paths.h"
#include "room/state_file_writer.h"
#include "room_share/room_import.h"
#include "room_share/zip_pack.h"
#include "settings/settings_file.h"
#include "state/app_state.h"
#include "workspace/room_ops.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write;

// The names in a folder exactly as the volume stores them.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class ExfatNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exfat_.skip_reason().empty()) GTEST_SKIP() << exfat_.skip_reason();
    ws_ = (exfat_.path() / "ws").string();
    Section intro;
    intro.title = intro.path = "Intro";
    Item it;
    it.desc = "图";
    it.files = {"a.png"};
    intro.items = {it};
    ensure_room_outline(ws_, "Abc");
    ASSERT_TRUE(write_room_outline(ws_, "Abc", {intro}));
    write(room_dir(ws_, "Abc") / "Intro" / "a.png", "PNG");
    MaterialStates states;
    states["Intro/a.png"].pos = {{5, 6}};
    save_state_json(ws_, "Abc", states);
    ensure_room_outline(ws_, "其他");
    AppConfig cfg = default_app_config();
    cfg.workspace = ws_;
    cfg.rooms = {"Abc", "其他"};
    cfg.current_room = "Abc";
    ASSERT_TRUE(state::save_app_config(cfg));
    state_ = std::make_unique<AppState>(cfg, load_room_outline(ws_, "Abc"), RoomSettings{},
                                        load_room_state(ws_, "Abc"));
    hooks_ = default_room_hooks(*state_);
  }
  void TearDown() override { flush_state_files(); }

  std::vector<SectionDto> dtos() {
    std::vector<SectionDto> out;
    for (const Section& s : state_->room.sections) {
      SectionDto d;
      d.title = s.title;
      d.path = s.path;
      d.self_control = "点击显示";
      d.when_next_show = "不再显示";
      for (const Item& it : s.items) {
        ItemDto i;
        i.desc = it.desc;
        i.files = it.files;
        d.items.push_back(i);
      }
      out.push_back(d);
    }
    return out;
  }

  testing::ExfatVolume exfat_;
  testing::TempDir config_;
  testing::EnvGuard env_{"XDG_CONFIG_HOME", config_.path().c_str()};
  std::string ws_;
  std::unique_ptr<AppState> state_;
  RoomHooks hooks_;
};

TEST_F(ExfatNames, ASectionRetitledInCaseOnlyHasItsFolderRenamed) {
  std::vector<SectionDto> sections = dtos();
  sections[0].title = "intro";
  auto saved = save_room(*state_, sections, hooks_);
  ASSERT_TRUE(saved) << saved.error();
  const fs::path room = room_dir(ws_, "Abc");
  EXPECT_TRUE(names_in(room).count("intro"));
  EXPECT_FALSE(names_in(room).count("Intro"));
  EXPECT_EQ(names_in(room / "intro"), (std::set<std::string>{"a.png"}));
  const Room loaded = load_room_outline(ws_, "Abc");
  ASSERT_EQ(loaded.sections.size(), 1u);
  EXPECT_EQ(loaded.sections[0].path, "intro");
  EXPECT_EQ(load_room_state(ws_, "Abc").at("intro/a.png").pos, (std::pair<int32_t, int32_t>{5, 6}));
}

TEST_F(ExfatNames, ARoomRenamedInCaseOnlyHasItsFolderAndOutlineRenamed) {
  auto renamed = rename_room(*state_, "Abc", "abc", hooks_);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(names_in(ws_).count("直播间_abc"));
  EXPECT_FALSE(names_in(ws_).count("直播间_Abc"));
  EXPECT_TRUE(names_in(room_dir(ws_, "abc")).count("直播间_abc_大纲.md"));
  EXPECT_FALSE(names_in(room_dir(ws_, "abc")).count(kRenamedFromName));
  EXPECT_EQ(load_room_outline(ws_, "abc").sections.size(), 1u);
  EXPECT_EQ(state::load_app_config().rooms, (std::vector<std::string>{"abc", "其他"}));
}

// A new room whose folder the volume finds as a listed room's (直播间_ABC
// for 直播间_abc) is that room: refused, not listed twice over one folder.
TEST_F(ExfatNames, ANewRoomNamedLikeAListedOneButForCaseIsRefused) {
  const auto before = testing::tree(ws_);
  auto added = add_room(*state_, "ABC", hooks_);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "直播间「Abc」已存在");
  EXPECT_EQ(state_->config.rooms, (std::vector<std::string>{"Abc", "其他"}));
  EXPECT_EQ(testing::tree(ws_), before);
}

// Names the volume cannot hold (":", "?" and the other characters FAT and
// exFAT refuse): each command says the name is not allowed there, and
// nothing of it is made or listed.
TEST_F(ExfatNames, ANameTheVolumeCannotHoldIsRefusedSayingSo) {
  testing::TempDir outside;
  write(outside.path() / "问?号.png", "PNG");
  // An archive whose section folder has such a name.
  const std::string other_ws = (outside.path() / "ws").string();
  write(room_dir(other_ws, "导入") / "节:一" / "b.png", "B");
  write(outline_path(other_ws, "导入"), "# 直播间_导入 大纲\n\n## 节:一\n@path:节:一\n@keys:\n\t1=乙,,b.png\n");
  ASSERT_TRUE(room_share::pack_room_zip_all(room_dir(other_ws, "导入"), outside.path() / "导入.zip"));
  const auto before = testing::tree(ws_);
  const auto rooms = state_->config.rooms;

  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> run;  // the error, none when it answered ok
    const char* name;
  };
  auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional<std::string>(r.error()); };
  const Case cases[] = {
      {"add_room", [&] { return error_of(add_room(*state_, "房:间", hooks_)); }, "直播间_房:间"},
      {"rename_room", [&] { return error_of(rename_room(*state_, "其他", "房:间", hooks_)); }, "直播间_房:间"},
      {"copy_material",
       [&] { return error_of(copy_material(*state_, (outside.path() / "问?号.png").string(), "Intro")); }, "问?号.png"},
      {"import_room_from_file",
       [&] {
         return error_of(room_share::import_room_from_file(*state_, (outside.path() / "导入.zip").string(), {}));
       },
       "节:一"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto error = c.run();
    ASSERT_TRUE(error) << "answered ok";
    EXPECT_NE(error->find(std::string("「") + c.name + "」在这个磁盘上不能用"), std::string::npos) << *error;
    EXPECT_EQ(error->find("No such file or directory"), std::string::npos) << *error;
    flush_state_files();
    EXPECT_EQ(testing::tree(ws_), before);
    EXPECT_EQ(state_->config.rooms, rooms);
  }
}

}  // namespace
}  // namespace velmora::room
