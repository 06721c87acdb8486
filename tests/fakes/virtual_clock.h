#pragma once
// Virtual time for engine tests: schedule_after queues work at now + delay;
// advance() moves time forward and runs the due work in time order (ties in
// scheduling order) on the calling thread, including work that the running
// work schedules within the advanced span.
#include <map>
#include <mutex>
#include <utility>

#include "lib/scheduler.h"

namespace velmora::testing {

class VirtualClock : public Scheduler {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool schedule_after(Clock::duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
    queue_.emplace(std::make_pair(now_ + delay, seq_++), std::move(fn));
    return true;
  }
  void advance(Clock::duration by) {
    Clock::time_point end;
    {
      std::lock_guard lock(mu_);
      end = now_ + by;
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty() || queue_.begin()->first.first > end) {
          now_ = end;
          return;
        }
        auto it = queue_.begin();
        now_ = it->first.first;
        fn = std::move(it->second);
        queue_.erase(it);
      }
      fn();
    }
  }
  size_t pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{};
  uint64_t seq_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue_;
};

}  // namespace velmora::testing
