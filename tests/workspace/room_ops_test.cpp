#include "workspace/room_ops.h"

#include <gtest/gtest.h>

#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "settings/settings_file.h"
#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write;

// An AppState over a temporary workspace with the rooms A (current) and B, and
// a private per-user folder for the settings file.
class RoomCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = (tmp.path() / "ws").string();
    AppConfig cfg = default_app_config();
    cfg.workspace = ws;
    cfg.rooms = {"A", "B"};
    cfg.current_room = "A";
    ensure_room_outline(ws, "A");
    ensure_room_outline(ws, "B");
    state = std::make_unique<AppState>(cfg, parse_room_outline(ws, "A"), RoomSettings{}, MaterialStates{});
    hooks.rebuild_tray_menu = [this] { calls.push_back("tray"); };
    hooks.reload_room = [this] {
      calls.push_back("reload");
      reload_room_files(*state);
      return std::vector<std::string>{"ctrl+shift+x"};
    };
    hooks.switch_room = [this](const std::string& name) {
      calls.push_back("switch " + name);
      switch_room_files(*state, name);
    };
    hooks.ensure_example_room = [this] { calls.push_back("example"); };
  }
  AppConfig saved_config() { return *read_app_config(slurp(state::app_json_path())); }

  TempDir tmp;
  testing::EnvGuard config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  std::string ws;
  std::unique_ptr<AppState> state;
  RoomHooks hooks;
  std::vector<std::string> calls;
};

using Rooms = std::vector<std::string>;

TEST_F(RoomCommands, AddRoom) {
  EXPECT_EQ(*add_room(*state, "  C ", hooks), (Rooms{"A", "B", "C"}));
  EXPECT_TRUE(fs::exists(outline_path(ws, "C")));
  EXPECT_EQ(saved_config().rooms, (Rooms{"A", "B", "C"}));
  EXPECT_EQ(calls, Rooms{"tray"});
  EXPECT_EQ(state->config.current_room, "A");

  EXPECT_EQ(add_room(*state, "C", hooks).error(), "直播间「C」已存在");
  EXPECT_EQ(add_room(*state, "   ", hooks).error(), "直播间名不能为空");
  for (const char* bad : {"..", "x/../../y", "a\\b", "a\tb"}) {
    auto r = add_room(*state, bad, hooks);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("直播间名不合法：")) << r.error();
  }
  EXPECT_EQ(state->config.rooms.size(), 3u);

  write(outline_path(ws, "D"), "mine");
  ASSERT_TRUE(add_room(*state, "D", hooks));
  EXPECT_EQ(slurp(outline_path(ws, "D")), "mine");
}

TEST_F(RoomCommands, RenameRoom) {
  write(room_dir(ws, "A") / "开场" / "a.png", "a");
  EXPECT_EQ(*rename_room(*state, "A", " A2 ", hooks), (Rooms{"A2", "B"}));
  EXPECT_EQ(slurp(room_dir(ws, "A2") / "开场" / "a.png"), "a");
  EXPECT_TRUE(fs::exists(outline_path(ws, "A2")));
  EXPECT_EQ(state->config.current_room, "A2");
  EXPECT_EQ(state->room.name, "A2");
  EXPECT_EQ(saved_config().current_room, "A2");
  EXPECT_EQ(calls, Rooms{"tray"});  // no reload

  EXPECT_EQ(rename_room(*state, "B", "B", hooks).error(), "直播间「B」已存在");
  EXPECT_EQ(rename_room(*state, "B", " ", hooks).error(), "直播间名不能为空");
  EXPECT_FALSE(rename_room(*state, "../B", "C", hooks));

  // The target folder exists already: the list changes, no folder moves.
  fs::create_directories(room_dir(ws, "C"));
  EXPECT_EQ(*rename_room(*state, "B", "C", hooks), (Rooms{"A2", "C"}));
  EXPECT_TRUE(fs::exists(outline_path(ws, "B").parent_path()));
}

TEST_F(RoomCommands, DeleteRoom) {
  EXPECT_EQ(*delete_room(*state, "A", hooks), Rooms{"B"});
  EXPECT_FALSE(fs::exists(room_dir(ws, "A")));
  EXPECT_EQ(calls, (Rooms{"switch B", "tray"}));
  EXPECT_EQ(state->config.current_room, "B");
  EXPECT_EQ(state->room.name, "B");
  EXPECT_EQ(delete_room(*state, "B", hooks).error(), "至少保留一个直播间");

  // A name that is not listed keeps its folder.
  ASSERT_TRUE(add_room(*state, "C", hooks));
  fs::create_directories(room_dir(ws, "Z"));
  EXPECT_EQ(*delete_room(*state, "Z", hooks), (Rooms{"B", "C"}));
  EXPECT_TRUE(fs::exists(room_dir(ws, "Z")));

  state->config.rooms = {"C", "C"};
  EXPECT_EQ(delete_room(*state, "C", hooks).error(), "至少保留一个直播间");
}

