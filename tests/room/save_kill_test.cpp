// Crash test of save_room's files: a child process saves a room whose sections
// swap and change their folder names, and is killed with SIGKILL at each rename
// in turn and at random moments; also saves whose moves of phase two fail, so
// that they roll back, killed at each rename of the save, its roll-back and
// its clean-up, and recoveries killed at each of their renames. After every
// kill a fresh load must find the old room or the new one, whole, with no item
// file outside a section folder, and the next save must succeed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <random>
#include <set>

#include "room/item_key.h"
#include "room/material_state_file.h"
#include "room/outline.h"
#include "room/room_folders.h"
#include "room/room_paths.h"
#include "room/room_save.h"
#include "fakes/temp_dir.h"

namespace velmora::room {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write;

constexpr int kSections = 4;
constexpr int kItems = 2;
// Two versions of the titles: sections 0 and 1 exchange folders, 2 is renamed, 3 stays.
const std::vector<std::string> kTitlesA = {"甲段", "乙段", "丙段", "丁段"};
const std::vector<std::string> kTitlesB = {"乙段", "甲段", "丙段新", "丁段"};

std::string item_desc(int s, int i) { return "s" + std::to_string(s) + "-" + std::to_string(i); }
std::string item_file(int s, int i) { return "m" + std::to_string(s) + "_" + std::to_string(i) + ".png"; }

// Section s holds items whose files carry "s{s}-{i}"; item 0 pulls item 0 of
// the next section by its key; each item has a state whose position is (s, i).
void make_kill_room(const std::string& ws) {
  std::vector<Section> secs(kSections);
  MaterialStates states;
  for (int s = 0; s < kSections; ++s) {
    secs[s].title = kTitlesA[s];
    secs[s].path = kTitlesA[s];
    for (int i = 0; i < kItems; ++i) {
      Item it;
      it.id = i + 1;
      it.desc = item_desc(s, i);
      it.files = {item_file(s, i)};
      if (i == 0) it.pull = {kTitlesA[(s + 1) % kSections] + "/" + item_file((s + 1) % kSections, 0)};
      secs[s].items.push_back(it);
      write(room_dir(ws, "r") / secs[s].path / it.files[0], item_desc(s, i));
      states[secs[s].path + "/" + it.files[0]].pos = {{s, i}};
    }
  }
  save_state_json(ws, "r", states);
  ASSERT_TRUE(write_room_outline(ws, "r", secs));
}

// Loads the room as start-up does and saves it with the other version's titles.
Status save_toggled(const std::string& ws, const RenameDirFn& rename) {
  recover_interrupted_save(ws, "r", rename);
  auto secs = parse_room_outline(ws, "r").sections;
  auto states = load_room_state(ws, "r");
  if (secs.size() != kSections) return fail("wrong section count");
  const auto& next = secs[0].title == kTitlesA[0] ? kTitlesB : kTitlesA;
  for (int s = 0; s < kSections; ++s) secs[s].title = next[s];
  return save_room_files(ws, "r", secs, states, rename);
}

// A fresh load finds version A or B whole: every file where its section says,
// every state under an existing file's key with that item's position, every
// link naming the intended item, no folder but the sections' (so no item file
// outside a section folder), no journal, and, after start-up's sweep, no
// temporary file of a killed writer.
void expect_whole_room(const std::string& ws, int round) {
  remove_stale_room_temps(ws, "r", false);
  recover_interrupted_save(ws, "r");
  const fs::path room = room_dir(ws, "r");
  auto secs = parse_room_outline(ws, "r").sections;
  auto states = load_room_state(ws, "r");
  ASSERT_EQ(secs.size(), static_cast<size_t>(kSections)) << round;
  std::vector<std::string> titles;
  for (const auto& s : secs) titles.push_back(s.title);
  ASSERT_TRUE(titles == kTitlesA || titles == kTitlesB) << round << ": " << titles[0] << titles[2];
  for (int s = 0; s < kSections; ++s) {
    ASSERT_EQ(secs[s].path, titles[s]) << round;
    ASSERT_EQ(secs[s].items.size(), static_cast<size_t>(kItems)) << round;
    for (int i = 0; i < kItems; ++i) {
      const Item& it = secs[s].items[i];
      ASSERT_EQ(it.desc, item_desc(s, i)) << round;
      ASSERT_EQ(slurp(room / secs[s].path / it.files[0]), item_desc(s, i)) << round << " " << secs[s].path;
      const std::string key = secs[s].path + "/" + it.files[0];
      ASSERT_TRUE(states.count(key)) << round << " " << key;
      ASSERT_EQ(states.at(key).pos, (std::pair<int32_t, int32_t>{s, i})) << round << " " << key;
    }
    auto target = find_item_by_exact_key(secs, secs[s].items[0].pull.at(0));
    ASSERT_TRUE(target) << round << " " << secs[s].items[0].pull[0];
    ASSERT_EQ(*target, (ItemAddress{static_cast<size_t>((s + 1) % kSections), 0u})) << round;
  }
  ASSERT_EQ(states.size(), static_cast<size_t>(kSections * kItems)) << round;
  std::set<std::string> section_folders;
  for (const auto& sec : secs) section_folders.insert(sec.path);
  for (const auto& e : fs::recursive_directory_iterator(room)) {
    const fs::path rel = e.path().lexically_relative(room);
    const std::string top = rel.begin()->string();
    ASSERT_FALSE(e.path().filename().string().ends_with(".tmp")) << round << " " << rel;
    if (e.is_directory() || std::distance(rel.begin(), rel.end()) > 1)
      ASSERT_TRUE(section_folders.count(top)) << round << " outside every section: " << rel;
  }
  ASSERT_FALSE(fs::exists(save_journal_path(ws, "r"))) << round;
  ASSERT_FALSE(fs::exists(save_phase_two_marker_path(ws, "r"))) << round;
}

// A scratch name of a save ("__rntmp_3__", "__copy_0__") as a rename's source.
bool from_scratch(const fs::path& from) { return is_save_scratch_name(from.filename().string()); }

// The rename seam of a child: SIGKILL at the entry of rename `kill_at` (none
// when 0), and the `fail_at`-th move of phase two (a move from a scratch name
// made while the phase-two marker stands) fails (none when 0); the number of
// the failing rename then goes to the file `note` when one is named.
RenameDirFn dying_seam(const std::string& ws, int kill_at, int fail_at, int& renames, int& moves,
                       const fs::path& note = {}) {
  return [ws, kill_at, fail_at, note, &renames, &moves](const fs::path& from, const fs::path& to) -> Status {
    if (++renames == kill_at) ::kill(::getpid(), SIGKILL);
    if (fail_at && from_scratch(from) && !is_save_scratch_name(to.filename().string()) &&
        fs::exists(save_phase_two_marker_path(ws, "r")) && ++moves == fail_at) {
      if (!note.empty()) write(note, std::to_string(renames));
      return fail("Device or resource busy");
    }
    return rename_dir(from, to);
  };
}

// What a test did, for the record of the run.
void report(const std::string& line) { std::cout << "[ figures  ] " << line << std::endl; }

// Forks a child that runs `body` and ends; gives its wait status.
template <typename F>
int run_child(F body, int kill_after_us = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  if (kill_after_us >= 0) {
    ::usleep(static_cast<useconds_t>(kill_after_us));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A process kill, not a power cut, is what is tested: a memory file system
// (when there is one) keeps the hundreds of synced writes fast.
fs::path scratch_base() {
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

TEST(SaveKill, AKillAtAnyRenameOrAnyMomentLeavesTheOldOrTheNewRoomWhole) {
  TempDir ws(scratch_base());
  make_kill_room(ws.str());
  ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), -1));
  int round = 0;
  // At the entry of rename n of one save, for every n until a save completes, in both directions.
  for (int sweep = 0; sweep < 4; ++sweep) {
    for (int n = 1;; ++n) {
      int status = run_child([&] {
        int count = 0;
        RenameDirFn dying = [&](const fs::path& from, const fs::path& to) -> Status {
          if (++count == n) ::kill(::getpid(), SIGKILL);
          return rename_dir(from, to);
        };
        ::_exit(save_toggled(ws.str(), dying) ? 0 : 1);
      });
      ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), ++round));
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the save failed after rename " << n;
        break;  // the save ran to its end: every rename of it has been hit
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      ASSERT_TRUE(save_toggled(ws.str(), rename_dir)) << round;
      ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), round));
    }
  }
  // At random moments of a child that saves in a loop.
  std::mt19937 rng(20261214);
  for (int k = 0; k < 250; ++k) {
    const int delay = std::uniform_int_distribution<int>(0, 3000)(rng);
    run_child(
        [&] {
          for (;;)
            if (!save_toggled(ws.str(), rename_dir)) ::_exit(1);
        },
        delay);
    ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), ++round));
    ASSERT_TRUE(save_toggled(ws.str(), rename_dir)) << round;
  }
}

