/*
 * Pins down how work reaches the main thread, how shared objects are registered and looked up, and
 * which lock orders are allowed. The thread running a test counts as the main thread of the
 * FakeHost it makes; a post from a worker waits there until run_pending. The lock tests rely on
 * ranks: a thread may take a lock only if its rank is above those it already holds.
 */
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
  // After the join the closure is still queued. `ran_on` is written by run_pending on this thread,
  // so reading it needs no lock.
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
  // Starts as success, so the check after the join shows that the call itself returned the
  // failure.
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
    // The line is the prefix, the error text and a newline. The text comes from the first failed
    // post, so each refusal must report the same error.
    EXPECT_EQ(err, std::string(text) + plain.error() + "\n");
  }
  // A refused closure is not kept for later.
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
  // The pointer handed out earlier stays valid, since the object holding 7 is not replaced.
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
      // The count belongs to the thread: the worker sees 0 while the mutex is held elsewhere, and
      // its try_lock fails without blocking.
      EXPECT_EQ(StateMutex::held_by_this_thread(), 0);
      EXPECT_FALSE(a.try_lock());
    }).join();
  }
  EXPECT_EQ(StateMutex::held_by_this_thread(), 0);
}

// Locks of rising rank may nest; releasing in any order keeps the count right.
TEST(StateMutex, RisingRanksNestAndReleaseInAnyOrder) {
  RankedMutex cursor(lock_rank::kAutoPlayCursor, "auto-play cursor");
  StateMutex main;
  // The two records share a rank, so they are taken one after the other, each released before the
  // next; holding both would break the order.
  RankedMutex record_a(lock_rank::kEngineRecord, "record a"), record_b(lock_rank::kEngineRecord, "record b");
  {
    std::unique_lock c(cursor);
    std::unique_lock m(main);
    { std::lock_guard r(record_a); }
    { std::lock_guard r(record_b); }
    // RankedMutex counts both locks, StateMutex only the AppState one.
    EXPECT_EQ(RankedMutex::held_by_this_thread(), 2);
    EXPECT_EQ(StateMutex::held_by_this_thread(), 1);
    c.unlock();  // the lower rank first
    EXPECT_EQ(RankedMutex::held_by_this_thread(), 1);
    EXPECT_EQ(StateMutex::held_by_this_thread(), 1);
  }
  EXPECT_EQ(RankedMutex::held_by_this_thread(), 0);
  std::lock_guard again(cursor);  // nothing left behind: a low rank is free again
}

// Every way of taking locks against the order aborts, also in release builds
// (VELMORA_LOCK_CHECKS), with a message naming both locks.
TEST(StateMutexDeathTest, TakingLocksAgainstTheRankOrderAborts) {
  if (!kLockChecks) GTEST_SKIP() << "built with VELMORA_LOCK_CHECKS off";
  // Runs each death test in a freshly started process, not just in a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    // Has no captures: each case makes its own mutexes, so it starts with no lock held.
    void (*run)();
    const char* message;
  };
  const Case cases[] = {
      {"two AppState locks",
       [] {
         // Equal ranks are refused too: 100 may not follow 100.
         StateMutex a, b;
         std::lock_guard la(a);
         std::lock_guard lb(b);
       },
       "lock order violated: taking AppState lock \\(rank 100\\) while this thread holds AppState lock"},
      {"the same AppState lock twice, by try_lock",
       [] {
         // try_lock is checked as well, so it aborts instead of returning false.
         StateMutex a;
         std::lock_guard la(a);
         (void)a.try_lock();
       },
       "AppState lock.*the same lock"},
      {"the auto-play cursor inside the AppState lock",
       [] {
         StateMutex main;
         RankedMutex cursor(lock_rank::kAutoPlayCursor, "auto-play cursor");
         std::lock_guard lm(main);
         std::lock_guard lc(cursor);
       },
       "taking auto-play cursor \\(rank 50\\) while this thread holds AppState lock \\(rank 100\\)"},
      {"two engine records at once",
       [] {
         RankedMutex a(lock_rank::kEngineRecord, "record a"), b(lock_rank::kEngineRecord, "record b");
         std::lock_guard la(a);
         std::lock_guard lb(b);
       },
       "taking record b .*holds record a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The message is a regular expression, hence the escaped parentheses around the ranks.
    EXPECT_DEATH(c.run(), c.message);
  }
}

}  // namespace
}  // namespace velmora::state
