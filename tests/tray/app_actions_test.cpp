#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fakes/fake_host.h"
#include "hotkeys/registration.h"
#include "state/app_state.h"
#include "settings/settings_file.h"
#include "tray/app_actions.h"

namespace velmora::tray {
namespace {

namespace fs = std::filesystem;
using host::KeyState;
using host::Shortcut;
constexpr uint8_t CS = host::kControl | host::kShift;

// A fake host that notes every framework call made while the calling thread
// holds an AppState lock: windows, events, the tray and shortcut registration
// are reached only with every lock released. It also counts how often the tray
// menu handler is set: a rebuild runs inside the handler and must not replace it.
class LockCheckingHost : public testing::FakeHost {
 public:
  std::vector<std::string> under_lock;
  int tray_handler_sets = 0;

  void set_tray_menu_handler(std::function<void(const std::string&)> handler) override {
    ++tray_handler_sets;
    FakeHost::set_tray_menu_handler(std::move(handler));
  }

  Status create_window(const host::WindowSpec& spec) override {
    note("create_window");
    return FakeHost::create_window(spec);
  }
  bool window_exists(const std::string& label) override {
    note("window_exists");
    return FakeHost::window_exists(label);
  }
  void emit_all(const std::string& event, const std::string& payload) override {
    note("emit_all");
    FakeHost::emit_all(event, payload);
  }
  Status set_tray_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) override {
    note("set_tray_menu");
    return FakeHost::set_tray_menu(items, tooltip);
  }
  Status register_shortcut(const host::Shortcut& s) override {
    note("register_shortcut");
    return FakeHost::register_shortcut(s);
  }
  Status unregister_all_shortcuts() override {
    note("unregister_all_shortcuts");
    return FakeHost::unregister_all_shortcuts();
  }
  bool queue_on_main(std::function<void()> fn) override {
    note("queue_on_main");
    return FakeHost::queue_on_main(std::move(fn));
  }
  bool request_exit(int code) override {
    note("request_exit");
    return FakeHost::request_exit(code);
  }

 private:
  void note(const char* call) {
    if (state::StateMutex::held_by_this_thread() > 0) under_lock.emplace_back(call);
  }
};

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
      state_->room = Room{};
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

TEST_F(AppActions, FrameworkCallsAreMadeWithNoStateLockHeld) {
  {
    auto lock = state_->lock_main();
    state_->config.settings_win = std::array<double, 4>{10, 20, 800, 600};
  }
  LockCheckingHost host;
  host.set_shortcut_handler([&host](const Shortcut& s, KeyState k) { global_shortcut_handler(host, s, k); });
  ASSERT_TRUE(build_tray(host));
  (void)hotkeys::register_hotkeys(host, *state_);
  host.press_shortcut({CS, "Digit1"});  // opens the settings window
  host.press_shortcut({CS, "Digit1"});  // brings it forward
  host.click_tray("theme::system");
  host.click_tray("multi");
  focus_settings_on_second_launch(host);
  host.press_shortcut({CS, "KeyQ"});
  EXPECT_TRUE(host.windows().count("settings"));
  EXPECT_EQ(host.exit_code(), 0);
  EXPECT_EQ(host.under_lock, std::vector<std::string>{});
  EXPECT_EQ(host.tray_handler_sets, 1);
}

TEST_F(AppActions, SuspendAndResumeKeepTheBindings) {
  {
    auto lock = state_->lock_main();
    Section section;
    Item item;
    item.hotkey = "F7";
    section.come_in_key = "ctrl+shift+1";  // a room key takes the settings shortcut
    section.items = {item};
    state_->room.sections = {section};
    state_->config.toggle_all_hotkey = "alt+h";
    state_->config.toggle_shown_hotkey = "";
  }
  testing::FakeHost host;
  EXPECT_EQ(hotkeys::register_hotkeys(host, *state_), std::vector<std::string>{});
  std::map<Shortcut, std::string> before;
  {
    auto lock = state_->lock_hotkeys();
    before = state_->hotkey_bindings;
  }
  const std::map<Shortcut, std::string> expected = {{{CS, "Digit1"}, "ctrl+shift+1"},
                                                    {{0, "F7"}, "F7"},
                                                    {{host::kAlt, "KeyH"}, "alt+h"},
                                                    {{CS, "KeyQ"}, "app::quit"}};
  EXPECT_EQ(before, expected);
  hotkeys::suspend_hotkeys(host);
  EXPECT_TRUE(host.registered_shortcuts().empty());
  {
    auto lock = state_->lock_hotkeys();
    EXPECT_EQ(state_->hotkey_bindings, before);  // suspending leaves the map alone
  }
  hotkeys::resume_hotkeys(host, *state_);
  EXPECT_EQ(host.registered_shortcuts().size(), expected.size());
  auto lock = state_->lock_hotkeys();
  EXPECT_EQ(state_->hotkey_bindings, before);
}

TEST_F(AppActions, SecondStartOpensTheSettingsWindowOnItsRoomsTab) {
  testing::FakeHost host;
  focus_settings_on_second_launch(host);
  ASSERT_TRUE(host.windows().count("settings"));
  EXPECT_EQ(host.windows().at("settings").spec.url, "index.html?view=settings&tab=rooms");
}

}  // namespace
}  // namespace velmora::tray
