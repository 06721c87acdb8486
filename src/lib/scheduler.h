#pragma once
// Time for the cue engine: a monotonic clock and one-shot scheduled work.
// The engine never sleeps a thread per timer or per animation frame; it
// schedules the next step here. Tests use the virtual clock of
// tests/fakes/virtual_clock.h, which runs due work when the test advances time.
//
// Threads: every method may be called from any thread. Scheduled closures run
// on the task pool's timer thread (real) or on the thread that advances the
// virtual clock, never inside schedule_after itself. A closure decides and
// posts: one that needs a window posts to the main thread, one that waits on
// anything hands that to the pool's workers; it never waits itself, so no
// timer is late because another closure waits. Nothing scheduled can be
// cancelled: work that may become stale carries a generation number and
// checks it when it runs.
#include <chrono>
#include <functional>
#include <memory>

namespace velmora {

class TaskPool;

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Scheduler() = default;
  virtual Clock::time_point now() const = 0;
  // Runs `fn` once `delay` has passed. False when the runtime is stopped.
  virtual bool schedule_after(Clock::duration delay, std::function<void()> fn) = 0;
};

// The scheduler on the task pool's timers (core_tasks()); never destroyed.
Scheduler& real_scheduler();
// A scheduler on `pool`'s timers (tests pin a pool of their own); `pool`
// outlives it.
std::unique_ptr<Scheduler> make_pool_scheduler(TaskPool& pool);

}  // namespace velmora
