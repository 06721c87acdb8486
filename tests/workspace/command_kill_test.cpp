// Commands that change several things, each killed (SIGKILL) at every
// file-system change it makes, in a program of its own (command_child, with
// the kill shim), each kill followed by a real start of the program: the start
// must show every room whole, exactly once, in the workspace the settings
// name, as before the command or as after it, and leave nothing of the
// command behind. Then the start itself killed at each of its own changes,
// followed by another start.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>

#include "fakes/command_child_run.h"
#include "fakes/env_guard.h"
#include "fakes/exfat_volume.h"
#include "fakes/temp_dir.h"
#include "fakes/test_paths.h"
#include "lib/json_record.h"
#include "room/file_io.h"
#include "room/state_file_writer.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_answer.h"
#include "room/room_folders.h"
#include "room/room_paths.h"
#include "room/room_save.h"
#include "room/workspace_move.h"
#include "room_share/room_import.h"
#include "room_share/zip_pack.h"
#include "settings/settings_file.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::slurp;
using testing::write;

// A folder on another file system than the system's temporary folder, when
// there is one (a workspace move there copies instead of renaming).
std::optional<fs::path> other_file_system() {
  struct stat a {}, b {};
  if (::stat(fs::temp_directory_path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0) return std::nullopt;
  if (a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

// The names a killed command may leave for a start to settle; none may be
// left once a start is over.
bool leftover_name(const std::string& name) {
  return name.starts_with(kWorkspaceCopyPrefix) || name == kRenamedFromName || name.starts_with("__rntmp_") ||
         name.starts_with("__probe_") || name.starts_with("__copy_") || name.starts_with(".vl_room_import_") ||
         name.starts_with(room_share::kImportPendingName) || name.ends_with(".tmp~");
}

// Three rooms in workspace A, 甲 on air: sections with files, a companion
// text, material states and a recording; 乙 with one section; 丙 as a new room.
class CommandKill : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_a_ = (root_.path() / "A工作区").string();
    ws_b_ = (root_.path() / "B" / "深处" / "工作区").string();
    if (auto other = other_file_system()) {
      other_root_.emplace(*other);
      ws_c_ = (other_root_->path() / "C工作区").string();
    }
    src_ = root_.path() / "外部" / "新图.png";
    write(src_, "NEW PICTURE");
    zip_ = root_.path() / "外部" / "丁.zip";
  }

  void make_world() {
    for (const fs::path& p : {fs::path(ws_a_), root_.path() / "B", fs::path(ws_c_), config_home_})
      if (!p.empty()) fs::remove_all(p);
    std::vector<Section> secs(2);
    secs[0].title = secs[0].path = "开场";
    secs[1].title = secs[1].path = "中段";
    Item a, b, c;
    a.desc = "图";
    a.files = {"a.png"};
    b.desc = "片";
    b.files = {"b.mp4", "b.srt"};
    c.desc = "声";
    c.files = {"c.mp3"};
    secs[0].items = {a, b};
    secs[1].items = {c};
    ensure_room_outline(ws_a_, "甲");
    ASSERT_TRUE(write_room_outline(ws_a_, "甲", secs));
    const fs::path room = room_dir(ws_a_, "甲");
    write(room / "开场" / "a.png", "PNG-A");
    write(room / "开场" / "a.txt", "配音文字");
    write(room / "开场" / "b.mp4", "MP4-B");
    write(room / "开场" / "b.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕\n");
    write(room / "开场" / ".mouserec.json", "[]");
    write(room / "中段" / "c.mp3", "MP3-C");
    MaterialStates states;
    states["开场/a.png"].pos = {{10, 20}};
    states["中段/c.mp3"].visible = false;
    save_state_json(ws_a_, "甲", states);
    std::vector<Section> other(1);
    other[0].title = other[0].path = "x";
    Item x;
    x.desc = "乙图";
    x.files = {"x.png"};
    other[0].items = {x};
    ensure_room_outline(ws_a_, "乙");
    ASSERT_TRUE(write_room_outline(ws_a_, "乙", other));
    write(room_dir(ws_a_, "乙") / "x" / "x.png", "PNG-X");
    ensure_room_outline(ws_a_, "丙");
    AppConfig config = default_app_config();
    config.workspace = ws_a_;
    config.rooms = {"甲", "乙", "丙"};
    if (with_ascii_room_) {
      // A room whose name has letters that differ in case only from another spelling.
      std::vector<Section> intro(1);
      intro[0].title = intro[0].path = "Intro";
      Item i;
      i.desc = "片头";
      i.files = {"i.png"};
      intro[0].items = {i};
      ensure_room_outline(ws_a_, "Ab");
      ASSERT_TRUE(write_room_outline(ws_a_, "Ab", intro));
      write(room_dir(ws_a_, "Ab") / "Intro" / "i.png", "PNG-I");
      config.rooms.push_back("Ab");
    }
    config.current_room = "甲";
    ASSERT_TRUE(state::save_app_config(config));
    flush_state_files();
  }

  ChildRun child(const std::string& kill, const testing::ChildCommands& commands = {}) {
    return testing::run_command_child(testing::command_child(), config_home_, root_.path() / "home", kill, commands);
  }

  // Every listed room's folder in the workspace the view names, as a tree;
  // the other workspaces hold none of them.
  using Trees = std::map<std::string, std::map<std::string, std::string>>;
  Trees trees_of(const json::Value& view, const std::string& where) {
    Trees out;
    const std::string ws = view.find("workspace")->as_string();
    for (const json::Value& r : view.find("rooms")->items()) {
      const std::string name = r.as_string();
      const fs::path dir = room_dir(ws, name);
      EXPECT_TRUE(fs::is_directory(dir)) << where << ": " << name << " is not in " << ws;
      if (fs::is_directory(dir)) out[name] = testing::tree(dir);
      for (const std::string& other : {ws_a_, ws_b_, ws_c_})
        if (!other.empty() && other != ws) {
          EXPECT_FALSE(fs::exists(room_dir(other, name))) << where << ": " << name << " twice";
        }
    }
    return out;
  }

  // The first entry that differs, for the failure message.
  static std::string tree_difference(const Trees& seen, const Trees& expected) {
    for (const auto& [room, files] : expected) {
      auto it = seen.find(room);
      if (it == seen.end()) return "room " + room + " missing";
      for (const auto& [name, content] : files)
        if (!it->second.count(name)) return room + "/" + name + " missing";
        else if (it->second.at(name) != content) return room + "/" + name + " differs";
      for (const auto& [name, content] : it->second)
        if (!files.count(name)) return room + "/" + name + " is extra";
    }
    return "";
  }

  // Nothing a command leaves for a start is there once a start is over.
  void expect_no_leftovers(const std::string& where) {
    EXPECT_FALSE(fs::exists(workspace_move_journal_path())) << where;
    for (const fs::path& base : {root_.path(), other_root_ ? other_root_->path() : root_.path(), fs::path(ws_a_)})
      for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        EXPECT_FALSE(leftover_name(name) || it->path() == save_journal_path(ws_a_, "甲"))
            << where << ": " << it->path();
      }
  }

  // The command run whole once, then killed at each of its steps on a fresh
  // world, each kill followed by a start that must show the world as before or
  // as after. With `kill_starts`, the start after each `kill_starts`-th kill
  // is itself killed at each of its steps first. Gives the number of kills.
  using AlsoFine = std::function<bool(const Trees& seen, const Trees& before)>;
  int kill_table(const std::string& label, const testing::ChildCommands& command, bool any_thread = false,
                 int kill_starts = 0, const AlsoFine& also_fine = {}) {
    SCOPED_TRACE(label);
    make_world();
    ChildRun whole = child(any_thread ? "a0" : "0", command);
    EXPECT_TRUE(whole.finished) << whole.err;
    if (!whole.finished || !whole.start || whole.views.empty()) return 0;
    EXPECT_TRUE(whole.answers.at(0).ok) << whole.answers.at(0).payload;
    const std::string before = json::dump_compact(*whole.start), after = json::dump_compact(whole.views.back());
    const Trees after_trees = trees_of(whole.views.back(), "after");
    make_world();
    const Trees before_trees = trees_of(*whole.start, "before");
    const long steps = whole.steps.at(0);
    EXPECT_GT(steps, 2) << "the command made no change to kill at";
    int kills = 0, ended_after = 0, start_kills = 0;
    for (long n = 1; n <= steps + 1; ++n) {
      const std::string where = label + ", killed at " + std::to_string(n) + " of " + std::to_string(steps);
      make_world();
      ChildRun killed = child((any_thread ? "a" : "") + std::to_string(n), command);
      if (killed.finished) {
        EXPECT_EQ(n, steps + 1) << where << ": a run of fewer steps";
        break;
      }
      ++kills;
      if (kill_starts > 0 && kills % kill_starts == 0) {
        // The start after the kill, killed at each of its own steps in turn.
        for (int s = 1;; ++s) {
          ChildRun start = child("s" + std::to_string(s));
          if (start.finished) break;
          ++start_kills;
          if (s >= 500) {
            ADD_FAILURE() << where << ": a start that never ends";
            break;
          }
        }
      }
      ChildRun started = child("0");
      EXPECT_TRUE(started.finished) << where << ": " << started.err;
      if (!started.start) continue;
      const std::string shown = json::dump_compact(*started.start);
      const Trees trees = trees_of(*started.start, where);
      const bool is_after = shown == after && trees == after_trees;
      const bool is_before = shown == before && trees == before_trees;
      EXPECT_TRUE(is_after || is_before || (also_fine && also_fine(trees, before_trees)))
          << where << ": the start shows\n" << shown << "\nbefore\n" << before << "\nafter\n" << after
          << "\n" << tree_difference(trees, is_after || shown == after ? after_trees : before_trees);
      EXPECT_EQ(state::load_app_config().workspace, started.start->find("workspace")->as_string()) << where;
      expect_no_leftovers(where);
      ended_after += is_after;
    }
    std::cout << "[ figures  ] " << label << ": " << steps << " steps, " << kills << " kills, " << ended_after
              << " started as after the command, " << start_kills << " starts killed" << std::endl;
    return kills;
  }

  // The sections of room 甲 as the editor sends them back, the first two
  // titles changed (their folders are renamed by the save).
  std::string retitled_sections() {
    RoomAnswerSource source;
    source.name = "甲";
    source.sections = parse_room_outline(ws_a_, "甲").sections;
    RoomAnswer answer = build_room_answer(source, {});
    answer.sections[0].title = "开场新";
    answer.sections[1].title = "开场";  // the first one's old folder name
    return json::write_compact(answer.sections);
  }

  testing::TempDir root_;
  std::optional<testing::TempDir> other_root_;
  fs::path config_home_ = root_.path() / "config";
  testing::EnvGuard env_{"XDG_CONFIG_HOME", config_home_.c_str()};
  std::string ws_a_, ws_b_, ws_c_;
  bool with_ascii_room_ = false;
  fs::path src_, zip_;
};

