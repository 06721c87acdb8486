// The shared fake host behaves like the real one where engine tests rely on it.
#include "fakes/fake_host.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "state/main_thread.h"
#include "state/state_mutex.h"

namespace velmora::testing {
namespace {

TEST(FakeHost, EveryHostCallUnderAnAppStateLockFailsTheTestNamingTheCall) {
  FakeHost host;
  state::StateMutex main;
  std::unique_lock lock(main);
  EXPECT_NONFATAL_FAILURE(host.emit_all("velmora://x", "{}"), "Host::emit_all called while");
  EXPECT_NONFATAL_FAILURE((void)host.show_window("settings"), "Host::show_window called while");
  EXPECT_NONFATAL_FAILURE((void)host.queue_on_main([] {}), "Host::queue_on_main called while");
  EXPECT_NONFATAL_FAILURE((void)host.request_exit(0), "Host::request_exit called while");
  lock.unlock();
  host.emit_all("velmora://x", "{}");  // released: no failure
  // A lock of another rank (the auto-play cursor) is not an AppState lock.
  state::RankedMutex cursor(state::lock_rank::kAutoPlayCursor, "auto-play cursor");
  std::lock_guard c(cursor);
  host.emit_all("velmora://x", "{}");
}

TEST(FakeHost, RefusesPostsOnceExitWasRequested) {
  FakeHost host;
  int ran = 0;
  std::thread([&] { EXPECT_TRUE(state::run_on_main_thread(host, [&] { ++ran; })); }).join();
  ASSERT_TRUE(host.request_exit(0));
  std::thread([&] { EXPECT_FALSE(state::run_on_main_thread(host, [&] { ++ran; })); }).join();
  EXPECT_FALSE(host.queue_on_main([&] { ++ran; }));
  EXPECT_EQ(host.run_pending(), 1u);  // what was queued before the request still runs
  EXPECT_EQ(ran, 1);
}

TEST(FakeHost, HandlersRunWithTheFakeUnlockedAndMayReplaceThemselves) {
  FakeHost host;
  int clicks = 0;
  host.set_tray_menu_handler([&](const std::string& id) {
    ++clicks;
    EXPECT_TRUE(host.set_tray_menu({}, id));  // calls back into the host
    host.set_tray_menu_handler([&](const std::string&) { clicks += 10; });
  });
  host.click_tray("a");
  host.click_tray("b");
  EXPECT_EQ(clicks, 11);
}

}  // namespace
}  // namespace velmora::testing
