#include "lib/scheduler.h"

#include "lib/task_pool.h"

namespace velmora {

namespace {

class PoolScheduler final : public Scheduler {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  bool schedule_after(Clock::duration delay, std::function<void()> fn) override {
    return core_tasks().spawn_after(delay, std::move(fn));
  }
};

}  // namespace

Scheduler& real_scheduler() {
  static PoolScheduler* scheduler = new PoolScheduler();  // outlives detached work at exit
  return *scheduler;
}

}  // namespace velmora
