#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unicode/locid.h>

#include "fakes/fake_host.h"
#include "fakes/test_paths.h"
#include "hotkeys/hotkey_text.h"
#include "hotkeys/registration.h"

namespace velmora::hotkeys {
namespace {

using host::Shortcut;
constexpr uint8_t C = host::kControl, A = host::kAlt, S = host::kShift, W = host::kSuper;

TEST(ParseHotkey, TextsThatParse) {
  struct Case {
    const char* text;
    uint8_t mods;
    const char* code;
  };
  const Case cases[] = {
      {"ctrl+shift+1", C | S, "Digit1"},
      {"CTRL+Shift+A", C | S, "KeyA"},
      {"a+ctrl", C, "KeyA"},                // modifiers after the key
      {"a+b", 0, "KeyB"},                   // the last key part wins
      {"ctrl+ctrl+x", C, "KeyX"},           // repeated modifiers are harmless
      {"control+option+command+z", C | A | W, "KeyZ"},
      {"opt+win+meta+super+5", A | W, "Digit5"},
      {"f1", 0, "F1"},
      {"alt+F24", A, "F24"},
      {"shift+'", S, "Quote"},
      {",", 0, "Comma"},
      {"ctrl+-", C, "Minus"},
      {".", 0, "Period"},
      {"/", 0, "Slash"},
      {";", 0, "Semicolon"},
      {"=", 0, "Equal"},
      {"[", 0, "BracketLeft"},
      {"\\", 0, "Backslash"},
      {"]", 0, "BracketRight"},
      {"`", 0, "Backquote"},
      {"up", 0, "ArrowUp"},
      {"Down", 0, "ArrowDown"},
      {"left", 0, "ArrowLeft"},
      {"right", 0, "ArrowRight"},
      {"tab", 0, "Tab"},
      {"esc", 0, "Escape"},
      {"escape", 0, "Escape"},
      {"del", 0, "Delete"},
      {"delete", 0, "Delete"},
      {"end", 0, "End"},
      {"home", 0, "Home"},
      {"space", 0, "Space"},
      {"enter", 0, "Enter"},
      {"return", 0, "Enter"},
      {"pageup", 0, "PageUp"},
      {"pagedown", 0, "PageDown"},
      {"backspace", 0, "Backspace"},
      {"ctrl+\xE2\x84\xAA", C, "KeyK"},  // KELVIN SIGN lower-cases to ASCII k
  };
  for (const Case& c : cases) {
    auto s = parse_hotkey(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(*s, (Shortcut{c.mods, c.code})) << c.text;
  }
}

TEST(ParseHotkey, EveryModifierWordLetterDigitAndFunctionKey) {
  const std::pair<const char*, uint8_t> modifiers[] = {
      {"ctrl", C},  {"control", C}, {"alt", A},  {"opt", A},   {"option", A}, {"shift", S},
      {"cmd", W},   {"command", W}, {"win", W},  {"meta", W},  {"super", W},  {"Super", W}};
  for (const auto& [word, mod] : modifiers) {
    const std::string text = std::string(word) + "+x";
    EXPECT_EQ(parse_hotkey(text), (Shortcut{mod, "KeyX"})) << text;
  }
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(parse_hotkey(std::string(1, c)), (Shortcut{0, code})) << c;
    EXPECT_EQ(parse_hotkey(std::string(1, static_cast<char>(c - 'a' + 'A'))), (Shortcut{0, code})) << c;
  }
  for (char c = '0'; c <= '9'; ++c)
    EXPECT_EQ(parse_hotkey(std::string("alt+") + c), (Shortcut{A, std::string("Digit") + c})) << c;
  for (int n = 1; n <= 24; ++n) {
    const std::string f = "F" + std::to_string(n);
    EXPECT_EQ(parse_hotkey("f" + std::to_string(n)), (Shortcut{0, f})) << n;
    EXPECT_EQ(parse_hotkey(f), (Shortcut{0, f})) << n;
  }
}

TEST(ParseHotkey, TextsThatDoNotParse) {
  const char* cases[] = {
      "",             // empty part
      "ctrl+shift",   // modifiers only
      "ctrl++a",      // empty part inside
      "ctrl+a+",      // empty trailing part
      " ctrl+a",      // parts are not trimmed
      "ctrl+f0",      // below F1
      "f25",          // above F24
      "f05",          // leading zero is not in the code table
      "f1a",
      "insert",
      "numpad1",
      "capslock",
      "ctrl+!",       // punctuation outside the table
      "ctrl+\xC3\xA9",  // é: one character, not ASCII
      "ctrl+\xEF\xBC\xA1",  // fullwidth A
      "ctrl+ab",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_hotkey(text)) << '"' << text << '"';
}

// Lower-casing follows no locale: under a Turkish default locale "I" must still
// give "i" (not the dotless ı), or "SHIFT" would stop being a modifier.
TEST(ParseHotkey, LowerCasingIgnoresTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto shift_i = parse_hotkey("SHIFT+I");
  const auto ctrl_f12 = parse_hotkey("CTRL+F12");
  icu::Locale::setDefault(before, status);
  ASSERT_TRUE(shift_i);
  EXPECT_EQ(*shift_i, (Shortcut{S, "KeyI"}));
  ASSERT_TRUE(ctrl_f12);
  EXPECT_EQ(*ctrl_f12, (Shortcut{C, "F12"}));
}

TEST(RegisterHotkeyTexts, FirstTextWinsFailuresAndApplicationShortcuts) {
  testing::FakeHost host;
  host.refuse_shortcut({C | A, "KeyT"});  // taken by another program
  ::testing::internal::CaptureStderr();
  const auto reg = register_hotkey_texts(host, {
                                                   "ctrl+alt+t",   // refused -> failure
                                                   "F5",           // ok
                                                   "f5",           // same shortcut: skipped, no failure
                                                   "ctrl+nope",    // unparsable: neither bound nor failure
                                                   "shift+ctrl+1", // takes ctrl+shift+1 from the app
                                                   "ctrl+alt+t",   // refused again -> listed again
                                               });
  // One line per unparsable or refused text; skipped duplicates say nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[velmora] 注册热键失败 ctrl+alt+t: HotKey already registered\n"
            "[velmora] 无法解析热键: ctrl+nope\n"
            "[velmora] 注册热键失败 ctrl+alt+t: HotKey already registered\n");
  EXPECT_EQ(reg.failures, (std::vector<std::string>{"ctrl+alt+t", "ctrl+alt+t"}));
  const std::map<Shortcut, std::string> expected = {
      {{0, "F5"}, "F5"},
      {{C | S, "Digit1"}, "shift+ctrl+1"},
      {{C | S, "KeyQ"}, "app::quit"},
  };
  EXPECT_EQ(reg.bindings, expected);
  // Unregister first, then in order; ctrl+shift+1 is not registered twice.
  const std::vector<std::string> calls = host.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "unregister_all");
  EXPECT_EQ(host.registered_shortcuts(),
            (std::vector<Shortcut>{{0, "F5"}, {C | S, "Digit1"}, {C | S, "KeyQ"}}));
}

