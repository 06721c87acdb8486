#include "workspace/room_ops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "fakes/test_paths.h"
#include "startup/leftovers.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_limits.h"
#include "room/room_paths.h"
#include "room/room_save.h"
#include "room/file_io.h"
#include "room/room_settings_file.h"
#include "room/state_file_writer.h"
#include "room/workspace_move.h"
#include "lib/json_value.h"
#include "overlay/overlays.h"
#include "state/app_state.h"
#include "settings/settings_file.h"
#include "fakes/disk_full.h"
#include "fakes/env_guard.h"
#include "fakes/temp_dir.h"
#include "workspace/section_folders.h"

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
      (void)switch_room_files(*state, name);
    };
    hooks.ensure_example_room = [this] { calls.push_back("example"); };
  }
  AppConfig saved_config() { return *read_app_config(slurp(state::app_json_path())); }

  // A move's two ends: done, or put back because the settings could not be saved.
  struct MoveEnd {
    const char* name;
    bool settings_saved;
  };
  static constexpr MoveEnd kMoveEnds[] = {{"moved", true}, {"settings not saved, rooms back", false}};
  fs::path per_user() const { return tmp.path() / "config" / "velmora"; }
  // The folder a move of this end goes to (named with `prefix`); with the
  // settings refused, a folder stands where app.json.tmp is written.
  std::string move_target(const MoveEnd& e, const std::string& prefix) {
    if (!e.settings_saved) write(per_user() / "app.json.tmp" / "in the way", "");
    return (tmp.path() / (prefix + (e.settings_saved ? "a" : "b"))).string();
  }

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

// A room that started with the new-room outline names itself in it (the
// heading, and the outline's path in the first section's script): after a
// rename it names the new room, on disk and in the loaded room the editor
// reads; a line the operator rewrote stays as written.
TEST_F(RoomCommands, RenameRewritesTheNewRoomLinesThatNameTheRoom) {
  ASSERT_TRUE(rename_room(*state, "A", "A2", hooks));
  EXPECT_EQ(slurp(outline_path(ws, "A2")), new_room_outline("A2"));
  ASSERT_FALSE(state->room.sections.empty());
  EXPECT_NE(state->room.sections[0].script.find("workspace/直播间_A2/直播间_A2_大纲.md"), std::string::npos)
      << state->room.sections[0].script;
  EXPECT_EQ(state->room.sections[0].script.find("直播间_A/"), std::string::npos);
  EXPECT_EQ(parse_outline_text(slurp(outline_path(ws, "A2")))[0].script, state->room.sections[0].script);

  // Room B (not loaded) with the path line rewritten by hand and CRLF line ends.
  std::string mine = new_room_outline("B");
  const std::string line = "可以重新编辑 workspace/直播间_B/直播间_B_大纲.md";
  mine.replace(mine.find(line), line.size(), "我的提示：直播间_B");
  std::string crlf;
  for (char c : mine) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write(outline_path(ws, "B"), crlf);
  ASSERT_TRUE(rename_room(*state, "B", "B2", hooks));
  const std::string after = slurp(outline_path(ws, "B2"));
  EXPECT_TRUE(after.starts_with("# 🎙️ 直播间_B2 大纲\r\n")) << after.substr(0, 60);
  EXPECT_NE(after.find("我的提示：直播间_B\r\n"), std::string::npos);
  EXPECT_EQ(after.size(), crlf.size() + 1);  // one "B" became "B2"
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

  // An unlisted folder of the new name exists: refused, its outline and the list untouched.
  write(outline_path(ws, "C"), "# C 的大纲\n");
  EXPECT_EQ(rename_room(*state, "B", "C", hooks).error(), "目标已存在同名直播间，未做改动：直播间_C");
  EXPECT_EQ(slurp(outline_path(ws, "C")), "# C 的大纲\n");
  EXPECT_TRUE(fs::exists(outline_path(ws, "B")));
  EXPECT_EQ(state->config.rooms, (Rooms{"A2", "B"}));
  EXPECT_EQ(saved_config().rooms, (Rooms{"A2", "B"}));
}

