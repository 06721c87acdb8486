#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/eventually.h"
#include "controller/engine.h"
#include "fakes/env_guard.h"
#include "fakes/fake_host.h"
#include "fakes/temp_dir.h"
#include "fakes/virtual_clock.h"
#include "hotkeys/registration.h"
#include "room/state_file_writer.h"
#include "state/app_state.h"
#include "settings/settings_file.h"
#include "tray/app_actions.h"
#include "tray/tray_wait.h"
#include "web_server/web_server.h"

namespace velmora::tray {
namespace {

namespace fs = std::filesystem;
using host::KeyState;
using host::Shortcut;
constexpr uint8_t CS = host::kControl | host::kShift;

// Counts how often the tray menu handler is set: a rebuild runs inside the
// handler and must not replace it. (FakeHost itself fails the test on any
// framework call made while an AppState lock is held.)
class HandlerCountingHost : public testing::FakeHost {
 public:
  int tray_handler_sets = 0;

  void set_tray_menu_handler(std::function<void(const std::string&)> handler) override {
    ++tray_handler_sets;
    FakeHost::set_tray_menu_handler(std::move(handler));
  }
};

// Each test has its own state registry with a fresh AppState and its own
// per-user folder.
class AppActions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", tmp_.str());
    state_ = &state::register_app_state(
        std::make_unique<AppState>(AppConfig{}, Room{}, RoomSettings{}, MaterialStates{}), registry_);
    auto lock = state_->lock_hotkeys();
    state_->hotkey_bindings = {{{CS, "Digit1"}, "app::settings"},
                               {{CS, "KeyQ"}, "app::quit"},
                               {{CS, "KeyW"}, "App::quit"},
                               {{0, "F5"}, "F5"}};
  }
  // The shortcut handler as main() registers it, on this test's registry.
  void route_shortcuts(testing::FakeHost& host) {
    host.set_shortcut_handler(
        [&host, this](const Shortcut& s, KeyState k) { global_shortcut_handler(host, s, k, registry_); });
  }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
  // The cue engine's host and clock outlive the registry that owns the engine.
  testing::FakeHost engine_host_;
  testing::VirtualClock clock_;
  state::StateRegistry registry_;
  AppState* state_ = nullptr;
};

TEST_F(AppActions, ChoosingLightStoresSavesBroadcastsAndRechecksTheMenu) {
  testing::FakeHost host;
  ASSERT_TRUE(build_tray(host, registry_));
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
  route_shortcuts(host);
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
  on_tray_menu_event(host, "settings", registry_);
  auto w = host.windows().at("settings");
  EXPECT_EQ(w.spec.x, 100);
  EXPECT_EQ(w.spec.y, 80);
  EXPECT_EQ(w.spec.width, 1200);
  EXPECT_EQ(w.spec.height, 800);
}

