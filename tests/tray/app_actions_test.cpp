#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/fake_host.h"
#include "state/app_state.h"
#include "state/settings_file.h"
#include "tray/app_actions.h"

namespace velmora::tray {
namespace {

namespace fs = std::filesystem;
using host::KeyState;
using host::Shortcut;
constexpr uint8_t CS = host::kControl | host::kShift;

// The state manager is process-wide: every test here shares one AppState,
// registered on first use, and resets the members it relies on.
class AppActions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-actions-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv("XDG_CONFIG_HOME");
    old_config_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    state_ = state::find_app_state();
    if (!state_)
      state_ = &state::register_app_state(std::make_unique<AppState>(AppConfig{}, Room{}, RoomSettings{}, MaterialStates{}));
    {
      auto lock = state_->lock_main();
      state_->config = AppConfig{};
    }
    auto lock = state_->lock_hotkeys();
    state_->hotkey_bindings = {{{CS, "Digit1"}, "app::settings"},
                               {{CS, "KeyQ"}, "app::quit"},
                               {{CS, "KeyW"}, "App::quit"},
                               {{0, "F5"}, "F5"}};
  }
  void TearDown() override {
    if (old_config_) ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  fs::path root_;
  std::optional<std::string> old_config_;
  AppState* state_ = nullptr;
};

TEST_F(AppActions, ChoosingLightStoresSavesBroadcastsAndRechecksTheMenu) {
  testing::FakeHost host;
  ASSERT_TRUE(build_tray(host));
  EXPECT_TRUE(host.tray_menu()[7].children[1].checked);  // dark by default
  host.clear_calls();
  host.click_tray("theme::light");
  {
    auto lock = state_->lock_main();
    EXPECT_EQ(state_->config.color_scheme, "light");
  }
  EXPECT_EQ(state::load_app_config().color_scheme, "light");  // saved to app.json
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].target, "*");
  EXPECT_EQ(host.events()[0].event, "velmora://color-scheme");
  EXPECT_EQ(host.events()[0].payload, "\"light\"");
  const auto& schemes = host.tray_menu()[7].children;
  EXPECT_TRUE(schemes[0].checked);
  EXPECT_FALSE(schemes[1].checked);
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"emit * velmora://color-scheme", "tray Velmora·导播中控"}));
}

TEST_F(AppActions, ApplicationShortcutsActOnPressOnly) {
  testing::FakeHost host;
  host.set_shortcut_handler([&host](const Shortcut& s, KeyState k) { global_shortcut_handler(host, s, k); });
  host.press_shortcut({CS, "Digit1"}, KeyState::kReleased);
  host.press_shortcut({CS, "KeyQ"}, KeyState::kReleased);
  host.press_shortcut({CS, "KeyW"});    // "App::quit": case matters, nothing happens
  host.press_shortcut({CS, "KeyE"});    // not bound
  host.press_shortcut({0, "F5"});       // a cue key: not an application action
  EXPECT_TRUE(host.calls().empty());
  EXPECT_FALSE(host.exit_code());

  host.press_shortcut({CS, "Digit1"});
  EXPECT_TRUE(host.windows().count("settings"));
  host.press_shortcut({CS, "KeyQ"});
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(AppActions, SettingsWindowUsesTheStoredGeometry) {
  {
    auto lock = state_->lock_main();
    state_->config.settings_win = std::array<double, 4>{100, 80, 1200, 800};
  }
  testing::FakeHost host;
  on_tray_menu_event(host, "settings");
  auto w = host.windows().at("settings");
  EXPECT_EQ(w.spec.x, 100);
  EXPECT_EQ(w.spec.y, 80);
  EXPECT_EQ(w.spec.width, 1200);
  EXPECT_EQ(w.spec.height, 800);
}

TEST_F(AppActions, TrayEntries) {
  testing::FakeHost host;
  ASSERT_TRUE(build_tray(host));
  host.click_tray("build_info");
  EXPECT_EQ(host.calls(), std::vector<std::string>{"tray Velmora·导播中控"});
  host.click_tray("diag");
  host.click_tray("diag");
  EXPECT_EQ(host.windows().size(), 1u);
  EXPECT_EQ(host.calls().back(), "focus diag");
  host.click_tray("quit");
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(AppActions, SecondStartOpensTheSettingsWindowOnItsRoomsTab) {
  testing::FakeHost host;
  focus_settings_on_second_launch(host);
  ASSERT_TRUE(host.windows().count("settings"));
  EXPECT_EQ(host.windows().at("settings").spec.url, "index.html?view=settings&tab=rooms");
}

}  // namespace
}  // namespace velmora::tray