TEST(RegisterHotkeyTexts, RefusedApplicationShortcutIsReportedByItsText) {
  testing::FakeHost host;
  host.refuse_shortcut({C | S, "KeyQ"});
  ::testing::internal::CaptureStderr();
  const auto reg = register_hotkey_texts(host, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[velmora] 注册应用级快捷键失败 ctrl+shift+q: HotKey already registered\n");
  EXPECT_EQ(reg.failures, (std::vector<std::string>{"ctrl+shift+q"}));
  EXPECT_EQ(reg.bindings, (std::map<Shortcut, std::string>{{{C | S, "Digit1"}, "app::settings"}}));
}

TEST(SuspendHotkeys, UnregistersEverything) {
  testing::FakeHost host;
  (void)register_hotkey_texts(host, {"a"});
  suspend_hotkeys(host);
  EXPECT_TRUE(host.registered_shortcuts().empty());
}

}  // namespace
}  // namespace velmora::hotkeys

namespace velmora::hotkeys {
namespace {

TEST(CollectHotkeyTexts, RoomOrderThenToggleKeysSkippingEmpty) {
  Room room;
  Section a;
  a.come_in_key = "f1";
  a.enabled = false;  // disabled sections still register
  Item i1;
  i1.hotkey = "1";
  Item i2;  // no hotkey
  Item i3;
  i3.hotkey = "2";
  i3.enabled = false;
  a.items = {i1, i2, i3};
  Section b;  // no entry key
  Item i4;
  i4.hotkey = "ctrl+3";
  b.items = {i4};
  room.sections = {a, b};
  AppConfig config;
  config.toggle_all_hotkey = "ctrl+shift+8";
  config.toggle_shown_hotkey = "";
  EXPECT_EQ(collect_hotkey_texts(room, config),
            (std::vector<std::string>{"f1", "1", "2", "ctrl+3", "ctrl+shift+8"}));
}


// The shared table of texts and the shortcuts they name; the editor's hotkey
// normaliser is tested against the same file, so both sides agree on which
// texts are one shortcut.
TEST(ParseHotkey, SharedTableOfTextsAndShortcuts) {
  std::ifstream in(velmora::testing::data_dir() + "/hotkey_cases.tsv", std::ios::binary);
  ASSERT_TRUE(in);
  auto canonical = [](const Shortcut& s) {
    std::string out;
    if (s.modifiers & C) out += "ctrl+";
    if (s.modifiers & A) out += "alt+";
    if (s.modifiers & S) out += "shift+";
    if (s.modifiers & W) out += "cmd+";
    return out + s.code;
  };
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string text = line.substr(0, tab), want = line.substr(tab + 1);
    auto parsed = parse_hotkey(text);
    if (want == "-") {
      EXPECT_FALSE(parsed) << text;
    } else {
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(canonical(*parsed), want) << text;
    }
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace velmora::hotkeys
