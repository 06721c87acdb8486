// The age of the page's input, judged by the server it reaches: the server's
// clock in every answer, the page's stamp on that clock, and what becomes of
// input older than the bound on each input route.
#include "web_server/input_age.h"

#include "fakes/mock_http_server.h"
#include "web_server/peer_relay.h"
#include "web_server/relay_age.h"
#include "web_server/replies.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

using velmora::testing::MockHttpServer;
using velmora::testing::MockResponse;

class InputAgeTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "演示";
    room.sections.resize(2);
    room.sections[0].title = room.sections[0].path = "一";
    room.sections[1].title = room.sections[1].path = "二";
    make_state(room);
  }
  static std::string stamp(int64_t ms) { return std::string(kInputClockHeader) + ": " + std::to_string(ms); }
};

TEST_F(InputAgeTest, EveryAnswerCarriesTheServerClock) {
  start();
  const int64_t before = relay_clock_ms();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/state"}, {"POST", "/api/action"}, {"GET", "/api/nothing"}}) {
    HttpResult r = http(port, method, target, {"Content-Type: application/json"}, method == "POST" ? "{}" : "");
    const int64_t after = relay_clock_ms();
    ASSERT_TRUE(r.headers.contains("x-server-clock")) << target;
    const int64_t clock = std::stoll(r.headers["x-server-clock"]);
    EXPECT_GE(clock, before) << target;
    EXPECT_LE(clock, after) << target;
  }
}