std::string args(std::initializer_list<std::pair<const char*, std::string>> kv) {
  std::vector<json::Value::Member> m;
  for (const auto& [k, v] : kv) m.emplace_back(k, json::Value::string(v));
  return json::dump_compact(json::Value::object(std::move(m)));
}

TEST_F(CommandKill, AWorkspaceMoveKilledAtAnyStepStartsWithEveryRoomWholeOnceWhereTheSettingsSay) {
  EXPECT_GT(kill_table("set_workspace on one file system", {{"set_workspace", args({{"path", ws_b_}})}}, false, 1), 5);
  if (ws_c_.empty()) GTEST_SKIP() << "no second file system (/dev/shm) for the copying move";
  EXPECT_GT(kill_table("set_workspace to another file system", {{"set_workspace", args({{"path", ws_c_}})}}, false, 6),
            20);
}

// A workspace move killed at a step, then app.json edited by hand before
// the next start: back to the old workspace, on to the new one, or to a third
// folder. The start keeps every room whole, once: where the settings point
// when they name either workspace of the move; with a third folder it deletes
// nothing, and the operator's move back to the old workspace brings every
// room there whole. Kill points sampled across the move (copies, the switch,
// the old copies' removal) to keep the run short.
TEST_F(CommandKill, AWorkspaceMoveKilledThenTheSettingsEditedByHandLosesNoRoom) {
  const std::string target = ws_c_.empty() ? ws_b_ : ws_c_;  // copied when there is another file system
  const std::string third = (root_.path() / "第三工作区").string();
  const testing::ChildCommands move = {{"set_workspace", args({{"path", target}})}};
  make_world();
  ChildRun whole = child("0", move);
  ASSERT_TRUE(whole.finished) << whole.err;
  ASSERT_FALSE(whole.views.empty());
  const Trees after_trees = trees_of(whole.views.back(), "after");
  make_world();
  const Trees before_trees = trees_of(*child("0").start, "before");
  const long steps = whole.steps.at(0);
  ASSERT_GT(steps, 8);
  auto edit_settings = [](const std::string& ws) {
    AppConfig config = state::load_app_config();
    config.workspace = ws;
    ASSERT_TRUE(state::save_app_config(config));
  };
  // Across the move, and densely at its end (the old copies' removal).
  std::set<long> across = {steps, steps - 3, steps - 6};
  for (long n = 1; n < steps - 6; n += std::max(1L, steps / 5)) across.insert(n);
  // Before the switch, after it, and in the removal.
  const std::set<long> few = {steps / 2, steps - 6, steps};
  struct Edit {
    const char* name;
    std::string settings;       // the workspace app.json is edited to name
    const Trees* expected;      // the rooms the start shows there
    const std::set<long>* points;
  };
  const Edit edits[] = {{"edited back to the old workspace", ws_a_, &before_trees, &across},
                        {"edited on to the new workspace", target, &after_trees, &few},
                        {"edited to a third folder, then moved back", third, &before_trees, &few}};
  int kills = 0;
  for (const Edit& e : edits)
    for (const long n : *e.points) {
      const std::string where = std::string(e.name) + ", killed at " + std::to_string(n) + " of " + std::to_string(steps);
      SCOPED_TRACE(where);
      make_world();
      fs::remove_all(third);
      if (child(std::to_string(n), move).finished) continue;
      ++kills;
      // Killed before the move was recorded: nothing had moved, and settings
      // edited on to the new workspace point where no room is (nothing to settle).
      const bool recorded = fs::exists(workspace_move_journal_path());
      edit_settings(e.settings);
      const bool third_folder = e.settings == third;
      testing::ChildCommands back;
      if (third_folder) back = {{"set_workspace", args({{"path", ws_a_}})}};
      ChildRun started = child("0", back);
      ASSERT_TRUE(started.finished) << started.err;
      ASSERT_TRUE(started.start);
      EXPECT_EQ(started.start->find("workspace")->as_string(), e.settings);
      const json::Value* view = &*started.start;
      if (third_folder) {
        ASSERT_EQ(started.answers.size(), 1u);
        EXPECT_TRUE(started.answers[0].ok) << started.answers[0].payload;
        view = &started.views.back();
      }
      EXPECT_EQ(view->find("workspace")->as_string(), third_folder ? ws_a_ : e.settings);
      if (!recorded && e.settings == target) {
        for (const auto& [name, files] : before_trees) {
          EXPECT_EQ(testing::tree(room_dir(ws_a_, name)), files) << name;
          EXPECT_FALSE(fs::exists(room_dir(target, name))) << name;
        }
      } else {
        const Trees trees = trees_of(*view, where);
        EXPECT_EQ(trees, *e.expected) << tree_difference(trees, *e.expected);
      }
      expect_no_leftovers(where);
    }
  EXPECT_GE(kills, 10);
}

