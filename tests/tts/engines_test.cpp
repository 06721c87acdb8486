// The three HTTP synthesis engines against the in-process mock: the request
// bytes each service is sent, and the answers and failures each turns into
// audio or the user's error text.
#include "tts/engines.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/env_guard.h"
#include "fakes/mock_http_server.h"
#include "tts/engine.h"

namespace velmora::tts {
namespace {

using testing::EnvGuard;
using testing::MockChunk;
using testing::MockHttpServer;
using testing::MockResponse;
using namespace std::chrono_literals;

// The leak checks below search for the word SECRET instead of the whole key, so a key that is cut
// or wrapped in other text is still noticed.
constexpr const char* kKey = "sk-SECRET-1";

// Every synthesis address aimed at `server`.
struct Services {
  // The server comes first because the constructor reads its address, and because members are
  // destroyed in reverse order: env goes while the server still stands.
  MockHttpServer server;
  EnvGuard env;
  // The options default to a plain server; the HTTPS test passes tls = true. All three services
  // share one address and are told apart by their paths.
  explicit Services(MockHttpServer::Options o = {}) : server(o) {
    env.set("VELMORA_MINIMAX_URL", server.url());
    env.set("VELMORA_DASHSCOPE_URL", server.url());
    env.set("VELMORA_VOLCANO_TTS_URL", server.url());
    // This name appears in the error text for an empty balance, which a case below compares in
    // full.
    env.set("VELMORA_MINIMAX_SITE", "minimax.example");
  }
};

// Names are returned in the order the mock lists them, so tests can compare the positions of two
// headers.
std::vector<std::string> header_names(const testing::MockRequest& rq) {
  std::vector<std::string> names;
  for (const auto& [k, v] : rq.headers) names.push_back(k);
  return names;
}

// --- MiniMax ---------------------------------------------------------------------

TEST(Minimax, SendsThePinnedRequestAndDecodesHexAudio) {
  Services s;
  // The hex mixes upper and lower case digits on purpose: "3F" written as "3Ff0" must decode to
  // the bytes 0x3f and 0xf0.
  s.server.on("/v1/t2a_v2",
              MockResponse::text(200, R"({"data":{"audio":"49443Ff0"},"base_resp":{"status_code":0,"status_msg":"success"}})"));
  // Each argument tests one rule: the quotes in the text must be escaped, the spaces around the
  // model name are kept, and the pitch of -2.7 is cut toward zero to -2.
  auto r = minimax_tts_synthesize(kKey, "hunyin_6", "你好\"世界\"", "  speech-02  ", 1.25, 1.0, -2.7);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, std::string("\x49\x44\x3f\xf0", 4));
  ASSERT_EQ(s.server.request_count(), 1u);
  const auto rq = s.server.requests()[0];
  EXPECT_EQ(rq.method, "POST");
  EXPECT_EQ(rq.header("Authorization"), "Bearer sk-SECRET-1");
  EXPECT_EQ(rq.header("Content-Type"), "application/json");
  // The whole body is compared, which fixes the order of the keys and the form of the numbers too:
  // vol stays a real, "1.0", while pitch is an integer.
  EXPECT_EQ(rq.body,
            R"({"model":"  speech-02  ","text":"你好\"世界\"","stream":false,)"
            R"("voice_setting":{"voice_id":"hunyin_6","speed":1.25,"vol":1.0,"pitch":-2},)"
            R"("audio_setting":{"sample_rate":32000,"bitrate":128000,"format":"mp3","channel":1},)"
            R"("subtitle_enable":false})");
  // A model name of nothing but white space is replaced by the default model, whereas one with
  // other characters is sent as it stands.
  EXPECT_NE(minimax_request_body("v", "t", " \t", 1, 1, 2.7).find(R"("model":"speech-2.8-hd")"), std::string::npos);
  // With 2.7 becoming 2 here and -2.7 becoming -2 above, the pitch is truncated and not rounded in
  // either direction.
  EXPECT_NE(minimax_request_body("v", "t", "m", 1, 1, 2.7).find(R"("pitch":2})"), std::string::npos);
}

