// The read-aloud service against the in-process websocket mock: for a fixed
// clock and ids the exact address, handshake headers and both messages; how
// audio frames are collected; and every way the exchange can fail.
#include "edge/read_aloud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "fakes/env_guard.h"
#include "fakes/mock_ws_server.h"

namespace velmora::edge {
namespace {

using testing::EnvGuard;
using testing::MockWsReply;
using testing::MockWsScript;
using testing::MockWsServer;
using namespace std::chrono_literals;

// Checks the speech synthesis call from its inputs to the bytes on the wire and back. The Service
// fixture points the environment at a mock websocket server, fixed_seams replaces the clock and
// the id source, and a script decides what the server answers. The tests then compare the
// collected audio, the recorded handshake and messages, or the error text. Scripts are installed
// before the call, because the synthesis runs its whole exchange inside that one call. The last
// two tests call the string-building helpers directly, without a server.
constexpr const char* kPath = "/consumer/speech/synthesize/readaloud/edge/v1";
constexpr const char* kToken = "0123456789ABCDEF0123456789ABCDEF";

// 2026-12-14 19:56:27.5 UTC.
std::chrono::system_clock::time_point fixed_now() {
  // The token input pinned below follows from this instant: 1797278187 s plus the 11644473600 s
  // between 1601 and 1970 is 13441751787, which drops to the five-minute step 13441751700 and is
  // then written in 100 ns units. Changing the time also changes the expected hash and timestamps.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797278187500LL));
}

// The id source yields 32 times 'a' on its first call and 32 times 'b' afterwards, so a test can
// tell the connection id from the request id. The counter sits behind a shared_ptr so that copies
// of the function go on counting together; a fresh call of fixed_seams starts again at 'a'.
ReadAloudSeams fixed_seams() {
  ReadAloudSeams s;
  s.now = fixed_now;
  auto n = std::make_shared<int>(0);
  s.uuid_hex = [n] { return std::string(32, (*n)++ == 0 ? 'a' : 'b'); };
  return s;
}

// A binary audio frame: 2-byte big-endian header length, header, payload.
std::string audio_frame(const std::string& payload, std::string path = "audio") {
  const std::string header = "X-RequestId:bbbb\r\nContent-Type:audio/mpeg\r\nPath:" + path + "\r\n";
  std::string f;
  // High byte first. With the default path the header is 55 bytes, so the frame starts 0x00 0x37.
  f.push_back(static_cast<char>(header.size() >> 8));
  f.push_back(static_cast<char>(header.size() & 0xFF));
  return f + header + payload;
}

const std::string kTurnEnd = "X-RequestId:bbbb\r\nContent-Type:application/json; charset=utf-8\r\nPath:turn.end\r\n\r\n{}";

// The server is declared before the guard, so its address exists when the variables are set, and
// the variables are restored before the server is destroyed.
struct Service {
  MockWsServer server;
  EnvGuard env;
  explicit Service(MockWsServer::Options o = {}) : server(o) {
    env.set("VELMORA_EDGE_TTS_URL", server.url(kPath));
    env.set("VELMORA_EDGE_TTS_TOKEN", kToken);
    env.set("VELMORA_EDGE_TTS_ORIGIN", "chrome-extension://testextensionidtestextensionid");
  }
};

TEST(ReadAloud, PinnedAddressHeadersAndMessagesForAFixedClockAndIds) {
  Service s;
  MockWsScript script;
  // The client sends two messages, the configuration and the SSML, before it expects anything
  // back.
  script.after_messages = 2;
  // Only the two frames with path "audio" may reach the result. The turn.start text, the metadata
  // frame's "xx" and the ping in between must neither add bytes nor end the collection.
  script.replies = {MockWsReply::text("X-RequestId:bbbb\r\nPath:turn.start\r\n\r\n{}"),
                    MockWsReply::binary(audio_frame("ID3")), MockWsReply::binary(audio_frame("xx", "metadata")),
                    MockWsReply::ping(), MockWsReply::binary(audio_frame("-more")), MockWsReply::text(kTurnEnd)};
  s.server.on(script);
  EdgeParams p;
  // These become rate '+25%', pitch '-4Hz' (a half rounds away from zero) and volume '+0%' in the
  // SSML below.
  p.speed = 1.25;
  p.pitch = -3.5;
  p.volume = 0;
  auto r = edge_tts_synthesize("zh-CN-XiaoxiaoNeural", "你好 <b> & \"q\"\f!", p, fixed_seams());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "ID3-more");

