/*
 * Runs recognize_dashscope against a scripted WebSocket server in the same process and checks both
 * ends of the exchange: the words or error text the caller gets, and the messages the server
 * recorded. Small helpers build the service's JSON replies, and a MockWsScript decides what to
 * answer to each client message. The server's address reaches the client through
 * VELMORA_DASHSCOPE_WS_URL, so that variable has to be set before the call. The last test feeds
 * SentenceTable directly, with no socket.
 */
#include "asr/dashscope.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/env_guard.h"
#include "fakes/mock_ws_server.h"

namespace velmora::asr {
namespace {

using nlohmann::json;
using subtitle::SubWord;
using testing::EnvGuard;
using testing::MockWsMessage;
using testing::MockWsReply;
using testing::MockWsScript;
using testing::MockWsServer;

// `extra` is raw JSON spliced in behind task_id, still inside the header object, so it must start
// with a comma: `,"error_message":"quota"` yields a header with three members.
std::string event(const std::string& name, const std::string& extra = "") {
  return R"({"header":{"event":")" + name + R"(","task_id":"t")" + extra + "}}";
}

// `words` is a comma-joined list of word() objects and may be empty, which gives `"words":[]`. The
// last character is the root object's closing brace; the duplex test relies on that when it
// inserts another member.
std::string result(int64_t begin, const std::string& words) {
  return R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"begin_time":)" +
         std::to_string(begin) + R"(,"words":[)" + words + "]}}}}";
}

// Times are milliseconds, while the SubWord values expected later are seconds. The text is not
// escaped, so it must not contain quotes or backslashes.
std::string word(const char* text, int64_t b, int64_t e) {
  return R"({"text":")" + std::string(text) + R"(","begin_time":)" + std::to_string(b) + R"(,"end_time":)" +
         std::to_string(e) + "}";
}

// The binary flag is tested first, so audio bytes can't be taken for the finish message whatever
// they contain.
bool is_finish(const MockWsMessage& m) { return !m.binary && m.data.find("finish-task") != std::string::npos; }

// A service that starts at run-task and answers `at_finish` once finish-task arrived.
MockWsScript service(std::vector<MockWsReply> at_start, std::vector<MockWsReply> at_finish) {
  MockWsScript s;
  // The replies are captured by value because the script outlives this function's parameters.
  // Message 0 gets the start replies without a look at its content; audio frames fall through to
  // the empty list, so the service stays silent during the upload.
  s.on_message = [at_start, at_finish](const MockWsMessage& m, size_t index) {
    if (index == 0) return at_start;
    if (is_finish(m)) return at_finish;
    return std::vector<MockWsReply>{};
  };
  return s;
}

// 30000 bytes of MP3-looking audio: an MPEG-2 header (24000 Hz) and a counter.
std::string audio_bytes() {
  // The explicit length keeps the fourth byte: it is NUL, and a plain C string would end before
  // it.
  std::string a = std::string("\xFF\xF3\x94\x00", 4);
  // Stepping by 7 runs through all 256 byte values before repeating, so neighbouring bytes differ
  // and a wrongly joined frame is likely to show in the comparison.
  for (int i = 0; a.size() < 30000; ++i) a += static_cast<char>(i * 7);
  return a;
}

// Waits only a fault reaches; a row about the service falling silent sets its
// waits short (the limit reached is the case).
DashscopeOptions patient() { return {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)}; }
// The third wait stays long, so a row using these options ends through one of the first two.
DashscopeOptions silence_ends_soon() {
  return {std::chrono::milliseconds(400), std::chrono::milliseconds(400), std::chrono::seconds(60)};
}

class DashscopeTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VELMORA_DASHSCOPE_WS_URL", server_.url("")); }
  void TearDown() override { env_.restore(); }
  MockWsServer server_;
  EnvGuard env_;
};