TEST(Minimax, AnswersAndTheirTexts) {
  Services s;
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string want;  // error text; empty: success
  };
  // The status code in the body decides before the audio is looked at, and the HTTP status does
  // not: a 500 with code 1004 gives the rate text. A code that is not an int64, such as 1002.0,
  // counts as 0, so the audio "ff" is still decoded. For hex, the odd length is reported ahead of
  // a bad digit.
  const std::vector<Case> cases = {
      {"bad key", 200, R"({"base_resp":{"status_code":1002,"status_msg":"invalid api key"}})",
       "MiniMax 合成失败[1002] invalid api key：API Key 无效，检查大模型设置里的 MiniMax Key"},
      {"rate", 200, R"({"base_resp":{"status_code":1039,"status_msg":"rpm"}})", "MiniMax 合成失败[1039] rpm：请求过快/限流，稍后再试"},
      {"rate 1004", 200, R"({"base_resp":{"status_code":1004,"status_msg":""}})", "MiniMax 合成失败[1004] ：请求过快/限流，稍后再试"},
      {"balance", 200, R"({"base_resp":{"status_code":1008,"status_msg":"no money"}})",
       "MiniMax 合成失败[1008] no money：账户余额不足，去 minimax.example 充值"},
      {"voice", 200, R"({"base_resp":{"status_code":1022,"status_msg":"x"}})", "MiniMax 合成失败[1022] x：音色 ID 无效（克隆声音不存在），重选音色"},
      {"other code, message a number", 200, R"({"base_resp":{"status_code":2013,"status_msg":7}})", "MiniMax 合成失败[2013] "},
      {"negative code", 200, R"({"base_resp":{"status_code":-5}})", "MiniMax 合成失败[-5] "},
      {"code as a real counts as 0", 200, R"({"base_resp":{"status_code":1002.0},"data":{"audio":"ff"}})", ""},
      {"code beyond int64 counts as 0", 200, R"({"base_resp":{"status_code":9223372036854775808},"data":{"audio":"ff"}})", ""},
      {"no base_resp", 200, R"({"data":{"audio":"00"}})", ""},
      {"code 0 without data", 200, R"({"base_resp":{"status_code":0}})", "MiniMax 响应缺少 data.audio（可能音色/参数不对）"},
      {"audio not a string", 200, R"({"data":{"audio":12}})", "MiniMax 响应缺少 data.audio（可能音色/参数不对）"},
      {"odd hex", 200, R"({"data":{"audio":"abc"}})", "音频 hex 解码失败：Odd number of digits"},
      {"odd beats bad digit", 200, R"({"data":{"audio":"xyz"}})", "音频 hex 解码失败：Odd number of digits"},
      {"bad digit", 200, R"({"data":{"audio":"00a0g1"}})", "音频 hex 解码失败：Invalid character 'g' at position 4"},
      {"HTTP error with status JSON", 500, R"({"base_resp":{"status_code":1004,"status_msg":"busy"}})",
       "MiniMax 合成失败[1004] busy：请求过快/限流，稍后再试"},
      {"HTTP error not JSON", 502, "<html>bad gateway</html>", "解析 MiniMax 响应失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is set anew for each case and takes the place of the one before.
    s.server.on("/v1/t2a_v2", MockResponse::text(c.status, c.body));
    auto r = minimax_tts_synthesize(kKey, "v1", "台词", "", 1, 1, 0);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      // An expected text that ends in the full-width colon is only a prefix, since the JSON
      // parser's message follows it. The others must match in full.
      if (c.want.ends_with("："))
        EXPECT_EQ(r.error().substr(0, c.want.size()), c.want);  // followed by the reader's own text
      else
        EXPECT_EQ(r.error(), c.want);
    }
  }
  // An empty audio text is zero bytes here; the engine interface turns that into its no-audio text.
  s.server.on("/v1/t2a_v2", MockResponse::text(200, R"({"data":{"audio":""}})"));
  auto r = minimax_tts_synthesize(kKey, "v1", "台词", "", 1, 1, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  LlmConfig cfg;
  cfg.minimax_key = kKey;
  // The engine takes its key from the configuration, so the same mock route is now reached through
  // the common interface.
  auto engine = make_engine("minimax", cfg);
  EXPECT_EQ(synthesize_audio(*engine, "v1", "台词").error(), "MiniMax 未返回音频");
}

// --- arguments checked before anything is sent, per engine ---------------------

