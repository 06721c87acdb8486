/*
 * Checks the shared application state: its values right after loading, its registration, and its
 * main lock under concurrent use. Each test registers a state from make_state in a StateRegistry
 * of its own, so nothing carries over between tests. Closures that run later find the state
 * through that registry and take lock_main before they read it.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_host.h"
#include "fakes/settings_env.h"
#include "state/main_thread.h"
#include "settings/settings_file.h"

namespace velmora::state {
namespace {

using AppStateTest = velmora::testing::SettingsEnv;

// The name goes into both the config and the room, and one visible material is added so the map is
// not empty.
std::unique_ptr<AppState> make_state(const std::string& room_name) {
  AppConfig config = default_app_config();
  config.current_room = room_name;
  Room room;
  room.name = room_name;
  MaterialStates states;
  states["sec/a.png"].visible = true;
  return std::make_unique<AppState>(std::move(config), std::move(room), RoomSettings{}, std::move(states));
}

TEST_F(AppStateTest, StartsWithTheLoadedValuesAndEmptyDerivedRecords) {
  StateRegistry registry;
  EXPECT_EQ(find_app_state(registry), nullptr);
  AppState& app = register_app_state(make_state("直播间1"), registry);
  EXPECT_EQ(find_app_state(registry), &app);
  EXPECT_EQ(app.config.current_room, "直播间1");
  EXPECT_EQ(app.room.name, "直播间1");
  EXPECT_EQ(app.material_states.size(), 1u);
  EXPECT_EQ(app.takes, Takes{});
  EXPECT_FALSE(app.entered_section);
  EXPECT_FALSE(app.toggled_off);
  EXPECT_TRUE(app.hotkey_bindings.empty());
  EXPECT_FALSE(app.mic_muted);
  // A second registration is dropped: the first state stays.
  AppState& again = register_app_state(make_state("other"), registry);
  EXPECT_EQ(&again, &app);
  EXPECT_EQ(find_app_state(registry)->room.name, "直播间1");
}

TEST_F(AppStateTest, ConcurrentSavesUnderTheMainLockBothLandInTheFile) {
  StateRegistry registry;
  AppState& app = register_app_state(make_state("r"), registry);
  std::atomic<bool> go{false};
  constexpr int kRounds = 20;
  auto editor = [&](std::string AppConfig::*field, std::string tag) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      // One lock covers the edit and the save. If it were dropped between them, the other thread
      // could change the config while it is being written out.
      auto lock = app.lock_main();
      app.config.*field = tag + std::to_string(i);
      EXPECT_TRUE(save_app_config(app.config));
    }
  };
  std::thread a(editor, &AppConfig::machine_name, "name-");
  std::thread b(editor, &AppConfig::control_token, "token-");
  go = true;
  a.join();
  b.join();
  auto stored = read_app_config(get("app.json"));
  ASSERT_TRUE(stored) << stored.error();
  // Whichever thread saves last writes both fields, so each must show its final round, 19.
  EXPECT_EQ(stored->machine_name, "name-" + std::to_string(kRounds - 1));
  EXPECT_EQ(stored->control_token, "token-" + std::to_string(kRounds - 1));
  EXPECT_FALSE(std::filesystem::exists(file("app.json.tmp")));
}

TEST_F(AppStateTest, PostedClosureLooksTheStateUpAgainAndSeesTheSwitchedRoom) {
  StateRegistry registry;
  AppState& app = register_app_state(make_state("old"), registry);
  velmora::testing::FakeHost host;
  std::string seen;
  // From the test's own thread the closure would run at once and see "old"; from a worker it waits
  // in the host's queue.
  std::thread([&] {
    ASSERT_TRUE(run_on_main_thread(host, [&registry, &seen] {
      AppState* s = find_app_state(registry);
      auto lock = s->lock_main();
      seen = s->room.name;
    }));
  }).join();
  {
    // Released before run_pending, whose closure takes the same lock on this thread.
    auto lock = app.lock_main();
    app.room.name = "new";
  }
  EXPECT_EQ(host.run_pending(), 1u);
  EXPECT_EQ(seen, "new");
}

}  // namespace
}  // namespace velmora::state
