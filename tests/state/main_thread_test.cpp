#include "state/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_host.h"
#include "state/state_mutex.h"
#include "state/state_registry.h"

namespace velmora::state {
namespace {

using velmora::testing::FakeHost;

TEST(MainThread, PostFromTheMainThreadRunsInlineBeforeReturning) {
  FakeHost host;
  int ran = 0;
  ASSERT_TRUE(run_on_main_thread(host, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(host.pending(), 0u);
}

TEST(MainThread, PostFromAnotherThreadQueuesForTheMainThread) {
  FakeHost host;
  std::atomic<int> ran{0};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_TRUE(run_on_main_thread(host, [&] {
      ran_on = std::this_thread::get_id();
      ++ran;
    }));
    EXPECT_EQ(ran.load(), 0);  // not run on the posting thread
  });
  worker.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(host.pending(), 1u);
  EXPECT_EQ(host.run_pending(), 1u);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThread, FailedPostIsLostAndLoggedWithTheSitePrefix) {
  FakeHost host;
  host.stop_accepting_posts();
  bool ran = false;
  Status plain = ok();
  std::string silent;
  std::thread([&] {
    ::testing::internal::CaptureStderr();
    plain = run_on_main_thread(host, [&] { ran = true; });
    silent = ::testing::internal::GetCapturedStderr();
  }).join();
  EXPECT_FALSE(plain);
  EXPECT_EQ(silent, "");  // most sites drop a failed post without a message

  const std::pair<std::string_view, const char*> sites[] = {
      {kPostFailedLog, "[velmora] run_on_main_thread 失败: "},
      {kPostHideFailedLog, "[velmora] run_on_main_thread(hide) 失败: "},
      {kPostCueShowFailedLog, "[velmora] run_on_main_thread(cue_show) 失败: "},
  };
  for (const auto& [prefix, text] : sites) {
    std::string err;
    std::thread([&] {
      ::testing::internal::CaptureStderr();
      (void)run_on_main_thread(host, [&] { ran = true; }, prefix);
      err = ::testing::internal::GetCapturedStderr();
    }).join();
    EXPECT_EQ(err, std::string(text) + plain.error() + "\n");
  }
  EXPECT_EQ(host.run_pending(), 0u);
  EXPECT_FALSE(ran);
}

TEST(StateRegistry, FirstRegistrationWinsAndLookupIsByType) {
  StateRegistry reg;
  EXPECT_EQ(reg.find<int>(), nullptr);
  ASSERT_TRUE(reg.manage(std::make_unique<int>(7)));
  int* first = reg.find<int>();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(reg.manage(std::make_unique<int>(8)));  // dropped
  EXPECT_EQ(reg.find<int>(), first);
  EXPECT_EQ(*reg.find<int>(), 7);
  EXPECT_EQ(reg.find<double>(), nullptr);
  EXPECT_EQ(&state_manager(), &state_manager());
}

TEST(StateMutex, CountsTheLocksHeldByThisThread) {
  StateMutex a;
  EXPECT_EQ(StateMutex::held_by_this_thread(), 0);
  {
    std::lock_guard lock(a);
    EXPECT_EQ(StateMutex::held_by_this_thread(), 1);
    std::thread([&] {
      EXPECT_EQ(StateMutex::held_by_this_thread(), 0);
      EXPECT_FALSE(a.try_lock());
    }).join();
  }
  EXPECT_EQ(StateMutex::held_by_this_thread(), 0);
}

#ifndef NDEBUG
TEST(StateMutexDeathTest, TakingASecondStateLockAborts) {
  StateMutex a, b;
  EXPECT_DEATH(
      {
        std::lock_guard la(a);
        std::lock_guard lb(b);
      },
      "two AppState locks");
}
#endif

}  // namespace
}  // namespace velmora::state