// Input stamped more than the bound before now, or later than this clock by
// more than the slack (a page's clock of another boot of this machine), is
// refused 410 and never acted on, on every input route; what releases earlier
// input is played whatever its stamp; a stamp that is no number counts as none.
TEST_F(InputAgeTest, PageInputOlderThanTheBoundIsRefusedAndSaysSo) {
  start();
  struct Case {
    const char* what;
    std::string path, body;
    std::optional<int64_t> age_ms;  // now - stamp; none: no stamp
    long status;
    const char* refusal = kInputExpiredText;
  };
  const int64_t bound = std::chrono::milliseconds(kRelayMaxAge).count();
  const std::vector<Case> cases = {
      {"a tap held 20 s", "/api/action", R"({"action":"key","key":"held"})", 20'000, 410},
      {"a tap just past the bound", "/api/action", R"({"action":"key","key":"held"})", bound + 200, 410},
      {"a fresh tap", "/api/action", R"({"action":"key","key":"fresh1"})", 100, 200},
      {"a tap without a stamp", "/api/action", R"({"action":"key","key":"fresh2"})", std::nullopt, 200},
      {"a stamp 5 s ahead", "/api/action", R"({"action":"key","key":"ahead"})", -5000, 410, kInputClockAheadText},
      {"a stamp within the slack ahead", "/api/action", R"({"action":"key","key":"fresh3"})", -200, 200},
      {"an insert held 20 s", "/api/action", R"({"action":"insert","cmd":"end"})", 20'000, 410},
      {"a mouse move held 20 s", "/api/pointer", R"({"action":"rmove","x":0.1,"y":0.1})", 20'000, 410},
      {"keys typed 20 s ago", "/api/pointer", R"({"action":"rtext","text":"x"})", 20'000, 410},
      {"a released button held 20 s", "/api/pointer", R"({"action":"rup","x":0.2,"y":0.2})", 20'000, 200},
      {"the end of real control held 20 s", "/api/pointer", R"({"action":"real_off"})", 20'000, 200},
      {"a relayed tap held 20 s", "/api/relay", R"({"action":"key","key":"held"})", 20'000, 410},
      {"a relayed move held 20 s", "/api/relay_ptr", R"({"action":"rmove","x":0.1,"y":0.1})", 20'000, 410},
      {"a relayed release held 20 s", "/api/relay_ptr", R"({"action":"rup","x":0.2,"y":0.2})", 20'000, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers;
    if (c.age_ms) headers.push_back(stamp(relay_clock_ms() - *c.age_ms));
    HttpResult r = post_with_main(c.path, c.body, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 410) {
      EXPECT_EQ(r.body, json_reply(false, c.refusal));
    }
  }
  // A stamp that cannot be read leaves the input's moment unknown: refused,
  // never played as if it had no stamp.
  for (const char* bad : {"abc", "-5", "1.5", "12 34", "99999999999999999"}) {
    HttpResult r = post(port, "/api/action", R"({"action":"key","key":"odd"})", {std::string(kInputClockHeader) + ": " + bad});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, json_reply(false, kInputClockUnreadableText)) << bad;
  }
  host.run_pending();  // the taps act on the main thread
  std::vector<std::string> keys;
  for (const std::string& call : engine->calls())
    if (call.rfind("trigger_cue_on_main ", 0) == 0) keys.push_back(call.substr(20));
  EXPECT_EQ(keys, (std::vector<std::string>{"fresh1", "fresh2", "fresh3"}));
  for (const std::string& call : engine->calls()) EXPECT_EQ(call.find("insert"), std::string::npos) << call;
}

// A claimed action answered on the main thread is judged again there: one that
// grew older than the bound while the main thread was held is refused 410,
// never acted on nor answered ok; one whose turn came in time is done and
// answered ok.
TEST_F(InputAgeTest, AClaimedActionHeldOnTheMainThreadIsRefused) {
  ServerOptions o = options();
  std::atomic<int64_t> now{1'000'000};
  o.http.clock = [&] { return now.load(); };
  start(o);
  const std::string claimed = R"({"action":"autoplay","cmd":"start","sec":1,"sec_path":"二"})";
  for (int64_t held_ms : {0, 1500}) {
    SCOPED_TRACE(held_ms);
    engine->clear_calls();
    // Made 2 s before it reached the server: in time there.
    HttpResult r = post_with_main("/api/action", claimed, {stamp(now - 2000)}, [&] { now += held_ms; });
    EXPECT_EQ(r.status, held_ms ? 410 : 200);
    EXPECT_EQ(r.body, held_ms ? json_reply(false, kInputExpiredText) : R"({"ok":true,"msg":"ok"})");
    EXPECT_EQ(engine->calls(), held_ms ? std::vector<std::string>{} : std::vector<std::string>{"post_autoplay_start 1"});
  }
}

// A tap without a stamp (an older page) counts from its receipt: one that
// waited behind a slow request on the request thread past the bound is
// refused when its turn comes.
TEST_F(InputAgeTest, AnUnstampedTapHeldBehindAnotherRequestCountsFromItsReceipt) {
  // The request ahead takes 4 s: the clock reads 4 s later on the request
  // thread, once it is known, than where the requests are read.
  ServerOptions o = options();
  std::atomic<bool> known{false};
  std::thread::id request_thread;
  o.http.clock = [&]() -> int64_t {
    return known && std::this_thread::get_id() == request_thread ? 1'004'000 : 1'000'000;
  };
  start(o);
  Gate release;
  std::atomic<bool> held{false};
  engine->before_call = [&](const std::string& line) {
    if (line.rfind("apply_section_linked", 0) != 0) return;
    request_thread = std::this_thread::get_id();
    known = true;
    held = true;
    release.wait();
  };
  auto opener = release.opener();
  std::thread first([&] { post(port, "/api/action", R"({"action":"section_link","sec":0})"); });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  const std::string body = R"({"action":"key","key":"late"})";
  int tap = connect_loopback(port);
  ASSERT_GE(tap, 0);
  const timeval bound{60, 0};  // only a server that never answers waits this long
  ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  send_all(tap, "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(eventually([&] { return server_took_everything(tap); })) << "the server never read the tap";
  release.open();
  first.join();
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(tap, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(tap);
  EXPECT_NE(answer.find("HTTP/1.1 410"), std::string::npos) << answer;
  for (const std::string& call : engine->calls()) EXPECT_EQ(call.find("late"), std::string::npos) << call;
}

}  // namespace
}  // namespace velmora::web_server::testing
