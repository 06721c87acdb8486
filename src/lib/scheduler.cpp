/*
 * Forwards timed work to a TaskPool and reads the steady clock, so the process-wide scheduler and
 * one made on a caller's pool share a single implementation.
 */
#include "lib/scheduler.h"

#include "lib/task_pool.h"

namespace velmora {

namespace {

class PoolScheduler final : public Scheduler {
 public:
  explicit PoolScheduler(TaskPool& pool) : pool_(pool) {}
  Clock::time_point now() const override { return Clock::now(); }
  bool schedule_after(Clock::duration delay, std::function<void()> fn) override {
    // The pool's answer is passed on; false means it had stopped.
    return pool_.spawn_after(delay, std::move(fn));
  }

 private:
  TaskPool& pool_;
};

}  // namespace

Scheduler& real_scheduler() {
  static PoolScheduler* scheduler = new PoolScheduler(core_tasks());  // outlives detached work at exit
  return *scheduler;
}

std::unique_ptr<Scheduler> make_pool_scheduler(TaskPool& pool) { return std::make_unique<PoolScheduler>(pool); }

}  // namespace velmora