  // The server's record is read only once its side of the exchange has finished.
  ASSERT_TRUE(s.server.wait_finished());
  const auto c = s.server.connections().at(0);
  // The token: SHA-256 of "134417517000000000" + client token, computed outside the code.
  EXPECT_EQ(c.target, std::string(kPath) + "?TrustedClientToken=" + kToken + "&ConnectionId=" + std::string(32, 'a') +
                          "&Sec-MS-GEC=C8C0F42552EF97DB05BB167B40FDE5CF15BA7AFD1FCC33E4151B76196F8BE2F9"
                          "&Sec-MS-GEC-Version=1-143.0.3650.75");
  const std::vector<std::pair<std::string, std::string>> six = {
      {"pragma", "no-cache"},
      {"cache-control", "no-cache"},
      {"origin", "chrome-extension://testextensionidtestextensionid"},
      {"user-agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
       "Safari/537.36 Edg/143.0.0.0"},
      {"accept-encoding", "gzip, deflate, br"},
      {"accept-language", "en-US,en;q=0.9"},
  };
  std::vector<std::pair<std::string, std::string>> ours;
  // Keeps just the headers named above, since a websocket handshake carries others too. Order and
  // repeats survive the filter, so a swapped or doubled header fails the comparison.
  for (const auto& h : c.headers)
    if (std::any_of(six.begin(), six.end(), [&](const auto& w) { return w.first == h.first; })) ours.push_back(h);
  EXPECT_EQ(ours, six);

  ASSERT_EQ(c.received.size(), 2u);
  // The clock's half second is cut off, not rounded up to 28.
  const std::string ts = "Mon Dec 14 2026 19:56:27 GMT+0000 (Coordinated Universal Time)";
  EXPECT_FALSE(c.received[0].binary);
  EXPECT_EQ(c.received[0].data,
            "X-Timestamp:" + ts +
                "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
                R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"true","wordBoundaryEnabled":"false"},"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})"
                "\r\n");
  // The request id is the second one drawn, and the timestamp has a trailing Z that the first
  // message lacks. In the text, <, > and & are escaped, the quotes stay, and the form feed turns
  // into a space.
  EXPECT_EQ(c.received[1].data,
            "X-RequestId:" + std::string(32, 'b') + "\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:" + ts +
                "Z\r\nPath:ssml\r\n\r\n"
                "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
                "<voice name='Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)'>"
                "<prosody pitch='-4Hz' rate='+25%' volume='+0%'>你好 &lt;b&gt; &amp; \"q\" !</prosody></voice></speak>");
}