TEST(Engines, ArgumentChecksComeFirstAndAKeyWithALineBreakIsNeverSent) {
  // No route is set up: the mock is here so that the request count at the end can prove that
  // nothing was sent.
  Services s;
  using Fn = std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>;
  struct Engine {
    const char* name;
    Fn call;
    std::vector<std::string> texts;  // key blank, voice blank, text blank
    std::string setting;
  };
  // The lambdas bring three different signatures down to key, voice and text, so one loop can run
  // the same checks on all engines.
  const std::vector<Engine> engines = {
      {"minimax",
       [](auto& k, auto& v, auto& t) { return minimax_tts_synthesize(k, v, t, "", 1, 1, 0); },
       {"未配置 MiniMax Key（大模型设置 → API Key）", "未选择音色（大模型设置 → 配音·音色）", "台词为空，先写文字"},
       "MiniMax API Key"},
      {"aliyun",
       [](auto& k, auto& v, auto& t) { return aliyun_tts_synthesize(k, v, t); },
       {"未配置阿里云百炼 Key（大模型设置 → API Key）", "未选择音色", "台词为空"},
       "阿里云百炼 API Key"},
      {"volcano",
       [](auto& k, auto& v, auto& t) { return volcano_tts_synthesize(k, v, t, VolcanoParams{}); },
       {"未配置火山访问令牌（大模型设置 → API Key）", "未选择音色", "台词为空"},
       "火山访问令牌"},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.name);
    // Three calls fix the order of the checks. With everything blank the key is reported, with a
    // good key the voice, and with both good the text. The ideographic space U+3000 counts as
    // blank too.
    EXPECT_EQ(e.call(" \u3000", "", "").error(), e.texts[0]);
    EXPECT_EQ(e.call(kKey, "\t", "").error(), e.texts[1]);
    EXPECT_EQ(e.call(kKey, "v", " \n").error(), e.texts[2]);
    // A line break ends an HTTP header, so the first key would turn its second half into a header
    // of its own. The others show that a trailing newline and a control character are refused as
    // well.
    for (std::string bad : {std::string(kKey) + "\r\nX-Evil: 1", std::string(kKey) + "\n", std::string(kKey) + '\x01'}) {
      auto r = e.call(bad, "v", "台词");
      ASSERT_FALSE(r.has_value());
      // The error has to name the setting, so that the user knows which field to correct, without
      // repeating any of its value.
      EXPECT_NE(r.error().find(e.setting), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
    }
  }
  EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(Engines, TheKeyAppearsInNoAnswerAndNoLogLine) {
  Services s;
  s.server.on("/v1/t2a_v2", MockResponse::text(401, R"({"base_resp":{"status_code":1002,"status_msg":"bad"}})"));
  s.server.on("/api/v1/services/audio/tts/SpeechSynthesizer", MockResponse::text(401, "denied"));
  s.server.on("/api/v3/tts/unidirectional", MockResponse::text(403, "denied"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<std::string> errors = {
      minimax_tts_synthesize(kKey, "v", "t", "", 1, 1, 0).error(),
      aliyun_tts_synthesize(kKey, "v", "t").error(),
      volcano_tts_synthesize(kKey, "v", "t", VolcanoParams{}).error(),
  };
  {
    // Nothing is expected to listen on this loopback port, so the failure comes from the
    // connection itself and not from an answer. The guard covers just this block.
    EnvGuard off("VELMORA_MINIMAX_URL", "http://127.0.0.1:1");
    errors.push_back(minimax_tts_synthesize(kKey, "v", "t", "", 1, 1, 0).error());
  }
  // Both captures end before the checks begin, so that messages from failed checks are printed and
  // not swallowed or searched.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& e : errors) {
    // An empty text would pass the search below without proving anything, so each error must say
    // something first.
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
  }
  EXPECT_EQ(err.find("SECRET"), std::string::npos);
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
}

// --- Aliyun ----------------------------------------------------------------------

TEST(Aliyun, PinnedRequestThenTheAudioAddressIsFetchedWithoutTheKey) {
  Services s;
  // The address in the answer points back at the mock, which lets the test inspect the download as
  // a second recorded request. The route for the file is registered without the query.
  s.server.on("/api/v1/services/audio/tts/SpeechSynthesizer",
              MockResponse::text(200, R"({"output":{"audio":{"url":")" + s.server.url("/oss/a.mp3?sig=1") + R"("}}})"));
  s.server.on("/oss/a.mp3", MockResponse::text(200, "ID3-audio"));
  // This voice carries its model in front of "-bailian-", so the request below must name
  // cosyvoice-v2.
  const std::string voice = "cosyvoice-v2-bailian-0123456789abcdef0123456789abcdef";
  auto r = aliyun_tts_synthesize(kKey, voice, "第一句<&>");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "ID3-audio");
  const auto rqs = s.server.requests();
  ASSERT_EQ(rqs.size(), 2u);
  EXPECT_EQ(rqs[0].method, "POST");
  // Keys come in alphabetical order at each level, and the characters <, & and > are sent as they
  // are.
  EXPECT_EQ(rqs[0].body,
            R"({"input":{"format":"mp3","sample_rate":24000,"text":"第一句<&>","voice":")" + voice +
                R"("},"model":"cosyvoice-v2"})");
  auto names = header_names(rqs[0]);
  // Gives a header's place in the list; a name that is not there yields the size of the list,
  // which is past every real place.
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Authorization"), pos("Accept"));
  EXPECT_LT(pos("Accept"), pos("Content-Type"));
  EXPECT_EQ(rqs[0].header("Authorization"), "Bearer sk-SECRET-1");
  EXPECT_EQ(rqs[1].method, "GET");
  EXPECT_EQ(rqs[1].target, "/oss/a.mp3?sig=1");
  // The download goes to an address taken from the answer, so the key must not travel with it. The
  // loop below looks through the values of all headers, whatever their names.
  EXPECT_FALSE(rqs[1].has_header("Authorization"));
  for (const auto& [k, v] : rqs[1].headers) EXPECT_EQ(v.find("SECRET"), std::string::npos) << k;
}

