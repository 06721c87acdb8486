/*
 * Checks the background writer of state files: a newer snapshot replaces one still waiting, flush
 * returns only when posted texts have been dealt with, and files land whole. The first tests drive
 * a writer of their own, some through a gate that holds its writes so that posts pile up on
 * purpose. The last two go through the room functions and set posts against a folder rename and a
 * synchronous save.
 */
#include "room/state_file_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/room_folders.h"
#include "room/room_paths.h"

namespace velmora::room {
namespace {

using testing::slurp;
using testing::TempDir;

// A write that waits at a gate and records what it wrote, in order.
struct GatedWrites {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  std::vector<std::string> written;

  // The returned function keeps a pointer to this object, so the gate has to outlive the writer;
  // the tests declare it first for that reason. The text is recorded under the lock, but the disk
  // write runs after the unlock.
  StateFileWriter::WriteFn fn() {
    return [this](const std::filesystem::path& p, std::string_view text) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
      written.emplace_back(text);
      lock.unlock();
      return write_file_atomic(p, text);
    };
  }
  void set_open(bool o) {
    {
      std::lock_guard lock(m);
      open = o;
    }
    cv.notify_all();
  }
};

TEST(StateFileWriter, ManyPostsThenFlushLeaveTheLastAndNeverAnOlderAfterANewer) {
  TempDir dir;
  const auto path = dir / ".state.json";
  GatedWrites gate;
  gate.set_open(false);  // the first write is held while the rest arrive
  StateFileWriter writer(gate.fn());
  for (int i = 0; i < 200; ++i) writer.post(path, "snapshot " + std::to_string(i));
  gate.set_open(true);
  writer.flush();

  EXPECT_EQ(slurp(path), "snapshot 199");
  ASSERT_FALSE(gate.written.empty());
  // At most one snapshot is held at the gate while later posts replace each other behind it, so
  // two writes are the limit, for example 0 and then 199. It is one write if the writer thread
  // picks up nothing before the last post.
  EXPECT_LE(gate.written.size(), 2u) << "snapshots waiting behind a write are replaced, not queued";
  EXPECT_EQ(gate.written.back(), "snapshot 199");
  for (size_t i = 1; i < gate.written.size(); ++i)
    EXPECT_LT(std::stoi(gate.written[i - 1].substr(9)), std::stoi(gate.written[i].substr(9)));
}

TEST(StateFileWriter, FlushWaitsForTheWriteInProgress) {
  TempDir dir;
  GatedWrites gate;
  gate.set_open(false);
  StateFileWriter writer(gate.fn());
  writer.post(dir / "a.json", "A");
  // A different path, so this post must not replace the one for a.json.
  writer.post(dir / "b.json", "B");
  auto flushed = std::async(std::launch::async, [&] { writer.flush(); });
  // A pause before checking that the flush does not return while the write is held.
  EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "flush returned while nothing was on disk";
  // Opened even if the check above failed; otherwise get() would wait forever.
  gate.set_open(true);
  flushed.get();
  EXPECT_EQ(slurp(dir / "a.json"), "A");
  EXPECT_EQ(slurp(dir / "b.json"), "B");
}

TEST(StateFileWriter, TwoPostingThreadsThenFlushLeaveOneLastSnapshotWhole) {
  TempDir dir;
  const auto path = dir / ".state.json";
  StateFileWriter writer;
  // Large texts, so a torn file would show.
  auto snapshot = [](char who, int i) { return std::string(64 * 1024, who) + std::to_string(i); };
  constexpr int kPosts = 300;
  auto poster = [&](char who) {
    for (int i = 0; i < kPosts; ++i) writer.post(path, snapshot(who, i));
  };
  std::thread a(poster, 'a'), b(poster, 'b');
  a.join();
  b.join();
  writer.flush();
  const std::string on_disk = slurp(path);
  // Which thread posts last is open, but the last post overall is one thread's final one, number
  // 299. Comparing the full 65,539 bytes also catches a mix of two snapshots.
  EXPECT_TRUE(on_disk == snapshot('a', kPosts - 1) || on_disk == snapshot('b', kPosts - 1))
      << "file of " << on_disk.size() << " bytes ends with " << on_disk.substr(on_disk.size() > 8 ? on_disk.size() - 8 : 0);
}

TEST(StateFileWriter, BackgroundWriteNeverCreatesAFolder) {
  TempDir dir;
  StateFileWriter writer;
  writer.post(dir / "gone" / ".state.json", "{}");
  writer.flush();
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

// The program's writer against the room operations: a cue's post racing a
// room rename never brings the old folder back, and the renamed folder holds
// the last state saved before the rename.
TEST(StateFileWriter, PostsRacingARoomRenameNeverRecreateTheOldFolder) {
  TempDir ws;
  std::filesystem::create_directories(room_dir(ws.str(), "A"));
  MaterialStates states;
  states["开场/a.png"].visible = true;
  std::atomic<bool> renamed{false};
  std::atomic<int> before{0}, after{0};
  std::thread cues([&] {
    MaterialStates s = states;
    // Runs until 50 posts are counted after the rename, so the old name is still being posted when
    // its folder is gone.
    for (int i = 0; after < 50; ++i) {
      s["开场/a.png"].pos = std::pair{i, i};
      post_state_json(ws.str(), "A", s);  // the old name, as a cue racing the rename would
      ++(renamed ? after : before);
    }
  });
  while (before < 20) std::this_thread::yield();
  // EXPECT rather than ASSERT: returning here would destroy a joinable thread and end the process,
  // and the loop stops only once renamed is set.
  EXPECT_TRUE(rename_room_folder(ws.str(), "A", "B"));
  renamed = true;
  cues.join();
  flush_state_files();

  EXPECT_FALSE(std::filesystem::exists(room_dir(ws.str(), "A")));
  auto moved = read_material_state(slurp(state_json_path(ws.str(), "B")));
  ASSERT_TRUE(moved) << "the renamed folder holds a whole state file";
  // Only visible is checked, since the saved pos depends on which post came last before the
  // rename.
  EXPECT_TRUE(moved->at("开场/a.png").visible);
}

TEST(StateFileWriter, SynchronousSaveIsNeverOverwrittenByAnEarlierPost) {
  TempDir ws;
  std::filesystem::create_directories(room_dir(ws.str(), "A"));
  MaterialStates older, newer;
  older["k"].visible = true;
  newer["k"].visible = false;
  for (int i = 0; i < 20; ++i) post_state_json(ws.str(), "A", older);
  save_state_json(ws.str(), "A", newer);
  // Lets any older post still waiting reach the disk before the file is read.
  flush_state_files();
  EXPECT_EQ(slurp(state_json_path(ws.str(), "A")), render_material_states(newer));
  EXPECT_EQ(load_room_state(ws.str(), "A").at("k").visible, false);
}

}  // namespace
}  // namespace velmora::room
