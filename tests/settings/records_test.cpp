/*
 * Checks how settings text becomes an AppConfig and how a config becomes text again. Whole texts
 * go through read_app_config, which gives a config or an error, and the result is compared with
 * the built-in defaults or written out and compared as text. The golden file fixes the exact bytes
 * of the defaults, so a new, renamed or moved key needs a change there too. Later tests call the
 * readers and writers of nested records directly and expect the same rules.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fakes/test_paths.h"
#include "settings/app_config.h"

namespace velmora {
namespace {

// Binary mode keeps line ends as stored, so comparisons are byte for byte. A file that cannot be
// opened gives an empty string, not an error, and the caller has to check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SettingsRecords, DefaultsWrittenPrettyMatchTheGoldenFile) {
  const std::string golden = read_file(velmora::testing::data_dir() + "/default_app.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(write_app_config_pretty(default_app_config()), golden);
  // The golden text reads back as the defaults, and both forms list the same keys in order.
  auto back = read_app_config(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, default_app_config());
  auto compact = read_app_config(write_app_config_compact(default_app_config()));
  ASSERT_TRUE(compact);
  EXPECT_EQ(write_app_config_pretty(*compact), golden);
}

TEST(SettingsRecords, EmptyObjectAndEmptyArrayReadAsTheBuiltInDefaults) {
  // Records may also be given as arrays, with fields taken by position, so an empty array leaves
  // the defaults in place. Blanks around the value are allowed.
  for (const char* text : {"{}", "[]", " \n{}\n\t"}) {
    auto c = read_app_config(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(*c, default_app_config()) << text;
    ASSERT_EQ(c->llm.custom_voices.size(), 5u);
  }
}

TEST(SettingsRecords, PresetVoicesKeepTheirForms) {
  auto v = preset_voices();
  ASSERT_EQ(v.size(), 5u);
  const std::regex clone("clone_[0-9a-f]{8}");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(v[i].id, clone)) << v[i].id;
    EXPECT_EQ(v[i].source, VoiceSource::kMinimax);
  }
  EXPECT_EQ(v[3].source, VoiceSource::kAliyun);
  EXPECT_TRUE(std::regex_match(v[3].id, std::regex("cosyvoice-v3\\.5-plus-bailian-[0-9a-f]{32}")));
  // The prefix up to the last hyphen has 28 characters, and 32 hex digits make it 60.
  EXPECT_EQ(v[3].id.size(), 60u);
  EXPECT_EQ(v[4].source, VoiceSource::kVolcano);
  EXPECT_TRUE(std::regex_match(v[4].id, std::regex("S_[A-Za-z0-9]{9}")));
  const std::string mark = "（我的克隆）";
  for (const auto& voice : v) {
    // Guards the subtraction below: with a shorter name the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GT(voice.name.size(), mark.size());
    EXPECT_EQ(voice.name.substr(voice.name.size() - mark.size()), mark);
    // Sizes are in bytes. The mark is six characters of three UTF-8 bytes, 18 together, so a full
    // name is 24 bytes.
    EXPECT_EQ(voice.name.size(), mark.size() + 6);  // two Chinese characters
    EXPECT_FALSE(voice.is_english);
    EXPECT_FALSE(voice.preview_path || voice.sample_hash);
  }
  EXPECT_EQ(v[0].name, v[3].name);
  EXPECT_EQ(v[0].name, v[4].name);
  EXPECT_NE(v[0].name, v[1].name);
  EXPECT_NE(v[1].name, v[2].name);
  const LlmConfig d = default_llm_config();
  // The current ids must point into the preset list, so changing a preset id means changing the
  // default that refers to it.
  EXPECT_EQ(d.minimax_current, v[0].id);
  EXPECT_EQ(d.aliyun_current, v[3].id);
}

// Texts of a whole settings file and whether they read.
TEST(SettingsRecords, SettingsTextReadsOrFailsAsAWhole) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A known key given twice fails the whole text, while unknown keys are skipped even when
  // repeated; names are case-sensitive, so Workspace with a number passes. Integer fields refuse
  // 2.5 and even 3.0, but real fields take whole numbers. Template ids and font_size refuse -1,
  // though autocycle_secs takes -4, and outline_width refuses 4294967296, one past the unsigned
  // 32-bit range. Null suits settings_win but not workspace. A peer given as an array has four
  // fields, so a fifth element fails.
  const Case cases[] = {
      {R"({"rooms":["a"],"rooms":["b"]})", false},
      {R"({"workspace":null})", false},
      {R"({"settings_win":null})", true},
      {R"({"autocycle_secs":2.5})", false},
      {R"({"autocycle_secs":-4})", true},
      {R"({"settings_win":[1,2,3]})", false},
      {R"({"settings_win":[1,2,3,4,5]})", false},
      {R"({"settings_win":[1,2.5,3,4]})", true},
      {R"({} x)", false},
      {R"({}{})", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"   ", false},
      {R"({"subtitle_on":"yes"})", false},
      {R"("text")", false},
      {R"({"future":{"a":[1,{"b":null}]},"future":[[]],"Workspace":5})", true},
      // Nested records.
      {R"({"llm":{"minimax_params":{"model":"m","speed":1}}})", false},
      {R"({"llm":{"minimax_params":{"model":"m","speed":1,"vol":1,"pitch":0}}})", true},
      {R"({"llm":{"minimax_current":null}})", true},
      {R"({"llm":{"deepseek_key":null}})", false},
      {R"({"llm":{"custom_voices":[{"id":"a","name":"b"}]}})", false},
      {R"({"llm":{"custom_voices":[{"id":"a","source":"minimax"}]}})", false},
      {R"({"llm":{"custom_voices":[{"name":"b","source":"minimax"}]}})", false},
      {R"({"llm":{"custom_voices":[{"id":"a","name":"b","source":"Edge_TTS"}]}})", false},
      {R"({"llm":{"custom_voices":[{"id":"a","name":"b","source":"edge_tts"},{"id":"a","name":"c","source":"aliyun"}]}})", true},
      {R"({"llm":{"aliyun_params":{"speed":50.5,"pitch":1,"volume":1}}})", false},
      {R"({"llm":{"aliyun_params":{"speed":-3,"pitch":1,"volume":1}}})", true},
      {R"({"llm":{"volcano_params":{"emotion":"","emotion_scale":1,"speech_rate":1,"loudness_rate":1,"pitch":1}}})", false},
      {R"({"llm":{"edge_params":{"speed":1,"pitch":0}}})", false},
      {R"({"anim_templates":[{"name":"no id"}]})", false},
      {R"({"anim_templates":[{"id":3.0}]})", false},
      {R"({"anim_templates":[{"id":-1}]})", false},
      {R"({"anim_templates":[{"id":3,"enter_secs":2}]})", true},
      {R"({"subtitle_style":{"font_size":24.0}})", false},
      {R"({"subtitle_style":{"font_size":-1}})", false},
      {R"({"subtitle_style":{"outline_width":4294967296}})", false},
      {R"({"subtitle_style":{"outline_width":0,"text_color":"red"}})", true},
      {R"({"subtitle_style":{"text_color":5}})", false},
      {R"({"peers":[{},["n","g","1.2.3.4:9876",true],{"port":9876}]})", true},
      {R"({"peers":[["n","g","a",false,"extra"]]})", false},
  };
  for (const auto& c : cases) {
    auto r = read_app_config(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " -> " << (r ? std::string("ok") : r.error());
  }
}

TEST(SettingsRecords, WholeNumbersForRealsWriteBackWithFraction) {
  auto c = read_app_config(
      R"({"settings_win":[10,20,800,600],"subtitle_style":{"line_offset":1},)"
      R"("llm":{"edge_params":{"speed":1,"pitch":0,"volume":0}},"anim_templates":[{"id":7,"enter_secs":2}]})");
  ASSERT_TRUE(c) << c.error();
  const std::string out = write_app_config_compact(*c);
  // The text held 10 and 1, yet a real field is written with a fraction, as 10.0 and 1.0, so both
  // spellings end up in one form.
  EXPECT_NE(out.find(R"("settings_win":[10.0,20.0,800.0,600.0])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("line_offset":1.0)"), std::string::npos);
  EXPECT_NE(out.find(R"("edge_params":{"speed":1.0,"pitch":0.0,"volume":0.0})"), std::string::npos);
  EXPECT_NE(out.find(R"("enter_secs":2.0)"), std::string::npos);
}

TEST(SettingsRecords, PresentLlmObjectTakesRecordDefaultsNotPresets) {
  auto c = read_app_config(R"({"llm":{}})");
  ASSERT_TRUE(c);
  // The presets stand in for a missing llm key. Once the object is present, its absent fields take
  // the record's own defaults, so an empty text object gives five voices and an empty llm object
  // gives none.
  EXPECT_TRUE(c->llm.custom_voices.empty());
  EXPECT_FALSE(c->llm.minimax_current || c->llm.aliyun_current || c->llm.volcano_current || c->llm.edge_voice);
  EXPECT_EQ(c->llm, LlmConfig{});
}

TEST(SettingsRecords, PartialRecordsWriteBackEveryKey) {
  auto c = read_app_config(
      R"({"llm":{"custom_voices":[{"id":"v1","name":"n","source":"edge_tts"}]},)"
      R"("anim_templates":[{"id":1,"exit_actions":["mirror","fadeIn"]},{"id":1,"name":"second"}],)"
      R"("peers":[{"addr":"10.0.0.2:9876","port":1}],"subtitle_style":{}})");
  ASSERT_TRUE(c) << c.error();
  // Optional fields without a value are written as null and not left out, so the set of keys stays
  // the same.
  EXPECT_EQ(write_voice_compact(c->llm.custom_voices[0]),
            R"({"id":"v1","name":"n","source":"edge_tts","is_english":false,"preview_path":null,"sample_hash":null})");
  EXPECT_EQ(write_anim_template(c->anim_templates[0]),
            R"({"id":1,"name":"","enter_secs":0.5,"enter_secs_max":0.0,"enter_rand_secs":false,)"
            R"("enter_from":"center","enter_rand_from":false,"enter_scale":0.02,"enter_scale_max":0.0,)"
            R"("enter_rand_scale":false,"enter_actions":[],"enter_rand_fx":false,"exit_secs":0.5,)"
            R"("exit_secs_max":0.0,"exit_rand_secs":false,"exit_to":"origin","exit_rand_to":false,)"
            R"("exit_scale":0.02,"exit_scale_max":0.0,"exit_rand_scale":false,)"
            R"("exit_actions":["mirror","fadeIn"],"exit_rand_fx":false})");
  // The reader accepts repeated ids, so the lookup has to settle on one of them.
  const AnimTemplate* t = find_anim_template(c->anim_templates, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "");  // the first of two with the same id
  EXPECT_EQ(find_anim_template(c->anim_templates, 2), nullptr);
  // A peer has no port field: the reader skips the key, and it does not come back on writing.
  EXPECT_EQ(json::write_compact(c->peers[0]), R"({"name":"","group":"","addr":"10.0.0.2:9876","discovered":false})");
  EXPECT_EQ(write_substyle_compact(c->subtitle_style),
            R"({"font_size":24,"text_color":"#FFEB3B","bg_enabled":false,"bg_color":"#000000",)"
            R"("bg_opacity":0.5,"outline_enabled":true,"outline_color":"#000000","outline_width":2,"line_offset":0.0})");
}

TEST(SettingsRecords, ArgumentReadersApplyTheSameRules) {
  auto v = json::parse_strict(R"([{"id":1},{"id":2,"enter_scale":1}])");
  ASSERT_TRUE(v);
  auto t = read_anim_templates(*v);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 2u);
  // The parse results are dereferenced unchecked here, so these texts must be ones parse_strict
  // accepts; the refusal has to come from the reader.
  EXPECT_FALSE(read_anim_templates(*json::parse_strict(R"({"id":1})")));
  EXPECT_FALSE(read_llm_config(*json::parse_strict(R"({"voice_source":"a","voice_source":"b"})")));
  EXPECT_TRUE(read_substyle(*json::parse_strict(R"({"font_size":30})")));
  // One bad field fails the whole list; the peer is not dropped quietly.
  EXPECT_FALSE(read_peer_list(*json::parse_strict(R"([{"addr":1}])")));
}

}  // namespace
}  // namespace velmora