TEST(Aliyun, ModelChosenByTheVoiceId) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string voice;
    const char* model;
  };
  // An id that begins with "cosyvoice-" gives the part before the first "-bailian-" as its model,
  // so "cosyvoice-a-bailian-x-bailian-y" gives "cosyvoice-a". Other ids fall back to the flash
  // model. In "cosyvoice-bailian-x" the marker shares its hyphen with the prefix, which leaves no
  // model name between them, so that id falls back too.
  const std::vector<Case> cases = {
      {"cosyvoice-v3-plus-bailian-" + hex32, "cosyvoice-v3-plus"},
      {"longxiaochun_v3", "cosyvoice-v3-flash"},
      {"myvoice-v2-bailian-" + hex32, "cosyvoice-v3-flash"},
      {"cosyvoice-a-bailian-x-bailian-y", "cosyvoice-a"},
      {"cosyvoice-bailian-x", "cosyvoice-v3-flash"},  // "-bailian-" at position 9
  };
  for (const auto& c : cases) EXPECT_EQ(aliyun_model_for(c.voice), c.model) << c.voice;
}

TEST(Aliyun, AnswersAndTheirTexts) {
  Services s;
  // At 310 characters the body is over the limit of 300, so the error keeps 300 of them and adds
  // an ellipsis. The case with exactly 300 checks the boundary.
  const std::string long_body(310, 'e');
  struct Case {
    const char* name;
    MockResponse synth;
    // Left empty in the cases that fail before any download is made.
    MockResponse audio;
    std::string want;  // error text; empty: success
  };
  // Built from the running server's address, so it has to come after the Services object.
  const std::string audio_url = R"({"output":{"audio":{"url":")" + s.server.url("/oss/b.mp3") + R"("}}})";
  const std::vector<Case> cases = {
      {"long 500 body is shortened", MockResponse::text(500, long_body), {},
       "阿里云 TTS 失败 HTTP 500: " + std::string(300, 'e') + "…"},
      {"exactly 300 characters stay whole", MockResponse::text(400, std::string(300, 'x')), {},
       "阿里云 TTS 失败 HTTP 400: " + std::string(300, 'x')},
      {"no url", MockResponse::text(200, R"({"output":{}})"), {}, R"(阿里云未返回音频 URL：{"output":{}})"},
      {"url a number", MockResponse::text(200, R"({"output":{"audio":{"url":5}}})"), {},
       R"(阿里云未返回音频 URL：{"output":{"audio":{"url":5}}})"},
      {"not JSON", MockResponse::text(200, "oops"), {}, "响应非法 JSON："},
      {"download 404", MockResponse::text(200, audio_url), MockResponse::text(404, "gone"), "音频下载失败 HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.server.on("/api/v1/services/audio/tts/SpeechSynthesizer", c.synth);
    s.server.on("/oss/b.mp3", c.audio);
    auto r = aliyun_tts_synthesize(kKey, "longxiaochun_v3", "台词");
    ASSERT_FALSE(r.has_value());
    // Only the length of the expected text is compared, which lets the parser's message follow in
    // the case that is not JSON.
    EXPECT_EQ(r.error().substr(0, c.want.size()), c.want);
  }
  // An empty download is zero bytes here, and the no-audio text through the engine interface.
  s.server.on("/api/v1/services/audio/tts/SpeechSynthesizer", MockResponse::text(200, audio_url));
  s.server.on("/oss/b.mp3", MockResponse::text(200, ""));
  auto r = aliyun_tts_synthesize(kKey, "longxiaochun_v3", "台词");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
  LlmConfig cfg;
  cfg.aliyun_key = kKey;
  EXPECT_EQ(synthesize_audio(*make_engine("aliyun", cfg), "longxiaochun_v3", "台词").error(), "阿里云 未返回音频");
}

// --- Volcano ---------------------------------------------------------------------

TEST(Volcano, SendsThePinnedBodyAndHeaders) {
  Services s;
  // The answer is a list of lines, each a JSON object of its own: the first brings audio in
  // base64, the second closes the stream with code 20000000.
  s.server.on("/api/v3/tts/unidirectional", MockResponse::text(200, "{\"code\":0,\"data\":\"SUQz\"}\n{\"code\":20000000}\n"));
  VolcanoParams p;
  // Fractions are chosen to show truncation toward zero in the body below: 4.9 becomes 4, -10.5
  // becomes -10 and 3.7 becomes 3.
  p.emotion = "happy";
  p.emotion_scale = 4.9;
  p.speech_rate = -10.5;
  p.loudness_rate = 1.0;
  p.pitch = 3.7;
  p.context_text = "用开心的语气";
  auto r = volcano_tts_synthesize(kKey, "S_abc", "你好", p);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "ID3");
  const auto rq = s.server.requests().at(0);
  // The value of additions is a string that itself holds JSON, which is why its quotes appear
  // escaped. The spoken-style text and the pitch travel in there, while emotion and the rates are
  // plain members of audio_params.
  EXPECT_EQ(rq.body,
            R"({"req_params":{"additions":"{\"context_texts\":[\"用开心的语气\"],\"disable_markdown_filter\":true,)"
            R"(\"explicit_language\":\"zh\",\"post_process\":{\"pitch\":3}}","audio_params":{"emotion":"happy",)"
            R"("emotion_scale":4,"format":"mp3","loudness_rate":1,"sample_rate":24000,"speech_rate":-10},)"
            R"("model":"seed-tts-2.0-standard","speaker":"S_abc","text":"你好"},"user":{"uid":"default"}})");
  auto names = header_names(rq);
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // The service's headers are sent in a fixed order. The checks on their values further down also
  // prove that they are present.
  EXPECT_LT(pos("X-Api-Key"), pos("X-Api-Resource-Id"));
  EXPECT_LT(pos("X-Api-Resource-Id"), pos("Content-Type"));
  EXPECT_LT(pos("Content-Type"), pos("Connection"));
  EXPECT_EQ(rq.header("X-Api-Key"), kKey);
  EXPECT_EQ(rq.header("X-Api-Resource-Id"), "seed-icl-2.0");
  EXPECT_EQ(rq.header("Connection"), "keep-alive");

  // Defaults: only the two fixed additions; emotion_scale never without emotion; pitch 0.6 is 0.
  VolcanoParams d;
  d.emotion_scale = 9;
  d.pitch = 0.6;
  EXPECT_EQ(volcano_request_body("zh_female_vv_uranus_bigtts", "t", d),
            R"({"req_params":{"additions":"{\"disable_markdown_filter\":true,\"explicit_language\":\"zh\"}",)"
            R"("audio_params":{"format":"mp3","loudness_rate":1,"sample_rate":24000,"speech_rate":1},)"
            R"("model":"seed-tts-2.0-standard","speaker":"zh_female_vv_uranus_bigtts","text":"t"},"user":{"uid":"default"}})");
  // The resource follows from the voice id's first two characters, with case counting: "S_" alone
  // is enough, while "s_abc" and "S" are not.
  EXPECT_EQ(volcano_resource_id("S_"), "seed-icl-2.0");
  EXPECT_EQ(volcano_resource_id("s_abc"), "seed-tts-2.0");
  EXPECT_EQ(volcano_resource_id("S"), "seed-tts-2.0");
}

TEST(Volcano, StreamedLinesAndTheirOutcomes) {
  Services s;
  struct Case {
    const char* name;
    MockResponse answer;
    std::string want_audio;
    std::string want_error;
  };
  // Lines are judged one at a time. Code 0 adds its audio, the closing code stops the reading, any
  // other positive code fails the call and discards what was gathered, and negative codes or
  // unreadable lines are skipped. Pieces are decoded separately because each has its own padding:
  // "QUI=" gives AB, "Q0Q=" gives CD, joined ABCD.
  const std::vector<Case> cases = {
      {"pieces joined, CRLF lines, no closing line", MockResponse::text(200, "{\"code\":0,\"data\":\"QUI=\"}\r\n\r\n{\"code\":0,\"data\":\"Q0Q=\"}\r\n"), "ABCD", ""},
      {"closing code first", MockResponse::text(200, "{\"code\":20000000}\n{\"code\":0,\"data\":\"QUI=\"}\n"), "", "火山 TTS 未返回音频"},
      {"negative code and broken lines skipped", MockResponse::text(200, "{\"code\":-1,\"data\":\"WFg=\"}\nnot json\n{\"code\":0,\"data\":\"QUI=\"}\n{\"code\":0,\"data\":\"\"}\n"), "AB", ""},
      {"code as a real counts as 0", MockResponse::text(200, "{\"code\":45000001.0,\"data\":\"QUI=\"}\n"), "AB", ""},
      {"positive code after audio", MockResponse::text(200, "{\"code\":0,\"data\":\"QUI=\"}\n{\"code\":45000001,\"message\":\"quota\"}\n"), "", "火山 TTS [45000001]: quota"},
      {"positive code, message not a string", MockResponse::text(200, "{\"code\":3,\"message\":1}\n"), "", "火山 TTS [3]: "},
      {"a piece that does not decode fails the call", MockResponse::text(200, "{\"code\":0,\"data\":\"QUI=\"}\n{\"code\":0,\"data\":\"Q@@=\"}\n"), "", "火山 TTS 音频数据损坏"},
      {"HTTP error, long body", MockResponse::text(429, std::string(301, 'z')), "", "火山 TTS HTTP 429: " + std::string(300, 'z') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.server.on("/api/v3/tts/unidirectional", c.answer);
    auto r = volcano_tts_synthesize(kKey, "zh_male_m191_uranus_bigtts", "台词", VolcanoParams{});
    // An empty expected error marks a case that must succeed, and then the audio is compared byte
    // for byte.
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.want_audio);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().substr(0, c.want_error.size()), c.want_error);
    }
  }
}

