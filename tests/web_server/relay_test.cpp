// Relaying to peer machines and reading a peer's state, against loopback stub
// peers: recording ones (MockHttpServer) and silent ones that accept the
// connection but never answer.
#include <dirent.h>

#include <nlohmann/json.hpp>

#include "fakes/mock_http_server.h"
#include "fakes/virtual_clock.h"
#include "lib/json_value.h"
#include "web_server/peer_relay.h"
#include "web_server/relay_age.h"
#include "web_server/replies.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

using velmora::testing::MockHttpServer;
using velmora::testing::MockRequest;
using velmora::testing::MockResponse;

// A peer that takes connections into its backlog and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

std::string addr_of(const MockHttpServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

class RelayTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    for (auto& p : peers) {
      p.on("/api/action", MockResponse::text(200, "{\"ok\":true}"));
      p.on("/api/pointer", MockResponse::text(200, "{\"ok\":true}"));
    }
  }
  // The console with these peer addresses.
  void start_with(std::vector<std::string> addrs, bool also_plays = false, std::string token = {}) {
    start_with(std::move(addrs), options(), also_plays, std::move(token));
  }
  void start_with(std::vector<std::string> addrs, ServerOptions o, bool also_plays = false, std::string token = {}) {
    Room room;
    room.name = "演示";
    room.sections.resize(2);
    AppConfig config;
    for (auto& a : addrs) config.peers.push_back(PeerCfg{"", "", a, false});
    config.controller_also_plays = also_plays;
    config.control_token = token;
    make_state(room, config);
    start(std::move(o));
  }
  std::vector<std::string> three() { return {addr_of(peers[0]), addr_of(peers[1]), addr_of(peers[2])}; }
  static std::vector<std::string> bodies(const MockHttpServer& s) {
    std::vector<std::string> out;
    for (const MockRequest& r : s.requests()) out.push_back(r.body);
    return out;
  }

  MockHttpServer peers[3];
};

TEST(RelayTargets, ByTargetField) {
  std::vector<PeerCfg> list = {{"", "", "a:1", false}, {"", "", "b:2", false}, {"", "", "c:3", false}};
  struct Case {
    const char* mt;  // nullptr: field absent
    bool also;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"1", true, {"b:2"}},  // a peer by index is never joined by this machine
      {"\"all\"", true, {"a:1", "b:2", "c:3", "127.0.0.1:9876"}},
      {"\"all\"", false, {"a:1", "b:2", "c:3"}},
      {nullptr, true, {"a:1", "b:2", "c:3", "127.0.0.1:9876"}},
      {"\"1\"", false, {"a:1", "b:2", "c:3"}},
      {"7", true, {}},
      {"-1", true, {}},
      {"1.0", true, {}},
      {"18446744073709551615", true, {}},
  };
  for (const Case& c : cases) {
    std::optional<json::Value> mt;
    if (c.mt) mt = *json::parse_strict(c.mt);
    EXPECT_EQ(relay_targets(mt ? &*mt : nullptr, list, c.also, 9876), c.targets) << (c.mt ? c.mt : "absent");
  }
}

TEST(RelayTargets, PeerIndexOfQuery) {
  struct Case {
    const char* query;
    size_t index;
  };
  const Case cases[] = {{"", 0},         {"i=1&i=x", 0}, {"i=+2", 2},  {"i=2&j=5", 2}, {"x=1&i=3", 3},
                        {"i", 0},        {"i=", 0},      {"i=-1", 0},  {"ii=4", 0},    {"i=1&i=2", 2},
                        {"i=%32", 0},    {"i=2x", 0},    {"i=++2", 0}, {"i=1=2", 0}};
  for (const Case& c : cases) EXPECT_EQ(peer_index_of_query(c.query), c.index) << c.query;
  EXPECT_TRUE(header_value_ok("abc\tdef"));
  EXPECT_FALSE(header_value_ok("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(header_value_ok(std::string("a\0b", 3)));
}

TEST_F(RelayTest, ForwardsToTheChosenPeersWithoutTheTargetField) {
  start_with(three(), true, "tok");
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k1","__mt":1})", {"X-Control-Token: tok"}).body,
            "{\"ok\":true}");
  ASSERT_TRUE(eventually([&] { return peers[1].request_count() == 1; }));
  MockRequest r = peers[1].requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/action");
  EXPECT_EQ(r.body, R"({"action":"key","key":"k1"})");
  EXPECT_EQ(r.header("X-Control-Token"), "tok");
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  // "all" with also-plays: every peer, then this machine's own /api/action.
  post(port, "/api/relay_ptr", R"({"x":0.5,"action":"show","__mt":"all"})", {"X-Control-Token: tok"});
  post(port, "/api/relay", R"({"key":"k2","action":"key","__mt":"all"})", {"X-Control-Token: tok"});
  // Peer 1 also had the first relay: every forward has arrived before the next step.
  const size_t expected[3] = {2, 3, 2};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return peers[i].request_count() == expected[i]; }));
  ASSERT_TRUE(eventually([&] { return engine->calls().size() == 1; }));
  EXPECT_EQ(engine->calls()[0], "trigger_cue_on_main k2");
  auto reqs = peers[0].requests();
  EXPECT_EQ(reqs[0].target, "/api/pointer");
  EXPECT_EQ(reqs[0].body, R"({"action":"show","x":0.5})");  // keys in ascending order
  EXPECT_EQ(reqs[1].body, R"({"action":"key","key":"k2"})");

  // An index beyond the list: answered, nothing sent.
  for (auto& p : peers) p.clear_requests();
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k3","__mt":7})", {"X-Control-Token: tok"}).body,
            "{\"ok\":true}");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& p : peers) EXPECT_EQ(p.request_count(), 0u);
}

