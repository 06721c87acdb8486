/*
 * Checks recognize_volcano_flash against a local HTTP server: the request it sends, and how
 * status, answer code and body turn into words or an error text. The fixture points
 * VELMORA_VOLCANO_ASR_URL at the server before each test, and a test registers its reply under
 * kVolcanoFlashPath before making the call. The word filter and the time limit are also tested as
 * plain functions, without a request.
 */
#include "asr/volcano.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fakes/env_guard.h"
#include "fakes/mock_http_server.h"

namespace velmora::asr {
namespace {

using subtitle::SubWord;
using testing::EnvGuard;
using testing::MockHttpServer;
using testing::MockResponse;

// Two utterances, so the tests also see that their words are joined into one list. The blanks
// around the first text and the fractional 400.5 are there on purpose.
const std::string kWordsAnswer =
    R"({"header":{"code":20000000,"message":"OK"},"result":{"utterances":[)"
    R"({"words":[{"text":" 你好 ","start_time":0,"end_time":400},{"text":"世界","start_time":400.5,"end_time":900}]},)"
    R"({"words":[{"text":"再见","start_time":1500,"end_time":1800}]}]}})";

// kWordsAnswer as it should be read: texts trimmed and milliseconds divided by 1000, with the
// fraction kept (400.5 becomes 0.4005).
const std::vector<SubWord> kWords = {{"你好", 0, 0.4}, {"世界", 0.4005, 0.9}, {"再见", 1.5, 1.8}};

class VolcanoTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VELMORA_VOLCANO_ASR_URL", server_.url()); }
  void TearDown() override { env_.restore(); }
  MockHttpServer server_;
  EnvGuard env_;
};

TEST_F(VolcanoTest, SendsTheHeadersAndTheAlphabeticalBody) {
  server_.on(std::string(kVolcanoFlashPath), MockResponse::text(200, kWordsAnswer));
  // The literal is split because `\x00abc` would be read as one long hex escape. The length 7
  // keeps the NUL byte, which must reach the base64 text.
  auto words = recognize_volcano_flash("vk-123", std::string("\xFF\xFB\x90\x00" "abc", 7));
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(*words, kWords);
  ASSERT_EQ(server_.request_count(), 1u);
  auto req = server_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v3/auc/bigmodel/recognize/flash");
  EXPECT_EQ(req.header("X-Api-Key"), "vk-123");
  EXPECT_EQ(req.header("X-Api-Resource-Id"), "volc.bigasr.auc");
  EXPECT_EQ(req.header("X-Api-Sequence"), "-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // A version 4 UUID, here with dashes.
  EXPECT_TRUE(std::regex_match(req.header("X-Api-Request-Id"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << req.header("X-Api-Request-Id");
  // base64 of FF FB 90 00 61 62 63, computed with python3's base64 module.
  EXPECT_EQ(req.body,
            R"({"audio":{"data":"//uQAGFiYw==","format":"mp3"},"request":{"model_name":"bigmodel","show_utterances":true},"user":{"uid":"velmora"}})");
  // A new request id each time.
  ASSERT_TRUE(recognize_volcano_flash("vk-123", "abc"));
  EXPECT_NE(server_.requests()[1].header("X-Api-Request-Id"), req.header("X-Api-Request-Id"));
}

TEST_F(VolcanoTest, CodesAndHttpStatusesGiveWordsOrTheirTexts) {
  // Spliced in behind a header to form a complete answer, also for codes that look like failures,
  // so a row shows whether the code or the words decide.
  const std::string words = R"("result":{"utterances":[{"words":[{"text":"好","start_time":1500,"end_time":1600}]}]})";
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string error;  // empty: the one word
  };
  // Expected after messages that speak of the resource or name volc.bigasr.auc; the "bad audio"
  // row must not get it.
  const std::string hint = "：火山账号未开通「大模型录音文件识别」资源(volc.bigasr.auc)，去火山语音控制台开通";
  // A failure takes an integer code other than 0 and 20000000 together with a message. A quoted
  // code, one too large for a signed 64-bit integer, or a code without a message still lets the
  // words through. The HTTP status doesn't decide: 403 with a good code gives words, and code -1
  // fails although words are present.
  const Case cases[] = {
      {"code 20000000", 200, R"({"header":{"code":20000000,"message":"OK"},)" + words + "}", ""},
      {"code 0", 200, R"({"header":{"code":0,"message":"OK"},)" + words + "}", ""},
      {"no code", 200, R"({"header":{"message":"OK"},)" + words + "}", ""},
      {"code not an integer", 200, R"({"header":{"code":"45000001","message":"x"},)" + words + "}", ""},
      {"code beyond i64", 200, R"({"header":{"code":18446744073709551615,"message":"x"},)" + words + "}", ""},
      {"failure code without message", 200, R"({"header":{"code":45000001},)" + words + "}", ""},
      {"HTTP 403 with words", 403, R"({"header":{"code":20000000,"message":"OK"},)" + words + "}", ""},
      {"failure code", 200, R"({"header":{"code":45000001,"message":"bad audio"}})", "火山识别失败 code=45000001: bad audio"},
      {"resource hint", 403, R"({"header":{"code":45000030,"message":"requested resource not granted"}})",
       "火山识别失败 code=45000030: requested resource not granted" + hint},
      {"auc hint", 200, R"({"header":{"code":-1,"message":"volc.bigasr.auc denied"},)" + words + "}",
       "火山识别失败 code=-1: volc.bigasr.auc denied" + hint},
      {"no utterances", 200, R"({"header":{"code":20000000,"message":"OK"}})",
       "火山识别无词级结果（音频过短/静音，或未开通 volc.bigasr.auc 资源）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on(std::string(kVolcanoFlashPath), MockResponse::text(c.status, c.body));
    auto r = recognize_volcano_flash("vk", "abc");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (std::vector<SubWord>{{"好", 1.5, 1.6}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A gateway's HTML page is reported as an answer that can't be parsed, not by its status 502.
  server_.on(std::string(kVolcanoFlashPath), MockResponse::text(502, "<html>bad gateway</html>"));
  auto r = recognize_volcano_flash("vk", "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("火山识别响应解析失败：")) << r.error();
}

TEST(VolcanoAnswer, WordFilter) {
  struct Case {
    const char* word;
    bool kept;
  };
  // A word needs text that isn't blank, a numeric start of at least 0 and an end not before the
  // start. Equal times pass, and so does a fraction such as 1.5; a quoted "0" is no number.
  const Case cases[] = {
      {R"({"text":"a","start_time":1200,"end_time":1100})", false},
      {R"({"text":"  ","start_time":0,"end_time":100})", false},
      {R"({"text":"a","end_time":100})", false},
      {R"({"text":"a","start_time":-5,"end_time":100})", false},
      {R"({"text":"a","start_time":"0","end_time":100})", false},
      {R"({"text":"a","start_time":100})", false},
      {R"({"start_time":0,"end_time":100})", false},
      {R"({"text":"a","start_time":100,"end_time":100})", true},
      {R"({"text":"a","start_time":0,"end_time":1.5})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The good word `b` follows each candidate, so a rejected word must be skipped without losing
    // the rest. The answer has no header at all, which is not a failure.
    auto r = read_volcano_answer(std::string(R"({"result":{"utterances":[{"words":[)") + c.word +
                                 R"(,{"text":"b","start_time":1500,"end_time":2000}]}]}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), c.kept ? 2u : 1u);
    EXPECT_EQ(r->back(), (SubWord{"b", 1.5, 2.0}));
  }
}

TEST_F(VolcanoTest, KeysThatCannotBeSentFailWithoutARequest) {
  struct Case {
    std::string key;
    std::string error;
  };
  // The key becomes the X-Api-Key header, so line breaks and control characters, DEL (0x7f)
  // included, are refused. Blanks and tabs alone count as no key.
  const Case cases[] = {
      {"", "火山识别需要访问令牌（大模型设置 → API Key → 火山方舟/引擎）"},
      {" \t ", "火山识别需要访问令牌（大模型设置 → API Key → 火山方舟/引擎）"},
      {"vk\r\nX-Evil: 1", "「火山 API Key」含有换行或控制字符，请检查后重新填写"},
      {"vk\x7f", "「火山 API Key」含有换行或控制字符，请检查后重新填写"},
  };
  for (const auto& c : cases) {
    auto r = recognize_volcano_flash(c.key, "abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The refusals must come before anything is sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(VolcanoTest, TimeLimitGrowsWithTheAudioAndFailsTheRequest) {
  // The limit, in seconds, has a floor of 120 and rises in steps: 243999 bytes still give 120, one
  // byte more gives 122.
  EXPECT_EQ(volcano_time_limit(0).count(), 120);
  EXPECT_EQ(volcano_time_limit(243999).count(), 120);
  EXPECT_EQ(volcano_time_limit(244000).count(), 122);
  MockResponse slow = MockResponse::text(200, kWordsAnswer);
  slow.chunks[0].delay = std::chrono::seconds(60);  // never within the limit; ends with the server
  server_.on(std::string(kVolcanoFlashPath), slow);
  // The limit passed here replaces the one computed from the audio size, which would be 120
  // seconds for three bytes.
  auto r = recognize_volcano_flash("vk", "abc", {std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("火山识别请求失败：")) << r.error();
}

TEST(VolcanoTls, SelfSignedServerTrustedThroughTheExtraCaFile) {
  MockHttpServer tls({.tls = true});
  EnvGuard env;
  env.set("VELMORA_VOLCANO_ASR_URL", tls.url());
  env.set("VELMORA_CA_FILE", tls.ca_file().string());
  tls.on(std::string(kVolcanoFlashPath), MockResponse::text(200, kWordsAnswer));
  auto r = recognize_volcano_flash("vk", "abc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kWords);
  // Without the variable the same certificate is refused, so the earlier success came from the CA
  // file and is not remembered between calls.
  env.clear("VELMORA_CA_FILE");
  auto untrusted = recognize_volcano_flash("vk", "abc");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("火山识别请求失败：")) << untrusted.error();
  env.restore();
}

}  // namespace
}  // namespace velmora::asr