TEST(ReadAloud, FailuresAndTheirTexts) {
  const std::string no_audio =
      "Edge 未返回音频，可能：①客户端签名版本过旧被微软拒绝（更新软件）②音色 ID 不支持 ③网络/代理问题。"
      "也可在「配音·音色」改用其它引擎。";
  std::string past_end = audio_frame("ID3");
  // The declared header length grows from 55 to 95, while the whole frame has only 60 bytes.
  past_end[1] = static_cast<char>(past_end[1] + 40);  // the length points past the frame's end
  struct Case {
    const char* name;
    MockWsScript script;
    std::string want;
    // The receive limit; only the row about reaching it sets one short (the
    // others' outcomes come from the server, whatever the limit).
    std::chrono::milliseconds receive_timeout = ReadAloudSeams{}.receive_timeout;
  };
  // In the last row, "\x01" is shorter than the length field itself, and the three-byte frame
  // declares a one-byte header "P", which holds no path. That frame needs an explicit size because
  // it begins with a NUL.
  const std::vector<Case> cases = {
      {"handshake 403", {.status = 403, .body = "Forbidden"},
       "Edge 免费配音暂不可用：客户端签名被微软拒绝（403，通常是版本过旧）。建议更新到最新版软件，或在「配音·音色」改用其它引擎。"},
      {"handshake 500", {.status = 500}, "Edge WSS 连接失败（网络/代理？）："},
      {"close frame before turn.end",
       {.after_messages = 2, .replies = {MockWsReply::binary(audio_frame("ID3")), MockWsReply::close(1000)}},
       "Edge 服务端关闭连接（未收到 turn.end）"},
      {"dropped after audio: the audio is dropped too",
       {.after_messages = 2, .replies = {MockWsReply::binary(audio_frame("ID3")), MockWsReply::drop()}},
       "Edge 连接提前关闭（未收到 turn.end）"},
      {"silence past the receive limit", {.after_messages = 2, .replies = {MockWsReply::binary(audio_frame("ID3"))}},
       "Edge 接收超时（>60s）", 300ms},
      {"turn without audio", {.after_messages = 2, .replies = {MockWsReply::text(kTurnEnd)}}, no_audio},
      {"frames too short or pointing past their end add nothing",
       {.after_messages = 2,
        .replies = {MockWsReply::binary(past_end), MockWsReply::binary("\x01"), MockWsReply::binary(std::string("\0\x01P", 3)),
                    MockWsReply::text(kTurnEnd)}},
       no_audio},
  };
  // A new server and new seams per row keep one row's script, connections and id counter out of
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.server.on(c.script);
    ReadAloudSeams seams = fixed_seams();
    seams.receive_timeout = c.receive_timeout;
    auto r = edge_tts_synthesize("zh-CN-YunxiNeural", "台词", EdgeParams{}, seams);
    ASSERT_FALSE(r.has_value());
    // An expected text ending in the full-width colon is only the fixed start of the message, with
    // variable detail following; other texts must match whole.
    if (c.want.ends_with("："))
      EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), c.want);
  }
}

TEST(ReadAloud, ArgumentsAddressesAndTls) {
  EXPECT_EQ(edge_tts_synthesize(" ", "t", {}).error(), "未选择 Edge 音色");
  // U+3000, the ideographic space, counts as blank just like an ASCII space.
  EXPECT_EQ(edge_tts_synthesize("v", "\u3000", {}).error(), "台词为空");
  {
    EnvGuard env("VELMORA_EDGE_TTS_URL", "ws://speech.example.com/v1");
    EXPECT_EQ(edge_tts_synthesize("v", "t", {}).error().rfind("Edge WSS 连接失败（网络/代理？）：", 0), 0u);
    // The refusal quotes the address: a connection id holding "403" is not the
    // service's 403.
    ReadAloudSeams id_403 = fixed_seams();
    id_403.uuid_hex = [] { return std::string("4030a0b1c2d3e4f5a6b7c8d9e0f1a2b3"); };
    const std::string refused = edge_tts_synthesize("v", "t", {}, id_403).error();
    EXPECT_EQ(refused.rfind("Edge WSS 连接失败（网络/代理？）：", 0), 0u) << refused;
    // A scheme that is not a websocket one fails while the request is being built, and so has a
    // different text from a failed connection.
    env.set("VELMORA_EDGE_TTS_URL", "https://speech.example.com/v1");
    EXPECT_EQ(edge_tts_synthesize("v", "t", {}).error().rfind("Edge 握手请求构造失败：", 0), 0u);
  }
  ReadAloudSeams before_1970 = fixed_seams();
  // Five seconds before the epoch is reported as a clock error.
  before_1970.now = [] { return std::chrono::system_clock::time_point(-std::chrono::seconds(5)); };
  EXPECT_EQ(edge_tts_synthesize("v", "t", {}, before_1970).error().rfind("系统时钟异常：", 0), 0u);

  Service s({.tls = true});
  MockWsScript script;
  script.after_messages = 2;
  script.replies = {MockWsReply::binary(audio_frame("ID3")), MockWsReply::text(kTurnEnd)};
  s.server.on(script);
  {
    // The server's certificate is accepted through this CA file. The guard's scope ends before the
    // second attempt, which must run without it.
    EnvGuard ca("VELMORA_CA_FILE", s.server.ca_file().c_str());
    auto r = edge_tts_synthesize("zh-CN-YunxiNeural", "台词", {}, fixed_seams());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "ID3");
  }
  // nullptr clears the variable, so the same server now fails as a connection error.
  EnvGuard no_ca("VELMORA_CA_FILE", nullptr);
  auto r = edge_tts_synthesize("zh-CN-YunxiNeural", "台词", {}, fixed_seams());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Edge WSS 连接失败（网络/代理？）：", 0), 0u) << r.error();
}