// rename_room killed at each step: before and after each rename, each
// removal and the settings save between them, with the settings saving and
// with them refused (the folder then goes back, killed at each step of that
// too). The next start loads the room whole under one of its names: its
// outline, its sections' files and its states, and no marker is left.
TEST_F(RoomCommands, AKillAtEachStepOfARenameLoadsTheRoomWholeUnderOneName) {
  Section sec;
  sec.title = sec.path = "开场";
  Item it;
  it.files = {"a.png"};
  sec.items = {it};
  write(room_dir(ws, "A") / "开场" / "a.png", "a");
  ASSERT_TRUE(write_room_outline(ws, "A", {sec}));
  MaterialStates states;
  states["开场/a.png"].pos = {{3, 4}};
  save_state_json(ws, "A", states);
  ASSERT_TRUE(state::save_app_config(state->config));
  const fs::path per_user = tmp.path() / "config" / "velmora";
  const std::string settings = slurp(state::app_json_path());
  const auto room_a = testing::tree(room_dir(ws, "A"));
  for (const bool settings_refused : {false, true}) {
    SCOPED_TRACE(settings_refused ? "the settings refused" : "the settings saved");
    for (int kill_at = 1;; ++kill_at) {
      ASSERT_LT(kill_at, 50) << "the rename never ran to its end";
      SCOPED_TRACE(kill_at);
      flush_state_files();
      const pid_t pid = ::fork();
      if (pid == 0) {
        int events = 0;
        auto step = [&] {
          if (++events == kill_at) ::kill(::getpid(), SIGKILL);
        };
        RoomHooks dying;
        dying.rename_dir = [&](const fs::path& from, const fs::path& to) {
          step();
          Status s = rename_dir(from, to);
          step();
          return s;
        };
        dying.remove_entry = [&](const fs::path& entry) {
          step();
          Status s = remove_entry(entry);
          step();
          return s;
        };
        if (settings_refused) {
          fs::remove_all(per_user);
          write(per_user, "a file where the per-user folder should be");
        }
        ::_exit(rename_room(*state, "A", "A2", dying) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (settings_refused) {
        fs::remove(per_user);
        fs::create_directories(per_user);
        write(state::app_json_path(), settings);
      }
      // The next start.
      AppConfig started = state::load_app_config();
      startup::remove_crash_leftovers(started);
      const bool renamed = started.current_room == "A2";
      ASSERT_EQ(started.rooms, (Rooms{renamed ? "A2" : "A", "B"}));
      const std::string name = started.current_room, other = renamed ? "A" : "A2";
      EXPECT_FALSE(fs::exists(room_dir(ws, other)));
      const Room loaded = load_room_outline(ws, name);
      ASSERT_EQ(loaded.sections.size(), 1u);
      EXPECT_EQ(loaded.sections[0].items.at(0).files, (std::vector<std::string>{"a.png"}));
      EXPECT_EQ(slurp(room_dir(ws, name) / "开场" / "a.png"), "a");
      EXPECT_EQ(load_room_state(ws, name).at("开场/a.png").pos, (std::pair<int32_t, int32_t>{3, 4}));
      EXPECT_FALSE(fs::exists(room_dir(ws, name) / kRenamedFromName));
      const bool ran_to_its_end = WIFEXITED(status);
      if (ran_to_its_end) {
        EXPECT_EQ(WEXITSTATUS(status), settings_refused ? 1 : 0);
        EXPECT_EQ(renamed, !settings_refused);
        EXPECT_GT(kill_at, 4);  // the steps were there to be killed at
        if (renamed) {
          auto room_a2 = room_a;
          auto outline = room_a2.extract("直播间_A_大纲.md");
          outline.key() = "直播间_A2_大纲.md";
          outline.mapped() = rename_new_room_lines(outline.mapped(), "A", "A2");  // its heading names the room
          room_a2.insert(std::move(outline));
          EXPECT_EQ(testing::tree(room_dir(ws, "A2")), room_a2);
        }
      } else {
        ASSERT_TRUE(WIFSIGNALED(status));
      }
      // The next child starts from room A again.
      if (renamed) {
        ASSERT_TRUE(rename_dir(room_dir(ws, "A2"), room_dir(ws, "A")));
        fs::rename(room_dir(ws, "A") / "直播间_A2_大纲.md", outline_path(ws, "A"));
        write(outline_path(ws, "A"), room_a.at("直播间_A_大纲.md"));
        write(state::app_json_path(), settings);
      }
      ASSERT_EQ(testing::tree(room_dir(ws, "A")), room_a);
      if (ran_to_its_end) break;
    }
  }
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

  // An old file that cannot be deleted: the workspace still switches to the
  // complete copy, the old room stays whole, and the next move is not blocked.
  const auto room_a = testing::tree(room_dir(moved, "A"));
  hooks.remove_entry = [](const fs::path& p) -> Status {
    if (p.filename() == "直播间_A_大纲.md") return fail("Operation not permitted");
    return remove_entry(p);
  };
  const std::string third = (tmp.path() / "third").string();
  EXPECT_EQ(*set_workspace(*state, third, hooks), third);
  EXPECT_EQ(state->config.workspace, third);
  EXPECT_EQ(saved_config().workspace, third);
  EXPECT_EQ(testing::tree(room_dir(third, "A")), room_a);
  EXPECT_EQ(testing::tree(room_dir(moved, "A")), room_a);
  EXPECT_FALSE(fs::exists(room_dir(moved, "B")));
  hooks.remove_entry = remove_entry;
  const std::string fourth = (tmp.path() / "fourth").string();
  EXPECT_EQ(*set_workspace(*state, fourth, hooks), fourth);
  EXPECT_EQ(testing::tree(room_dir(fourth, "A")), room_a);
}

// No room command answers success when the settings did not reach the disk:
// the room list stays as it was, and no folder is made, removed or left moved.
TEST_F(RoomCommands, NothingAnswersSuccessWhenTheSettingsCannotBeSaved) {
  write(room_dir(ws, "A") / "开场" / "a.png", "a");
  const auto room_a = testing::tree(room_dir(ws, "A"));
  const fs::path per_user = tmp.path() / "config" / "velmora";
  fs::remove_all(per_user);
  write(per_user, "a file where the per-user folder should be");
  const AppConfig before = state->config;
  auto refused = [](const auto& r) { return !r && r.error().starts_with("设置无法保存："); };

  EXPECT_TRUE(refused(add_room(*state, "C", hooks)));
  EXPECT_FALSE(fs::exists(room_dir(ws, "C")));
  EXPECT_TRUE(refused(delete_room(*state, "B", hooks)));
  EXPECT_TRUE(fs::exists(outline_path(ws, "B")));
  EXPECT_TRUE(refused(rename_room(*state, "A", "A2", hooks)));
  EXPECT_EQ(testing::tree(room_dir(ws, "A")), room_a);
  EXPECT_FALSE(fs::exists(room_dir(ws, "A2")));
  EXPECT_EQ(state->room.name, "A");
  // The move's record cannot be written either: nothing moves.
  const std::string moved = (tmp.path() / "moved" / "deeper").string();
  auto unrecorded = set_workspace(*state, moved, hooks);
  ASSERT_FALSE(unrecorded);
  EXPECT_TRUE(unrecorded.error().starts_with("无法记录工作区移动：")) << unrecorded.error();
  EXPECT_EQ(testing::tree(room_dir(ws, "A")), room_a);
  EXPECT_FALSE(fs::exists(tmp.path() / "moved"));  // not even the empty folders made for it
  // Only the settings file refused: the rooms moved, and went back.
  fs::remove(per_user);
  write(per_user / "app.json.tmp" / "in the way", "");
  EXPECT_TRUE(refused(set_workspace(*state, moved, hooks)));
  EXPECT_EQ(testing::tree(room_dir(ws, "A")), room_a);
  EXPECT_FALSE(fs::exists(tmp.path() / "moved"));
  EXPECT_FALSE(fs::exists(workspace_move_journal_path()));
  fs::remove_all(per_user);
  write(per_user, "a file where the per-user folder should be");
  EXPECT_EQ(state->config.rooms, before.rooms);
  EXPECT_EQ(state->config.current_room, before.current_room);
  EXPECT_EQ(state->config.workspace, before.workspace);
  EXPECT_TRUE(calls.empty());

  // A full disk: the new room's outline cannot be written; nothing is left.
  fs::remove(per_user);
  {
    testing::DiskFull full;
    auto r = add_room(*state, "D", hooks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("新建直播间失败：")) << r.error();
  }
  EXPECT_FALSE(fs::exists(room_dir(ws, "D")));
  EXPECT_EQ(state->config.rooms, before.rooms);
  // The same for a rename: it says what was not done, and nothing is renamed.
  {
    testing::DiskFull full;
    auto r = rename_room(*state, "A", "A2", hooks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("直播间没有改名：")) << r.error();
  }
  EXPECT_EQ(testing::tree(room_dir(ws, "A")), room_a);
  EXPECT_FALSE(fs::exists(room_dir(ws, "A2")));
  EXPECT_EQ(state->config.rooms, before.rooms);
  ASSERT_TRUE(add_room(*state, "D", hooks));
  EXPECT_EQ(saved_config().rooms, (Rooms{"A", "B", "D"}));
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

// The room on air as the editor sends it back unchanged.
std::vector<SectionDto> dtos_of(const AppState& state) {
  std::vector<SectionDto> dtos;
  for (const Section& s : state.room.sections) dtos.push_back(dto_of(s));
  return dtos;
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

// A room whose folder is missing when it is loaded (a disk not connected, a
// folder moved away by hand) says so; the editor's save then makes the
// folder, says why it cannot when the workspace itself is missing, and never
// writes the empty room over a folder that came back since.
TEST_F(RoomCommands, ARoomLoadedWithoutItsFolderSaysSoAndItsSaveNeverAnswersABareMissingFile) {
  const fs::path folder = room_dir(ws, "A");
  const fs::path away = tmp.path() / "away";
  fs::rename(folder, away);
  reload_room_files(*state);
  ASSERT_TRUE(state->room.load_problem);
  EXPECT_TRUE(state->room.load_problem->starts_with("直播间目录 " + path_text(folder) + " 不存在，直播间按空白载入："))
      << *state->room.load_problem;
  EXPECT_NE(state->room.load_problem->find("放回原处后重新选这个直播间"), std::string::npos) << *state->room.load_problem;
  EXPECT_NE(get_room(*state).find("直播间按空白载入"), std::string::npos);
  SectionDto fresh;
  fresh.title = fresh.path = "新节";
  fresh.self_control = "点击显示";
  fresh.when_next_show = "不再显示";

  // The folder came back (moved home by hand): the empty room is not saved over it.
  fs::rename(away, folder);
  const auto whole = testing::tree(folder);
  auto refused = save_room(*state, {fresh}, hooks);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("没有保存：直播间目录 ")) << refused.error();
  EXPECT_EQ(testing::tree(folder), whole);

  // Gone for good: the save makes the folder and writes the room as the editor shows it.
  fs::rename(folder, away);
  reload_room_files(*state);
  auto saved = save_room(*state, {fresh}, hooks);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(load_room_outline(ws, "A").sections.size(), 1u);
  EXPECT_FALSE(state->room.load_problem);

  // The whole workspace missing: nothing is made where it was, and the answer says why.
  const fs::path ws_away = tmp.path() / "ws-away";
  fs::rename(ws, ws_away);
  reload_room_files(*state);
  ASSERT_TRUE(state->room.load_problem);
  EXPECT_TRUE(state->room.load_problem->starts_with("工作区目录 ")) << *state->room.load_problem;
  auto no_workspace = save_room(*state, {fresh}, hooks);
  ASSERT_FALSE(no_workspace);
  EXPECT_EQ(no_workspace.error(), "没有保存：工作区目录 " + ws + " 不存在（所在的磁盘没有接上，或被移走了？）");
  EXPECT_FALSE(fs::exists(ws));
}

// A room loaded from its folder whose folder then goes (moved or deleted
// behind the program, the room open in the editor): the save is refused with
// what happened and what to do; no empty folder or outline is made in its
// place, in the room folder's place or in the workspace.
TEST_F(RoomCommands, ASaveAfterTheRoomFolderWentIsRefusedAndMakesNothing) {
  const fs::path folder = room_dir(ws, "A");
  const std::vector<SectionDto> dtos = dtos_of(*state);
  ASSERT_FALSE(dtos.empty());
  for (const char* how : {"moved", "deleted"}) {
    SCOPED_TRACE(how);
    const fs::path away = tmp.path() / (std::string("away-") + how);
    if (std::string(how) == "moved") fs::rename(folder, away);
    else {
      fs::copy(folder, away, fs::copy_options::recursive);
      fs::remove_all(folder);
    }
    const auto workspace_before = testing::tree(ws);
    auto refused = save_room(*state, dtos, hooks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), vanished_room_folder_text(folder));
    EXPECT_NE(refused.error().find("素材都已不在"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(testing::tree(ws), workspace_before);
    fs::rename(away, folder);
    // Back in its place: the same edits save.
    auto saved = save_room(*state, dtos, hooks);
    ASSERT_TRUE(saved) << saved.error();
  }
}

// A writer that asks for its section's folder once a save has renamed it,
// before the save's reload (a LAN recording, a dubbing finding its folder):
// the sections in memory already name the new folder, so the old name is
// refused and never made again (it would be a folder no section names).
TEST_F(RoomCommands, AWriterBetweenASaveAndItsReloadFindsTheRenamedFolder) {
  const std::string old_path = state->room.sections[0].path;
  std::vector<SectionDto> dtos = dtos_of(*state);
  dtos[0].title = "0. 新名";
  Result<SectionFolderAt> by_old = fail(""), by_new = fail("");
  RoomHooks between = hooks;
  between.reload_room = [&] {
    // The save's lock is released; the reload has not run yet.
    by_old = section_folders(*state).find(old_path);
    by_new = section_folders(*state).find("新名");
    return hooks.reload_room();
  };
  auto r = save_room(*state, dtos, between);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(by_old);
  EXPECT_EQ(by_old.error(), no_section_folder_text(old_path));
  EXPECT_TRUE(by_new) << by_new.error();
  EXPECT_FALSE(fs::exists(room_dir(ws, "A") / old_path));
  EXPECT_TRUE(fs::is_directory(room_dir(ws, "A") / "新名"));
}

// A save drops the states of items the room no longer has, in memory and in
// ".state.json"; a refused save drops nothing.
TEST_F(RoomCommands, SaveRoomDropsTheStatesOfDeletedItems) {
  write(room_dir(ws, "A") / "开场之前准备" / "上方固定图片.png", "p");
  std::vector<SectionDto> dtos = dtos_of(*state);
  ASSERT_FALSE(dtos.empty());
  ASSERT_FALSE(dtos[0].items.empty());
  const std::string kept = dtos[0].path + "/" + dtos[0].items[0].files.at(0);
  state->material_states[kept].pos = {{1, 2}};
  for (int i = 0; i < 50; ++i) state->material_states["旧节/已删" + std::to_string(i) + ".png"].pos = {{i, i}};

  dtos[0].items[0].desc = "a,b";  // refused: nothing changes
  ASSERT_FALSE(save_room(*state, dtos, hooks));
  EXPECT_EQ(state->material_states.size(), 51u);

  dtos[0].items[0].desc = "";
  ASSERT_TRUE(save_room(*state, dtos, hooks));
  ASSERT_EQ(state->material_states.size(), 1u);
  EXPECT_EQ(state->material_states.begin()->first, kept);
  EXPECT_EQ(load_room_state(ws, "A"), state->material_states);
}

// A room saved long ago holds the states of items deleted since. The save
// drops those nothing names before it renders anything under the lock: its
// journal holds only the named states. What a showing overlay, a kept layout
// or the show/hide-shown list names stays, and a save that fails keeps the
// states of the room still on air.
TEST_F(RoomCommands, ASaveRendersOnlyTheStatesSomethingNames) {
  std::vector<SectionDto> dtos = dtos_of(*state);
  ASSERT_FALSE(dtos.empty());
  ASSERT_FALSE(dtos[0].items.empty());
  const std::string section = dtos[0].path, file = dtos[0].items[0].files.at(0);
  write(room_dir(ws, "A") / section / file, "p");
  const std::string live = section + "/" + file;
  const std::string by_layout = section + "/布局里的.png";
  auto bloat = [&] {
    auto lock = state->lock_main();
    state->material_states[live].pos = {{1, 2}};
    state->material_states[live].layouts["布局里的.png"] = {1, 2, 3, 4};
    state->material_states[by_layout].pos = {{3, 4}};
    state->material_states["旧节/显示中.png"].visible = true;
    state->material_states["旧节/#7"].pos = {{5, 6}};
    state->toggled_off = std::vector<std::string>{"旧节/#7"};
    for (int i = 0; i < 200; ++i) state->material_states["旧节/已删" + std::to_string(i) + ".png"].pos = {{i, i}};
  };
  auto keys = [&] {
    std::set<std::string> out;
    for (const auto& [key, s] : state->material_states) out.insert(key);
    return out;
  };

  bloat();
  ASSERT_TRUE(save_room(*state, dtos, hooks));
  EXPECT_EQ(keys(), (std::set<std::string>{live, by_layout, "旧节/显示中.png", "旧节/#7"}));
  EXPECT_EQ(load_room_state(ws, "A"), state->material_states);

  // Renamed: the journal, written under the lock, holds the named states only.
  bloat();
  dtos[0].title = "改名节";  // the folder follows the title
  std::string journal_states;
  RoomHooks renaming = hooks;
  renaming.rename_dir = [&](const fs::path& from, const fs::path& to) -> Status {
    if (auto text = read_file(save_journal_path(ws, "A")); text && journal_states.empty())
      journal_states = json::parse_strict(*text)->find("states")->as_string();
    return rename_dir(from, to);
  };
  ASSERT_TRUE(save_room(*state, dtos, renaming));
  ASSERT_FALSE(journal_states.empty());
  EXPECT_EQ(journal_states.find("已删"), std::string::npos);
  EXPECT_NE(journal_states.find("改名节/" + file), std::string::npos);
  const std::set<std::string> renamed{"改名节/" + file, "改名节/布局里的.png", "旧节/显示中.png", "旧节/#7"};
  EXPECT_EQ(keys(), renamed);
  EXPECT_EQ(load_room_state(ws, "A"), state->material_states);

  // A save whose renames fail: the room on air keeps every state it names.
  bloat();
  const auto on_air = state->material_states.at("改名节/" + file);
  dtos = dtos_of(*state);
  ASSERT_EQ(dtos[0].path, "改名节");
  dtos[0].title = "又改名";
  RoomHooks failing = hooks;
  failing.rename_dir = [](const fs::path&, const fs::path&) -> Status { return fail("Device or resource busy"); };
  ASSERT_FALSE(save_room(*state, dtos, failing));
  EXPECT_EQ(keys(), renamed);
  EXPECT_EQ(state->material_states.at("改名节/" + file), on_air);
}

// The first save of a bloated room that renames a section, killed at each of
// its renames in turn: a fresh load finds the old room or the new one, and
// the live item's state under its section's folder as that room names it.
TEST_F(RoomCommands, AKillDuringTheFirstSaveOfABloatedRoomLosesNoNamedState) {
  std::vector<SectionDto> dtos = dtos_of(*state);
  ASSERT_FALSE(dtos.empty());
  ASSERT_FALSE(dtos[0].items.empty());
  const std::string old_path = dtos[0].path, file = dtos[0].items[0].files.at(0);
  write(room_dir(ws, "A") / old_path / file, "p");
  {
    auto lock = state->lock_main();
    state->material_states[old_path + "/" + file].pos = {{7, 8}};
    for (int i = 0; i < 2000; ++i) state->material_states["旧节/已删" + std::to_string(i) + ".png"].pos = {{i, i}};
  }
  save_state_json(ws, "A", state->material_states);
  dtos[0].title = "杀不死";
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 50) << "the save never ran to its end";
    flush_state_files();  // nothing of the writer's is in flight when the child starts
    const pid_t pid = ::fork();
    if (pid == 0) {
      int renames = 0;
      RoomHooks dying;
      dying.rename_dir = [&](const fs::path& from, const fs::path& to) -> Status {
        if (++renames == kill_at) ::kill(::getpid(), SIGKILL);
        return rename_dir(from, to);
      };
      ::_exit(save_room(*state, dtos, dying) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    recover_interrupted_save(ws, "A");
    const Room loaded = parse_room_outline(ws, "A");
    ASSERT_FALSE(loaded.sections.empty());
    const std::string path = loaded.sections[0].path;
    ASSERT_TRUE(path == old_path || path == "杀不死") << kill_at << " " << path;
    EXPECT_EQ(slurp(room_dir(ws, "A") / path / file), "p") << kill_at;
    const MaterialStates on_disk = load_room_state(ws, "A");
    ASSERT_TRUE(on_disk.count(path + "/" + file)) << kill_at << " " << path;
    EXPECT_EQ(on_disk.at(path + "/" + file).pos, (std::pair<int32_t, int32_t>{7, 8})) << kill_at;
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << kill_at;
      EXPECT_EQ(path, "杀不死");
      EXPECT_EQ(on_disk.size(), 1u);  // what only the deleted items named is gone
      EXPECT_GT(kill_at, 2);            // the rename went through a scratch name: killed there too
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_at;
    // The next child starts from the old room again, as this process holds it.
    if (path != old_path) fs::rename(room_dir(ws, "A") / path, room_dir(ws, "A") / old_path);
    ASSERT_TRUE(write_room_outline(ws, "A", state->room.sections));
    save_state_json(ws, "A", state->material_states);
  }
}

// A switch the settings file cannot record does not happen.
TEST_F(RoomCommands, ASwitchTheSettingsCannotRecordChangesNothing) {
  ASSERT_TRUE(state::save_app_config(state->config));
  const std::string stored = slurp(state::app_json_path());
  const std::string loaded = state->room.name;
  {
    testing::DiskFull full;
    auto r = switch_room_files(*state, "B");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("设置无法保存：")) << r.error();
    EXPECT_FALSE(save_room_choice(*state, "B"));
  }
  EXPECT_EQ(state->config.current_room, "A");
  EXPECT_EQ(state->room.name, loaded);
  EXPECT_EQ(slurp(state::app_json_path()), stored);
  ASSERT_TRUE(switch_room_files(*state, "B"));
  EXPECT_EQ(saved_config().current_room, "B");
  EXPECT_EQ(state->room.name, "B");
}

// The switch after its choice is on disk writes the settings no second time,
// so a disk that fills up in between cannot split memory from disk; only a
// settings save in between (still naming the old room) makes it write again,
// and when that write fails the old room stays, in memory and on disk.
TEST_F(RoomCommands, ASwitchAfterItsChoiceWritesTheSettingsOnlyWhenSavedSince) {
  ASSERT_TRUE(state::save_app_config(state->config));
  auto choice = save_room_choice(*state, "B");
  ASSERT_TRUE(choice);
  EXPECT_EQ(saved_config().current_room, "B");
  EXPECT_EQ(state->config.current_room, "A");  // nothing in memory yet
  {
    testing::DiskFull full;
    ASSERT_TRUE(switch_room_files(*state, *choice));
  }
  EXPECT_EQ(state->room.name, "B");
  EXPECT_EQ(state->config.current_room, "B");

  choice = save_room_choice(*state, "A");
  ASSERT_TRUE(choice);
  state->config.machine_name = "导播机";
  ASSERT_TRUE(state::save_app_config(state->config));  // names B, as memory does
  {
    testing::DiskFull full;
    auto r = switch_room_files(*state, *choice);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("设置无法保存：")) << r.error();
  }
  EXPECT_EQ(state->room.name, "B");
  EXPECT_EQ(state->config.current_room, "B");
  EXPECT_EQ(saved_config().current_room, "B");
  ASSERT_TRUE(switch_room_files(*state, *choice));
  EXPECT_EQ(state->room.name, "A");
  EXPECT_EQ(saved_config().current_room, "A");
  EXPECT_EQ(saved_config().machine_name, "导播机");
}

// Two addresses in two scripts would have swallowed the section between them.
TEST_F(RoomCommands, SaveRoomRefusesWhatTheOutlineWouldReadBackOtherwise) {
  std::vector<SectionDto> dtos{dto_of(state->room.sections[0]), dto_of(state->room.sections[1]),
                               dto_of(state->room.sections[1])};
  dtos[2].title = "2. 结尾";
  ASSERT_TRUE(save_room(*state, dtos, hooks));
  ASSERT_EQ(state->room.sections.size(), 3u);
  const auto before = testing::tree(room_dir(ws, "A"));

  dtos[0].script = "看 https://a.example";
  dtos[2].script = "再看 https://b.example";
  auto r = save_room(*state, dtos, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "第1节「0. 开场之前准备」的讲稿含有会被当作注释的「//」");
  EXPECT_EQ(testing::tree(room_dir(ws, "A")), before);
  reload_room_files(*state);
  EXPECT_EQ(state->room.sections.size(), 3u);
}

// One stray byte (a GBK editor, say) must not cost the operator the outline.
TEST_F(RoomCommands, AnOutlineThatIsNotUtf8IsKeptAsBadAndNamed) {
  const fs::path outline = outline_path(ws, "A");
  const std::string bytes = slurp(outline) + "\xB5\xDA\n";
  write(outline, bytes);
  reload_room_files(*state);
  EXPECT_TRUE(state->room.sections.empty());
  ASSERT_TRUE(state->room.load_problem);
  EXPECT_NE(state->room.load_problem->find(outline.string()), std::string::npos) << *state->room.load_problem;
  EXPECT_NE(state->room.load_problem->find("UTF-8"), std::string::npos);
  EXPECT_EQ(slurp(outline.string() + ".bad"), bytes);
  auto answer = json::parse_strict(get_room(*state));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("load_problem")->as_string(), *state->room.load_problem);

  // A second start keeps the one copy; a save writes a new outline, the copy stays.
  ASSERT_TRUE(switch_room_files(*state, "A"));
  ASSERT_TRUE(save_room(*state, {}, hooks));
  EXPECT_EQ(slurp(outline.string() + ".bad"), bytes);
  EXPECT_FALSE(fs::exists(outline.string() + ".bad.2"));
  EXPECT_FALSE(state->room.load_problem);
  EXPECT_TRUE(json::parse_strict(get_room(*state))->find("load_problem")->is_null());
}

// Outline texts just beyond (and just within) each room limit.
std::string outline_of(size_t sections, size_t items_per_section, size_t files_per_item, size_t script_bytes = 0) {
  std::string t = "# 大纲\n";
  for (size_t s = 0; s < sections; ++s) {
    t += "## 第" + std::to_string(s) + "节\n" + std::string(s ? 0 : script_bytes, 'x') + "\n@keys:\n";
    for (size_t i = 0; i < items_per_section; ++i) {
      t += "\t" + std::to_string(i + 1) + "=d,";
      for (size_t f = 0; f < files_per_item; ++f) t += ",f" + std::to_string(f) + ".png";
      t += "\n";
    }
  }
  return t;
}

// A room beyond the limits is refused when it is loaded: shown empty with the
// reason, its outline untouched (no copy either), and no save may replace it.
TEST_F(RoomCommands, RoomsBeyondTheLimitsAreRefusedAtLoadAndNeverSavedOver) {
  const fs::path outline = outline_path(ws, "A");
  struct Case {
    std::string text, reason;
  };
  const std::vector<Case> beyond{
      {outline_of(1, 1, 1, kMaxOutlineBytes), "超过上限 4194304 字节"},
      {outline_of(kMaxSections + 1, 0, 0), "共 1001 个小节，超过上限 1000 个"},
      {outline_of(2, kMaxItems / 2 + 1, 1), "共 10002 个素材，超过上限 10000 个"},
      {outline_of(2, 3, kMaxFilesPerItem + 1), "第1节「第0节」第1个素材列了 101 个文件，超过上限 100 个"},
  };
  for (const Case& c : beyond) {
    write(outline, c.text);
    reload_room_files(*state);
    EXPECT_TRUE(state->room.over_limits) << c.reason;
    EXPECT_TRUE(state->room.sections.empty()) << c.reason;
    ASSERT_TRUE(state->room.load_problem) << c.reason;
    EXPECT_NE(state->room.load_problem->find("超出上限"), std::string::npos) << *state->room.load_problem;
    EXPECT_NE(state->room.load_problem->find(c.reason), std::string::npos) << *state->room.load_problem;
    auto answer = json::parse_strict(get_room(*state));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find("load_problem")->as_string(), *state->room.load_problem);
    auto saved = save_room(*state, {}, hooks);
    ASSERT_FALSE(saved) << c.reason;
    EXPECT_EQ(saved.error(), "没有保存：" + *state->room.load_problem);
    EXPECT_TRUE(slurp(outline) == c.text) << c.reason;
    EXPECT_FALSE(fs::exists(outline.string() + ".bad")) << c.reason;
  }
  EXPECT_TRUE(calls.empty());

  // At the limits the room loads, answers and saves.
  write(outline, outline_of(2, kMaxItems / 2, 2));
  reload_room_files(*state);
  ASSERT_FALSE(state->room.over_limits) << state->room.load_problem.value_or("");
  ASSERT_EQ(state->room.sections.size(), 2u);
  std::vector<SectionDto> dtos;
  for (const auto& sec : state->room.sections) dtos.push_back(dto_of(sec));
  ASSERT_TRUE(save_room(*state, dtos, hooks));
  EXPECT_EQ(state->room.sections[1].items.size(), kMaxItems / 2);

  // An edit beyond them is refused before anything is written.
  const auto before = testing::tree(room_dir(ws, "A"));
  dtos[1].items.push_back(dtos[1].items.back());
  auto r = save_room(*state, dtos, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "直播间超出上限，没有保存：共 10001 个素材，超过上限 10000 个");
  dtos[1].items.pop_back();
  dtos[0].items[0].files.resize(kMaxFilesPerItem + 1, "x.png");
  EXPECT_TRUE(save_room(*state, dtos, hooks).error().starts_with("直播间超出上限，没有保存：第1节"));
  dtos[0].items[0].files.resize(1);
  dtos[0].script = std::string(kMaxOutlineBytes, 'y');
  EXPECT_TRUE(save_room(*state, dtos, hooks).error().starts_with("直播间超出上限，没有保存：大纲有 "));
  EXPECT_EQ(testing::tree(room_dir(ws, "A")), before);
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

  // A companion aimed at a material is refused and the material stays intact.
  write(room_dir(ws, "A") / "开场暖场" / "欢迎词.png", "picture");
  write(room_dir(ws, "A") / "开场暖场" / "欢迎词.mp3", "sound");
  for (const char* ext : {"png", "PNG", "mp3", "mp4", "open"}) {
    for (const char* content : {" ", "x"}) {
      auto r = save_material_file(*state, "开场暖场", "欢迎词.png", ext, content);
      ASSERT_FALSE(r) << ext;
      EXPECT_TRUE(r.error().starts_with("配套文件不能是素材文件本身：")) << r.error();
    }
  }
  // One of the item's own files with an extension outside the media list.
  state->room.sections[1].items[0].files.push_back("欢迎词.dat");
  write(room_dir(ws, "A") / "开场暖场" / "欢迎词.dat", "data");
  EXPECT_FALSE(save_material_file(*state, "开场暖场", "欢迎词.png", "dat", " "));
  EXPECT_FALSE(save_material_text(*state, "开场暖场", "说明.txt", "x"));
  EXPECT_EQ(slurp(room_dir(ws, "A") / "开场暖场" / "欢迎词.png"), "picture");
  EXPECT_EQ(slurp(room_dir(ws, "A") / "开场暖场" / "欢迎词.mp3"), "sound");
  EXPECT_EQ(slurp(room_dir(ws, "A") / "开场暖场" / "欢迎词.dat"), "data");

  // A NUL would cut the path in the C layer and reach another file.
  write(room_dir(ws, "A") / "开场暖场" / "secret", "secret");
  const std::string nul_open("secret\0.open", 12);
  EXPECT_EQ(read_open_material(*state, "开场暖场", nul_open).error(), "非法文件名");
  EXPECT_EQ(write_open_material(*state, "开场暖场", nul_open, "x").error(), "非法文件名");
  EXPECT_EQ(create_open_material(*state, "开场暖场", std::string("secret\0", 7), "x").error(), "非法文件名");
  EXPECT_FALSE(save_material_text(*state, "开场暖场", std::string("secret\0.png", 11), "x"));
  EXPECT_EQ(get_material_file(*state, "开场暖场", std::string("secret\0.png", 11), ""), "");
  EXPECT_FALSE(copy_material(*state, std::string("/etc/passwd\0.png", 16), "开场暖场"));
  EXPECT_FALSE(section_dir_path(*state, std::string("开场暖场\0x", 14)));
  EXPECT_EQ(set_workspace(*state, std::string("/tmp\0x", 6), hooks).error(), "路径不能含有 NUL 字符");
  EXPECT_EQ(slurp(room_dir(ws, "A") / "开场暖场" / "secret"), "secret");

  auto name = create_open_material(*state, "开场暖场", "网页", " https://a.invalid ");
  EXPECT_EQ(*name, "网页.open");
  EXPECT_EQ(*read_open_material(*state, "开场暖场", "网页.open"), "https://a.invalid");
  ASSERT_TRUE(write_open_material(*state, "开场暖场", "网页.open", "\nnotepad\n"));
  EXPECT_EQ(*read_open_material(*state, "开场暖场", "网页.open"), "notepad");
  EXPECT_EQ(*section_dir_path(*state, "开场暖场"), (room_dir(ws, "A") / "开场暖场").string());
}


