/*
 * Checks what the tray shows and opens: the list of menu entries, the hint dialog with its marker
 * file, and the settings and tool windows. The menu list and the window spec are compared as plain
 * return values. The hint and the windows go through a FakeHost, which records message boxes,
 * windows, calls and events, so no real desktop is needed. A test plays the user by calling a
 * recorded box's on_done and then looks at the marker file in a temporary folder. Tests of
 * repeated opening call the same function twice on one host, since the second call must reuse the
 * window.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/fake_host.h"
#include "fakes/temp_dir.h"
#include "tray/shell_windows.h"
#include "tray/tray_hint.h"
#include "tray/tray_menu.h"

namespace velmora::tray {
namespace {

namespace fs = std::filesystem;
using Kind = host::MenuItem::Kind;

using testing::TempDir;
using testing::slurp;

TEST(TrayMenu, EntriesInOrder) {
  const auto items = tray_menu_items("abc-123", "dark", {.settings = true, .quit = true});
  struct Row {
    Kind kind;
    const char* id;
    const char* text;
    const char* accelerator;
    bool enabled;
  };
  // The positions matter beyond this test: others below index the list directly, with settings at
  // 3, the colour submenu at 7 and quit at 12. An entry added or moved here shifts those numbers
  // too.
  const Row rows[] = {
      {Kind::kNormal, "build_info", "Velmora · build abc-123", "", false},
      {Kind::kSeparator, "", "", "", true},
      {Kind::kNormal, "toggle_all", "全部隐藏", "", true},
      {Kind::kNormal, "settings", "直播稿设置…", "Control+Shift+1", true},
      {Kind::kNormal, "llm", "大模型设置…", "", true},
      {Kind::kSeparator, "", "", "", true},
      {Kind::kNormal, "multi", "多机中控…", "", true},
      {Kind::kSubmenu, "", "颜色方案", "", true},
      {Kind::kSeparator, "", "", "", true},
      {Kind::kNormal, "web", "打开网页互动端", "", true},
      {Kind::kSeparator, "", "", "", true},
      {Kind::kNormal, "diag", "诊断信息…", "", true},
      {Kind::kNormal, "quit", "退出 Velmora·导播中控", "Control+Shift+Q", true},
  };
  // Stops the test on a length mismatch, because the loop runs over items and would read past the
  // end of rows if the menu grew.
  ASSERT_EQ(items.size(), std::size(rows));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].kind, rows[i].kind);
    EXPECT_EQ(items[i].id, rows[i].id);
    EXPECT_EQ(items[i].text, rows[i].text);
    EXPECT_EQ(items[i].accelerator, rows[i].accelerator);
    EXPECT_EQ(items[i].enabled, rows[i].enabled);
  }
}

// An accelerator is shown only while its shortcut does what the entry does: a
// room's key that takes ctrl+shift+1 (the default room's first section) must
// not leave "Control+Shift+1" beside the settings entry.
TEST(TrayMenu, AcceleratorsOnlyForBoundShortcuts) {
  struct Case {
    AppShortcuts bound;
    const char* settings;
    const char* quit;
  };
  // The flags are settings, then quit. {false, true} must blank the text beside settings and keep
  // Control+Shift+Q beside quit, so each flag acts on its own entry.
  const Case cases[] = {{{true, true}, "Control+Shift+1", "Control+Shift+Q"},
                        {{false, true}, "", "Control+Shift+Q"},
                        {{true, false}, "Control+Shift+1", ""},
                        {{false, false}, "", ""}};
  for (const Case& c : cases) {
    const auto items = tray_menu_items("x", "dark", c.bound);
    // An unbound shortcut costs the entry its accelerator text only; the entry itself keeps its id
    // and its place.
    EXPECT_EQ(items[3].id, "settings");
    EXPECT_EQ(items[3].accelerator, c.settings);
    EXPECT_EQ(items[12].id, "quit");
    EXPECT_EQ(items[12].accelerator, c.quit);
  }
}

TEST(TrayMenu, ColourSchemeChecksExactlyTheMatchingEntry) {
  struct Case {
    const char* scheme;
    bool light, dark, system;
  };
  // An unknown scheme falls back to no default: "Dark" and the empty string leave all three
  // entries unchecked.
  const Case cases[] = {{"dark", false, true, false},
                        {"light", true, false, false},
                        {"system", false, false, true},
                        {"Dark", false, false, false},  // byte for byte
                        {"", false, false, false}};
  for (const Case& c : cases) {
    const auto items = tray_menu_items("x", c.scheme, {});
    const auto& sub = items[7].children;
    ASSERT_EQ(sub.size(), 3u);
    EXPECT_EQ(sub[0].id, "theme::light");
    EXPECT_EQ(sub[0].text, "浅色");
    EXPECT_EQ(sub[1].id, "theme::dark");
    EXPECT_EQ(sub[1].text, "深色");
    EXPECT_EQ(sub[2].id, "theme::system");
    EXPECT_EQ(sub[2].text, "跟随系统");
    for (const auto& s : sub) EXPECT_EQ(s.kind, Kind::kCheck);
    EXPECT_EQ(sub[0].checked, c.light) << c.scheme;
    EXPECT_EQ(sub[1].checked, c.dark) << c.scheme;
    EXPECT_EQ(sub[2].checked, c.system) << c.scheme;
  }
}

TEST(TrayHint, OnlyTheSecondButtonWritesTheMarker) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    bool marker;
  };
  // The answer has three states: true for the first button, false for the second, nullopt for a
  // box closed without a choice. Only false may write the marker, so closing the box does not
  // silence later hints.
  const Case cases[] = {{"知道了", true, false}, {"不再提示", false, true}, {"Esc or closed", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "not" / "yet";  // created by the answer handler
    testing::FakeHost host;
    show_tray_hint(host, dir, true);
    ASSERT_EQ(host.message_boxes().size(), 1u);
    auto& box = host.message_boxes()[0];
    EXPECT_EQ(box.title, "请注意：软件在任务栏托盘区，不是没打开");
    EXPECT_EQ(box.ok_label, "知道了");
    EXPECT_EQ(box.cancel_label, "不再提示");
    EXPECT_EQ(box.level, host::MessageBoxSpec::Level::kWarning);
    EXPECT_NE(box.text.find("【托盘区】里。\n\n找不到图标"), std::string::npos);
    // Linux words: no Windows arrow; the way in without a tray is named.
    EXPECT_EQ(box.text.find("∧"), std::string::npos);
    EXPECT_EQ(box.text.find("右下角"), std::string::npos);
    EXPECT_NE(box.text.find("再启动一次本程序"), std::string::npos);
    EXPECT_FALSE(box.focus);  // never takes the keyboard from the streaming software
    // Stands in for the user's click. The handler has to create both missing folder levels before
    // it can write the marker.
    box.on_done(c.answer);
    EXPECT_EQ(fs::exists(dir / ".win_tray_hint_dismissed"), c.marker);
    EXPECT_EQ(tray_hint_dismissed(dir), c.marker);
    if (c.marker) {
      EXPECT_EQ(slurp(dir / ".win_tray_hint_dismissed"), "1");
    }
  }
}

// The hint offers Ctrl+Shift+1 only while it opens the settings window.
TEST(TrayHint, NamesTheSettingsShortcutOnlyWhenItIsBound) {
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound);
    testing::FakeHost host;
    show_tray_hint(host, "/nonexistent", bound);
    ASSERT_EQ(host.message_boxes().size(), 1u);
    const std::string& text = host.message_boxes()[0].text;
    // Comparing the search result with bound tests both directions: the shortcut must appear when
    // true and be absent when false.
    EXPECT_EQ(text.find("Ctrl+Shift+1") != std::string::npos, bound) << text;
    // Both variants must end as a finished sentence, so leaving the shortcut out may not cut the
    // text short.
    EXPECT_TRUE(text.ends_with("。")) << text;
  }
}

// The marker counts by its existence, not its content: an empty file suppresses the hint just as
// "1" does.
TEST(TrayHint, AnyMarkerSuppressesTheHint) {
  TempDir tmp;
  EXPECT_FALSE(tray_hint_dismissed(tmp.path()));
  std::ofstream(tmp.path() / ".win_tray_hint_dismissed").close();  // empty file
  EXPECT_TRUE(tray_hint_dismissed(tmp.path()));
  tray_hint_dialog(false, tmp.path());  // replaces it with "1"
  EXPECT_EQ(slurp(tmp.path() / ".win_tray_hint_dismissed"), "1");
}

TEST(ShellWindows, SettingsWindowOpensOnceThenComesForward) {
  testing::FakeHost host;
  // Counts how often the stored geometry is asked for. It must still be 1 after the second
  // opening, as an open window keeps its current place and size.
  int asked = 0;
  auto geometry = [&]() -> WindowGeometry {
    ++asked;
    // The order is x, y, width, height, as the spec checks below show.
    return std::array<double, 4>{100, 80, 1200, 800};
  };
  open_settings_window(host, geometry);
  auto windows = host.windows();
  // Checked before the lookup, because operator[] on a missing key would insert an empty window
  // and the later failures would mislead.
  ASSERT_TRUE(windows.count("settings"));
  const auto& spec = windows["settings"].spec;
  EXPECT_EQ(spec.url, "index.html?view=settings&tab=rooms");
  EXPECT_EQ(spec.title, "Velmora·导播中控 - 设置");
  EXPECT_EQ(spec.background_color, "#0f151d");
  EXPECT_EQ(spec.x, 100);
  EXPECT_EQ(spec.y, 80);
  EXPECT_EQ(spec.width, 1200);
  EXPECT_EQ(spec.height, 800);
  EXPECT_FALSE(spec.center);
  EXPECT_FALSE(spec.fit_screen);  // the stored size, as stored

  // Drops the calls of the first opening, so the exact list below holds the second one alone.
  host.clear_calls();
  open_settings_window(host, geometry);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"show settings", "unminimize settings", "focus settings",
                                                    "emit settings velmora://settings-tab"}));
  ASSERT_EQ(host.events().size(), 1u);
  // The payload is JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(host.events()[0].payload, "\"rooms\"");
}

TEST(ShellWindows, SettingsWindowWithoutStoredGeometryIsCentred) {
  const auto spec = settings_window_spec(std::nullopt);
  EXPECT_TRUE(spec.center);
  EXPECT_TRUE(spec.fit_screen);  // sized to the screen by the shell; 960 x 680 without one
  EXPECT_FALSE(spec.x);
  EXPECT_EQ(spec.width, 960);
  EXPECT_EQ(spec.height, 680);
}

TEST(ShellWindows, SecondStartNeitherRestoresNorSwitchesTab) {
  testing::FakeHost host;
  // With no geometry source the first call must still open the window.
  focus_settings_on_second_launch(host, nullptr);
  EXPECT_TRUE(host.windows().count("settings"));
  host.clear_calls();
  focus_settings_on_second_launch(host, nullptr);
  // Unlike open_settings_window, this path sends no unminimize and no settings-tab event, so the
  // user's current tab stays.
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"show settings", "focus settings"}));
}

TEST(ShellWindows, ToolWindowsOpenOnceAndFocusAfterwards) {
  struct Case {
    const char* id;
    const char* url;
    const char* title;
    double w, h;
  };
  const Case cases[] = {{"llm", "index.html?view=llm", "Velmora·导播中控 · 大模型设置", 700, 640},
                        {"multi", "index.html?view=multi", "Velmora·导播中控 · 多机中控", 720, 640},
                        {"diag", "index.html?view=diag", "Velmora·导播中控 · 诊断信息", 560, 480}};
  for (const Case& c : cases) {
    // A fresh host for each case keeps the window count at one.
    testing::FakeHost host;
    open_tool_window(host, c.id);
    open_tool_window(host, c.id);
    auto windows = host.windows();
    ASSERT_EQ(windows.size(), 1u);
    const auto& spec = windows[c.id].spec;
    EXPECT_EQ(spec.url, c.url);
    EXPECT_EQ(spec.title, c.title);
    EXPECT_EQ(spec.width, c.w);
    EXPECT_EQ(spec.height, c.h);
    EXPECT_TRUE(spec.center);
    EXPECT_EQ(spec.background_color, "#0f151d");
    const auto calls = host.calls();
    // Only the last call is compared; what the host records before the focus is left open.
    EXPECT_EQ(calls.back(), std::string("focus ") + c.id);
  }
}

}  // namespace
}  // namespace velmora::tray

namespace velmora::tray {
namespace {

TEST(TrayHint, DanglingLinkCountsAsMissing) {
  TempDir tmp;
  // The link's target does not exist. The check must follow the link and find nothing, so the hint
  // is still shown.
  std::filesystem::create_symlink(tmp.path() / "nowhere", tmp.path() / ".win_tray_hint_dismissed");
  EXPECT_FALSE(tray_hint_dismissed(tmp.path()));
}

}  // namespace
}  // namespace velmora::tray