// On a real exFAT volume a rename that changes only letter case goes
// straight to the new spelling; killed at each of its steps, the start shows
// the room whole under one spelling.
TEST_F(CommandKill, ACaseOnlyRoomRenameOnExfatKilledAtAnyStepStartsWithTheRoomWhole) {
  testing::ExfatVolume exfat;
  if (!exfat.skip_reason().empty()) GTEST_SKIP() << exfat.skip_reason();
  ws_a_ = (exfat.path() / "A工作区").string();
  with_ascii_room_ = true;
  EXPECT_GT(kill_table("rename_room Ab to ab on exFAT", {{"rename_room", args({{"old", "Ab"}, {"new", "ab"}})}}, false, 2),
            5);
}

// The other commands that change more than one thing on disk.
TEST_F(CommandKill, EveryOtherMultiStepCommandKilledAtAnyStepStartsWithTheRoomsAsBeforeOrAfter) {
  make_world();
  ASSERT_TRUE(room_share::pack_room_zip_all(room_dir(ws_a_, "乙"), zip_));
  const std::string sections = retitled_sections();
  struct Case {
    const char* label;
    testing::ChildCommands command;
    bool any_thread;  // a command that runs on the task pool
    AlsoFine also_fine = {};
  };
  // A copy's origin is recorded before the copy takes its name: a kill in
  // between leaves the room as it was with one more origin in its states,
  // under the name of a file it does not hold (what a save drops).
  const AlsoFine origin_without_copy = [](const Trees& seen, const Trees& before) {
    Trees a = seen, b = before;
    a.at("甲").erase(".state.json");
    b.at("甲").erase(".state.json");
    return a == b && seen.at("甲").at(".state.json").find("新图.png") != std::string::npos;
  };
  const Case cases[] = {
      {"rename_room of the room on air", {{"rename_room", args({{"old", "甲"}, {"new", "甲二"}})}}, false},
      {"rename_room of another room", {{"rename_room", args({{"old", "乙"}, {"new", "乙二"}})}}, false},
      {"save_room renaming two section folders",
       {{"save_room", R"({"room":"甲","sections":)" + sections + "}"}},
       false},
      {"copy_material",
       {{"copy_material", args({{"src", src_.string()}, {"sectionPath", "开场"}, {"room", "甲"}})}},
       false,
       origin_without_copy},
      {"add_room", {{"add_room", args({{"name", "戊"}})}}, false},
      {"delete_room", {{"delete_room", args({{"name", "乙"}})}}, false},
      {"import_room_from_file", {{"import_room_from_file", args({{"path", zip_.string()}})}}, true},
  };
  for (const Case& c : cases) EXPECT_GT(kill_table(c.label, c.command, c.any_thread, 4, c.also_fine), 1) << c.label;
}

}  // namespace
}  // namespace velmora::room
