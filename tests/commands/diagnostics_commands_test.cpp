/*
 * Asks for the diagnostics text through the program's dispatcher and checks the whole path from
 * settings and pushed lines to the final report. Settings are written straight into the state,
 * while front-end lines go in through `diag_push`. Those lines sit in a log that outlives a single
 * test, so it is cleared before and after each one.
 */
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "commands/diag_log.h"
#include "commands/diagnostics_report.h"
#include "lib/json_value.h"

namespace velmora::commands {
namespace {

class DiagnosticsCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    diag_log_clear();
  }
  void TearDown() override {
    diag_log_clear();
    CommandFixture::TearDown();
  }
  // The answer is a JSON string; decoding it gives the real line breaks that the searches below
  // rely on.
  std::string report() {
    auto a = call("get_diagnostics");
    EXPECT_TRUE(a.ok);
    auto v = json::parse_strict(a.payload);
    EXPECT_TRUE(v && v->is_string()) << a.payload;
    return v ? v->as_string() : "";
  }
};

TEST_F(DiagnosticsCommands, ReportMarksKeysWithoutShowingThem) {
  state_->config.llm.minimax_key = "sk-secret-minimax";
  state_->config.llm.deepseek_key = "   ";  // blanks count as present
  state_->config.llm.mimo_key = "mimo-secret";
  // The key line checked below has no entry for this key, but its text must still not appear in
  // the report.
  state_->config.llm.semantic_custom_key = "custom-secret";
  state_->config.llm.asr_provider = "volcano";
  state_->config.llm.voice_source = "edge_tts";
  std::string r = report();
  EXPECT_NE(r.find("API Key 是否已配：MiniMax 有 / 阿里 — / 火山 — / DeepSeek 有 / 智谱 — / MiMo 有"),
            std::string::npos)
      << r;
  for (const char* secret : {"sk-secret", "mimo-secret", "custom-secret"}) EXPECT_EQ(r.find(secret), std::string::npos);
  EXPECT_TRUE(r.starts_with("Velmora·导播中控 · 诊断信息\n版本：3.6.59\n系统：linux / " + system_arch() + "\n")) << r;
  EXPECT_NE(r.find("\n配置目录：" + dir().string() + "\n"), std::string::npos);
  EXPECT_NE(r.find("\n语音识别引擎：volcano\n配音引擎：edge_tts\n"), std::string::npos);
  // No front-end lines: no heading; the closing note on its own line.
  EXPECT_EQ(r.find("【前端诊断日志】"), std::string::npos);
  EXPECT_TRUE(r.ends_with("再打开本诊断\n（不含任何 API Key 明文，可放心复制发客服）")) << r;
}

TEST_F(DiagnosticsCommands, PushedLinesAppearOldestFirstAndOnlyTheNewestEighty) {
  for (int i = 1; i <= 81; ++i) ASSERT_EQ(call("diag_push", R"({"msg":"第)" + std::to_string(i) + R"(行"})").payload, "null");
  std::string r = report();
  auto heading = r.find("\n\n【前端诊断日志】(最近，修 bug 时用)：\n第2行\n第3行\n");
  ASSERT_NE(heading, std::string::npos) << r;
  EXPECT_EQ(r.find("第1行"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\n第81行\n（不含任何 API Key 明文，可放心复制发客服）"));
  EXPECT_FALSE(call("diag_push", R"({"msg":5})").ok);
}

TEST_F(DiagnosticsCommands, OpenConfigDirCreatesTheFolder) {
  set_env("PATH", "/nonexistent");  // nothing gets opened for real
  // Without this the last check would prove nothing, as the folder could have been there before
  // the call.
  ASSERT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(call("open_config_dir").payload, "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
}

}  // namespace
}  // namespace velmora::commands