TEST(Volcano, TheExchangeLimitCoversReadingTheAnswer) {
  Services s;
  // The first line holds complete, valid audio and arrives at once. The call must still fail,
  // since the stream has not been closed when the limit runs out.
  MockResponse slow;
  slow.status = 200;
  // The answer's end only after a minute (a bound only a fault reaches; it
  // ends early when the server goes): a limit that did not cover the reading
  // would wait for it and succeed.
  slow.chunks = {{"{\"code\":0,\"data\":\"QUI=\"}\n", 0ms}, {"{\"code\":20000000}\n", 60s}};
  s.server.on("/api/v3/tts/unidirectional", slow);
  // The last argument shortens the limit to 3 s for this call. The expected prefix belongs to
  // reading the answer, which shows that the request itself had gone through.
  auto r = volcano_tts_synthesize(kKey, "v", "台词", VolcanoParams{}, 3s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("读取响应失败：", 0), 0u) << r.error();
}

// --- TLS through the CA setting ------------------------------------------------------

TEST(Engines, HttpsIsTrustedThroughTheCaSettingAndRefusedWithoutIt) {
  // With tls on, the server's address is an https one and its certificate comes from an authority
  // that the mock writes to ca_file().
  Services s({.tls = true});
  s.server.on("/v1/t2a_v2", MockResponse::text(200, R"({"data":{"audio":"4944"}})"));
  {
    EnvGuard ca("VELMORA_CA_FILE", s.server.ca_file().c_str());
    auto r = minimax_tts_synthesize(kKey, "v", "台词", "", 1, 1, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "ID");
  }
  // The first guard has ended with its block. This one removes the setting for the rest of the
  // test, so the same request to the same server must now fail while connecting.
  EnvGuard no_ca("VELMORA_CA_FILE", nullptr);
  auto r = minimax_tts_synthesize(kKey, "v", "台词", "", 1, 1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("请求 MiniMax 失败：", 0), 0u) << r.error();
}

