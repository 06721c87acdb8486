#include "lib/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s;  // generous: only a broken pool waits this long

TEST(TaskPool, RunsTasksBlockingWorkAndTimersOffTheCallersThread) {
  TaskPool pool(2, 1);
  std::promise<std::thread::id> task, blocking;
  ASSERT_TRUE(pool.spawn([&] { task.set_value(std::this_thread::get_id()); }));
  ASSERT_TRUE(pool.spawn_blocking([&] { blocking.set_value(std::this_thread::get_id()); }));
  auto t = task.get_future(), b = blocking.get_future();
  ASSERT_EQ(t.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(t.get(), std::this_thread::get_id());
  EXPECT_NE(b.get(), std::this_thread::get_id());

  std::promise<std::chrono::steady_clock::time_point> fired;
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.spawn_after(50ms, [&] { fired.set_value(std::chrono::steady_clock::now()); }));
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_GE(f.get() - asked, 50ms);
}

TEST(TaskPool, AThrowingTaskLeavesTheWorkerAlive) {
  TaskPool pool(1, 1);
  pool.spawn([] { throw std::runtime_error("broken body"); });
  pool.spawn_blocking([] { throw 42; });
  std::promise<void> after;
  pool.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kBound), std::future_status::ready);
}

// Idle means nothing queued or running on either side, a throwing task
// included; a timer still waiting does not count until it fires.
TEST(TaskPool, WaitIdleWaitsForQueuedAndRunningWorkOnly) {
  TaskPool pool(1, 1);
  EXPECT_TRUE(pool.wait_idle(0ms));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  pool.spawn([gate] { gate.wait(); });
  pool.spawn([&] { ++ran; });  // queued behind the blocked one
  pool.spawn_blocking([gate, &ran] { gate.wait(); ++ran; });
  pool.spawn([] { throw std::runtime_error("broken body"); });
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
    TaskPool pool(1, 1);
    for (int i = 0; i < 20; ++i) pool.spawn([&] { ++ran; });
    pool.spawn_after(1h, [&] { timer_ran = true; });
    pool.stop();
    EXPECT_EQ(ran, 20);
    EXPECT_FALSE(pool.spawn([&] { ++ran; }));
    EXPECT_FALSE(pool.spawn_blocking([&] { ++ran; }));
    EXPECT_FALSE(pool.spawn_after(1ms, [&] { ++ran; }));
  }
  EXPECT_EQ(ran, 20);
  EXPECT_FALSE(timer_ran);
}

}  // namespace
}  // namespace velmora