// A peer that refuses this machine's token: the relay still answers the page
// at once, and every later peer-state answer names that peer's position until
// the peer accepts a request again or this machine's token changes.
TEST_F(RelayTest, APeerRefusingTheTokenIsNamedInPeerStateAnswers) {
  peers[1].on("/api/action", MockResponse::text(403, R"({"ok":false,"msg":"控制口令不正确"})"));
  for (auto& p : peers) p.on("/api/state", MockResponse::text(200, R"({"type":"state"})"));
  start_with(three(), false, "tok");
  auto refused = [&] {
    HttpResult st = http(port, "GET", "/api/peer_state?i=0");
    EXPECT_EQ(st.status, 200);
    return st.headers["x-refused-peers"];
  };
  EXPECT_EQ(refused(), "");
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k","__mt":"all"})", {"X-Control-Token: tok"}).status,
            200);
  ASSERT_TRUE(eventually([&] { return refused() == "1"; }));
  EXPECT_TRUE(server->peer_states().token_answers()->refuses(addr_of(peers[1]), "tok"));
  // Another token is not the one refused.
  EXPECT_FALSE(server->peer_states().token_answers()->refuses(addr_of(peers[1]), "other"));
  // A peer that cannot be read still names the others.
  SilentPeer silent;
  std::vector<PeerCfg> list = {{"", "", silent.addr(), false}, {"", "", addr_of(peers[1]), false}};
  EXPECT_EQ(server->peer_states().token_answers()->refusing_positions(list, "tok"), "1");
  // The peer takes the token again: the next relayed request clears the mark.
  peers[1].on("/api/action", MockResponse::text(200, "{\"ok\":true}"));
  post(port, "/api/relay", R"({"action":"key","key":"k","__mt":1})", {"X-Control-Token: tok"});
  ASSERT_TRUE(eventually([&] { return refused().empty(); }));
}

TEST(PeerTokenAnswers, OnlyARefusalOrAnAcceptanceChangesTheMark) {
  PeerTokenAnswers a;
  const struct {
    unsigned status;
    bool refused_after;
  } steps[] = {{403, true}, {0, true}, {502, true}, {404, true}, {204, false}, {0, false}, {403, true}, {200, false}};
  for (const auto& s : steps) {
    a.note("p:1", "t", s.status);
    EXPECT_EQ(a.refuses("p:1", "t"), s.refused_after) << s.status;
    EXPECT_FALSE(a.refuses("q:1", "t"));
  }
}

TEST_F(RelayTest, RefusalsOfTheRelayRoutes) {
  start_with(three(), false, "tok");
  EXPECT_EQ(post(port, "/api/relay", R"({"__mt":0})").status, 403);
  HttpResult bad = post(port, "/api/relay_ptr", "{nope", {"X-Control-Token: tok"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"ok":false,"msg":"invalid json"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& p : peers) EXPECT_EQ(p.request_count(), 0u);
}

TEST_F(RelayTest, ATokenThatIsNoHeaderValueIsNeverSent) {
  start_with(three(), false, "a\r\nX-Injected: 1");
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k"})", {"X-Control-Token: a"}).status, 403);
  // The page cannot even offer such a token; the peer-state route never sends it either.
  HttpResult st = http(port, "GET", "/api/peer_state?i=0");
  EXPECT_EQ(st.status, 502);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& p : peers) EXPECT_EQ(p.request_count(), 0u);
}

TEST_F(RelayTest, EachPeerGetsItsInputInOrderWhileAnotherIsSilent) {
  SilentPeer silent;
  start_with({silent.addr(), addr_of(peers[1])});
  std::vector<std::string> sent = {R"({"action":"rdown","x":0.1,"y":0.1})"};
  for (int i = 0; i < 20; ++i) sent.push_back(R"({"action":"rmove","x":)" + std::to_string(i) + R"(,"y":0.2})");
  sent.push_back(R"({"action":"rup","x":0.3,"y":0.3})");
  sent.push_back(R"({"action":"rtext","text":"好"})");
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& b : sent) {
    nlohmann::json j = nlohmann::json::parse(b);
    j["__mt"] = "all";
    EXPECT_EQ(post(port, "/api/relay_ptr", j.dump()).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The silent peer holds each request up to 1.5 s; the other peer must not wait for it.
  ASSERT_TRUE(eventually([&] { return peers[1].request_count() == sent.size(); }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::vector<std::string> expected;
  for (const auto& b : sent) expected.push_back(nlohmann::json::parse(b).dump());
  EXPECT_EQ(bodies(peers[1]), expected);
}

TEST_F(RelayTest, RelaysToASilentPeerKeepTheThreadCountBounded) {
  SilentPeer silent;
  start_with({silent.addr()});
  size_t before = thread_count();
  size_t most = before;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k"})").status, 200);
    most = std::max(most, thread_count());
  }
  EXPECT_LE(most, before + 2);
}