// --- small pieces --------------------------------------------------------------------

TEST(EnginePieces, NumbersAndTexts) {
  struct Trunc {
    double in;
    int64_t out;
  };
  // Casting a double beyond the int64 range is undefined in C++, so the function has to settle
  // such input itself: 1e300 gives the largest value, -1e300 the smallest, and NaN gives 0.
  for (const Trunc& t : {Trunc{2.7, 2}, Trunc{-2.7, -2}, Trunc{1.9, 1}, Trunc{-1.9, -1}, Trunc{NAN, 0},
                         Trunc{1e300, INT64_MAX}, Trunc{-1e300, INT64_MIN}})
    EXPECT_EQ(truncate_to_i64(t.in), t.out) << t.in;
  struct Dec {
    double in;
    const char* out;
  };
  // The result has just enough digits to read back as the same double. So 0.1 + 0.2 needs all
  // seventeen, 1 has no ".0", and 1e21 is written out without an exponent.
  for (const Dec& d : {Dec{1, "1"}, Dec{0.5, "0.5"}, Dec{-3, "-3"}, Dec{1.2, "1.2"}, Dec{0.1 + 0.2, "0.30000000000000004"},
                       Dec{1e21, "1000000000000000000000"}})
    EXPECT_EQ(shortest_decimal(d.in), d.out) << d.in;
  // The limit counts characters and not bytes. Here 299 letters and two Chinese characters make
  // 301, so the cut falls after the whole "汉" and never inside its UTF-8 bytes.
  EXPECT_EQ(shorten_300(std::string(299, 'a') + "汉字"), std::string(299, 'a') + "汉…");
  EXPECT_EQ(shorten_300("短"), "短");
}

