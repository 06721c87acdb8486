// Crash test of save_room's files: a child process saves a room whose sections
// swap and change their folder names, and is killed with SIGKILL at each rename
// in turn and at random moments. After every kill a fresh load must find the old
// room or the new one, whole, and the next save must succeed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "room/item_key.h"
#include "room/material_state_file.h"
#include "room/outline.h"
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
void make_room(const std::string& ws) {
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
  recover_interrupted_save(ws, "r");
  auto secs = parse_room_outline(ws, "r").sections;
  auto states = load_room_state(ws, "r");
  if (secs.size() != kSections) return fail("wrong section count");
  const auto& next = secs[0].title == kTitlesA[0] ? kTitlesB : kTitlesA;
  for (int s = 0; s < kSections; ++s) secs[s].title = next[s];
  return save_room_files(ws, "r", secs, states, rename);
}

// A fresh load finds version A or B whole: every file where its section says,
// every state under an existing file's key with that item's position, every
// link naming the intended item, no scratch folder and no journal left.
void expect_whole_room(const std::string& ws, int round) {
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
  for (const auto& e : fs::directory_iterator(room)) {
    const std::string name = e.path().filename().string();
    ASSERT_FALSE(is_save_scratch_name(name)) << round << " " << name;
  }
  ASSERT_FALSE(fs::exists(save_journal_path(ws, "r"))) << round;
}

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
  make_room(ws.str());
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

}  // namespace
}  // namespace velmora::room