// The editor sends get_room's sections back whole, titles renumbered ("0001 "
// in place of "0001. "). The folders follow the titles (references re-keyed,
// companion texts moved along); saving that answer again changes nothing. A
// save made from another room's edits writes nothing.
TEST(RoomRoundTrip, SavedAnswerReadsBackAndOtherRoomsEditsAreRefused) {
  TempDir tmp;
  testing::EnvGuard config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  const fs::path room_data = fs::path(velmora::testing::source_dir()) / "tests" / "room" / "data";
  const std::string ws = (tmp.path() / "ws").string();
  fs::copy(room_data / "answer_ws", ws, fs::copy_options::recursive);
  AppConfig cfg = default_app_config();
  cfg.workspace = ws;
  cfg.rooms = {"直播间1", "演示"};
  cfg.current_room = "演示";
  AppState state(cfg, parse_room_outline(ws, "演示"), read_room_settings(ws, "演示", cfg), load_room_state(ws, "演示"));
  RoomHooks hooks;
  hooks.reload_room = [&state] {
    reload_room_files(state);
    return std::vector<std::string>{};
  };

  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
    return text;
  };
  auto sections_of = [](const std::string& answer_text) {
    auto answer = json::parse_strict(answer_text);
    EXPECT_TRUE(answer) << answer.error();
    auto dtos = read_section_dtos(*answer->find("sections"));
    EXPECT_TRUE(dtos) << dtos.error();
    return *dtos;
  };
  std::string golden = slurp(room_data / "answer_golden.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  golden = replace_all(golden, "{WS}", ws);
  ASSERT_EQ(get_room(state), golden);
  // What the editor sends: the answer's sections, titles renumbered.
  const std::string sent = replace_all(replace_all(golden, "\"0001. ", "\"0001 "), "\"0002. ", "\"0002 ");

  const auto before = testing::tree(fs::path(ws));
  auto refused = save_room(state, sections_of(sent), hooks, std::string("直播间1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), room_not_current_text("直播间1", "演示"));
  EXPECT_EQ(testing::tree(fs::path(ws)), before);
  EXPECT_EQ(get_room(state), golden);

  auto saved = save_room(state, sections_of(sent), hooks, std::string("演示"));
  ASSERT_TRUE(saved) << saved.error();
  std::string expected = sent;
  expected = replace_all(expected, "\"path\":\"开场\"", "\"path\":\"0001 开场\"");
  expected = replace_all(expected, "\"path\":\"产品\"", "\"path\":\"0002 产品\"");
  expected = replace_all(expected, "\"pull\":[\"开场/logo.png\"]", "\"pull\":[\"0001 开场/logo.png\"]");
  const std::string answer = get_room(state);
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(slurp(fs::path(ws) / "直播间_演示" / "0001 开场" / "intro.txt"),
            slurp(room_data / "answer_ws" / "直播间_演示" / "开场" / "intro.txt"));

  // Saving the answer as it is changes nothing on disk; without a room
  // named the save goes to the current room, as before.
  const auto settled = testing::tree(fs::path(ws));
  ASSERT_TRUE(save_room(state, sections_of(answer), hooks, std::string("演示")));
  EXPECT_EQ(get_room(state), answer);
  ASSERT_TRUE(save_room(state, sections_of(answer), hooks));
  EXPECT_EQ(get_room(state), answer);
  auto outline_of = [](const std::map<std::string, std::string>& t) {
    for (const auto& [k, v] : t)
      if (k.ends_with("_大纲.md")) return v;
    return std::string();
  };
  EXPECT_EQ(outline_of(testing::tree(fs::path(ws))), outline_of(settled));
}

}  // namespace
}  // namespace velmora::room