// Saves whose move number `fail_at` of phase two fails, killed at each rename
// of the save, of its roll-back and of the clean-up after it: a kill before
// the failure may finish the new room, any later one gives the old room.
TEST(SaveKill, AKillDuringTheRollBackOfAFailedSaveLeavesTheOldOrTheNewRoomWhole) {
  TempDir ws(scratch_base());
  make_kill_room(ws.str());
  int round = 0, kills = 0, kills_after_failure = 0;
  const fs::path note = ws.path() / "failed_at";
  for (int fail_at = 1;; ++fail_at) {
    bool failure_reached = false;
    fs::remove(note);
    for (int n = 1;; ++n) {
      int status = run_child([&] {
        int renames = 0, moves = 0;
        Status saved = save_toggled(ws.str(), dying_seam(ws.str(), n, fail_at, renames, moves, note));
        ::_exit(saved ? 0 : moves >= fail_at ? 2 : 1);
      });
      ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), ++round));
      if (WIFEXITED(status)) {
        ASSERT_NE(WEXITSTATUS(status), 1) << "the save failed without the injected failure, rename " << n;
        failure_reached = WEXITSTATUS(status) == 2;
        break;  // the save ran to its end: every rename of it and of its roll-back has been hit
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      ++kills;
      if (fs::exists(note) && n > std::stoi(slurp(note))) ++kills_after_failure;
      ASSERT_TRUE(save_toggled(ws.str(), rename_dir)) << round;
      ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), round));
    }
    if (!failure_reached) break;  // fail_at is past the last move
  }
  report(std::to_string(kills) + " kills of failing saves, " + std::to_string(kills_after_failure) +
         " of them in the roll-back or its clean-up");
  EXPECT_GT(kills, 30);
  EXPECT_GE(kills_after_failure, 12);
}

