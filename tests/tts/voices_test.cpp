// The voice commands through the program's dispatcher: the catalogue, adding
// voice ids, previewing through the MiniMax mock, and cloning with its upload
// bytes, its dedupe by content and its settings update.
#include "tts/voices.h"

#include <gtest/gtest.h>

#include "commands/command_fixture.h"
#include "fakes/mock_http_server.h"
#include "fakes/mock_ws_server.h"
#include "fakes/temp_dir.h"
#include "lib/base64.h"
#include "lib/file_io.h"
#include "lib/json_value.h"
#include "subtitle/speech_cache.h"
#include "tts/clone.h"

namespace velmora::tts {
namespace {

namespace fs = std::filesystem;
using testing::MockHttpServer;
using testing::MockResponse;

// A bad payload marks the test failed but still yields a default value, since gtest's ASSERT
// macros cannot be used in a function that returns one.
json::Value parse(const std::string& text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

using VoiceCommands = commands::CommandFixture;

// Goes through each source name the command accepts here and pins the size of its list and its two
// ends, so a row lost, added or moved at either end shows up. The sources without presets answer
// an empty list and not an error.
TEST_F(VoiceCommands, PresetCatalogueBySource) {
  struct Case {
    const char* source;
    size_t count;
    const char* first;
    const char* last;
  };
  // The null ids of the last two rows are never compared: a count of 0 leaves the loop body before
  // the first and last rows are looked at.
  const std::vector<Case> cases = {
      {"minimax", 9, "hunyin_6", "English_compelling_lady1"},
      {"aliyun", 37, "longanyang", "longanmin_v3"},
      {"edge_tts", 12, "zh-CN-XiaoxiaoNeural", "en-AU-WilliamMultilingualNeural"},
      {"volcano", 49, "zh_female_vv_uranus_bigtts", "zh_female_shaoergushi_uranus_bigtts"},
      {"recording", 0, nullptr, nullptr},
      {"custom_api", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto a = call("list_preset_voices", std::string(R"({"source":")") + c.source + R"("})");
    ASSERT_TRUE(a.ok) << a.payload;
    auto list = parse(a.payload);
    // Stops the test on a wrong size, because front() and back() below are undefined on an empty
    // list.
    ASSERT_EQ(list.items().size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(list.items().front().find("id")->as_string(), c.first);
    EXPECT_EQ(list.items().back().find("id")->as_string(), c.last);
    for (const auto& v : list.items()) EXPECT_EQ(v.find("source")->as_string(), c.source);
  }
  // Pins the JSON text itself, with the field order and the explicit nulls. The closing comma
  // belongs to the prefix, so a second row has to follow the first.
  const std::string first_voice =
      R"([{"id":"hunyin_6","name":"中文-男-刚子","source":"minimax","is_english":false,"preview_path":null,"sample_hash":null},)";
  EXPECT_EQ(call("list_preset_voices", R"({"source":"minimax"})").payload.substr(0, first_voice.size()), first_voice);
  // English by id; Volcano never; the categorised Volcano rows show their short id.
  auto english = [](const std::vector<Voice>& vs, const std::string& id) {
    for (const auto& v : vs)
      if (v.id == id) return v.is_english;
    // An id missing from the catalogue is a failure of its own. Without this the false returned
    // below would satisfy an EXPECT_FALSE for a voice that is not there.
    ADD_FAILURE() << id;
    return false;
  };
  EXPECT_TRUE(english(list_preset_voices(VoiceSource::kMinimax), "English_radiant_girl"));
  EXPECT_TRUE(english(list_preset_voices(VoiceSource::kEdgeTts), "en-US-GuyNeural"));
  EXPECT_FALSE(english(list_preset_voices(VoiceSource::kEdgeTts), "zh-CN-liaoning-XiaobeiNeural"));
  const auto volcano = list_preset_voices(VoiceSource::kVolcano);
  // The positions count from zero, so these are the 19th and 22nd rows. Reordering the Volcano
  // list breaks these checks even when no name has changed.
  EXPECT_EQ(volcano[18].name, "角色扮演 (cancan)");
  EXPECT_EQ(volcano[21].name, "视频配音 (sunwukong)");
  // Source names are matched by case: "minimax" is accepted above, "MiniMax" is refused.
  EXPECT_FALSE(call("list_preset_voices", R"({"source":"MiniMax"})").ok);
}

// The cases run in order against one shared state, and the list is examined once at the end. A
// refused case that stored something would therefore show up as an extra voice.
TEST_F(VoiceCommands, AddingVoiceIds) {
  {
    auto lock = state_->lock_main();
    // Seeds one Volcano voice for the second case to meet again under another source. The
    // enclosing block gives the lock back before any command is called.
    state_->config.llm.custom_voices = {{"S_abc", "旧名", VoiceSource::kVolcano, false, std::nullopt, std::nullopt}};
  }
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // Both fields are trimmed before they are stored: "  cosyvoice-v2-abc \t" is kept as
  // "cosyvoice-v2-abc". An id that is already present is renamed in place and its source stays,
  // whatever source the request names. The S_ prefix is matched by case and in full, so "s_abc"
  // and a bare "S" are both refused. A name or id made only of blanks counts as empty.
  const std::vector<Case> cases = {
      {R"({"source":"aliyun","voiceId":"  cosyvoice-v2-abc \t","name":" 我的声音 "})", nullptr},
      {R"({"source":"minimax","voiceId":"S_abc","name":"新名"})", nullptr},  // renames, keeps volcano
      {R"({"source":"minimax","voiceId":"anything","name":"名"})", nullptr},
      {R"({"source":"volcano","voiceId":"S","name":"名"})", "火山音色 ID 应以 S_ 开头（火山控制台声音复刻训练）"},
      {R"({"source":"volcano","voiceId":"s_abc","name":"名"})", "火山音色 ID 应以 S_ 开头（火山控制台声音复刻训练）"},
      {R"({"source":"aliyun","voiceId":"longxiaochun","name":"名"})",
       "阿里云音色 ID 应以 cosyvoice- 开头（百炼控制台声音复刻创建）"},
      {R"({"source":"edge_tts","voiceId":"zh-CN-XiaoxiaoNeural","name":"名"})", "未知引擎"},
      {R"({"source":"minimax","voiceId":"x","name":"  "})", "请先给音色起个名字"},
      {R"({"source":"minimax","voiceId":" ","name":"名"})", "音色 ID 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = call("add_voice_id", c.args);
    EXPECT_EQ(a.ok, c.error == nullptr) << a.payload;
    // An accepted call has nothing to return, so its payload is the JSON text null; a refused one
    // carries the bare message.
    EXPECT_EQ(a.payload, c.error ? c.error : "null");
  }
  auto lock = state_->lock_main();
  const auto& voices = state_->config.llm.custom_voices;
  // One seeded voice plus two new ones. The rename adds no entry and neither do the six refusals.
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].name, "新名");
  EXPECT_EQ(voices[0].source, VoiceSource::kVolcano);
  EXPECT_EQ(voices[1].id, "cosyvoice-v2-abc");
  EXPECT_EQ(voices[1].name, "我的声音");
  EXPECT_EQ(voices[1].source, VoiceSource::kAliyun);
  EXPECT_EQ(voices[2].id, "anything");
  // The new id must also have reached the settings file, not just the configuration in memory.
  EXPECT_NE(get("app.json").find("cosyvoice-v2-abc"), std::string::npos);
}

// Sends MiniMax traffic to a local mock and stores a key. gtest builds a new fixture object for
// each test, so every test starts with its own server and a request count of zero. Preview and
// Cloning are two names for this one fixture, which makes them separate suites.
class WithMinimax : public commands::CommandFixture {
 protected:
  void SetUp() override {
    // Runs first because the lines after it already use state_.
    CommandFixture::SetUp();
    set_env("VELMORA_MINIMAX_URL", server_.url().c_str());
    auto lock = state_->lock_main();
    state_->config.llm.minimax_key = "sk-SECRET-1";
  }
  MockHttpServer server_;
};

using Preview = WithMinimax;

// The service answers audio as hex text, which the command decodes and encodes again as a base64
// JSON string. Here 49443300FF10 becomes the six bytes of `audio`, and the payload is "SUQzAP8Q"
// with its quotes.
TEST_F(Preview, AnswersTheMocksBytesInBase64) {
  // The length is given because the bytes contain a zero, where a plain C string would end after
  // "ID3".
  const std::string audio("ID3\x00\xff\x10", 6);
  server_.on("/v1/t2a_v2", MockResponse::text(200, R"({"data":{"audio":"49443300FF10"}})"));
  auto a = call_async("preview_voice", R"({"source":"minimax","voiceId":"hunyin_6","text":"   "})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "\"" + base64_encode(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()) + "\"");
  ASSERT_EQ(server_.request_count(), 1u);
  // Text of blanks only is replaced by the built-in bilingual sentence before it is sent.
  EXPECT_NE(server_.requests()[0].body.find(R"("text":"你好，这是语音试听。Hello, this is a voice preview.")"),
            std::string::npos);

  a = call_async("preview_voice", R"({"source":"minimax","voiceId":"hunyin_6","text":" 试听 "})");
  // Text with any content goes out as typed, outer spaces included: trimming only decides whether
  // the default is needed.
  EXPECT_NE(server_.requests()[1].body.find(R"("text":" 试听 ")"), std::string::npos);

  // A 200 reply with empty audio is still an error, not an empty preview.
  server_.on("/v1/t2a_v2", MockResponse::text(200, R"({"data":{"audio":""}})"));
  a = call_async("preview_voice", R"({"source":"minimax","voiceId":"hunyin_6","text":"t"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "MiniMax 未返回音频");
  // A misspelt source gets the same answer as the two sources that have no preview here.
  for (const char* source : {"MiniMax", "recording", "custom_api"}) {
    a = call_async("preview_voice", std::string(R"({"source":")") + source + R"(","voiceId":"v","text":"t"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "该引擎试听下一步接入（自定义/复录 随后移植）");
  }
  // The three MiniMax previews account for all requests, so the refused sources sent nothing.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(Preview, TheReadAloudVoiceGoesThroughTheWebsocketService) {
  testing::MockWsServer ws;
  const std::string head = "Path:audio\r\n";
  std::string frame;
  // The frame starts with the length of its text head as two bytes, high byte first. The head is
  // 12 bytes long, so they are 0 and 12, and the audio begins right after the head.
  frame.push_back('\0');
  frame.push_back(static_cast<char>(head.size()));
  frame += head + "ID3edge";
  // The mock stays silent until the client has sent two messages; the second is the one that
  // carries the text, checked below at index 1.
  ws.on({.after_messages = 2,
         .replies = {testing::MockWsReply::binary(frame), testing::MockWsReply::text("Path:turn.end\r\n\r\n")}});
  set_env("VELMORA_EDGE_TTS_URL", ws.url("/consumer/speech/synthesize/readaloud/edge/v1").c_str());
  auto a = call_async("preview_voice", R"({"source":"edge_tts","voiceId":"zh-CN-XiaoxiaoNeural","text":""})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "\"" + base64_encode(reinterpret_cast<const uint8_t*>("ID3edge"), 7) + "\"");
  ASSERT_TRUE(ws.wait_finished());
  EXPECT_NE(ws.connections().at(0).received.at(1).data.find("你好，这是语音试听。"), std::string::npos);
  // The HTTP mock stayed idle, so the preview did not go by way of MiniMax.
  EXPECT_EQ(server_.request_count(), 0u);
}

using Cloning = WithMinimax;

// Follows a clone from the sample file to the saved settings, then repeats it with identical
// content. The file id is larger than 32 bits and must come back in the clone request digit for
// digit, still as a number.
TEST_F(Cloning, UploadsOnceClonesAndKeepsTheVoice) {
  server_.on("/v1/files/upload", MockResponse::text(200, R"({"file":{"file_id":123456789012},"base_resp":{"status_code":0}})"));
  server_.on("/v1/voice_clone", MockResponse::text(200, R"({"base_resp":{"status_code":0,"status_msg":"ok"}})"));
  velmora::testing::TempDir samples;
  velmora::testing::write(samples.path() / "我的样本.wav", std::string("RIFF\0\x01sample", 12));
  // Same 12 bytes under another name and extension, used for the second clone. The explicit length
  // keeps the part after the zero byte.
  velmora::testing::write(samples.path() / "copy.mp3", std::string("RIFF\0\x01sample", 12));
  // Counted beforehand so that the final check does not depend on what a new state already holds.
  // The lambda holds the lock only while it reads.
  const size_t voices_before = [&] {
    auto lock = state_->lock_main();
    return state_->config.llm.custom_voices.size();
  }();
  const std::string args = R"({"samplePath":")" + (samples.path() / "我的样本.wav").string() + R"(","name":" 我的声音 "})";
  auto a = call_async("clone_voice_minimax", args);
  ASSERT_TRUE(a.ok) << a.payload;
  const std::string id = parse(a.payload).as_string();
  // Six characters of "clone_" and eight generated ones.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(id.rfind("clone_", 0), 0u);

  const auto rqs = server_.requests();
  // One upload and then one clone call, in that order, because the second needs the file id from
  // the first.
  ASSERT_EQ(rqs.size(), 2u);
  EXPECT_EQ(rqs[0].header("Authorization"), "Bearer sk-SECRET-1");
  EXPECT_EQ(rqs[0].header("Content-Type").rfind("multipart/form-data; boundary=----Boundary", 0), 0u);
  EXPECT_NE(rqs[0].body.find("filename=\"我的样本.wav\""), std::string::npos);
  EXPECT_EQ(rqs[1].body, R"({"file_id":123456789012,"voice_id":")" + id + R"("})");
  {
    auto lock = state_->lock_main();
    const auto& v = state_->config.llm.custom_voices.back();
    EXPECT_EQ(v.id, id);
    EXPECT_EQ(v.name, "我的声音");
    EXPECT_EQ(v.source, VoiceSource::kMinimax);
    // The hash is taken over the sample's content alone; this is what lets the renamed copy be
    // recognised later.
    EXPECT_EQ(v.sample_hash, subtitle::sha256_hex(std::string("RIFF\0\x01sample", 12)));
    EXPECT_EQ(state_->config.llm.minimax_current, id);
    // Moves the selection away, so the second clone has to set it back for the last check to hold.
    state_->config.llm.minimax_current = "other";
  }
  EXPECT_NE(get("app.json").find(id), std::string::npos);

  // The same content under another name: nothing is sent, the first voice is chosen again.
  server_.clear_requests();
  a = call_async("clone_voice_minimax",
                 R"({"samplePath":")" + (samples.path() / "copy.mp3").string() + R"(","name":"别的名字"})");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(parse(a.payload).as_string(), id);
  EXPECT_EQ(server_.request_count(), 0u);
  auto lock = state_->lock_main();
  EXPECT_EQ(state_->config.llm.minimax_current, id);
  // Two successful calls, one added voice.
  EXPECT_EQ(state_->config.llm.custom_voices.size(), voices_before + 1);
}

// Each case stops the clone at a different step. The whole LLM configuration must then equal the
// one taken before the loop, so neither a voice nor a changed selection may remain.
TEST_F(Cloning, FailuresLeaveTheSettingsAlone) {
  velmora::testing::TempDir samples;
  velmora::testing::write(samples.path() / "s.mp3", "ID3 sample");
  velmora::testing::write(samples.path() / "empty.mp3", "");
  const std::string sample = (samples.path() / "s.mp3").string();
  struct Case {
    const char* name;
    std::string path, voice_name;
    MockResponse upload, clone;
    std::string want;
    // Tells how far the call got: 0 when it was refused before any network use, 1 when the upload
    // failed, 2 when the clone step failed.
    size_t requests;
  };
  const MockResponse uploaded = MockResponse::text(200, R"({"file":{"file_id":"file-7"}})");
  // The clone reply is left empty in rows that end before that step. A status code inside a 200
  // reply is a failure too, and its text joins the code, the service's message, which may be
  // empty, and a hint for the user.
  const std::vector<Case> cases = {
      {"blank name", sample, " ", uploaded, {}, "请先给音色起个名字", 0},
      {"missing file", (samples.path() / "none.mp3").string(), "n", uploaded, {}, "读样本音频失败：" + files::os_reason_text(ENOENT), 0},
      {"empty file", (samples.path() / "empty.mp3").string(), "n", uploaded, {}, "样本音频为空", 0},
      {"upload with a bad key", sample, "n", MockResponse::text(200, R"({"base_resp":{"status_code":1002,"status_msg":"invalid"}})"), {},
       "MiniMax [1002] invalid：API Key 无效", 1},
      {"no file id", sample, "n", MockResponse::text(200, R"({"file":{}})"), {}, "上传响应缺少 file.file_id", 1},
      {"upload not JSON", sample, "n", MockResponse::text(502, "bad gateway"), {}, "上传响应解析失败：", 1},
      {"clone refused", sample, "n", uploaded, MockResponse::text(200, R"({"base_resp":{"status_code":1008}})"),
       "MiniMax [1008] ：账户余额不足，去 minimaxi.com 充值", 2},
      {"clone voice missing", sample, "n", uploaded, MockResponse::text(200, R"({"base_resp":{"status_code":1022,"status_msg":"m"}})"),
       "MiniMax [1022] m：音色不存在", 2},
  };
  const LlmConfig before = [&] {
    auto lock = state_->lock_main();
    return state_->config.llm;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so the log is emptied to make the count belong to one
    // case.
    server_.clear_requests();
    server_.on("/v1/files/upload", c.upload);
    server_.on("/v1/voice_clone", c.clone);
    json::Value args = json::Value::object(
        {{"samplePath", json::Value::string(c.path)}, {"name", json::Value::string(c.voice_name)}});
    auto a = call_async("clone_voice_minimax", json::dump_compact(args));
    EXPECT_FALSE(a.ok);
    // A wanted text that ends in the full-width colon is only a prefix: what follows it is the
    // parser's own detail.
    if (c.want.ends_with("："))
      EXPECT_EQ(a.payload.rfind(c.want, 0), 0u) << a.payload;
    else
      EXPECT_EQ(a.payload, c.want);
    EXPECT_EQ(server_.request_count(), c.requests);
    auto lock = state_->lock_main();
    EXPECT_EQ(state_->config.llm, before);
  }
}

TEST(CloneUpload, MultipartBytesAndTheFileIdEchoedAsGiven) {
  // Byte for byte, with a file name whose quote and line break cannot break the part head.
  const std::string body = clone_multipart_body("----Boundaryab12", "a\"b\r\nc.wav", std::string("\0\x01", 2));
  EXPECT_EQ(body, std::string("------Boundaryab12\r\n"
                              "Content-Disposition: form-data; name=\"purpose\"; filename=\"\"\r\n"
                              "Content-Type: text/plain\r\n"
                              "\r\n"
                              "voice_clone\r\n"
                              "------Boundaryab12\r\n"
                              "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0Ac.wav\"\r\n"
                              "Content-Type: audio/mpeg\r\n"
                              "\r\n") +
                      std::string("\0\x01", 2) + "\r\n------Boundaryab12--\r\n");

  MockHttpServer server;
  velmora::testing::EnvGuard env("VELMORA_MINIMAX_URL", server.url().c_str());
  server.on("/v1/voice_clone", MockResponse::text(200, "{}"));
  CloneSample sample{"bytes", "h", "s.mp3"};
  // A number, a string of digits and a negative number: each must reappear in the clone request in
  // the same JSON form, so "42" keeps its quotes and 42 gains none.
  for (const char* file_id : {R"(42)", R"("42")", R"(-7)"}) {
    SCOPED_TRACE(file_id);
    server.clear_requests();
    server.on("/v1/files/upload", MockResponse::text(200, std::string(R"({"file":{"file_id":)") + file_id + "}}"));
    int n = 0;
    // The generator is called first for the boundary, which uses all 32 characters, and then for
    // the voice id, which keeps eight. Distinct letters per call make a swapped order visible.
    auto id = minimax_clone("sk-1", sample, [&n] { return std::string(32, n++ == 0 ? 'c' : 'd'); });
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, "clone_dddddddd");
    const auto rqs = server.requests();
    ASSERT_EQ(rqs.size(), 2u);
    EXPECT_EQ(rqs[0].header("Content-Type"), "multipart/form-data; boundary=----Boundary" + std::string(32, 'c'));
    EXPECT_EQ(rqs[0].body, clone_multipart_body("----Boundary" + std::string(32, 'c'), "s.mp3", "bytes"));
    EXPECT_EQ(rqs[1].body, std::string(R"({"file_id":)") + file_id + R"(,"voice_id":"clone_dddddddd"})");
  }
}

}  // namespace
}  // namespace velmora::tts
