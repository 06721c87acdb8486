/*
 * Drives the settings commands through the dispatcher and compares three things: the answer, the
 * record in memory and the saved file. Application settings go to app.json in the per-user folder,
 * while subtitle and slideshow settings go to the current room's room_settings.json. Bad arguments
 * and a full disk must leave both the record and the file as they were. The last two tests stand
 * outside the fixture: one calls the trimming function directly, the other builds the program's
 * dispatcher and uses the process-wide state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "command_fixture.h"
#include "fakes/disk_full.h"
#include "commands/settings_edits.h"
#include "lib/json_value.h"

namespace velmora::commands {
namespace {

using SettingsCommands = CommandFixture;

// On bad text this records a failure and hands back a default value, so the calling test goes on;
// the failure message shows the text.
json::Value parse(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Keeps the members' order, which lets a test compare key order as well as the set of keys.
std::vector<std::string> member_names(const json::Value& v) {
  std::vector<std::string> names;
  for (const auto& [k, m] : v.members()) names.push_back(k);
  return names;
}

TEST_F(SettingsCommands, SlideshowStepBelowTwoIsStoredAsOne) {
  // Covers both sides of the limit: 0, 1, -3 and the smallest int32 are all stored as 1, while 2,
  // 3600 and the largest int32 are stored unchanged.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 1}, {1, 1}, {-3, 1}, {std::numeric_limits<int32_t>::min(), 1}, {2, 2}, {3600, 3600},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}};
  for (auto [given, stored] : cases) {
    auto a = call("set_slideshow_settings",
                  R"({"slideshowLoop":true,"autocycleSecs":)" + std::to_string(given) + "}");
    EXPECT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, "null");
    EXPECT_EQ(state_->room_settings.autocycle_secs, stored) << given;
    EXPECT_TRUE(state_->room_settings.slideshow_loop);
    // The file is read back for each value, so the adjusted number, not the one sent, must be what
    // was saved.
    auto file = parse(room_file("room_settings.json"));
    ASSERT_NE(file.find("autocycle_secs"), nullptr);
    EXPECT_EQ(file.find("autocycle_secs")->as_int64(), stored) << given;
  }
  // The application-wide fallback stays as it was.
  EXPECT_EQ(state_->config.autocycle_secs, default_app_config().autocycle_secs);
  EXPECT_EQ(stored_autocycle_secs(1), 1);
}

TEST_F(SettingsCommands, SlideshowRejectsBeforeTouchingAnything) {
  // The first key is valid and the second is not an integer. Decoding fails before the body runs,
  // so slideshowLoop is not applied on its own and nothing is written for the room.
  auto a = call("set_slideshow_settings", R"({"slideshowLoop":true,"autocycleSecs":2.5})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload,
            "invalid args `autocycleSecs` for command `set_slideshow_settings`: invalid type: floating point `2.5`, "
            "expected i32");
  EXPECT_FALSE(state_->room_settings.slideshow_loop);
  EXPECT_EQ(room_file("room_settings.json"), "");
}

TEST_F(SettingsCommands, MultiMachineTextsAreTrimmedAndPeersKeptAsSent) {
  auto a = call("set_multi_config", R"({"machineName":"  导播机\u3000","machineGroup":"\t A组 \n",)"
                                    R"("controlToken":"\u3000tok en ","isController":true,"autoStartServer":false,)"
                                    R"("controllerAlsoPlays":true,)"
                                    R"("peers":[{"name":" 副机 ","addr":""},["b","g","10.0.0.2:9876",true]]})");
  ASSERT_TRUE(a.ok) << a.payload;
  const AppConfig& c = state_->config;
  EXPECT_EQ(c.machine_name, "导播机");
  EXPECT_EQ(c.machine_group, "A组");
  EXPECT_EQ(c.control_token, "tok en");
  EXPECT_TRUE(c.is_controller);
  EXPECT_FALSE(c.auto_start_server);
  EXPECT_TRUE(c.controller_also_plays);
  ASSERT_EQ(c.peers.size(), 2u);
  // A peer sent as an object gets defaults for its missing keys, and the spaces in its name stay.
  // A peer sent as an array fills the fields by position: name, group, address, flag.
  EXPECT_EQ(c.peers[0], (PeerCfg{" 副机 ", "", "", false}));
  EXPECT_EQ(c.peers[1], (PeerCfg{"b", "g", "10.0.0.2:9876", true}));
  auto saved = parse(get("app.json"));
  EXPECT_EQ(saved.find("machine_name")->as_string(), "导播机");
  EXPECT_EQ(saved.find("peers")->items().size(), 2u);

  // Empty texts and an empty list are real values that replace the old ones; they do not mean
  // "leave as it is".
  a = call("set_multi_config", R"({"machineName":"","machineGroup":"","controlToken":"","isController":false,)"
                               R"("autoStartServer":true,"controllerAlsoPlays":false,"peers":[]})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(state_->config.peers.empty());
  EXPECT_TRUE(parse(get("app.json")).find("peers")->items().empty());
}

TEST_F(SettingsCommands, MultiMachineRejectsPeersThatAreNotAList) {
  auto a = call("set_multi_config", R"({"machineName":"x","machineGroup":"","controlToken":"","isController":true,)"
                                    R"("autoStartServer":true,"controllerAlsoPlays":false,"peers":{"name":"a"}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload.rfind("invalid args `peers` for command `set_multi_config`: ", 0), 0u) << a.payload;
  // machineName was valid and came earlier, yet it is not stored: one bad key refuses the whole
  // call, and app.json is not even created.
  EXPECT_EQ(state_->config.machine_name, "");
  EXPECT_FALSE(std::filesystem::exists(file("app.json")));
}

TEST_F(SettingsCommands, LlmConfigIsReplacedWholeWithDefaultsForMissingKeys) {
  // These two values are there to be lost: the call names neither key, so a merge would keep them
  // and a replacement resets them. whisper_model goes from small back to large-v3.
  state_->config.llm.zhipu_key = "old-zhipu";
  state_->config.llm.whisper_model = "small";
  auto a = call("set_llm_config", R"({"cfg":{"deepseek_key":"sk-deep-1","asr_provider":"volcano","extra":1}})");
  ASSERT_TRUE(a.ok) << a.payload;
  LlmConfig expected;
  expected.deepseek_key = "sk-deep-1";
  expected.asr_provider = "volcano";
  EXPECT_EQ(state_->config.llm, expected);
  EXPECT_EQ(state_->config.llm.whisper_model, "large-v3");
  EXPECT_EQ(state_->config.llm.voice_source, "minimax");
  EXPECT_EQ(state_->config.llm.semantic_provider, "deepseek");

  // The provider can be read in the saved file but the key's text must not appear in it, although
  // the record in memory holds it in plain text.
  std::string saved = get("app.json");
  json::Value saved_value = parse(saved);
  const json::Value* llm = saved_value.find("llm");
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->find("asr_provider")->as_string(), "volcano");
  EXPECT_EQ(saved.find("sk-deep-1"), std::string::npos) << "a key stored in the clear";

  // An empty object is valid and resets every field to its default, whereas a string in the same
  // place is refused.
  a = call("set_llm_config", R"({"cfg":{}})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(state_->config.llm, LlmConfig{});

  a = call("set_llm_config", R"({"cfg":"deepseek"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload.rfind("invalid args `cfg` for command `set_llm_config`: invalid type: string", 0), 0u)
      << a.payload;
}

TEST_F(SettingsCommands, AppConfigAnswersTheTwentyKeysInOrderWithKeysInPlainText) {
  state_->config.llm.minimax_key = "sk-mini";
  // JSON has no number for NaN or infinity, so the answer carries null in those two places and
  // still has four entries. The whole numbers come out as 10.0 and 800.0.
  state_->config.settings_win = std::array<double, 4>{std::nan(""), 10, 800, std::numeric_limits<double>::infinity()};
  auto a = call("get_app_config", R"({"ignored":true})");
  ASSERT_TRUE(a.ok) << a.payload;
  auto v = parse(a.payload);
  EXPECT_EQ(member_names(v),
            (std::vector<std::string>{"workspace", "rooms", "current_room", "color_scheme", "toggle_all_hotkey",
                                      "toggle_shown_hotkey", "settings_win", "anim_templates", "llm", "subtitle_on",
                                      "subtitle_style", "slideshow_loop", "autocycle_secs", "machine_name",
                                      "machine_group", "control_token", "is_controller", "auto_start_server",
                                      "controller_also_plays", "peers"}));
  EXPECT_NE(a.payload.find(R"("settings_win":[null,10.0,800.0,null])"), std::string::npos) << a.payload;
  EXPECT_EQ(v.find("llm")->find("minimax_key")->as_string(), "sk-mini");
  // Both commands must write the same llm object, byte for byte in compact form, so that pages can
  // use either answer.
  EXPECT_EQ(json::dump_compact(*v.find("llm")), call("get_llm_config").payload);
  EXPECT_EQ(a.payload.find('\n'), std::string::npos);
}

TEST_F(SettingsCommands, SubtitleSettingsGoToTheRoomOnly) {
  // Remembered before the call, because the application-wide flag must come out the same while the
  // room's flag turns false.
  bool app_subtitle_on = state_->config.subtitle_on;
  auto a = call("set_subtitle_settings",
                R"({"subtitleOn":false,"style":{"font_size":40,"text_color":"#FFFFFF"},"subtitleScreen":true})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_FALSE(state_->room_settings.subtitle_on);
  EXPECT_TRUE(state_->room_settings.subtitle_screen);
  SubStyle expected;
  expected.font_size = 40;
  expected.text_color = "#FFFFFF";
  EXPECT_EQ(state_->room_settings.subtitle_style, expected);
  EXPECT_EQ(parse(call("get_app_config").payload).find("subtitle_on")->as_bool(), app_subtitle_on);
  EXPECT_NE(room_file("room_settings.json").find("\"font_size\": 40"), std::string::npos);

  // The array form of the style takes the values in key order.
  a = call("set_subtitle_settings", R"({"subtitleOn":true,"style":[30],"subtitleScreen":false})");
  ASSERT_TRUE(a.ok) << a.payload;
  // A one-element array sets just font_size, to 30. The other fields take their defaults, so
  // text_color becomes #FFEB3B and does not keep the #FFFFFF of the call before.
  EXPECT_EQ(state_->room_settings.subtitle_style.font_size, 30u);
  EXPECT_EQ(state_->room_settings.subtitle_style.text_color, "#FFEB3B");
}

TEST_F(SettingsCommands, SmallSettersStoreAndSave) {
  state_->config.color_scheme = "light";
  EXPECT_EQ(call("get_color_scheme").payload, R"("light")");

  // Whole numbers are accepted where a real number is expected, and x may be negative.
  auto a = call("save_settings_win", R"({"x":-12,"y":30.5,"w":1200,"h":800})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(state_->config.settings_win, (std::array<double, 4>{-12, 30.5, 1200, 800}));
  EXPECT_NE(get("app.json").find("30.5"), std::string::npos);

  a = call("set_anim_templates", R"({"templates":[{"id":7,"name":"飞入"},{"id":3}]})");
  ASSERT_TRUE(a.ok) << a.payload;
  ASSERT_EQ(state_->config.anim_templates.size(), 2u);
  EXPECT_EQ(state_->config.anim_templates[0].id, 7u);
  EXPECT_EQ(state_->config.anim_templates[1].id, 3u);
  // An entry without an id refuses the whole list, so the two templates stored before are still
  // there; the empty list that follows is valid and clears them.
  a = call("set_anim_templates", R"({"templates":[{"name":"no id"}]})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(state_->config.anim_templates.size(), 2u);
  a = call("set_anim_templates", R"({"templates":[]})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(state_->config.anim_templates.empty());
}

// A full disk: every command that changes the settings or the room settings
// answers "设置无法保存：…", and neither the file nor the record in memory
// changes; with room again the same command saves.
TEST_F(SettingsCommands, OnAFullDiskEachSetterAnswersTheErrorAndChangesNothing) {
  // Each case names the file its command saves to, so the right one is compared. The values sent
  // must differ from those already stored, or the final check that the file changed would fail.
  struct Case {
    const char* name;
    const char* args;
    const char* file;  // "app.json" in the per-user folder, else a file of the room
  };
  const Case cases[] = {
      {"set_anim_templates", R"({"templates":[{"id":7,"name":"飞入"}]})", "app.json"},
      {"set_multi_config",
       R"({"machineName":"导播机","machineGroup":"A","controlToken":"t","isController":true,)"
       R"("autoStartServer":true,"controllerAlsoPlays":true,"peers":[["b","g","10.0.0.2:9876",true]]})",
       "app.json"},
      {"set_llm_config", R"({"cfg":{"deepseek_model":"deepseek-reasoner","whisper_python":"/opt/py"}})", "app.json"},
      {"save_settings_win", R"({"x":10,"y":20,"w":1200,"h":800})", "app.json"},
      {"add_voice_id", R"({"source":"minimax","voiceId":"voice-1","name":"主播"})", "app.json"},
      {"set_subtitle_settings", R"({"subtitleOn":false,"style":{"font_size":40},"subtitleScreen":true})",
       "room_settings.json"},
      {"set_slideshow_settings", R"({"slideshowLoop":true,"autocycleSecs":9})", "room_settings.json"},
  };
  // Saves both files once while there is room, so each case has earlier contents to compare. The
  // slideshow values, false and 3, differ from the later case's true and 9.
  ASSERT_TRUE(call("save_settings_win", R"({"x":1,"y":2,"w":3,"h":4})").ok);
  ASSERT_TRUE(call("set_slideshow_settings", R"({"slideshowLoop":false,"autocycleSecs":3})").ok);
  auto file_of = [&](const Case& c) {
    return std::string(c.file) == "app.json" ? get("app.json") : room_file(c.file);
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since the case before ended with a successful save that changed
    // one of the files.
    const std::string file_before = file_of(c);
    const std::string config_before = call("get_app_config").payload;
    const RoomSettings room_before = state_->room_settings;
    Answered a;
    {
      // The disk is full just inside this block. It has to end before the checks and the second
      // call, which needs room to save; the answer is declared outside so that it lasts.
      testing::DiskFull full;
      a = call(c.name, c.args);
    }
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.payload.rfind("设置无法保存：", 0), 0u) << c.name << ": " << a.payload;
    EXPECT_EQ(file_of(c), file_before) << c.name;
    // Comparing the whole answer of get_app_config catches a change to any setting it reports, not
    // just the one this command sets.
    EXPECT_EQ(call("get_app_config").payload, config_before) << c.name;
    EXPECT_EQ(state_->room_settings, room_before) << c.name;

    // The same arguments now succeed, which shows that the lack of space caused the refusal and
    // that the failed attempt did not block later saves.
    a = call(c.name, c.args);
    EXPECT_TRUE(a.ok) << c.name << ": " << a.payload;
    EXPECT_NE(file_of(c), file_before) << c.name;
  }
}

// set_whisper_python answers its environment report only once the path is saved.
TEST_F(SettingsCommands, OnAFullDiskTheRecogniserPathIsNotTaken) {
  const std::string before = get("app.json");
  Answered a;
  {
    testing::DiskFull full;
    // This command is asked through call_async because it runs on the task pool, not on the main
    // thread. The state is therefore read under the main lock below.
    a = call_async("set_whisper_python", R"({"path":"/nonexistent/python3"})");
  }
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload.rfind("设置无法保存：", 0), 0u) << a.payload;
  EXPECT_EQ(get("app.json"), before);
  auto lock = state_->lock_main();
  EXPECT_EQ(state_->config.llm.whisper_python, default_app_config().llm.whisper_python);
}

TEST(SettingsEdits, TrimsUnicodeWhiteSpace) {
  // Strips the ideographic space, no-break space, em space and tab from the ends but keeps the
  // plain space between the two characters. Text made of white space alone becomes empty.
  EXPECT_EQ(trimmed("\u3000\u00a0 名 字 \u2003\t"), "名 字");
  EXPECT_EQ(trimmed(" \u3000 "), "");
  // 0xFF is not valid UTF-8; the byte must stay and the plain spaces around the text must still
  // go.
  EXPECT_EQ(trimmed(std::string(" a\xff ")), "a\xff");
}

}  // namespace
}  // namespace velmora::commands

namespace velmora::commands {
namespace {

// The program's dispatcher finds the state through the process-wide state
// manager: before start-up registers it, state commands are refused.
TEST(ProgramDispatcher, FindsTheRegisteredState) {
  testing::FakeHost host;
  auto d = make_program_dispatcher(host);
  // The callback writes to a local variable that is returned straight after invoke, so this works
  // only for a command that answers before invoke returns.
  auto ask = [&] {
    std::pair<bool, std::string> out;
    EXPECT_TRUE(d->invoke("get_color_scheme", "{}", "settings", [&](bool ok, std::string p) { out = {ok, p}; }));
    return out;
  };
  // The registered state belongs to the whole process and may already be there, so the refusal is
  // checked only when none is found. The state registered here stays after the test.
  if (!state::find_app_state()) {
    EXPECT_EQ(ask(), std::make_pair(false, state_not_managed_text("get_color_scheme")));
    AppConfig config = default_app_config();
    config.color_scheme = "system";
    state::register_app_state(std::make_unique<AppState>(config, Room{}, RoomSettings{}, MaterialStates{}));
  }
  EXPECT_TRUE(ask().first);
  // For an unknown name invoke returns false and must not call back as well, or the caller would
  // be told twice.
  EXPECT_FALSE(d->invoke("no_such_command", "{}", "settings", [](bool, std::string) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace velmora::commands
