#pragma once
// Background writer of the material-state file (".state.json"), so a cue never
// waits for the text or the disk. The caller takes a snapshot of the states
// while it holds the main lock (so the snapshot is consistent and posts are
// ordered) and posts it; one writer thread renders it and writes it with
// write_file_atomic (temporary file, fsync, rename, folder fsync).
//
// Latest wins per path: a post replaces a snapshot of the same path that is
// not yet being written, and an older snapshot is never written after a
// newer one. A background write never creates a folder: a post whose room
// folder is gone (renamed, deleted) is dropped, so it cannot bring the old
// folder back. Failures are logged once per write and otherwise ignored.
//
// Threads and locks: post and flush from any thread. The writer's mutex is a
// leaf: no other lock is taken under it, and the writer thread takes no
// AppState lock, so flush may be called while holding the main lock. Callers
// flush before they read the file, before a synchronous write of it, and
// before they move, copy, delete, pack or import a room folder.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "lib/result.h"
#include "room/material_state.h"
#include "room/material_state_file.h"

namespace velmora::room {

class StateFileWriter {
 public:
  using WriteFn = std::function<Status(const std::filesystem::path& path, std::string_view text)>;

  // `write` defaults to write_file_atomic; the thread starts with the first post.
  explicit StateFileWriter(WriteFn write = {});
  ~StateFileWriter();  // writes what is posted, then joins the thread
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Queues `text` for `path` and returns at once.
  void post(std::filesystem::path path, std::string text);
  // Queues the snapshot; the writer's thread renders it (StateSnapshot::render)
  // just before writing, so a snapshot replaced by a newer one is never rendered.
  void post(std::filesystem::path path, StateSnapshot snapshot);
  // Returns once every snapshot posted before the call is on disk, or was
  // replaced by a newer one that is on disk (or whose write failed).
  void flush();

 private:
  struct Pending {
    std::variant<std::string, StateSnapshot> content;
    uint64_t oldest = 0;  // sequence number of the oldest post this snapshot stands for
  };
  void enqueue(std::filesystem::path path, std::variant<std::string, StateSnapshot> content);
  void run();
  bool flushed_up_to(uint64_t seq) const;

  WriteFn write_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::map<std::filesystem::path, Pending> pending_;
  std::optional<uint64_t> in_flight_;  // `oldest` of the snapshot being written
  uint64_t next_seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The program's one writer (never destroyed).
StateFileWriter& state_file_writer();
// Takes a snapshot of `states` (StateSnapshot: one pass, no rendering) and
// posts it for the room's ".state.json". Call with the main lock held when the
// map is the AppState's.
void post_state_json(const std::string& workspace, const std::string& room_name, const MaterialStates& states);
// state_file_writer().flush().
void flush_state_files();

}  // namespace velmora::room
