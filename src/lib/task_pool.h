#pragma once
// The core's asynchronous runtime, in two parts that never wait for each other:
//
// - Workers (spawn_blocking): every closure that may wait, on the network, the
//   disk or a child process: long commands, downloads, ffprobe and ffmpeg
//   runs, the cue engine's duration probes. A closure starts at once on an
//   idle worker, or on a new worker while fewer than kMaxWorkers exist, so no
//   closure ever waits for another one to end, whatever the machine's thread
//   count (only beyond kMaxWorkers closures at once does work queue, with one
//   log line). Workers stay until stop.
// - Timers (spawn_after): one thread of their own waits for every timer and
//   runs each due closure itself. A scheduled closure only decides and posts
//   (to the main thread, or to the workers); it never waits on I/O, a child
//   process or a lock held across either. So timers (auto-play steps,
//   animation frames, the idle sweep) fire on time while every worker waits.
//
// Threads: every method may be called from any thread, including from inside a
// closure. Closures run on pool threads, never on the caller's thread. A
// closure that throws is caught and logged ("[velmora] task failed: ..."); the
// thread lives on. Nothing cancels a closure once it started.
// Lifetime: `stop` (also run by the destructor) lets queued work finish, drops
// pending timers, joins every thread and makes later submissions no-ops that
// answer false.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora {

class TaskPool {
 public:
  static constexpr size_t kMaxWorkers = 64;

  // `workers` are started at once (0: 2); more start when work finds none idle.
  explicit TaskPool(size_t workers = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `fn` on a worker. False when the pool is stopped.
  bool spawn_blocking(std::function<void()> fn);
  // Runs `fn` on the timer thread once `delay` has passed. False when stopped;
  // a timer still pending at `stop` is dropped without running.
  bool spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  void stop();

  // Waits until no closure is queued or running (timers still waiting do not
  // count), or until `limit` has passed; true when idle. For tests, whose
  // fixtures must outlive the work they started.
  bool wait_idle(std::chrono::steady_clock::duration limit);

  // Workers started so far.
  size_t worker_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool, created on first use. It is never destroyed: the
// program's exit does not wait for detached work (a download may be mid-way).
TaskPool& core_tasks();

}  // namespace velmora