TEST(ReadAloudPieces, VoiceNames) {
  const std::string prefix = "Microsoft Server Speech Text to Speech Voice (";
  struct Case {
    const char* id;
    std::string want;
  };
  // The id is split at its last hyphen: "zh-CN-liaoning-XiaobeiNeural" gives "zh-CN-liaoning" and
  // "XiaobeiNeural". An id that does not fit the pattern comes back unchanged.
  const std::vector<Case> cases = {
      {"zh-CN-XiaoxiaoNeural", prefix + "zh-CN, XiaoxiaoNeural)"},
      {"zh-CN-liaoning-XiaobeiNeural", prefix + "zh-CN-liaoning, XiaobeiNeural)"},
      {"en-US-AvaMultilingualNeural", prefix + "en-US, AvaMultilingualNeural)"},
      {"zh-CN-Xiaoxiao", "zh-CN-Xiaoxiao"},          // not ending in Neural
      {"zh-cn-XiaoxiaoNeural", "zh-cn-XiaoxiaoNeural"},  // region in lower case
      {"zh-C-XiaoxiaoNeural", "zh-C-XiaoxiaoNeural"},    // region of one letter
      {"ZH-CN-XiaoxiaoNeural", "ZH-CN-XiaoxiaoNeural"},  // language not lower case
      {"zh-CN-Neural", prefix + "zh-CN, Neural)"},       // six characters is enough
      {"XiaoxiaoNeural", "XiaoxiaoNeural"},
  };
  for (const auto& c : cases) EXPECT_EQ(long_voice_name(c.id), c.want) << c.id;
  // The name is escaped inside its attribute: a voice id cannot close the quote.
  const std::string ssml = build_ssml("x' onload='y\"&<>", "t", EdgeParams{});
  // Inside the attribute both kinds of quote are escaped as well, unlike in the spoken text.
  EXPECT_NE(ssml.find("<voice name='x&apos; onload=&apos;y&quot;&amp;&lt;&gt;'>"), std::string::npos) << ssml;
}

TEST(ReadAloudPieces, ProsodyRoundingAndHeaderPaths) {
  struct Case {
    EdgeParams p;
    const char* rate;
    const char* pitch;
    const char* volume;
  };
  // Rate is the speed's distance from 1 in percent. Halves round away from zero: 2.5 gives +3 and
  // -0.5 gives -1. As a double, 1.005 lies just under its decimal value, so it yields slightly
  // less than 0.5 and rounds to 0. A zero result carries a plus sign even from -0.4, NaN counts as
  // 0, and huge values stop at the 64-bit integer limits.
  const std::vector<Case> cases = {
      {{1.0, 0, 0}, "+0%", "+0Hz", "+0%"},
      {{1.25, 2.5, -10}, "+25%", "+3Hz", "-10%"},
      {{0.5, -3.5, 0.5}, "-50%", "-4Hz", "+1%"},
      {{1.005, -0.4, -0.5}, "+0%", "+0Hz", "-1%"},
      {{NAN, 1e300, -1e300}, "+0%", "+9223372036854775807Hz", "-9223372036854775808%"},
  };
  for (const auto& c : cases) {
    const std::string ssml = build_ssml("v", "t", c.p);
    // The attributes are matched in the order pitch, rate, volume, while the rows list rate first.
    EXPECT_NE(ssml.find(std::string("pitch='") + c.pitch + "' rate='" + c.rate + "' volume='" + c.volume + "'"),
              std::string::npos)
        << ssml;
  }
  // Blanks around the value are trimmed.
  EXPECT_EQ(header_path("X-RequestId:1\r\nPath: audio \r\n"), "audio");
  // The name is case-sensitive, so "path" is passed over; a line without a colon is skipped, and
  // the last line needs no line break.
  EXPECT_EQ(header_path("path:audio\r\nNoColon\r\nPath:turn.end"), "turn.end");
  EXPECT_EQ(header_path("Path"), "");
  // Tab, newline and carriage return stay; the three other control characters become one space
  // apiece.
  EXPECT_EQ(escape_text("a\tb\nc\rd\x01\x0b\x1f"), "a\tb\nc\rd   ");
}

}  // namespace
}  // namespace velmora::edge