TEST_F(RoomCommands, SetWorkspace) {
  EXPECT_EQ(*set_workspace(*state, " " + ws + " ", hooks), ws);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(set_workspace(*state, "  ", hooks).error(), "路径为空");

  const std::string clash = (tmp.path() / "clash").string();
  fs::create_directories(room_dir(clash, "B"));
  EXPECT_EQ(set_workspace(*state, clash, hooks).error(), "目标已存在同名直播间，未做改动：直播间_B");
  EXPECT_TRUE(fs::exists(room_dir(ws, "A")));

  const std::string moved = (tmp.path() / "moved").string();
  int renames = 0;
  hooks.rename_dir = [&](const fs::path&, const fs::path&) -> Status {
    ++renames;
    return fail("Invalid cross-device link");
  };
  EXPECT_EQ(*set_workspace(*state, moved, hooks), moved);
  EXPECT_EQ(renames, 2);
  EXPECT_TRUE(fs::exists(outline_path(moved, "A")));
  EXPECT_TRUE(fs::exists(outline_path(moved, "B")));
  EXPECT_FALSE(fs::exists(room_dir(ws, "A")));
  EXPECT_EQ(state->config.workspace, moved);
  EXPECT_EQ(saved_config().workspace, moved);
  EXPECT_EQ(calls, (Rooms{"reload", "example"}));
  EXPECT_EQ(state->room.sections.size(), 2u);
}

SectionDto dto_of(const Section& s) {
  SectionDto d;
  d.title = s.title;
  d.path = s.path;
  d.self_control = "点击显示";
  d.when_next_show = "不再显示";
  for (const auto& it : s.items) {
    ItemDto i;
    i.desc = it.desc;
    i.hotkey = it.hotkey;
    i.files = it.files;
    i.pull = it.pull;
    d.items.push_back(i);
  }
  return d;
}

TEST_F(RoomCommands, SaveRoomRenamesRekeysWritesAndReloads) {
  write(room_dir(ws, "A") / "开场之前准备" / "上方固定图片.png", "p");
  state->material_states["开场之前准备/上方固定图片.png"].pos = {{5, 6}};
  std::vector<SectionDto> dtos{dto_of(state->room.sections[1]), dto_of(state->room.sections[0])};
  dtos[1].title = "0. 准备";
  dtos[0].items[0].pull = {"开场之前准备/上方固定图片.png"};
  auto r = save_room(*state, dtos, hooks);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Rooms{"ctrl+shift+x"});
  EXPECT_EQ(calls, Rooms{"reload"});
  EXPECT_EQ(slurp(room_dir(ws, "A") / "准备" / "上方固定图片.png"), "p");
  EXPECT_EQ(state->material_states.at("准备/上方固定图片.png").pos, (std::pair<int32_t, int32_t>{5, 6}));
  EXPECT_EQ(load_room_state(ws, "A"), state->material_states);
  ASSERT_EQ(state->room.sections.size(), 2u);
  EXPECT_EQ(state->room.sections[1].path, "准备");
  EXPECT_EQ(state->room.sections[0].items[0].pull, Rooms{"准备/上方固定图片.png"});

  dtos[0].items[0].desc = "a,b";
  const std::string outline = slurp(outline_path(ws, "A"));
  EXPECT_TRUE(save_room(*state, dtos, hooks).error().starts_with("素材描述不能含逗号"));
  EXPECT_EQ(slurp(outline_path(ws, "A")), outline);
}

TEST_F(RoomCommands, GetRoomShowsFlagsFromBeforeTheTakes) {
  state->room.sections[0].enabled = false;
  state->takes.groups = {{0, 1}};
  state->takes.saved_enabled = {true, true};
  const std::string answer = get_room(*state);
  auto v = json::parse_strict(answer);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("name")->as_string(), "A");
  EXPECT_TRUE(v->find("sections")->items()[0].find("enabled")->as_bool());
  EXPECT_EQ(v->find("reserved_hotkeys")->items()[2].as_string(), "ctrl+shift+8");
}

TEST_F(RoomCommands, MaterialFilesOfTheLoadedRoom) {
  ASSERT_TRUE(save_material_text(*state, "开场暖场", "欢迎词.png", "欢迎 %logo%"));
  EXPECT_EQ(get_material_file(*state, "开场暖场", "欢迎词.png", "txt"), "欢迎 %logo%");
  EXPECT_EQ(slurp(room_dir(ws, "A") / "开场暖场" / "欢迎词.txt"), "欢迎 %logo%");
  EXPECT_EQ(save_material_file(*state, "开场暖场", "a.mp4", "s.rt", "x").error(), "非法后缀");
  EXPECT_EQ(save_material_file(*state, "开场暖场", "", "srt", "x").error(), "该素材没有主文件");
  EXPECT_FALSE(save_material_text(*state, "../B", "a.png", "x"));
  EXPECT_EQ(get_material_file(*state, "../B", "a.png", "txt"), "");

  write(tmp.path() / "src" / "new.png", "n");
  EXPECT_EQ(*copy_material(*state, (tmp.path() / "src" / "new.png").string(), "开场暖场"), "new.png");
  EXPECT_EQ(state->material_states.at("开场暖场/new.png").orig, "../../src/new.png");
  EXPECT_EQ(load_room_state(ws, "A").at("开场暖场/new.png").orig, "../../src/new.png");

  auto name = create_open_material(*state, "开场暖场", "网页", " https://a.invalid ");
  EXPECT_EQ(*name, "网页.open");
  EXPECT_EQ(*read_open_material(*state, "开场暖场", "网页.open"), "https://a.invalid");
  ASSERT_TRUE(write_open_material(*state, "开场暖场", "网页.open", "\nnotepad\n"));
  EXPECT_EQ(*read_open_material(*state, "开场暖场", "网页.open"), "notepad");
  EXPECT_EQ(*section_dir_path(*state, "开场暖场"), (room_dir(ws, "A") / "开场暖场").string());
}

}  // namespace
}  // namespace velmora::room