bool is_version_a(const std::string& ws) { return parse_room_outline(ws, "r").sections.at(0).title == kTitlesA[0]; }

// Every state a kill during a failing save leaves with a journal is recovered
// by a child killed at each rename of the recovery. The state is made again
// for each of those kills (folders are known by their identity, which a copy
// of the tree would not keep): the room is brought back to the version the
// save started from, and the same save is killed at the same rename.
TEST(SaveKill, AKillDuringTheRecoveryLeavesTheOldOrTheNewRoomWhole) {
  TempDir ws(scratch_base());
  make_kill_room(ws.str());
  int round = 0, recoveries_killed = 0;
  for (int fail_at : {1, 3}) {
    bool save_ended = false;
    for (int n = 1; !save_ended; ++n) {
      const bool start_a = is_version_a(ws.str());
      for (int r = 1;; ++r) {
        if (is_version_a(ws.str()) != start_a) ASSERT_TRUE(save_toggled(ws.str(), rename_dir)) << round;
        int status = run_child([&] {
          int renames = 0, moves = 0;
          ::_exit(save_toggled(ws.str(), dying_seam(ws.str(), n, fail_at, renames, moves)) ? 0 : 1);
        });
        if (WIFEXITED(status) || !fs::exists(save_journal_path(ws.str(), "r"))) {
          save_ended = WIFEXITED(status);
          ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), ++round));
          break;
        }
        int rec = run_child([&] {
          int renames = 0, moves = 0;
          recover_interrupted_save(ws.str(), "r", dying_seam(ws.str(), r, 0, renames, moves));
        });
        ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), ++round)) << "save killed at " << n << ", recovery at " << r;
        if (WIFEXITED(rec)) break;
        ++recoveries_killed;
      }
    }
  }
  report(std::to_string(recoveries_killed) + " kills of recoveries, after " + std::to_string(round) + " loads");
  EXPECT_GT(recoveries_killed, 10);
}

// At random moments of a child that saves in a loop, every other save failing
// at a random move of phase two.
TEST(SaveKill, AKillAtAnyMomentOfFailingSavesLeavesTheOldOrTheNewRoomWhole) {
  TempDir ws(scratch_base());
  make_kill_room(ws.str());
  std::mt19937 rng(20270105);
  int phase_one = 0, phase_two = 0, rolling_back = 0;
  for (int k = 0; k < 250; ++k) {
    const int delay = std::uniform_int_distribution<int>(0, 20000)(rng);
    const unsigned seed = rng();
    int status = run_child(
        [&] {
          std::mt19937 child_rng(seed);
          for (;;) {
            const int fail_at = std::uniform_int_distribution<int>(0, 6)(child_rng);
            int renames = 0, moves = 0;
            if (!save_toggled(ws.str(), dying_seam(ws.str(), 0, fail_at, renames, moves)) && moves < fail_at)
              ::_exit(1);
          }
        },
        delay);
    ASSERT_FALSE(WIFEXITED(status)) << "a save failed without the injected failure";
    if (fs::exists(save_journal_path(ws.str(), "r"))) {
      const bool moves = slurp(save_journal_path(ws.str(), "r")).find("\"moves\": []") == std::string::npos;
      ++(fs::exists(save_phase_two_marker_path(ws.str(), "r")) ? phase_two : moves ? rolling_back : phase_one);
    }
    ASSERT_NO_FATAL_FAILURE(expect_whole_room(ws.str(), k));
    ASSERT_TRUE(save_toggled(ws.str(), rename_dir)) << k;
  }
  report("250 kills at random moments of failing saves; left a journal in phase one: " + std::to_string(phase_one) +
         ", in phase two: " + std::to_string(phase_two) + ", rolling back: " + std::to_string(rolling_back));
}

}  // namespace
}  // namespace velmora::room