TEST_F(DashscopeTest, StreamsTheAudioBetweenRunTaskAndFinishTask) {
  // The sentences arrive out of time order (5000, 0, 0, 1000), and the one at 0 comes twice, the
  // second time with one more word. The binary message and the text that isn't JSON must be
  // skipped without ending the task.
  server_.on(service({MockWsReply::text(event("task-started"))},
                     {MockWsReply::text(result(5000, word("后来", 5000, 5400))),
                      MockWsReply::text(result(0, word("先", 0, 300))),
                      MockWsReply::text(result(0, word("先", 0, 300) + "," + word("说", 300, 600))),
                      MockWsReply::binary("ignored"), MockWsReply::text("not json"),
                      MockWsReply::text(result(1000, word("中间", 1000, 1200))),
                      MockWsReply::text(event("task-finished"))}));
  const std::string audio = audio_bytes();
  auto words = recognize_dashscope("sk-ali", audio, patient());
  ASSERT_TRUE(words) << words.error();
  // Sentences come out sorted by begin time, and the second version of sentence 0 replaces the
  // first, so "先" appears once. Milliseconds become seconds: 300 to 600 is 0.3 to 0.6.
  EXPECT_EQ(*words, (std::vector<SubWord>{{"先", 0, 0.3}, {"说", 0.3, 0.6}, {"中间", 1, 1.2}, {"后来", 5, 5.4}}));

  ASSERT_TRUE(server_.wait_finished());
  auto conns = server_.connections();
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(c.target, "/api-ws/v1/inference/");
  EXPECT_EQ(c.header("authorization"), "bearer sk-ali");
  EXPECT_EQ(c.header("x-dashscope-datainspection"), "enable");
  ASSERT_GE(c.received.size(), 3u);
  ASSERT_FALSE(c.received[0].binary);
  json run = json::parse(c.received[0].data);
  // The id differs from run to run, so it is read from the first message and then spliced into the
  // texts expected of both commands.
  const std::string task_id = run["header"]["task_id"];
  // A version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 hex digits, with the version digit 4
  // and the variant digit 8, 9, a or b at their fixed places.
  EXPECT_TRUE(std::regex_match(task_id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << task_id;
  // Compared as text rather than as parsed JSON, so the alphabetical member order is pinned too.
  // The sample rate is the one the header in audio_bytes() carries.
  EXPECT_EQ(c.received[0].data,
            R"({"header":{"action":"run-task","streaming":"duplex","task_id":")" + task_id +
                R"("},"payload":{"function":"recognition","input":{},"model":"paraformer-realtime-v2",)"
                R"("parameters":{"format":"mp3","language_hints":["zh"],"sample_rate":24000},"task":"asr","task_group":"audio"}})");
  std::string rebuilt;
  size_t i = 1;
  // Starts behind run-task and stops at the first text message, which leaves `i` on finish-task
  // for the checks after the loop.
  for (; i < c.received.size() && c.received[i].binary; ++i) {
    EXPECT_LE(c.received[i].data.size(), kDashscopeFrameBytes);
    // A frame followed by another frame must be full; just the last one may be shorter.
    if (i + 1 < c.received.size() && c.received[i + 1].binary) EXPECT_EQ(c.received[i].data.size(), kDashscopeFrameBytes);
    rebuilt += c.received[i].data;
  }
  EXPECT_EQ(rebuilt, audio);
  // Nothing may follow finish-task.
  ASSERT_EQ(i + 1, c.received.size());
  EXPECT_EQ(c.received[i].data, R"({"header":{"action":"finish-task","streaming":"duplex","task_id":")" + task_id +
                                    R"("},"payload":{"input":{}}})");
}