TEST_F(RelayTest, PeerStateReadsTheChosenPeer) {
  SilentPeer silent;
  peers[0].on("/api/state", MockResponse::text(200, R"({"type":"state","who":0})"));
  peers[1].on("/api/state", MockResponse::text(500, R"({"ok":false,"msg":"坏了"})"));
  peers[2].on("/api/state", MockResponse::text(200, R"({"type":"state","who":2})"));
  start_with({addr_of(peers[0]), addr_of(peers[1]), addr_of(peers[2]), "  ", silent.addr()}, false, "tok");
  struct Case {
    std::string query;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, R"({"type":"state","who":0})"},
      {"?i=1&i=x", 200, R"({"type":"state","who":0})"},
      {"?i=+2", 200, R"({"type":"state","who":2})"},
      {"?i=1", 200, R"({"ok":false,"msg":"坏了"})"},  // the peer's error body, as 200
      {"?i=3", 404, R"({"ok":false,"msg":"受控机不存在"})"},  // a blank address
      {"?i=9", 404, R"({"ok":false,"msg":"受控机不存在"})"},
  };
  for (const Case& c : cases) {
    HttpResult r = http(port, "GET", "/api/peer_state" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8") << c.query;
  }
  EXPECT_EQ(peers[2].requests().back().header("X-Control-Token"), "tok");

  auto t0 = std::chrono::steady_clock::now();
  HttpResult slow = http(port, "GET", "/api/peer_state?i=4");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(slow.status, 502);
  EXPECT_EQ(slow.body.rfind(R"({"ok":false,"msg":"拉取失败: )", 0), 0u) << slow.body;
  EXPECT_GE(took, std::chrono::milliseconds(1300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(RelayTest, TheServerAnswersOthersWhileAPeerStateWaits) {
  SilentPeer silent;
  start_with({silent.addr()});
  std::thread slow([&] { http(port, "GET", "/api/peer_state?i=0"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  slow.join();
}

// A relay whose first job holds its worker until released; the jobs queued
// behind it record their numbers as they run or are dropped.
struct HeldRelay {
  explicit HeldRelay(PeerRelay::Options o) : relay(std::move(o)) {
    relay.enqueue("t", {[this](http::Session&) {
                          std::unique_lock lock(mu);
                          holding = true;
                          cv.notify_all();
                          cv.wait(lock, [&] { return released; });
                        },
                        {}});
    std::unique_lock lock(mu);
    started_ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
  }
  ~HeldRelay() { release(); }
  void add(int n, bool keep = false) {
    relay.enqueue("t", {[this, n](http::Session&) {
                          std::lock_guard lock(mu);
                          ran.push_back(n);
                        },
                        [this, n] {
                          std::lock_guard lock(mu);
                          dropped.push_back(n);
                        },
                        keep});
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool wait_done(size_t n) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return ran.size() + dropped.size() == n;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;  // the holding job runs: the queue behind it is empty
  bool released = false;
  std::vector<int> ran, dropped;
  bool started_ok = false;
  PeerRelay relay;  // last: ended (its worker joined) first
};

PeerRelay::Options queue_options(size_t limit, std::chrono::milliseconds max_age = {},
                                 std::function<PeerRelay::Clock::time_point()> clock = {},
                                 std::chrono::milliseconds idle_exit = std::chrono::seconds(30)) {
  PeerRelay::Options o;
  o.queue_limit = limit;
  o.idle_exit = idle_exit;
  o.max_age = max_age;
  o.clock = std::move(clock);
  return o;
}

// After an outage the newest input is what a peer gets: a full queue gives up
// its oldest job, but one marked to keep only when nothing else is left.
TEST(PeerRelayQueue, AFullQueueGivesUpItsOldestJob) {
  HeldRelay h(queue_options(2));
  ASSERT_TRUE(h.started_ok);
  h.add(1);
  h.add(2);
  h.add(3);  // gives up 1
  h.add(4, true);  // gives up 2
  h.add(5);  // gives up 3, not the kept 4
  h.release();
  ASSERT_TRUE(h.wait_done(5));
  EXPECT_EQ(h.ran, (std::vector<int>{4, 5}));
  EXPECT_EQ(h.dropped, (std::vector<int>{1, 2, 3}));
}

// A job that waited longer than the bound is dropped when its turn comes,
// unless marked to keep; younger ones after it still run, in order.
TEST(PeerRelayQueue, StaleJobsAreDroppedWhenTheirTurnComes) {
  velmora::testing::VirtualClock clock;
  HeldRelay h(queue_options(256, std::chrono::milliseconds(3000), [&] { return clock.now(); }));
  ASSERT_TRUE(h.started_ok);
  h.add(1);
  h.add(2, true);
  h.add(3);
  clock.advance(std::chrono::milliseconds(3001));
  h.add(4);
  clock.advance(std::chrono::milliseconds(3000));  // 4 is exactly at the bound: still in time
  h.add(5);
  h.release();
  ASSERT_TRUE(h.wait_done(5));
  EXPECT_EQ(h.ran, (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(h.dropped, (std::vector<int>{1, 3}));
}

// A peer whose answers stall (it takes each request and never answers in
// time): its state is still read at once, not after the input queued for it.
TEST_F(RelayTest, PeerStateIsReadApartFromQueuedRelays) {
  Gate gate;
  MockHttpServer stalled;
  stalled.on("/api/state", MockResponse::text(200, R"({"type":"state","who":"stalled"})"));
  stalled.set_fallback([&](const MockRequest&) {
    gate.wait();
    return MockResponse::text(200, "{\"ok\":true}");
  });
  auto opener = gate.opener();
  start_with({addr_of(stalled)});
  auto actions_at_peer = [&] {
    size_t n = 0;
    for (const MockRequest& r : stalled.requests()) n += r.target == "/api/action";
    return n;
  };
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k)" + std::to_string(n) + R"(","__mt":0})").status,
              200);
  ASSERT_TRUE(eventually([&] { return actions_at_peer() >= 1; }));
  HttpResult st = http(port, "GET", "/api/peer_state?i=0");
  size_t sent_before_answer = actions_at_peer();
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, R"({"type":"state","who":"stalled"})");
  // Queued behind the relays, the read would have waited for all ten (each up
  // to the request limit).
  EXPECT_LT(sent_before_answer, 10u);
}

// Pages that read one peer's state while a read of it is under way share that
// read: a silent peer is asked once, not once per page in a row.
TEST_F(RelayTest, ConcurrentPeerStateReadsShareOneRead) {
  Gate gate;
  MockHttpServer slow;
  slow.set_fallback([&](const MockRequest&) {
    gate.wait_for(std::chrono::seconds(5));
    return MockResponse::text(200, R"({"type":"state","who":"slow"})");
  });
  auto opener = gate.opener();
  start_with({addr_of(slow)});
  std::vector<HttpResult> answers(5);
  std::vector<std::thread> pages;
  pages.emplace_back([&] { answers[0] = http(port, "GET", "/api/peer_state?i=0"); });
  ASSERT_TRUE(eventually([&] { return slow.request_count() == 1; }));
  for (int n = 1; n < 5; ++n) pages.emplace_back([&, n] { answers[n] = http(port, "GET", "/api/peer_state?i=0"); });
  for (auto& t : pages) t.join();
  for (const HttpResult& a : answers) {
    EXPECT_TRUE(a.status == 200 || a.status == 502) << a.status;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  }
  EXPECT_LT(slow.request_count(), 5u);
}

// A peer that was unreachable for a while: what was relayed to it meanwhile
// and is older than the bound never reaches it (one log line says so), a
// released button still does, and what comes after goes through.
TEST_F(RelayTest, StaleRelaysNeverReachAPeerThatComesBack) {
  velmora::testing::VirtualClock clock;
  ServerOptions o = options();
  o.relay.clock = [&] { return clock.now(); };
  start_with({addr_of(peers[0])}, o);
  // The peer's worker is held as a silent peer holds it. The clock moves only
  // once the worker has taken the holding job: a job still queued then would
  // be stale too.
  Gate back;
  std::atomic<bool> holding{false};
  server->relay().enqueue(addr_of(peers[0]), {[&](http::Session&) {
                                                holding = true;
                                                back.wait();
                                              },
                                              {}});
  auto opener = back.opener();
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  for (int n = 1; n <= 4; ++n)
    post(port, "/api/relay", R"({"action":"key","key":"k)" + std::to_string(n) + R"(","__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"rdown","x":0.5,"y":0.5,"__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"rup","x":0.5,"y":0.5,"__mt":0})");
  clock.advance(kRelayMaxAge + std::chrono::milliseconds(1));
  ::testing::internal::CaptureStderr();
  back.open();
  post(port, "/api/relay", R"({"action":"key","key":"k5","__mt":0})");
  ASSERT_TRUE(eventually([&] { return peers[0].request_count() == 2; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bodies(peers[0]),
            (std::vector<std::string>{R"({"action":"rup","x":0.5,"y":0.5})", R"({"action":"key","key":"k5"})"}));
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("[relay] ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("丢弃 5 个转发请求（5 个超过 3 秒未能送达）"), std::string::npos) << log;
}

// --- the age a peer judges on receipt ------------------------------------------------

TEST(RelayAge, ReadsTheHeaders) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t sender;
    int64_t ms;
  };
  const Case cases[] = {
      {"00000000000000ab 123", true, 0xab, 123},
      {"ffffffffffffffff 0", true, 0xffffffffffffffffull, 0},
      {"ab 999999999999999", true, 0xab, 999999999999999},
      {"ab 1000000000000000", false, 0, 0},  // past any clock since boot
      {"", false, 0, 0},
      {"ab", false, 0, 0},
      {" 12", false, 0, 0},
      {"xyz 12", false, 0, 0},
      {"ab -1", false, 0, 0},
      {"ab 1.5", false, 0, 0},
      {"ab 12 ", false, 0, 0},
      {"ab  12", false, 0, 0},
      {"10000000000000000 12", false, 0, 0},  // 17 hex digits
  };
  for (const Case& c : cases) {
    auto s = parse_relay_clock(c.value);
    ASSERT_EQ(s.has_value(), c.ok) << c.value;
    if (!s) continue;
    EXPECT_EQ(s->sender, c.sender) << c.value;
    EXPECT_EQ(s->ms, c.ms) << c.value;
  }
  EXPECT_EQ(parse_relay_max_age("3000"), 3000);
  for (const char* bad : {"", "-1", "3e3", "3000ms", " 3000"}) EXPECT_FALSE(parse_relay_max_age(bad)) << bad;
  EXPECT_EQ(relay_clock_value(0xab, 123), "00000000000000ab 123");
  auto own = parse_relay_clock(relay_clock_stamp(42));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ms, 42);
  EXPECT_EQ(parse_relay_clock(relay_clock_stamp(7))->sender, own->sender);  // one id per run
}

// The age of each stamp against the sender's baseline: how much later than
// its quickest delivery it arrived, whatever the offset between the clocks;
// the baseline may rise 1 ms per second of this machine's clock.
TEST(RelayAge, AgeAgainstTheQuickestDelivery) {
  int64_t now = 1'000'000;
  RelayAgeCheck check([&] { return now; });
  const uint64_t a = 0xa, b = 0xb;
  // The sender's clock is 500 s behind this one.
  auto at = [&](uint64_t id, int64_t sent_ms_before_now) { return RelayStamp{id, now - 500'000 - sent_ms_before_now}; };
  struct Step {
    int64_t advance_ms;  // this machine's clock moves first
    uint64_t sender;
    int64_t took_ms;     // how long the request took to arrive
    std::optional<int64_t> age;
  };
  const Step steps[] = {
      {0, a, 40, std::nullopt},  // first seen: no telling
      {0, a, 60, 20},
      {0, a, 5040, 5000},  // held 5 s by a stopped peer's kernel
      {0, a, 10, 0},       // quicker than any before: the new baseline
      {0, a, 3010, 3000},
      {0, b, 9000, std::nullopt},  // another sender has its own baseline
      {0, b, 9000, 0},
      {100'000, a, 110, 0},  // 100 s later the baseline may have risen by 100 ms
      {0, a, 160, 50},
      {0, b, 12'000, 2900},  // b's baseline rose by 100 ms too
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    now += s.advance_ms;
    EXPECT_EQ(check.observe(at(s.sender, s.took_ms)), s.age) << "step " << i;
  }
  // A bounded number of senders is kept: the least recently seen goes first,
  // once it has not been heard for a while.
  for (uint64_t id = 100; id < 100 + kRelaySendersKept - 1; ++id) EXPECT_FALSE(check.observe(at(id, 0)));
  now += kRelaySenderRecentMs;
  EXPECT_TRUE(check.observe(at(b, 0)));   // b is kept and now the most recent
  EXPECT_FALSE(check.observe(at(200, 0)));  // gives up a
  EXPECT_FALSE(check.observe(at(a, 0)));    // a is seen anew
  EXPECT_TRUE(check.observe(at(b, 0)));
}

// What a caller holding the token sends cannot blind a peer to a controller it
// knows: a stamp from the future lowers the baseline by one bounded step, and
// newcomers do not push out a sender heard recently. Either way the known
// sender's fresh input is played and its late input refused afterwards.
TEST(RelayAge, HostileStampsLeaveAKnownSenderJudged) {
  struct Case {
    const char* what;
    std::function<void(RelayAgeCheck&, int64_t& now, uint64_t known)> attack;
  };
  auto newcomers = [](RelayAgeCheck& check, int64_t& now, uint64_t) {
    for (uint64_t id = 1000; id < 1000 + kRelaySendersKept; ++id) {
      now += 1000;
      check.observe({id, now - 20});
    }
  };
  auto future = [](RelayAgeCheck& check, int64_t& now, uint64_t known) {
    check.observe({known, now - 500'000 + 60'000});  // the sender's clock read 60 s ahead
  };
  const Case cases[] = {
      {"a stamp 60 s ahead", future},
      {"a stamp a day ahead", [](RelayAgeCheck& check, int64_t& now, uint64_t known) {
         check.observe({known, now - 500'000 + 86'400'000});
       }},
      {"sixteen newcomers", newcomers},
      {"a hundred newcomers, then the same again",
       [](RelayAgeCheck& check, int64_t& now, uint64_t) {
         for (int round = 0; round < 2; ++round)
           for (uint64_t id = 2000; id < 2100; ++id) check.observe({id, now - 10});
       }},
      {"a stamp ahead, then sixteen newcomers",
       [&](RelayAgeCheck& check, int64_t& now, uint64_t known) {
         future(check, now, known);
         newcomers(check, now, known);
       }},
  };
  const uint64_t known = 0xc0ffee;
  for (const Case& c : cases) {
    int64_t now = 1'000'000;
    RelayAgeCheck check([&] { return now; });
    // The sender's clock is 500 s behind; its requests took 40 ms to arrive.
    check.observe({known, now - 500'000 - 40});
    now += 1000;
    ASSERT_EQ(check.observe({known, now - 500'000 - 40}), 0) << c.what;
    c.attack(check, now, known);
    now += 1000;
    auto fresh = check.observe({known, now - 500'000 - 40});
    ASSERT_TRUE(fresh) << c.what << ": the sender was forgotten";
    EXPECT_LE(*fresh, kRelayBaselineStepMs) << c.what << ": a fresh request looks old";
    auto held = check.observe({known, now - 500'000 - 5040});  // held 5 s by a stopped peer's kernel
    ASSERT_TRUE(held) << c.what;
    EXPECT_GE(*held, 5000) << c.what << ": a late request looks fresh";
    EXPECT_LE(*held, 5000 + kRelayBaselineStepMs) << c.what;
  }
}

// A baseline first learnt from a slow delivery still comes down to the
// quickest one, a bounded step per request; a sender silent for long gives way
// to a newcomer, and a newcomer that finds every place taken by senders heard
// recently is played unjudged.
TEST(RelayAge, BaselineStepsDownAndSilentSendersGiveWay) {
  int64_t now = 1'000'000;
  RelayAgeCheck check([&] { return now; });
  EXPECT_FALSE(check.observe({1, now - 4000}));  // first heard 4 s late
  for (int64_t i = 0; i < (4000 - 40) / kRelayBaselineStepMs + 1; ++i) {
    now += 2000;
    EXPECT_EQ(check.observe({1, now - 40}), 0);
  }
  now += 2000;
  auto held = check.observe({1, now - 3040});
  ASSERT_TRUE(held);
  EXPECT_GE(*held, 2990);  // less the drift the baseline may have risen by
  EXPECT_LE(*held, 3000);

  for (uint64_t id = 2; id <= kRelaySendersKept; ++id) EXPECT_FALSE(check.observe({id, now}));
  EXPECT_FALSE(check.observe({99, now}));  // every place taken by a sender heard just now
  EXPECT_FALSE(check.observe({99, now}));  // so 99 was not kept
  EXPECT_TRUE(check.observe({1, now - 40}));
  now += kRelaySenderRecentMs;
  for (uint64_t id = 2; id <= kRelaySendersKept; ++id) EXPECT_TRUE(check.observe({id, now})) << id;
  EXPECT_FALSE(check.observe({99, now}));  // 1 was silent for long: it gives way
  EXPECT_TRUE(check.observe({99, now}));
  EXPECT_FALSE(check.observe({1, now}));
}

// A controller tells each configured peer its clock when its server starts and
// every period after, also while nothing is relayed; a stopped server does not.
TEST_F(RelayTest, TellsEveryPeerItsClockAtStartAndEveryPeriod) {
  for (auto& p : peers) p.on(std::string(kRelayClockPath), MockResponse::text(200, "{\"ok\":true}"));
  start_with({addr_of(peers[0]), addr_of(peers[1])}, false, "tok");
  auto own = parse_relay_clock(relay_clock_stamp());
  ASSERT_TRUE(own);
  auto posts_at = [&](const MockHttpServer& peer) { return peer.request_count(); };
  clock.advance(std::chrono::milliseconds(0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(eventually([&] { return posts_at(peers[i]) == 1; })) << i;
  clock.advance(kRelayClockPeriod - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(posts_at(peers[0]), 1u);
  clock.advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(eventually([&] { return posts_at(peers[i]) == 2; })) << i;
  EXPECT_EQ(posts_at(peers[2]), 0u);
  for (int i = 0; i < 2; ++i) {
    for (const MockRequest& r : peers[i].requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, kRelayClockPath);
      EXPECT_EQ(r.header("X-Control-Token"), "tok");
      EXPECT_EQ(r.header(std::string(kRelayMaxAgeHeader)), "");
      auto s = parse_relay_clock(r.header(std::string(kRelayClockHeader)));
      ASSERT_TRUE(s);
      EXPECT_EQ(s->sender, own->sender);
      EXPECT_LE(s->ms, relay_clock_ms());
    }
  }
  server->stop();
  clock.advance(kRelayClockPeriod * 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(posts_at(peers[0]), 2u);
  ASSERT_TRUE(server->start());  // told again at once, one chain only
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return posts_at(peers[0]) == 3; }));
  // A post still under way holds the next period's one back: let it end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock.advance(kRelayClockPeriod);
  ASSERT_TRUE(eventually([&] { return posts_at(peers[0]) == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(posts_at(peers[0]), 4u);
}

// A peer slow to take the clock has at most one clock post waiting: the periods
// that pass meanwhile queue nothing behind it.
TEST_F(RelayTest, ASlowPeerHasOneClockPostWaiting) {
  Gate gate;
  MockHttpServer slow;
  slow.set_fallback([&](const MockRequest&) {
    gate.wait();
    return MockResponse::text(200, "{\"ok\":true}");
  });
  auto opener = gate.opener();
  start_with({addr_of(slow)});
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return slow.request_count() == 1; }));
  clock.advance(kRelayClockPeriod * 10);  // well within the request limit in real time
  gate.open();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(slow.request_count(), 1u);
  clock.advance(kRelayClockPeriod);
  ASSERT_TRUE(eventually([&] { return slow.request_count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(slow.request_count(), 2u);
}

// A peer told the controller's clock judges the very first relayed request of
// that controller's run: one its kernel held while it was stopped is refused.
TEST_F(RelayTest, APeerToldTheClockJudgesTheFirstRelayedRequest) {
  start_with({}, false, "tok");
  velmora::testing::VirtualClock peer_clock;
  ServerOptions po = options();
  po.scheduler = &peer_clock;
  WebServer peer(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, po);
  ASSERT_TRUE(peer.start());
  {
    auto lock = app->lock_main();
    app->config.peers = {PeerCfg{"", "", "127.0.0.1:" + std::to_string(peer.bound_port()), false}};
  }
  auto own = parse_relay_clock(relay_clock_stamp());
  ASSERT_TRUE(own);
  EXPECT_FALSE(peer.relay_age().knows(own->sender));
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return peer.relay_age().knows(own->sender); }));
  auto stamp = [&](int64_t ago_ms) {
    return std::string(kRelayClockHeader) + ": " + relay_clock_stamp(relay_clock_ms() - ago_ms);
  };
  const std::string bound = std::string(kRelayMaxAgeHeader) + ": 3000";
  const std::string tok = "X-Control-Token: tok";
  uint16_t peer_port = peer.bound_port();
  EXPECT_EQ(post(peer_port, "/api/action", R"({"action":"set_section","index":1})", {tok, stamp(5000), bound}).status,
            410);
  EXPECT_EQ(post(peer_port, "/api/action", R"({"action":"set_section","index":1})", {tok, stamp(0), bound}).status,
            200);
  // Without the token the clock post is refused and teaches nothing.
  EXPECT_EQ(http(peer_port, "POST", std::string(kRelayClockPath), {std::string(kRelayClockHeader) + ": 00000000000000aa 1"})
                .status,
            403);
  EXPECT_FALSE(peer.relay_age().knows(0xaa));
  peer.stop();
}

// A peer refuses relayed input that carries a bound and is older than it,
// except what releases earlier input; input it cannot judge is played. Only a
// caller that passes the control token teaches it a clock.
TEST_F(RelayTest, APeerPlaysNoRelayedInputOlderThanItsBound) {
  start_with({}, false, "tok");
  const std::string tok = "X-Control-Token: tok";
  // A stamp of sender `id` taken `ago_ms` before now on this machine's clock.
  auto clock = [](uint64_t id, int64_t ago_ms) {
    return std::string(kRelayClockHeader) + ": " + relay_clock_value(id, relay_clock_ms() - ago_ms);
  };
  const std::string bound = std::string(kRelayMaxAgeHeader) + ": 3000";
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
  };
  std::vector<Case> cases = {
      {"a's first request, however old: no telling", "/api/action", R"({"action":"set_section","index":1})",
       {tok, clock(0xa, 10'000), bound}, 200},
  };
  // Quick requests bring the baseline down from that first one, a bounded
  // step each: the controller's clock posts, then a relayed request.
  for (int64_t i = 0; i < 10'000 / kRelayBaselineStepMs; ++i)
    cases.push_back({"a's clock post", std::string(kRelayClockPath), "", {tok, clock(0xa, 0)}, 200});
  const std::vector<Case> more = {
      {"a's quick request", "/api/action", R"({"action":"set_section","index":2})",
       {tok, clock(0xa, 0), bound}, 200},
      {"held 5 s", "/api/action", R"({"action":"set_section","index":3})", {tok, clock(0xa, 5000), bound}, 410},
      {"a tap held 5 s", "/api/action", R"({"action":"key","key":"late"})", {tok, clock(0xa, 5000), bound}, 410},
      {"held 2 s: in time", "/api/action", R"({"action":"set_section","index":4})", {tok, clock(0xa, 2000), bound},
       200},
      {"a tap in time", "/api/action", R"({"action":"key","key":"fresh"})", {tok, clock(0xa, 0), bound}, 200},
      {"held 5 s without a bound", "/api/action", R"({"action":"set_section","index":5})",
       {tok, clock(0xa, 5000)}, 200},
      {"a released button held 5 s", "/api/pointer", R"({"action":"rup","x":0.5,"y":0.5})",
       {tok, clock(0xa, 5000), bound}, 200},
      {"the end of real control held 5 s", "/api/pointer", R"({"action":"real_off"})",
       {tok, clock(0xa, 5000), bound}, 200},
      {"a move held 5 s", "/api/pointer", R"({"action":"rmove","x":0.5,"y":0.5})", {tok, clock(0xa, 5000), bound},
       410},
      {"a clock that cannot be read", "/api/action", R"({"action":"set_section","index":6})",
       {tok, std::string(kRelayClockHeader) + ": zz 1", bound}, 200},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    HttpResult r = post(port, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 410) {
      EXPECT_EQ(r.body, json_reply(false, kRelayExpiredText)) << c.what;
    }
  }
  // A state read teaches the clock only with the token.
  EXPECT_EQ(http(port, "GET", "/api/state", {clock(0xb, 0)}).status, 200);
  EXPECT_EQ(post(port, "/api/action", R"({"action":"set_section","index":7})", {tok, clock(0xb, 5000), bound}).status,
            200);
  EXPECT_EQ(http(port, "GET", "/api/state", {tok, clock(0xc, 0)}).status, 200);
  EXPECT_EQ(post(port, "/api/action", R"({"action":"set_section","index":8})", {tok, clock(0xc, 5000), bound}).status,
            410);

  std::vector<std::string> sections;
  bool fresh = false, late = false;
  for (const std::string& call : engine->calls()) {
    if (call.rfind("set_current_section", 0) == 0) sections.push_back(call.substr(20));
    fresh = fresh || call.find("fresh") != std::string::npos;
    late = late || call.find("late") != std::string::npos;
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"1", "2", "4", "5", "6", "7"}));
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(late);
}

// What the controller sends: its clock on every relayed request and state
// read, the bound on everything but what releases earlier input.
TEST_F(RelayTest, RelayedRequestsCarryTheirClockAndBound) {
  peers[0].on("/api/state", MockResponse::text(200, R"({"type":"state"})"));
  start_with({addr_of(peers[0])});
  post(port, "/api/relay", R"({"action":"key","key":"k","__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"rmove","x":0.5,"y":0.5,"__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"rup","x":0.5,"y":0.5,"__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"real_off","__mt":0})");
  ASSERT_TRUE(eventually([&] { return peers[0].request_count() == 4; }));
  EXPECT_EQ(http(port, "GET", "/api/peer_state?i=0").status, 200);
  ASSERT_EQ(peers[0].request_count(), 5u);
  auto reqs = peers[0].requests();
  const char* bounds[] = {"3000", "3000", "", "", ""};
  auto own = parse_relay_clock(relay_clock_stamp());
  ASSERT_TRUE(own);
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto s = parse_relay_clock(reqs[i].header(std::string(kRelayClockHeader)));
    ASSERT_TRUE(s) << i << " " << reqs[i].target;
    EXPECT_EQ(s->sender, own->sender);
    EXPECT_LE(s->ms, relay_clock_ms());
    EXPECT_EQ(reqs[i].header(std::string(kRelayMaxAgeHeader)), bounds[i]) << i << " " << reqs[i].body;
  }
  EXPECT_EQ(reqs[4].target, "/api/state");
}

TEST(PeerRelayQueue, IdleWorkersEnd) {
  PeerRelay relay(queue_options(8, {}, {}, std::chrono::milliseconds(50)));
  std::atomic<int> runs{0};
  relay.enqueue("a", {[&](http::Session&) { ++runs; }, {}});
  relay.enqueue("b", {[&](http::Session&) { ++runs; }, {}});
  ASSERT_TRUE(eventually([&] { return runs == 2 && relay.live_workers() == 0; }));
  relay.enqueue("a", {[&](http::Session&) { ++runs; }, {}});  // a fresh worker after the old one ended
  ASSERT_TRUE(eventually([&] { return runs == 3; }));
}

// Jobs that arrive around the moment their worker ends idle all run, in order:
// none goes to a worker that has already left its loop.
TEST(PeerRelayQueue, JobsMeetingAnIdleExitAllRunInOrder) {
  constexpr int kJobs = 300;
  PeerRelay relay(queue_options(kJobs, {}, {}, std::chrono::milliseconds(1)));  // never full here
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> dropped{0};
  for (int n = 0; n < kJobs; ++n) {
    relay.enqueue("t", {[&, n](http::Session&) {
                          std::lock_guard lock(mu);
                          ran.push_back(n);
                        },
                        [&] { ++dropped; }});
    // Gaps on both sides of the idle limit.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (n % 7)));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == kJobs;
  })) << ran.size() << " of " << kJobs << " ran, " << dropped << " dropped";
  EXPECT_EQ(dropped, 0);
  std::vector<int> expected(kJobs);
  for (int n = 0; n < kJobs; ++n) expected[n] = n;
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace velmora::web_server::testing
