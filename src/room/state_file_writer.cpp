/*
 * Posts collect in a map keyed by path, which a single thread empties one entry at a time. The
 * mutex guards the map, the sequence counter, the in-flight mark and the stop flag, and is
 * released while an entry is rendered and written. A flush compares sequence numbers to learn when
 * the posts before it are settled.
 */
#include "room/state_file_writer.h"

#include <exception>
#include <utility>

#include "lib/log.h"
#include "room/file_io.h"
#include "room/material_state_file.h"
#include "room/room_paths.h"

namespace velmora::room {

StateFileWriter::StateFileWriter(WriteFn write) : write_(std::move(write)) {
  if (!write_) write_ = [](const std::filesystem::path& p, std::string_view t) { return write_file_atomic(p, t); };
}

StateFileWriter::~StateFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StateFileWriter::post(std::filesystem::path path, std::string text) { enqueue(std::move(path), std::move(text)); }

void StateFileWriter::post(std::filesystem::path path, StateSnapshot snapshot) {
  enqueue(std::move(path), std::move(snapshot));
}

void StateFileWriter::enqueue(std::filesystem::path path, std::variant<std::string, StateSnapshot> content) {
  {
    std::lock_guard lock(mutex_);
    const uint64_t seq = next_seq_++;
    auto [it, fresh] = pending_.try_emplace(std::move(path));
    it->second.content = std::move(content);
    if (fresh) it->second.oldest = seq;  // a replaced snapshot keeps standing for the older posts
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  work_cv_.notify_one();
}

// Call with mutex_ held. Posts 0 (A) and 1 (B) give a flush target 2; if A is posted again as 2,
// its entry keeps oldest 0, so the flush still waits for it.
bool StateFileWriter::flushed_up_to(uint64_t seq) const {
  if (in_flight_ && *in_flight_ < seq) return false;
  for (const auto& [path, p] : pending_)
    if (p.oldest < seq) return false;
  return true;
}

void StateFileWriter::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = next_seq_;
  done_cv_.wait(lock, [&] { return flushed_up_to(target); });
}

void StateFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A stop does not end the loop while entries remain, so the destructor's join waits until they
    // are written.
    work_cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    // Once extracted, a new post for the same path makes a fresh entry, written after this one by
    // the same thread.
    auto node = pending_.extract(pending_.begin());
    in_flight_ = node.mapped().oldest;
    lock.unlock();
    Status s;
    try {
      auto& content = node.mapped().content;
      const std::string text = std::holds_alternative<StateSnapshot>(content)
                                   ? std::get<StateSnapshot>(content).render()
                                   : std::move(std::get<std::string>(content));
      s = write_(node.key(), text);
    } catch (const std::exception& e) {  // the thread lives on (out of memory while rendering)
      s = fail(e.what());
    }
    if (!s) log_line("[velmora] 素材状态未能保存 " + node.key().string() + "：" + s.error());
    lock.lock();
    // Cleared after a failed write too, otherwise a flush would wait for ever.
    in_flight_.reset();
    done_cv_.notify_all();
  }
}

StateFileWriter& state_file_writer() {
  static auto* writer = new StateFileWriter();
  return *writer;
}

void post_state_json(const std::string& workspace, const std::string& room_name, const MaterialStates& states) {
  state_file_writer().post(state_json_path(workspace, room_name), StateSnapshot(states));
}

void flush_state_files() { state_file_writer().flush(); }

}  // namespace velmora::room