// A service that answers while it listens: every audio frame gets a large
// result at once, the pairs of frames replacing one sentence. Their total is
// far beyond what the sockets buffer, so a client that only reads after its
// upload would stall both sides.
TEST(DashscopeDuplex, ResultsInterleavedWithTheUploadAreAllTaken) {
  MockWsServer server({.receive_buffer_bytes = 64 * 1024});
  EnvGuard env("VELMORA_DASHSCOPE_WS_URL", server.url("").c_str());
  const std::string padding(48 * 1024, 'p');
  MockWsScript script;
  // `padding` is captured by reference to avoid copying 48 KiB into the script, so it has to live
  // as long as the script can still be called.
  script.on_message = [&padding](const MockWsMessage& m, size_t index) {
    if (index == 0) return std::vector<MockWsReply>{MockWsReply::text(event("task-started"))};
    if (is_finish(m)) return std::vector<MockWsReply>{MockWsReply::text(event("task-finished"))};
    // Message 0 was run-task, so frame numbers start one later. Frames 0 and 1 share begin 0,
    // frames 2 and 3 share 1000, up to 398 and 399 at 199000.
    const size_t frame = index - 1;
    const int64_t begin = static_cast<int64_t>(frame / 2) * 1000;
    std::string words = word(("w" + std::to_string(frame)).c_str(), begin, begin + 500);
    std::string r = result(begin, words);
    // Inserting before the final brace makes `usage` a member of the root object, so the reply
    // stays valid JSON. Over 400 frames the padding alone comes to 400 * 48 KiB = 18.75 MiB.
    r.insert(r.size() - 1, R"(,"usage":")" + padding + "\"");
    return std::vector<MockWsReply>{MockWsReply::text(std::move(r))};
  };
  server.on(script);
  std::string audio = audio_bytes();
  while (audio.size() < 400 * kDashscopeFrameBytes) audio += audio_bytes();
  audio.resize(400 * kDashscopeFrameBytes - 100);  // 400 frames, the last one short
  auto words = recognize_dashscope("sk-ali", audio, patient());
  ASSERT_TRUE(words) << words.error();
  // 400 frames in pairs leave 200 sentences of one word each. The later frame of a pair wins:
  // sentence 0 holds w1, sentence 199 holds w399, and sentence i starts at i seconds.
  ASSERT_EQ(words->size(), 200u);
  for (size_t i = 0; i < words->size(); ++i) {
    EXPECT_EQ((*words)[i].text, "w" + std::to_string(2 * i + 1)) << i;
    EXPECT_DOUBLE_EQ((*words)[i].start, static_cast<double>(i));
  }
  ASSERT_TRUE(server.wait_finished());
  const auto c = server.connections().at(0);
  std::string rebuilt;
  for (const auto& m : c.received)
    if (m.binary) rebuilt += m.data;
  EXPECT_EQ(rebuilt, audio);
  ASSERT_GE(c.received.size(), 2u);
  EXPECT_TRUE(is_finish(c.received.back()));
}

// Each row scripts one way for the task to end badly and gives the exact text the user sees. The
// text depends on whether task-started had arrived.
TEST_F(DashscopeTest, FailuresBeforeAndAfterTheStart) {
  struct Case {
    const char* name;
    MockWsScript script;
    std::string error;
    DashscopeOptions waits = patient();
  };
  std::vector<Case> cases;
  cases.push_back({"task-failed before the start",
                   service({MockWsReply::text(event("task-failed", R"(,"error_message":"InvalidApiKey")"))}, {}),
                   "DashScope 启动失败：InvalidApiKey"});
  cases.push_back({"task-failed without a message", service({MockWsReply::text(event("task-failed"))}, {}),
                   "DashScope 启动失败：未知"});
  // Neither a binary message nor JSON without an event counts as the start, so the close still
  // falls before it.
  cases.push_back({"close before the start",
                   service({MockWsReply::binary("x"), MockWsReply::text("{}"), MockWsReply::close()}, {}),
                   "DashScope 在 task-started 前断开"});
  cases.push_back({"drop before the start", service({MockWsReply::drop()}, {}), "DashScope 在 task-started 前断开"});
  // An unrelated event is no start either. The 30s in the text is fixed wording: this row waits
  // 400 ms.
  cases.push_back({"silence before the start", service({MockWsReply::text(event("other"))}, {}),
                   "DashScope 启动超时（>30s）", silence_ends_soon()});
  // The word received before the failure is not returned; the call gives the error alone.
  cases.push_back({"task-failed after the start",
                   service({MockWsReply::text(event("task-started"))},
                           {MockWsReply::text(result(0, word("a", 0, 1))),
                            MockWsReply::text(event("task-failed", R"(,"error_message":"quota")"))}),
                   "阿里云 Paraformer 识别失败：quota"});
  // Words without task-finished may be incomplete, so the call fails instead of returning them.
  // The drop row below must read the same as this orderly close.
  cases.push_back({"close after results, before task-finished",
                   service({MockWsReply::text(event("task-started"))},
                           {MockWsReply::text(result(0, word("a", 0, 1))), MockWsReply::close()}),
                   "DashScope 在 task-finished 前断开（识别结果不完整，请重试）"});
  cases.push_back({"drop after results, before task-finished",
                   service({MockWsReply::text(event("task-started"))},
                           {MockWsReply::text(result(0, word("a", 0, 1))), MockWsReply::drop()}),
                   "DashScope 在 task-finished 前断开（识别结果不完整，请重试）"});
  cases.push_back({"silence after the start",
                   service({MockWsReply::text(event("task-started"))}, {MockWsReply::text(result(0, word("a", 0, 1)))}),
                   "DashScope 长时间无响应（>300s）", silence_ends_soon()});
  // Both words are filtered out, one for its blank text and one because it ends at 4 before it
  // starts at 5. A finished task with no words left is an error.
  cases.push_back({"finished without words",
                   service({MockWsReply::text(event("task-started"))},
                           {MockWsReply::text(result(0, word(" ", 0, 1) + "," + word("b", 5, 4))),
                            MockWsReply::text(event("task-finished"))}),
                   "阿里云识别无词级结果（音频静音/过短，或 key 无该模型权限）"});
  // The second result has the same begin time and no words, so it empties the sentence instead of
  // being ignored.
  cases.push_back({"a later empty result replaces the words",
                   service({MockWsReply::text(event("task-started"))},
                           {MockWsReply::text(result(0, word("a", 0, 1))), MockWsReply::text(result(0, "")),
                            MockWsReply::text(event("task-finished"))}),
                   "阿里云识别无词级结果（音频静音/过短，或 key 无该模型权限）"});
  cases.push_back({"handshake refused", [] {
                     MockWsScript s;
                     s.status = 401;
                     s.body = "unauthorized";
                     return s;
                   }(),
                   "连接 DashScope 失败："});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on(c.script);
    auto r = recognize_dashscope("sk-ali", audio_bytes(), c.waits);
    ASSERT_FALSE(r);
    // A text ending in the full-width colon is a prefix: what follows is the underlying error's
    // own wording, which the test leaves open.
    if (c.error.ends_with("："))
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(DashscopeTest, KeysThatCannotBeSentFailWithoutConnecting) {
  // The key travels in the authorization header, where a line break would end the header. A key of
  // blanks counts as missing and gets the same text as an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "阿里云识别需要百炼 API Key（大模型设置 → API Key → 阿里云百炼）"},
      {"  ", "阿里云识别需要百炼 API Key（大模型设置 → API Key → 阿里云百炼）"},
      {"sk\nx", "「阿里云百炼 API Key」含有换行或控制字符，请检查后重新填写"},
  };
  for (const auto& [key, error] : cases) {
    auto r = recognize_dashscope(key, audio_bytes(), patient());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  // Checked before the address changes, while a connection would still have reached this server.
  EXPECT_EQ(server_.connection_count(), 0u);
  env_.set("VELMORA_DASHSCOPE_WS_URL", "ftp://127.0.0.1");
  auto r = recognize_dashscope("sk", audio_bytes(), patient());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("构造 DashScope WS 请求失败：")) << r.error();
}

