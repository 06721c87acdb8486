#pragma once
// The core's asynchronous runtime: a small pool of worker threads for tasks
// (long commands, probes, downloads) and a separate blocking side for work that
// waits on processes or disks (ffmpeg, ffprobe, large copies), so that blocking
// work never starves the tasks. Timers run their closure on the task side.
//
// Threads: every method may be called from any thread, including from inside a
// task. Closures run on pool threads, never on the caller's thread. A closure
// that throws is caught and logged ("[velmora] task failed: ..."); the worker
// lives on. Tasks are detached: nothing cancels one once it started.
// Lifetime: `stop` (also run by the destructor) lets queued work finish, joins
// every thread and makes later submissions no-ops that answer false.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora {

class TaskPool {
 public:
  // 0 for a count picks a default (task side: hardware threads, at least 2;
  // blocking side: 4).
  explicit TaskPool(size_t task_threads = 0, size_t blocking_threads = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `fn` on the task side. False when the pool is stopped.
  bool spawn(std::function<void()> fn);
  // Runs `fn` on the blocking side. False when the pool is stopped.
  bool spawn_blocking(std::function<void()> fn);
  // Runs `fn` on the task side once `delay` has passed. False when stopped;
  // a timer still pending at `stop` is dropped without running.
  bool spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  void stop();

  // Waits until no closure handed to either side is queued or running (timers
  // still waiting do not count), or until `limit` has passed; true when idle.
  // For tests, whose fixtures must outlive the tasks they started.
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool, created on first use. It is never destroyed: the
// program's exit does not wait for detached tasks (a download may be mid-way).
TaskPool& core_tasks();

}  // namespace velmora