TEST_F(AppActions, TrayEntries) {
  testing::FakeHost host;
  ASSERT_TRUE(build_tray(host, registry_));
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
  HandlerCountingHost host;
  route_shortcuts(host);
  ASSERT_TRUE(build_tray(host, registry_));
  (void)hotkeys::register_hotkeys(host, *state_);
  host.press_shortcut({CS, "Digit1"});  // opens the settings window
  host.press_shortcut({CS, "Digit1"});  // brings it forward
  host.click_tray("theme::system");
  host.click_tray("multi");
  focus_settings_on_second_launch(host, registry_);
  host.press_shortcut({CS, "KeyQ"});
  EXPECT_TRUE(host.windows().count("settings"));
  EXPECT_EQ(host.exit_code(), 0);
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

// The menu follows every registration: a room whose first section takes
// ctrl+shift+1 (the default room) drops the accelerator from the settings
// entry; a room that leaves it free gets it back.
TEST_F(AppActions, TrayMenuNamesOnlyTheShortcutsThatAreBound) {
  testing::FakeHost host;
  ASSERT_TRUE(build_tray(host, registry_));
  auto settings_accelerator = [&] {
    for (const auto& item : host.tray_menu())
      if (item.id == "settings") return item.accelerator;
    return std::string("(no entry)");
  };
  for (const bool room_takes_it : {true, false, true}) {
    SCOPED_TRACE(room_takes_it);
    {
      auto lock = state_->lock_main();
      Section section;
      if (room_takes_it) section.come_in_key = "ctrl+shift+1";
      state_->room.sections = {section};
    }
    (void)hotkeys::register_hotkeys(host, *state_);
    rebuild_tray_menu(host, registry_);
    EXPECT_EQ(bound_app_shortcuts(registry_).settings, !room_takes_it);
    EXPECT_EQ(settings_accelerator(), room_takes_it ? "" : "Control+Shift+1");
  }
}

// Without a tray host the settings window stands in for the tray once the
// wait is over: not before, not when a tray host appeared meanwhile, and a
// settings window that is open already is left as it is. The line says how
// to come back (and names the settings shortcut only while it is grabbed).
TEST_F(AppActions, WithoutATrayHostTheSettingsWindowOpensAfterTheWait) {
  struct Case {
    const char* what;
    bool tray_appears;
    bool settings_open;
    bool shortcut_grabbed;
    std::vector<std::string> calls_at_deadline;
    std::string line;
  } cases[] = {
      {"no tray host", false, false, true, {"create settings index.html?view=settings&tab=rooms"},
       no_tray_log_line("ctrl+shift+1")},
      {"the settings shortcut is a room's key", false, false, false,
       {"create settings index.html?view=settings&tab=rooms"}, no_tray_log_line("")},
      {"a tray host appeared meanwhile", true, false, true, {}, ""},
      {"the settings window is open", false, true, true, {}, no_tray_log_line("ctrl+shift+1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.shortcut_grabbed) {
      auto lock = state_->lock_hotkeys();
      state_->hotkey_bindings[{CS, "Digit1"}] = "section::0";
    }
    testing::FakeHost host;
    testing::VirtualClock clock;
    host.set_tray_available(false);
    EXPECT_FALSE(build_tray(host, registry_));
    if (c.settings_open) open_settings_window(host, registry_);
    open_settings_without_tray(host, clock, std::chrono::seconds(5), registry_);
    clock.advance(std::chrono::milliseconds(4999));
    if (c.tray_appears) host.set_tray_available(true);
    host.clear_calls();
    ::testing::internal::CaptureStderr();
    clock.advance(std::chrono::milliseconds(1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(host.calls(), c.calls_at_deadline);
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(host.tray_shown(), c.tray_appears);
    auto lock = state_->lock_hotkeys();
    state_->hotkey_bindings[{CS, "Digit1"}] = "app::settings";
  }
  EXPECT_NE(no_tray_log_line("").find("再启动一次本程序"), std::string::npos);
}

TEST_F(AppActions, TrayWaitComesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::seconds want;
  } cases[] = {{nullptr, kDefaultTrayWait}, {"0", std::chrono::seconds(0)}, {" 12 ", std::chrono::seconds(12)},
               {"", kDefaultTrayWait},      {"-1", kDefaultTrayWait},       {"2s", kDefaultTrayWait},
               {"99999999", kDefaultTrayWait}};
  for (const Case& c : cases) {
    env_.set("VELMORA_TRAY_WAIT_SECONDS", c.value);
    EXPECT_EQ(tray_wait(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(AppActions, SecondStartOpensTheSettingsWindowOnItsRoomsTab) {
  testing::FakeHost host;
  focus_settings_on_second_launch(host, registry_);
  ASSERT_TRUE(host.windows().count("settings"));
  EXPECT_EQ(host.windows().at("settings").spec.url, "index.html?view=settings&tab=rooms");
}

TEST_F(AppActions, WebEntryStartsTheServerAndOpensTheRemotePageInTheBrowser) {
  // A stand-in xdg-open on PATH records the address it was given.
  const fs::path bin = tmp_ / "bin";
  const fs::path opened = tmp_ / "opened.txt";
  testing::write(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".tmp' && mv '" +
                                       opened.string() + ".tmp' '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  env_.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  env_.set("VELMORA_WEB_PORT", "0");
  testing::FakeHost host;
  ASSERT_FALSE(web_server::server_running());
  on_tray_menu_event(host, "web", registry_);
  EXPECT_TRUE(web_server::server_running());
  (void)velmora::testing::eventually([&] { return fs::exists(opened); });
  EXPECT_EQ(testing::slurp(opened), web_server::web_remote_url());
  EXPECT_EQ(web_server::web_remote_url().rfind("http://", 0), 0u);
  web_server::stop_web_server();
}

// 全部隐藏 while auto-play runs a slideshow: auto-play stops with its item
// hidden before the overlays go, so no later step brings anything back.
TEST_F(AppActions, HideAllStopsAutoPlaySoNothingComesBackOnScreen) {
  const fs::path section = tmp_ / "ws" / "直播间_演示" / "s0";
  fs::create_directories(section);
  Section sec;
  sec.title = sec.path = "s0";
  for (const char* name : {"a.png", "b.png"}) {
    testing::write(section / name, "PNG");
    Item item;
    item.files = {name};
    sec.items.push_back(item);
  }
  {
    auto lock = state_->lock_main();
    state_->config.workspace = (tmp_ / "ws").string();
    state_->config.rooms = {"演示"};
    state_->config.current_room = "演示";
    state_->room.name = "演示";
    state_->room.sections = {sec};
    state_->room_settings.autocycle_secs = 1;
    state_->room_settings.slideshow_loop = true;
  }
  controller::Engine& engine =
      controller::register_engine(std::make_unique<controller::Engine>(engine_host_, *state_, clock_), registry_);
  ASSERT_TRUE(build_tray(engine_host_, registry_));
  auto on_screen = [this] {
    std::vector<std::string> out;
    for (const auto& [label, w] : engine_host_.windows())
      if (w.visible && label.rfind("overlay-", 0) == 0) out.push_back(label);
    return out;
  };
  engine.autoplay_start_on_main(0);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(on_screen(), std::vector<std::string>{"overlay-0-1"});

  engine_host_.click_tray("toggle_all");
  EXPECT_TRUE(on_screen().empty());
  EXPECT_EQ(engine.autoplay_cursor().state, controller::kAutoplayIdle);
  for (int second = 0; second < 10; ++second) {
    clock_.advance(std::chrono::seconds(1));
    engine_host_.run_pending();
    EXPECT_TRUE(on_screen().empty()) << "after " << second + 1 << " s";
  }
  {
    auto lock = state_->lock_main();
    for (const auto& [key, st] : state_->material_states) EXPECT_FALSE(st.visible) << key;
  }
  room::flush_state_files();  // nothing lands in the folder while it goes
}

}  // namespace
}  // namespace velmora::tray