TEST(DashscopeTls, SelfSignedServerTrustedThroughTheExtraCaFile) {
  MockWsServer tls({.tls = true});
  EnvGuard env;
  env.set("VELMORA_DASHSCOPE_WS_URL", tls.url(""));
  env.set("VELMORA_CA_FILE", tls.ca_file().string());
  tls.on(service({MockWsReply::text(event("task-started"))},
                 {MockWsReply::text(result(0, word("好", 0, 500))), MockWsReply::text(event("task-finished"))}));
  auto r = recognize_dashscope("sk", "abc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<SubWord>{{"好", 0, 0.5}}));
  // The same server is refused once the variable is gone, so the CA file is looked up per call and
  // not kept from the first one.
  env.clear("VELMORA_CA_FILE");
  auto untrusted = recognize_dashscope("sk", "abc");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("连接 DashScope 失败：")) << untrusted.error();
  env.restore();
}

TEST(SentenceTable, WordsNeedIntegerTimesAndTextInOrder) {
  SentenceTable t;
  // `a` has a fractional begin time, `c` ends before it starts and `d` has no end, so `b` alone
  // survives from this sentence.
  t.add_result(R"({"payload":{"output":{"sentence":{"begin_time":2000,"words":[)"
               R"({"text":"a","begin_time":2000.5,"end_time":2100},{"text":"b","begin_time":2100,"end_time":2200},)"
               R"({"text":"c","begin_time":2300,"end_time":2200},{"text":"d","begin_time":2300}]}}}})");
  // A sentence without begin_time is still accepted and here sorts ahead of the one at 2000,
  // although it was added later. The blanks around `z` are trimmed.
  t.add_result(R"({"payload":{"output":{"sentence":{"words":[{"text":" z ","begin_time":10,"end_time":20}]}}}})");
  EXPECT_EQ(t.words(), (std::vector<SubWord>{{"z", 0.01, 0.02}, {"b", 2.1, 2.2}}));
}

}  // namespace
}  // namespace velmora::asr
