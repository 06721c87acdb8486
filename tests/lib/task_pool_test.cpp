#include "lib/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/scheduler.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 60s;  // generous: only a broken pool waits this long

TEST(TaskPool, RunsWorkAndTimersOffTheCallersThread) {
  TaskPool pool(1);
  std::promise<std::thread::id> worker;
  ASSERT_TRUE(pool.spawn_blocking([&] { worker.set_value(std::this_thread::get_id()); }));
  auto w = worker.get_future();
  ASSERT_EQ(w.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(w.get(), std::this_thread::get_id());

  std::promise<std::chrono::steady_clock::time_point> fired;
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.spawn_after(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); }));
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_GE(f.get() - asked, 50ms);
}

TEST(TaskPool, AThrowingClosureLeavesItsThreadAlive) {
  TaskPool pool(1);
  pool.spawn_blocking([] { throw std::runtime_error("broken body"); });
  pool.spawn_blocking([] { throw 42; });
  pool.spawn_after(1ms, [] { throw std::runtime_error("broken timer"); });
  std::promise<void> after, timer_after;
  pool.spawn_blocking([&] { after.set_value(); });
  pool.spawn_after(2ms, [&] { timer_after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(timer_after.get_future().wait_for(kBound), std::future_status::ready);
}

// Long waits (a recognition, a pip install, a stalled download) hold their
// workers; the next closure still starts at once on a worker of its own, and
// a timer still fires, however few threads the pool started with.
TEST(TaskPool, NoClosureOrTimerWaitsForAnotherClosure) {
  TaskPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(pool.spawn_blocking([gate, &waiting] {
      ++waiting;
      gate.wait();
    }));
  std::promise<void> next, timer;
  ASSERT_TRUE(pool.spawn_blocking([&] { next.set_value(); }));
  ASSERT_TRUE(pool.spawn_after(10ms, [&] { timer.set_value(); }));
  EXPECT_EQ(next.get_future().wait_for(kBound), std::future_status::ready) << "a closure waited for a blocked one";
  EXPECT_EQ(timer.get_future().wait_for(kBound), std::future_status::ready) << "a timer waited for a blocked closure";
  EXPECT_EQ(waiting.load(), 6);
  EXPECT_GE(pool.worker_count(), 7u);
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(kBound));
}

// The cue engine's scheduler on a pool of its own: the same timers.
TEST(TaskPool, APoolSchedulerFiresOnTheTimerThreadWhileWorkersWait) {
  TaskPool pool(1);
  auto scheduler = make_pool_scheduler(pool);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.spawn_blocking([gate] { gate.wait(); });
  std::promise<void> fired;
  ASSERT_TRUE(scheduler->schedule_after(20ms, [&] { fired.set_value(); }));
  EXPECT_EQ(fired.get_future().wait_for(kBound), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(kBound));
}

// Idle means nothing queued or running, a throwing closure included; a timer
// still waiting does not count until it fires.
TEST(TaskPool, WaitIdleWaitsForQueuedAndRunningWorkOnly) {
  TaskPool pool(1);
  EXPECT_TRUE(pool.wait_idle(0ms));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  pool.spawn_blocking([gate] { gate.wait(); });
  pool.spawn_blocking([&] { ++ran; });
  pool.spawn_blocking([gate, &ran] { gate.wait(); ++ran; });
  pool.spawn_blocking([] { throw std::runtime_error("broken body"); });
  pool.spawn_after(1h, [&] { ++ran; });
  EXPECT_FALSE(pool.wait_idle(50ms));
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(kBound));
  EXPECT_EQ(ran, 2);
}

TEST(TaskPool, StopFinishesQueuedWorkDropsTimersAndRefusesMore) {
  std::atomic<int> ran{0};
  std::atomic<bool> timer_ran{false};
  {
    TaskPool pool(1);
    for (int i = 0; i < 20; ++i) pool.spawn_blocking([&] { ++ran; });
    pool.spawn_after(1h, [&] { timer_ran = true; });
    pool.stop();
    EXPECT_EQ(ran, 20);
    EXPECT_FALSE(pool.spawn_blocking([&] { ++ran; }));
    EXPECT_FALSE(pool.spawn_after(1ms, [&] { ++ran; }));
  }
  EXPECT_EQ(ran, 20);
  EXPECT_FALSE(timer_ran);
}

}  // namespace
}  // namespace velmora