namespace velmora::room {
namespace {

// A workspace move's record left by a kill, then the disk or the settings
// changed by hand before the next start. The start settles each room by what
// is on disk: the copy all of which the other one holds goes, the complete
// one ends in the workspace the settings name; two copies each holding
// something the other lacks both stay, and so does the record, with a
// problem in the operator's words.
TEST_F(RoomCommands, AMoveRecordIsSettledByWhatIsOnDiskNeverByTheSettingsAlone) {
  using Tree = std::map<std::string, std::string>;
  const Tree whole = {{"直播间_甲_大纲.md", "# 甲\n"}, {"开场", "<dir>"}, {"开场/a.png", "PNG-A"},
                      {"开场/b.mp4", "MP4-B-LONGER"}, {"中段", "<dir>"}, {"中段/c.mp3", "MP3-C"}};
  auto put = [](const fs::path& dir, const Tree& t) {
    fs::create_directories(dir);
    for (const auto& [name, content] : t)
      if (content == "<dir>")
        fs::create_directories(dir / name);
      else
        write(dir / name, content);
  };
  auto without = [&](std::initializer_list<const char*> gone) {
    Tree t = whole;
    for (const char* g : gone) t.erase(g);
    return t;
  };
  enum class Side { kOld, kNew };
  struct Case {
    const char* name;
    std::optional<Tree> old_copy, new_copy;  // none: no folder
    Side settings;                           // the workspace the settings name at the start
    std::optional<Tree> expected;            // the one folder left where the settings say; none: both kept
  };
  const Tree blank = {{"直播间_甲_大纲.md", "# 甲\n\n## 新小节\n"}};
  const Case cases[] = {
      {"old half deleted, settings edited back to the old workspace", without({"开场/a.png", "中段/c.mp3", "中段"}),
       whole, Side::kOld, whole},
      {"new half copied by hand, settings edited to the new workspace", whole, without({"开场/b.mp4"}), Side::kNew,
       whole},
      {"old half deleted, settings name the new workspace", without({"开场/b.mp4"}), whole, Side::kNew, whole},
      {"new folder removed by hand, settings name the new workspace", whole, std::nullopt, Side::kNew, whole},
      {"old folder removed by hand, settings back to the old workspace", std::nullopt, whole, Side::kOld, whole},
      {"an empty folder made where the settings point", Tree{}, whole, Side::kOld, whole},
      {"a blank room saved where the room did not fit", whole, blank, Side::kNew, std::nullopt},
      {"files added by hand on both sides", [&] { Tree t = whole; t["开场/旧.png"] = "OLD"; return t; }(),
       [&] { Tree t = whole; t["开场/新.png"] = "NEW"; return t; }(), Side::kOld, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp.path() / ("settle" + std::to_string(++n));
    const std::string old_ws = (base / "旧").string(), new_ws = (base / "新").string();
    fs::create_directories(old_ws);
    fs::create_directories(new_ws);
    if (c.old_copy) put(room_dir(old_ws, "甲"), *c.old_copy);
    if (c.new_copy) put(room_dir(new_ws, "甲"), *c.new_copy);
    ASSERT_TRUE(write_workspace_move({old_ws, new_ws, {"甲"}, {}}));
    AppConfig config = state->config;
    config.workspace = c.settings == Side::kOld ? old_ws : new_ws;
    config.rooms = {"甲"};
    config.current_room = "甲";
    const std::vector<std::string> problems = startup::remove_crash_leftovers(config);
    const std::string here = config.workspace, there = c.settings == Side::kOld ? new_ws : old_ws;
    if (c.expected) {
      EXPECT_TRUE(problems.empty()) << problems.at(0);
      EXPECT_EQ(testing::tree(room_dir(here, "甲")), *c.expected);
      EXPECT_FALSE(fs::exists(room_dir(there, "甲")));
      EXPECT_FALSE(fs::exists(workspace_move_journal_path()));
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_NE(problems[0].find("「甲」"), std::string::npos) << problems[0];
      EXPECT_NE(problems[0].find("两份都原样保留"), std::string::npos) << problems[0];
      EXPECT_EQ(testing::tree(room_dir(old_ws, "甲")), *c.old_copy);
      EXPECT_EQ(testing::tree(room_dir(new_ws, "甲")), *c.new_copy);
      EXPECT_TRUE(fs::exists(workspace_move_journal_path()));
      // The operator deletes the copy where the settings point: the next
      // start brings the other one there and settles the record.
      const Tree kept = testing::tree(room_dir(there, "甲"));
      fs::remove_all(room_dir(here, "甲"));
      EXPECT_TRUE(startup::remove_crash_leftovers(config).empty());
      EXPECT_EQ(testing::tree(room_dir(here, "甲")), kept);
      EXPECT_FALSE(fs::exists(room_dir(there, "甲")));
      EXPECT_FALSE(fs::exists(workspace_move_journal_path()));
    }
  }
}

// A room that does not fit in the workspace the settings were edited to:
// it stays whole in the old one, the record too, and the problem says what
// to do. The blank room the operator then saves there does not make a later
// start delete the real folder, also once there is room enough.
TEST_F(RoomCommands, ARoomThatDidNotFitIsKeptAndABlankRoomSavedInItsPlaceDeletesNothing) {
  const std::string old_ws = (tmp.path() / "旧").string(), new_ws = (tmp.path() / "小盘").string();
  write(room_dir(old_ws, "甲") / "开场" / "a.png", "PNG-A");
  ensure_room_outline(old_ws, "甲");
  const auto room = testing::tree(room_dir(old_ws, "甲"));
  fs::create_directories(new_ws);
  ASSERT_TRUE(write_workspace_move({old_ws, new_ws, {"甲"}, {}}));
  FolderOps full;
  full.rename = [](const fs::path&, const fs::path&) -> Status { return fail("Invalid cross-device link"); };
  full.copy_file = [](const fs::path&, const fs::path&) -> Status { return fail("No space left on device"); };
  std::vector<std::string> problems = settle_workspace_move(new_ws, full);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("No space left on device"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("原目录原样保留"), std::string::npos) << problems[0];
  EXPECT_EQ(testing::tree(room_dir(old_ws, "甲")), room);
  EXPECT_FALSE(fs::exists(room_dir(new_ws, "甲")));
  EXPECT_FALSE(fs::exists(workspace_copy_path(new_ws, "甲")));
  // The room shows blank there; the operator adds a section and saves it.
  write(outline_path(new_ws, "甲"), "# 直播间_甲 大纲\n\n## 新小节\n@path:新小节\n");
  problems = settle_workspace_move(new_ws);
  ASSERT_EQ(problems.size(), 1u) << "the two copies differ both ways";
  EXPECT_EQ(testing::tree(room_dir(old_ws, "甲")), room);
  EXPECT_TRUE(fs::exists(outline_path(new_ws, "甲")));
}

// A record whose two workspaces are one folder (a link, a hand edit) has
// nothing to compare: the room is never taken for a copy of itself.
TEST_F(RoomCommands, AMoveRecordNamingOneFolderTwiceDeletesNothing) {
  const std::string real = (tmp.path() / "真").string(), link = (tmp.path() / "链接").string();
  write(room_dir(real, "甲") / "开场" / "a.png", "PNG-A");
  const auto room = testing::tree(room_dir(real, "甲"));
  fs::create_directory_symlink(real, link);
  for (const std::string& to : {link, real + "/"}) {
    SCOPED_TRACE(to);
    ASSERT_TRUE(write_workspace_move({real, to, {"甲"}, {}}));
    EXPECT_TRUE(settle_workspace_move(to).empty());
    EXPECT_EQ(testing::tree(room_dir(real, "甲")), room);
    EXPECT_FALSE(fs::exists(workspace_move_journal_path()));
  }
}

// Settings edited by hand to a third folder: the record stays, the start
// says so, and no later set_workspace is refused for it. Back to either
// workspace of the record settles it there; to a fourth folder it moves what
// the third one holds and keeps the record for later.
TEST_F(RoomCommands, SettingsNamingAThirdFolderBlockNothingAndAMoveBackToEitherSettlesTheRecord) {
  for (const bool back_to_old : {true, false}) {
    SCOPED_TRACE(back_to_old ? "back to the old workspace" : "on to the new workspace");
    const fs::path base = tmp.path() / (back_to_old ? "back" : "on");
    const std::string old_ws = (base / "旧").string(), new_ws = (base / "新").string(),
                      third = (base / "第三").string(), fourth = (base / "第四").string();
    // Killed while the old copies went: A half deleted in the old workspace, B still there.
    for (const std::string& ws : {old_ws, new_ws}) {
      ensure_room_outline(ws, "A");
      ensure_room_outline(ws, "B");
      write(room_dir(ws, "A") / "开场" / "a.png", "PNG-A");
    }
    fs::remove(room_dir(old_ws, "A") / "开场" / "a.png");
    const auto room_a = testing::tree(room_dir(new_ws, "A"));
    ASSERT_TRUE(write_workspace_move({old_ws, new_ws, {"A", "B"}, {}}));
    AppConfig config = state->config;
    config.workspace = third;
    const std::vector<std::string> problems = startup::remove_crash_leftovers(config);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(third), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("请在设置里把工作区改回"), std::string::npos) << problems[0];
    EXPECT_EQ(testing::tree(room_dir(new_ws, "A")), room_a);
    ASSERT_TRUE(fs::exists(workspace_move_journal_path()));
    {
      auto lock = state->lock_main();
      state->config.workspace = third;
    }
    // A fourth folder first: nothing of the record's rooms moves, the record is kept.
    ASSERT_TRUE(set_workspace(*state, fourth, hooks)) << "a record that cannot be settled refuses nothing";
    EXPECT_EQ(testing::tree(room_dir(new_ws, "A")), room_a);
    EXPECT_FALSE(fs::exists(room_dir(fourth, "A")));
    // Then back to one of the record's workspaces.
    const std::string chosen = back_to_old ? old_ws : new_ws, other = back_to_old ? new_ws : old_ws;
    auto moved = set_workspace(*state, chosen, hooks);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(saved_config().workspace, chosen);
    EXPECT_EQ(testing::tree(room_dir(chosen, "A")), room_a);
    EXPECT_TRUE(fs::exists(outline_path(chosen, "B")));
    EXPECT_FALSE(fs::exists(room_dir(other, "A")));
    EXPECT_FALSE(fs::exists(room_dir(other, "B")));
    EXPECT_TRUE(settle_workspace_move(chosen).empty());
    for (const auto& e : fs::directory_iterator(workspace_move_journal_path().parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("workspace_move")) << e.path();
    {
      auto lock = state->lock_main();
      state->config.workspace = ws;
    }
  }
}

// set_workspace takes the workspace folder however it is spelled: a
// trailing separator or a link to it moves nothing and is no clash; a
// relative path is refused before anything is made.
TEST_F(RoomCommands, SetWorkspaceSpelledOtherwiseOrRelative) {
  const auto room_a = testing::tree(room_dir(ws, "A"));
  const std::string link = (tmp.path() / "链接").string();
  fs::create_directory_symlink(ws, link);
  for (const std::string& path : {ws + "/", ws + "//", link, link + "/"}) {
    SCOPED_TRACE(path);
    auto r = set_workspace(*state, path, hooks);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ws);
    EXPECT_EQ(state->config.workspace, ws);
    EXPECT_EQ(testing::tree(room_dir(ws, "A")), room_a);
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto relative = set_workspace(*state, "相对/工作区", hooks);
  fs::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), relative_workspace_text("相对/工作区"));
  EXPECT_FALSE(fs::exists(tmp.path() / "相对"));
  EXPECT_EQ(state->config.workspace, ws);
  EXPECT_TRUE(calls.empty());
}

// A writer's result (a dubbing, a take) that comes while set_workspace moves
// the rooms neither lands in a folder being moved nor is thrown away: it
// waits for the move to end and lands in its section where the room is then
// (the new workspace, or the old one when the move was put back).
TEST_F(RoomCommands, AWritersResultDuringAWorkspaceMoveWaitsAndLandsWhereTheRoomIsAfterIt) {
  using namespace std::chrono_literals;
  for (const MoveEnd& c : kMoveEnds) {
    SCOPED_TRACE(c.name);
    const std::string from = state->config.workspace;
    const std::string to = move_target(c, "写-");
    const std::string section = state->room.sections.at(0).path;
    auto at = section_folders(*state).find(section);
    ASSERT_TRUE(at) << at.error();
    const fs::path staged = staging_path(*at, "txt");
    write(staged, "配音稿");
    std::future<Status> landed;
    bool waited = false;
    hooks.rename_dir = [&](const fs::path& a, const fs::path& b) -> Status {
      Status moved = rename_dir(a, b);
      if (a == room_dir(from, "A") && !landed.valid()) {
        landed = std::async(std::launch::async, [&] {
          return section_folders(*state).place(*at, [&](const fs::path& folder) -> Status {
            if (::rename(staged.c_str(), (folder / "稿.txt").c_str()) != 0) return fail(os_error_text(errno));
            return ok();
          });
        });
        // While the move runs the writer neither lands nor gives up.
        waited = landed.wait_for(200ms) == std::future_status::timeout;
      }
      return moved;
    };
    auto r = set_workspace(*state, to, hooks);
    hooks.rename_dir = rename_dir;
    EXPECT_EQ(static_cast<bool>(r), c.settings_saved);
    ASSERT_TRUE(landed.valid());
    ASSERT_EQ(landed.wait_for(60s), std::future_status::ready);
    const Status placed = landed.get();
    EXPECT_TRUE(placed) << placed.error();
    EXPECT_TRUE(waited);
    const std::string lands = c.settings_saved ? to : from;
    EXPECT_EQ(slurp(room_dir(lands, "A") / section / "稿.txt"), "配音稿");
    fs::remove(room_dir(lands, "A") / section / "稿.txt");
    if (!c.settings_saved) fs::remove_all(per_user() / "app.json.tmp");
  }
}

// A cue saves the material states (from a thread of its own, as the timers
// and the phone's actions do) while set_workspace moves the rooms, after room
// A's folder has gone to the new place. The save is neither written into the
// old workspace nor lost: it lands in the room of the workspace the settings
// name once the move is over (the new one, or the old one when the move was
// refused and the rooms went back).
TEST_F(RoomCommands, AMaterialStateSaveDuringAWorkspaceMoveLandsWhereTheRoomIsAfterIt) {
  for (const MoveEnd& c : kMoveEnds) {
    SCOPED_TRACE(c.name);
    const std::string from = state->config.workspace;
    const std::string to = move_target(c, "to-");
    const std::string key = std::string("开场/") + c.name + ".png";
    hooks.rename_dir = [&](const fs::path& a, const fs::path& b) -> Status {
      Status moved = rename_dir(a, b);
      if (a == room_dir(from, "A")) {
        std::thread cue([&] {
          {
            auto lock = state->lock_main();
            state->material_states[key].visible = true;
          }
          overlay::save_material_states(*state);
        });
        cue.join();
      }
      return moved;
    };
    auto r = set_workspace(*state, to, hooks);
    hooks.rename_dir = rename_dir;
    EXPECT_EQ(static_cast<bool>(r), c.settings_saved);
    const std::string lands = c.settings_saved ? to : from;
    const std::string other = c.settings_saved ? from : to;
    EXPECT_EQ(state->config.workspace, lands);
    flush_state_files();
    EXPECT_TRUE(load_room_state(lands, "A")[key].visible);
    EXPECT_FALSE(fs::exists(room_dir(other, "A")));
    if (!c.settings_saved) fs::remove_all(per_user() / "app.json.tmp");
  }
}

}  // namespace
}  // namespace velmora::room