TEST(EnginePieces, SignaturesChangeWithWhatShapesTheAudio) {
  LlmConfig cfg;
  // A signature starts with a short tag for the engine, followed by the settings in a fixed order.
  // A blank model is written as the default one that the request would use.
  EXPECT_EQ(parameter_signature("minimax", cfg), "mm|speech-2.8-hd|1|1|0");
  EXPECT_EQ(parameter_signature("aliyun", cfg), "al");
  // Unset texts leave their place empty between the bars, so the later values keep their
  // positions.
  EXPECT_EQ(parameter_signature("volcano", cfg), "vo||1|1|1|1|");
  EXPECT_EQ(parameter_signature("edge_tts", cfg), "edge|1|0|0");
  // A source that is not a synthesis engine has no settings to tell apart and gives an empty
  // signature.
  EXPECT_EQ(parameter_signature("recording", cfg), "");
  // Changes are made on a copy, so each new signature can be held against the defaults above.
  LlmConfig faster = cfg;
  faster.minimax_params.speed = 1.2;
  faster.aliyun_params.speed = 2;  // not sent, so no new clips
  EXPECT_EQ(parameter_signature("minimax", faster), "mm|speech-2.8-hd|1.2|1|0");
  EXPECT_EQ(parameter_signature("aliyun", faster), "al");
  faster.volcano_params.emotion = "sad";
  // The signature writes the pitch as it was set, while the request body would carry it truncated.
  faster.volcano_params.pitch = -0.5;
  faster.volcano_params.context_text = "轻声";
  EXPECT_EQ(parameter_signature("volcano", faster), "vo|sad|1|1|1|-0.5|轻声");
}

}  // namespace
}  // namespace velmora::tts
