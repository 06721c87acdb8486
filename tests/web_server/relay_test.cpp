// Relaying to peer machines and reading a peer's state, against loopback stub
// peers: recording ones (MockHttpServer) and silent ones that accept the
// connection but never answer.
#include <dirent.h>

#include <nlohmann/json.hpp>

#include "fakes/mock_http_server.h"
#include "fakes/joined_thread.h"
#include "fakes/virtual_clock.h"
#include "lib/json_value.h"
#include "web_server/control_token.h"
#include "web_server/input_age.h"
#include "web_server/input_ledger.h"
#include "web_server/peer_clock.h"
#include "web_server/peer_relay.h"
#include "web_server/relay_age.h"
#include "web_server/relay_losses.h"
#include "web_server/relay_send.h"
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
      // A stub peer answers the clock without a nonce: one that does not
      // prove clocks, whose input goes once it answered.
      p.on(std::string(kRelayClockPath), MockResponse::text(200, "{\"ok\":true}"));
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
  // What a peer received apart from the clock posts: the relayed input and the reads.
  static std::vector<MockRequest> inputs(const MockHttpServer& s) {
    std::vector<MockRequest> out;
    for (const MockRequest& r : s.requests())
      if (r.target != kRelayClockPath) out.push_back(r);
    return out;
  }
  static size_t input_count(const MockHttpServer& s) { return inputs(s).size(); }
  static std::vector<std::string> bodies(const MockHttpServer& s) {
    std::vector<std::string> out;
    for (const MockRequest& r : inputs(s)) out.push_back(r.body);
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
  ASSERT_TRUE(eventually([&] { return input_count(peers[1]) == 1; }));
  MockRequest r = inputs(peers[1])[0];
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
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(eventually([&] { return input_count(peers[i]) == expected[i]; }));
  ASSERT_TRUE(eventually([&] {
    host.run_pending();  // this machine's own tap acts on its main thread
    return engine->calls().size() == 1;
  }));
  EXPECT_EQ(engine->calls()[0], "trigger_cue_on_main k2");
  auto reqs = inputs(peers[0]);
  EXPECT_EQ(reqs[0].target, "/api/pointer");
  EXPECT_EQ(reqs[0].body, R"({"action":"show","x":0.5})");  // keys in ascending order
  EXPECT_EQ(reqs[1].body, R"({"action":"key","key":"k2"})");

  // An index beyond the list: answered, nothing sent.
  for (auto& p : peers) p.clear_requests();
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k3","__mt":7})", {"X-Control-Token: tok"}).body,
            "{\"ok\":true}");
  // Each peer gets its input in order: once a later relay to all has arrived,
  // anything sent for the one before it would have arrived too.
  post(port, "/api/relay", R"({"action":"key","key":"after","__mt":"all"})", {"X-Control-Token: tok"});
  for (auto& p : peers) {
    ASSERT_TRUE(eventually([&] { return input_count(p) >= 1; }));
    EXPECT_EQ(bodies(p), std::vector<std::string>{R"({"action":"key","key":"after"})"});
  }
}

// The page's identity of an input goes with it to every peer, unchanged, so a
// peer answers a copy (libcurl's retry after a lost answer) as the first; a
// copy of the page's relay request is answered as the first and not relayed
// again.
TEST_F(RelayTest, TheInputsIdentityGoesToThePeerAndACopyIsRelayedOnce) {
  start_with({addr_of(peers[0])}, false, "tok");
  const std::vector<std::string> headers = {"X-Control-Token: tok", std::string(kInputIdHeader) + ": ph0ne:17"};
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"set_section","index":1})", headers).body, "{\"ok\":true}");
  ASSERT_TRUE(eventually([&] { return input_count(peers[0]) == 1; }));
  EXPECT_EQ(inputs(peers[0])[0].header(kInputIdHeader), "ph0ne:17");
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"set_section","index":1})", headers).body, "{\"ok\":true}");
  // A later input, relayed after the copy would have been: once it arrived, the copy would have too.
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"set_section","index":2})",
                 {"X-Control-Token: tok", std::string(kInputIdHeader) + ": ph0ne:18"})
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return input_count(peers[0]) == 2; }));
  EXPECT_EQ(bodies(peers[0]),
            (std::vector<std::string>{R"({"action":"set_section","index":1})", R"({"action":"set_section","index":2})"}));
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
  // Each peer gets its input in order: once an accepted relay has arrived,
  // anything sent for the refused ones would have arrived before it.
  post(port, "/api/relay", R"({"action":"key","key":"after","__mt":"all"})", {"X-Control-Token: tok"});
  for (auto& p : peers) {
    ASSERT_TRUE(eventually([&] { return input_count(p) >= 1; }));
    EXPECT_EQ(bodies(p), std::vector<std::string>{R"({"action":"key","key":"after"})"});
  }
}

// A token typed in Chinese: the page offers it encoded, and this machine
// relays and reads its peers with it in the same form, which a peer decodes.
TEST_F(RelayTest, AChineseTokenIsRelayedInTheEncodedForm) {
  for (auto& p : peers) p.on("/api/state", MockResponse::text(200, R"({"type":"state"})"));
  const std::string token = "晚场口令8";
  const std::string wire = "utf-8''%E6%99%9A%E5%9C%BA%E5%8F%A3%E4%BB%A48";
  start_with(three(), false, token);
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k","__mt":1})", {"X-Control-Token: " + wire}).status,
            200);
  ASSERT_TRUE(eventually([&] { return input_count(peers[1]) == 1; }));
  EXPECT_EQ(inputs(peers[1])[0].header("X-Control-Token"), wire);
  EXPECT_TRUE(offered_token_matches(inputs(peers[1])[0].header("X-Control-Token"), token));
  HttpResult st = http(port, "GET", "/api/peer_state?i=2");
  EXPECT_EQ(st.status, 200);
  ASSERT_TRUE(eventually([&] { return input_count(peers[2]) == 1; }));
  EXPECT_EQ(inputs(peers[2])[0].target, "/api/state");
  EXPECT_EQ(inputs(peers[2])[0].header("X-Control-Token"), wire);
}

TEST_F(RelayTest, ATokenThatIsNoHeaderValueIsNeverSent) {
  start_with(three(), false, "a\r\nX-Injected: 1");
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k"})", {"X-Control-Token: a"}).status, 403);
  // The page cannot even offer such a token; the peer-state route never sends it either.
  HttpResult st = http(port, "GET", "/api/peer_state?i=0");
  EXPECT_EQ(st.status, 502);
  // Nothing can be relayed with this token to mark the end of the queue: a
  // pause before checking that no request comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& p : peers) EXPECT_EQ(p.request_count(), 0u);
}

TEST_F(RelayTest, EachPeerGetsItsInputInOrderWhileAnotherIsSilent) {
  // The stalled peer takes each request and answers none until the end.
  Gate gate;
  MockHttpServer stalled;
  stalled.on(std::string(kRelayClockPath), MockResponse::text(200, "{\"ok\":true}"));
  stalled.set_fallback([&](const MockRequest&) {
    gate.wait();
    return MockResponse::text(200, "{\"ok\":true}");
  });
  auto opener = gate.opener();
  start_with({addr_of(stalled), addr_of(peers[1])});
  std::vector<std::string> sent = {R"({"action":"rdown","x":0.1,"y":0.1})"};
  for (int i = 0; i < 20; ++i) sent.push_back(R"({"action":"rmove","x":)" + std::to_string(i) + R"(,"y":0.2})");
  sent.push_back(R"({"action":"rup","x":0.3,"y":0.3})");
  sent.push_back(R"({"action":"rtext","text":"好"})");
  auto stalled_input = [&] {
    size_t n = 0;
    for (const MockRequest& r : stalled.requests()) n += r.target == "/api/pointer";
    return n;
  };
  for (const auto& b : sent) {
    nlohmann::json j = nlohmann::json::parse(b);
    j["__mt"] = "all";
    EXPECT_EQ(post(port, "/api/relay_ptr", j.dump()).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the pointer's pace, not a wait
  }
  // The stalled peer holds each request for the whole request limit; the other
  // peer does not wait for it: it has everything while the stalled one has
  // been sent only the first few.
  ASSERT_TRUE(eventually([&] { return input_count(peers[1]) == sent.size(); }));
  EXPECT_LT(stalled_input(), sent.size());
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
  // The silent peer takes the request and never answers in time.
  Gate gate;
  MockHttpServer silent;
  silent.set_fallback([&](const MockRequest&) {
    gate.wait();
    return MockResponse::text(200, R"({"type":"state","who":"late"})");
  });
  auto opener = gate.opener();
  peers[0].on("/api/state", MockResponse::text(200, R"({"type":"state","who":0})"));
  peers[1].on("/api/state", MockResponse::text(500, R"({"ok":false,"msg":"坏了"})"));
  peers[2].on("/api/state", MockResponse::text(200, R"({"type":"state","who":2})"));
  start_with({addr_of(peers[0]), addr_of(peers[1]), addr_of(peers[2]), "  ", addr_of(silent)}, false, "tok");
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
  // It waited for the peer (load only lengthens this), asked it once, and gave up.
  EXPECT_GE(took, std::chrono::milliseconds(1300));
  ASSERT_TRUE(eventually([&] { return silent.request_count() >= 1; }));
  EXPECT_EQ(silent.request_count(), 1u);
}

TEST_F(RelayTest, TheServerAnswersOthersWhileAPeerStateWaits) {
  Gate gate;
  MockHttpServer silent;
  silent.set_fallback([&](const MockRequest&) {
    gate.wait();
    return MockResponse::text(200, R"({"type":"state"})");
  });
  auto opener = gate.opener();
  start_with({addr_of(silent)});
  std::atomic<bool> read_ended{false};
  velmora::testing::JoinedThread slow(
      [&] {
        http(port, "GET", "/api/peer_state?i=0");
        read_ended = true;
      },
      [&] { gate.open(); });
  ASSERT_TRUE(eventually([&] { return silent.request_count() == 1; }));  // the read is under way
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);
  // Answered while the peer still holds the read, not after it gave up.
  EXPECT_FALSE(read_ended) << "the state waited for the peer read";
  gate.open();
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
    started_ok = cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding; });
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

// Input queued for a peer does not hold its state read: with the peer's input
// lane held (as a stalled peer holds it) and input queued behind, the state
// is read and answered while the lane is still held.
TEST_F(RelayTest, PeerStateIsReadApartFromQueuedRelays) {
  MockHttpServer peer;
  peer.on("/api/state", MockResponse::text(200, R"({"type":"state","who":"peer"})"));
  peer.on(std::string(kRelayClockPath), MockResponse::text(200, "{\"ok\":true}"));
  start_with({addr_of(peer)});
  Gate lane;
  std::atomic<bool> holding{false};
  server->relay().enqueue(addr_of(peer), {[&](http::Session&) {
                                            holding = true;
                                            lane.wait();
                                          },
                                          {}});
  auto opener = lane.opener();
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(post(port, "/api/relay", R"({"action":"key","key":"k)" + std::to_string(n) + R"(","__mt":0})").status,
              200);
  HttpResult st = http(port, "GET", "/api/peer_state?i=0");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, R"({"type":"state","who":"peer"})");
  auto actions = [&] {
    size_t n = 0;
    for (const MockRequest& r : peer.requests()) n += r.target == "/api/action";
    return n;
  };
  EXPECT_EQ(actions(), 0u);  // the lane is still held: nothing queued behind it went
  lane.open();
  EXPECT_TRUE(eventually([&] { return actions() == 10; }));
}

// Pages asking for a peer's state while a read of it is under way wait for
// that read: the peer is asked once and every page gets its answer. The
// peer's state lane is held by a job of the test's own until all five pages
// wait, so the read has not begun (nor timed out) when the last one joins.
TEST_F(RelayTest, ConcurrentPeerStateReadsShareOneRead) {
  MockHttpServer peer;
  peer.on("/api/state", MockResponse::text(200, R"({"type":"state","who":"peer"})"));
  start_with({addr_of(peer)});
  Gate lane;
  std::atomic<bool> holding{false};
  server->peer_states().workers().enqueue(addr_of(peer), {[&](http::Session&) {
                                                            holding = true;
                                                            lane.wait();
                                                          },
                                                          {}});
  auto opener = lane.opener();
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::vector<HttpResult> answers(5);
  std::vector<std::thread> pages;
  for (int n = 0; n < 5; ++n) pages.emplace_back([&, n] { answers[n] = http(port, "GET", "/api/peer_state?i=0"); });
  EXPECT_TRUE(eventually([&] { return server->peer_states().waiting(addr_of(peer), "") == 5; }));
  lane.open();
  for (auto& t : pages) t.join();
  for (const HttpResult& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"type":"state","who":"peer"})");
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  }
  size_t reads = 0;
  for (const MockRequest& r : peer.requests()) reads += r.target == "/api/state";
  EXPECT_EQ(reads, 1u);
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
  ASSERT_TRUE(eventually([&] { return input_count(peers[0]) == 2; }));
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

// One controller as a peer sees it, on a virtual clock: the controller's
// clock runs `behind_ms` behind the peer's, each leg of a round trip takes
// `leg_ms`, and its requests come from `address`.
struct Sender {
  RelayAgeCheck& check;
  int64_t& now;  // the peer's clock
  std::string address;
  uint64_t id;
  int64_t behind_ms = 500'000;
  int64_t leg_ms = 20;

  int64_t clock() const { return now - behind_ms; }
  // One proving exchange as the program runs it: a clock post, the peer's
  // answer with a nonce, the echo stamped as it leaves, and, when that echo
  // was answered unproven, one more echo of that answer's nonce. Whether the
  // peer keeps a proven clock of it after.
  bool prove() {
    now += leg_ms;
    (void)check.observe(address, {id, clock() - leg_ms});
    return echo(2);
  }
  // Echoes of fresh nonces, up to `times`, until one is answered proven.
  bool echo(int times) {
    bool proven = false;
    for (int n = 0; n < times && !proven; ++n) {
      std::string nonce = check.issue_nonce(address, id);
      now += leg_ms;
      RelayStamp stamp{id, clock()};
      now += leg_ms;
      proven = check.learn_echo(address, stamp, nonce);
    }
    return proven;
  }
  // What the peer makes of relayed input that reached the controller
  // `age_ms` ago and arrives now, bound to 3 s, the proof asked for.
  RelayAgeCheck::Verdict input(int64_t age_ms, bool proof = true) const {
    HttpRequest req;
    req.method = "POST";
    req.target = "/api/action";
    req.client_address = address;
    req.headers = {{std::string(kRelayClockHeader), relay_clock_value(id, clock() - age_ms)},
                   {std::string(kRelayMaxAgeHeader), "3000"}};
    if (proof) req.headers.emplace_back(std::string(kRelayProofHeader), "1");
    return check.judge(req);
  }
};

using Kind = RelayAgeCheck::Verdict::Kind;

// A clock is learnt from a round trip the peer measured itself, and from
// nothing else: not from stamps, however many, nor from an echo that came
// late, from another address, for another sender, or of a nonce this run did
// not issue. Unproven input that asks for the proof is refused, not played.
TEST(RelayAge, NothingButARoundTripProvesAClock) {
  struct Case {
    const char* what;
    std::function<bool(RelayAgeCheck&, int64_t& now, Sender&)> steps;  // proven after them
    bool proven;
  };
  const Case cases[] = {
      {"an echo at once", [](RelayAgeCheck&, int64_t&, Sender& c) { return c.prove(); }, true},
      {"stamps alone, however many",
       [](RelayAgeCheck& check, int64_t& now, Sender& c) {
         for (int n = 0; n < 50; ++n, now += 100) check.observe(c.address, {c.id, c.clock() - 10});
         return check.proven(c.address, c.id);
       },
       false},
      {"an echo 1.6 s after the nonce (the peer stopped in between)",
       [](RelayAgeCheck& check, int64_t& now, Sender& c) {
         std::string nonce = check.issue_nonce(c.address, c.id);
         now += 1600;
         return check.learn_echo(c.address, {c.id, c.clock() - 1580}, nonce);
       },
       false},
      {"the nonce echoed from another address",
       [](RelayAgeCheck& check, int64_t& now, Sender& c) {
         std::string nonce = check.issue_nonce(c.address, c.id);
         now += 40;
         return check.learn_echo("10.0.0.66", {c.id, c.clock()}, nonce) || check.proven(c.address, c.id);
       },
       false},
      {"the nonce echoed for another sender",
       [](RelayAgeCheck& check, int64_t& now, Sender& c) {
         std::string nonce = check.issue_nonce(c.address, c.id);
         now += 40;
         return check.learn_echo(c.address, {c.id + 1, c.clock()}, nonce) || check.proven(c.address, c.id);
       },
       false},
      {"a nonce of another run",
       [](RelayAgeCheck&, int64_t& now, Sender& c) {
         RelayAgeCheck other([&] { return now; });
         std::string nonce = other.issue_nonce(c.address, c.id);
         now += 40;
         return c.check.learn_echo(c.address, {c.id, c.clock()}, nonce);
       },
       false},
      {"a nonce whose clock was changed",
       [](RelayAgeCheck& check, int64_t& now, Sender& c) {
         std::string nonce = check.issue_nonce(c.address, c.id);
         now += 5000;
         std::string forged = std::to_string(now - 10) + nonce.substr(nonce.find('.'));
         return check.learn_echo(c.address, {c.id, c.clock()}, forged);
       },
       false},
      {"nonces that are no nonce",
       [](RelayAgeCheck& check, int64_t&, Sender& c) {
         bool any = false;
         for (const char* n : {"", ".", "1.", ".ab", "abc", "99999999999999999.00", "-5.aa"})
           any = check.learn_echo(c.address, {c.id, c.clock()}, n) || any;
         return any;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t now = 1'000'000;
    RelayAgeCheck check([&] { return now; });
    Sender ctl{check, now, "10.0.0.1", 0xc0ffee};
    EXPECT_EQ(c.steps(check, now, ctl), c.proven);
    EXPECT_EQ(check.proven(ctl.address, ctl.id), c.proven);
    // Input held 5 s: refused either way; unproven input asking for the
    // proof is refused as such, without it played as before.
    EXPECT_EQ(ctl.input(5000).kind, c.proven ? Kind::kExpired : Kind::kUnproven);
    EXPECT_EQ(ctl.input(5000, false).kind, c.proven ? Kind::kExpired : Kind::kPlay);
    EXPECT_EQ(ctl.input(ctl.leg_ms).kind, c.proven ? Kind::kPlay : Kind::kUnproven);
  }
}

// Against a proven clock an age is how much later than the quickest delivery
// a request arrived, whatever the offset between the clocks: understated by
// at most the proving round trip, then by the quickest delivery seen; the
// baseline may rise 1 ms per second of the peer's clock.
TEST(RelayAge, AgeAgainstTheProvenClock) {
  int64_t now = 1'000'000;
  RelayAgeCheck check([&] { return now; });
  Sender a{check, now, "10.0.0.1", 0xa};
  Sender b{check, now, "10.0.0.2", 0xb, -7'000'000, 200};  // ahead of the peer, a slow link
  ASSERT_TRUE(a.prove());
  ASSERT_TRUE(b.prove());
  struct Step {
    int64_t advance_ms;  // the peer's clock moves first
    Sender* sender;
    int64_t age_ms;      // since the request reached its controller
    std::optional<int64_t> judged;
  };
  const Step steps[] = {
      {0, &a, 20, 0},       // as quick as the echo that proved it
      {0, &a, 5020, 5000},  // held 5 s by a stopped peer's kernel
      {0, &a, 5, 0},        // quicker than any before: the new baseline
      {0, &a, 3005, 3000},
      {0, &b, 200, 0},
      {0, &b, 3200, 3000},
      {100'000, &a, 105, 0},  // 100 s later the baseline may have risen by 100 ms
      {0, &a, 155, 50},
      {0, &b, 12'000, 11'700},  // b's too
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    now += s.advance_ms;
    EXPECT_EQ(check.observe(s.sender->address, {s.sender->id, s.sender->clock() - s.age_ms}), s.judged) << "step " << i;
  }
  // A proof narrows the range again.
  ASSERT_TRUE(a.prove());
  EXPECT_EQ(check.observe(a.address, {a.id, a.clock() - 5}), 0);
  EXPECT_EQ(check.observe(a.address, {a.id, a.clock() - 5005}), 5000);
}

// What a caller holding the control token sends, in any order and number,
// never makes a controller's stale input playable, nor its fresh input look
// old for longer than until its next proof (every kRelayClockPeriod): proofs
// are the sender's address's own, a stamp or proof that conflicts with the
// kept clock drops it, and made-up senders take places but never the judgement.
TEST(RelayAge, PoisoningSequencesNeverMakeStaleInputPlayable) {
  using Attack = std::function<void(RelayAgeCheck&, int64_t& now, const Sender& real)>;
  // Stamps of `id` from `address`, `ahead_ms` ahead of the real controller's clock.
  auto stamps = [](std::string address, int64_t ahead_ms, int count, bool real_id) -> Attack {
    return [=](RelayAgeCheck& check, int64_t& now, const Sender& real) {
      for (int n = 0; n < count; ++n, now += 10) {
        HttpRequest req;
        req.method = "POST";
        req.target = "/api/relay_clock";
        req.client_address = address;
        req.headers = {{std::string(kRelayClockHeader),
                        relay_clock_value(real_id ? real.id : 0x5000 + n, real.clock() + ahead_ms)}};
        check.clock_post(req);
      }
    };
  };
  // Senders made up and proven by round trips of their own, `per_address` from each address.
  auto proven_strangers = [](std::string prefix, int count, int per_address) -> Attack {
    return [=](RelayAgeCheck& check, int64_t& now, const Sender&) {
      for (int n = 0; n < count; ++n) {
        Sender fake{check, now, prefix + std::to_string(n / per_address), 0x9000u + n, 123, 1};
        fake.prove();
      }
    };
  };
  // The real sender's id proven from `address` with stamps `ahead_ms` ahead.
  auto lying_proof = [](std::string address, int64_t ahead_ms) -> Attack {
    return [=](RelayAgeCheck& check, int64_t& now, const Sender& real) {
      for (int n = 0; n < 5; ++n) {
        Sender liar{check, now, address.empty() ? real.address : address, real.id, real.behind_ms - ahead_ms, 1};
        liar.prove();
      }
    };
  };
  const std::string own;  // the controller's own address
  struct Case {
    const char* what;
    Attack attack;
  };
  const Case cases[] = {
      {"11 clock posts stamped 60 s ahead, another address", stamps("10.0.0.66", 60'000, 11, true)},
      {"11 clock posts stamped 60 s ahead, the controller's address", stamps("10.0.0.1", 60'000, 11, true)},
      {"1000 stamps a day ahead, the controller's address", stamps("10.0.0.1", 86'400'000, 1000, true)},
      {"1000 stamps 60 s behind, the controller's address", stamps("10.0.0.1", -60'000, 1000, true)},
      {"116 made-up ids, stamps only", stamps("10.0.0.66", 0, 116, false)},
      {"116 made-up ids proven from one other address", proven_strangers("10.0.1.", 116, 1000)},
      {"116 made-up ids proven, one address each", proven_strangers("10.0.2.", 116, 1)},
      {"116 made-up ids proven, four per address", proven_strangers("10.0.3.", 116, 4)},
      {"116 made-up ids proven from the controller's address", proven_strangers("10.0.0.", 116, 1000)},
      {"the controller's id proven 60 s ahead from another address", lying_proof("10.0.0.66", 60'000)},
      {"the controller's id proven 60 s ahead from its own address", lying_proof(own, 60'000)},
      {"the controller's id proven 60 s behind from its own address", lying_proof(own, -60'000)},
      {"stamps ahead, then made-up ids from every side",
       [&](RelayAgeCheck& check, int64_t& now, const Sender& real) {
         stamps("10.0.0.1", 60'000, 11, true)(check, now, real);
         proven_strangers("10.0.4.", 116, 1)(check, now, real);
         proven_strangers("10.0.0.", 8, 1000)(check, now, real);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t now = 1'000'000;
    RelayAgeCheck check([&] { return now; });
    Sender real{check, now, "10.0.0.1", 0xc0ffee};
    ASSERT_TRUE(real.prove());
    now += 2000;
    ASSERT_EQ(real.input(20).kind, Kind::kPlay);
    c.attack(check, now, real);
    now += 100;
    // Before the controller's next proof: nothing held plays; fresh input
    // plays, or is refused (as unproven: its place was taken; as expired:
    // against a forged clock ahead of it) and the controller, which knows
    // it fresh, proves again and sends it once more.
    for (int64_t held : {4100, 5000, 20'000}) EXPECT_NE(real.input(held).kind, Kind::kPlay) << held;
    // After it, as before the attack.
    ASSERT_TRUE(real.prove());
    EXPECT_EQ(real.input(20).kind, Kind::kPlay);
    // Within one round trip of the truth (three legs), either way.
    RelayAgeCheck::Verdict held = real.input(5020);
    EXPECT_EQ(held.kind, Kind::kExpired);
    EXPECT_LE(std::abs(held.age_ms - 5020), 3 * real.leg_ms) << held.age_ms;
  }
}

// A device with the token at the controller's own address gives the
// controller's place up to made-up ids (evicts it) and proves the controller's
// id with stamps 60 s behind: in every order of that eviction, that forgery
// and the controller's own proof, nothing held plays, a proof of the
// controller's is answered proven only when it was taken (input is then judged
// against its true clock), and after the controller's next proof all is as
// before.
TEST(RelayAge, EvictionForgeryAndTheControllersProofInEveryOrder) {
  using Step = std::function<void(RelayAgeCheck&, int64_t& now, Sender& real)>;
  const Step evict = [](RelayAgeCheck& check, int64_t& now, Sender& real) {
    for (uint64_t n = 0; n < kRelaySendersPerAddress; ++n) {
      Sender fake{check, now, real.address, 0x9000 + n, 123, 1};
      ASSERT_TRUE(fake.prove());
    }
    EXPECT_FALSE(check.proven(real.address, real.id));
  };
  const Step forge = [](RelayAgeCheck& check, int64_t& now, Sender& real) {
    Sender liar{check, now, real.address, real.id, real.behind_ms + 60'000, 1};
    (void)liar.prove();
  };
  // The controller's proof: one echo, as on its own; when it is answered
  // proven, the peer judges against the true clock.
  const Step prove = [](RelayAgeCheck& check, int64_t& now, Sender& real) {
    now += real.leg_ms;
    (void)check.observe(real.address, {real.id, real.clock() - real.leg_ms});
    if (!real.echo(1)) return;
    RelayAgeCheck::Verdict held = real.input(5020, false);
    EXPECT_EQ(held.kind, Kind::kExpired) << "answered proven, yet judged against another clock";
    EXPECT_LE(std::abs(held.age_ms - 5020), 3 * real.leg_ms) << held.age_ms;
  };
  struct Order {
    const char* what;
    std::vector<Step> steps;
  };
  const Order orders[] = {
      {"evict, forge, prove", {evict, forge, prove}},  {"evict, prove, forge", {evict, prove, forge}},
      {"forge, evict, prove", {forge, evict, prove}},  {"forge, prove, evict", {forge, prove, evict}},
      {"prove, evict, forge", {prove, evict, forge}},  {"prove, forge, evict", {prove, forge, evict}},
      {"evict, forge", {evict, forge}},                {"evict, forge, evict, forge", {evict, forge, evict, forge}},
      {"forge, forge, prove, forge", {forge, forge, prove, forge}},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.what);
    int64_t now = 1'000'000;
    RelayAgeCheck check([&] { return now; });
    Sender real{check, now, "10.0.0.1", 0xc0ffee};
    ASSERT_TRUE(real.prove());
    now += 2000;
    for (const Step& step : o.steps) {
      step(check, now, real);
      now += 10;
    }
    // A peer stopped right after: what reaches it first is input held up to
    // 20 s (and 59 s, just under the forged offset). None of it plays.
    for (int64_t held : {20'000, 59'000, 5000, 4100})
      EXPECT_NE(real.input(held).kind, Kind::kPlay) << held;
    Kind fresh = real.input(20).kind;
    EXPECT_TRUE(fresh == Kind::kPlay || fresh == Kind::kUnproven) << static_cast<int>(fresh);
    ASSERT_TRUE(real.prove());
    EXPECT_EQ(real.input(20).kind, Kind::kPlay);
    RelayAgeCheck::Verdict held = real.input(5020);
    EXPECT_EQ(held.kind, Kind::kExpired);
    EXPECT_LE(std::abs(held.age_ms - 5020), 3 * real.leg_ms) << held.age_ms;
  }
}

// A device with the token at the controller's address re-plants a proof of
// the controller's id 9 s behind its clock right after each of the
// controller's own proofs (every 2 s), round after round: once the loop has
// gone on for kRelayDisputeSpanMs, no input held about 9 s (the ages the lie
// makes look fresh) plays, while the controller's fresh input still does
// after each of its proofs; once the plants stop, the controller's own
// proofs judge alone again.
TEST(RelayAge, AProofReplantedInALoopMakesNoStaleInputPlayable) {
  int64_t now = 1'000'000;
  RelayAgeCheck check([&] { return now; });
  Sender real{check, now, "10.0.0.1", 0xc0ffee};
  ASSERT_TRUE(real.prove());
  const int64_t start = now;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    now += 500;
    Sender liar{check, now, real.address, real.id, real.behind_ms + 9000, 1};
    (void)liar.prove();
    now += 10;
    if (now - start > kRelayDisputeSpanMs + 2000)
      for (int64_t held : {9000, 9400, 9800}) EXPECT_NE(real.input(held).kind, Kind::kPlay) << held;
    now += 1500;
    ASSERT_TRUE(real.prove());
    EXPECT_EQ(real.input(20).kind, Kind::kPlay);
  }
  now += kRelayDisputeMs + 1000;
  ASSERT_TRUE(real.prove());
  EXPECT_EQ(real.input(20).kind, Kind::kPlay);
  RelayAgeCheck::Verdict held = real.input(5020);
  EXPECT_EQ(held.kind, Kind::kExpired);
  EXPECT_LE(std::abs(held.age_ms - 5020), 3 * real.leg_ms) << held.age_ms;
}

// Places for proven senders: an address holds at most four (a new one gives
// up its least recently heard), and once all are taken a newcomer takes the
// place of the least recently heard sender of the address holding the most.
TEST(RelayAge, PlacesGoAddressByAddress) {
  int64_t now = 1'000'000;
  RelayAgeCheck check([&] { return now; });
  auto prove = [&](const std::string& address, uint64_t id) {
    Sender s{check, now, address, id};
    return s.prove();
  };
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(prove("A", id));
  ASSERT_TRUE(prove("A", 1));  // heard again: 2 is now the least recent
  ASSERT_TRUE(prove("A", 5));
  EXPECT_FALSE(check.proven("A", 2));
  for (uint64_t id : {1, 3, 4, 5}) EXPECT_TRUE(check.proven("A", id)) << id;
  // Every other place taken, three per address.
  size_t taken = 4;
  for (int n = 0; taken < kRelaySendersKept; ++n)
    for (uint64_t id = 0; id < 3 && taken < kRelaySendersKept; ++id, ++taken)
      ASSERT_TRUE(prove("B" + std::to_string(n), 100 + id));
  // A newcomer: A holds the most; its least recently heard (3) gives way.
  ASSERT_TRUE(prove("C", 7));
  EXPECT_FALSE(check.proven("A", 3));
  EXPECT_TRUE(check.proven("A", 1));
  EXPECT_TRUE(check.proven("C", 7));
  EXPECT_TRUE(check.proven("B0", 100));
}

// A controller tells each configured peer its clock when its server starts and
// every period after, also while nothing is relayed; a stopped server does not.
TEST_F(RelayTest, TellsEveryPeerItsClockAtStartAndEveryPeriod) {
  for (auto& p : peers) p.on(std::string(kRelayClockPath), MockResponse::text(200, "{\"ok\":true}"));
  start_with({addr_of(peers[0]), addr_of(peers[1])}, false, "tok");
  auto own = parse_relay_clock(relay_clock_stamp());
  ASSERT_TRUE(own);
  auto posts_at = [&](const MockHttpServer& peer) {
    size_t n = 0;
    for (const MockRequest& r : peer.requests()) n += r.target == kRelayClockPath;
    return n;
  };
  // A peer's clock posts and its state reads share one worker, in order: once
  // a state read is answered, every clock post queued before it has ended.
  auto settled = [&](int i) {
    EXPECT_EQ(http(server->bound_port(), "GET", "/api/peer_state?i=" + std::to_string(i)).status, 200);
  };
  clock.advance(std::chrono::milliseconds(0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(eventually([&] { return posts_at(peers[i]) == 1; })) << i;
  clock.advance(kRelayClockPeriod - std::chrono::milliseconds(1));
  settled(0);
  EXPECT_EQ(posts_at(peers[0]), 1u);
  clock.advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(eventually([&] { return posts_at(peers[i]) == 2; })) << i;
  EXPECT_EQ(posts_at(peers[2]), 0u);
  for (int i = 0; i < 2; ++i) {
    for (const MockRequest& r : peers[i].requests()) {
      if (r.target == "/api/state") continue;  // the reads above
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
  // A stopped server has no route to mark the end of the queue: a pause
  // before checking that no post comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(posts_at(peers[0]), 2u);
  ASSERT_TRUE(server->start());  // told again at once, one chain only
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return posts_at(peers[0]) == 3; }));
  // A post still under way holds the next period's one back: let it end.
  settled(0);
  clock.advance(kRelayClockPeriod);
  ASSERT_TRUE(eventually([&] { return posts_at(peers[0]) == 4; }));
  settled(0);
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
  auto clock_posts = [&] {
    size_t n = 0;
    for (const MockRequest& r : slow.requests()) n += r.target == kRelayClockPath;
    return n;
  };
  // Clock posts and state reads share the peer's worker, in order: once a
  // state read is answered, every clock post queued before it has ended.
  auto settled = [&] { EXPECT_EQ(http(port, "GET", "/api/peer_state?i=0").status, 200); };
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return clock_posts() == 1; }));
  clock.advance(kRelayClockPeriod * 10);  // well within the request limit in real time
  gate.open();
  settled();
  EXPECT_EQ(clock_posts(), 1u);
  clock.advance(kRelayClockPeriod);
  ASSERT_TRUE(eventually([&] { return clock_posts() == 2; }));
  settled();
  EXPECT_EQ(clock_posts(), 2u);
}

// A controller proves its clock to a peer program at its start: the peer
// judges the very first relayed request of that run, and one its kernel held
// while it was stopped is refused. Without the token the clock post proves
// nothing.
TEST_F(RelayTest, APeerProvenTheClockJudgesTheFirstRelayedRequest) {
  start_with({}, false, "tok");
  velmora::testing::VirtualClock peer_clock;
  ServerOptions po = options();
  po.scheduler = &peer_clock;
  WebServer peer(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, po);
  ASSERT_TRUE(peer.start());
  const std::string peer_addr = "127.0.0.1:" + std::to_string(peer.bound_port());
  {
    auto lock = app->lock_main();
    app->config.peers = {PeerCfg{"", "", peer_addr, false}};
  }
  auto own = parse_relay_clock(relay_clock_stamp());
  ASSERT_TRUE(own);
  EXPECT_FALSE(peer.relay_age().proven("127.0.0.1", own->sender));
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return peer.relay_age().proven("127.0.0.1", own->sender); }));
  ASSERT_TRUE(eventually(
      [&] { return server->peer_states().clock_proofs()->state(peer_addr) == PeerClockProofs::State::kProven; }));
  auto stamp = [&](int64_t ago_ms) {
    return std::string(kRelayClockHeader) + ": " + relay_clock_stamp(relay_clock_ms() - ago_ms);
  };
  const std::string bound = std::string(kRelayMaxAgeHeader) + ": 3000";
  const std::string proof = std::string(kRelayProofHeader) + ": 1";
  const std::string tok = "X-Control-Token: tok";
  uint16_t peer_port = peer.bound_port();
  EXPECT_EQ(post(peer_port, "/api/action", R"({"action":"set_section","index":1})", {tok, stamp(5000), bound, proof})
                .status,
            410);
  EXPECT_EQ(post(peer_port, "/api/action", R"({"action":"set_section","index":1})", {tok, stamp(0), bound, proof})
                .status,
            200);
  // Without the token the clock post is refused and proves nothing.
  HttpResult refused = http(peer_port, "POST", std::string(kRelayClockPath),
                            {std::string(kRelayClockHeader) + ": 00000000000000aa 1"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.count("x-relay-nonce"), 0u);
  EXPECT_FALSE(peer.relay_age().proven("127.0.0.1", 0xaa));
  peer.stop();
}

// A peer refuses relayed input that carries a bound and is older than it,
// except what releases earlier input; input of a sender whose clock it has
// not proven is refused when it asks for the proof (412) and played without
// (a controller that does not prove clocks). Only a caller that passes the
// control token proves a clock, by echoing the nonce of the clock post's
// answer at once.
TEST_F(RelayTest, APeerPlaysNoRelayedInputOlderThanItsBound) {
  start_with({}, false, "tok");
  const std::string tok = "X-Control-Token: tok";
  // A stamp of sender `id` taken `ago_ms` before now on this machine's clock.
  auto clock = [](uint64_t id, int64_t ago_ms) {
    return std::string(kRelayClockHeader) + ": " + relay_clock_value(id, relay_clock_ms() - ago_ms);
  };
  const std::string bound = std::string(kRelayMaxAgeHeader) + ": 3000";
  const std::string proof = std::string(kRelayProofHeader) + ": 1";
  // The exchange a controller runs: a clock post, then its nonce echoed.
  auto prove = [&](uint64_t id, std::vector<std::string> extra) {
    std::vector<std::string> h = {clock(id, 0)};
    h.insert(h.end(), extra.begin(), extra.end());
    HttpResult first = post(port, std::string(kRelayClockPath), "", h);
    EXPECT_EQ(first.status, first.headers.count("x-relay-nonce") ? 200 : first.status);
    if (!first.headers.count("x-relay-nonce")) return first;
    h = {clock(id, 0), std::string(kRelayEchoHeader) + ": " + first.headers["x-relay-nonce"]};
    h.insert(h.end(), extra.begin(), extra.end());
    return post(port, std::string(kRelayClockPath), "", h);
  };
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> before = {
      {"a's input asking for the proof, before any", "/api/action", R"({"action":"set_section","index":1})",
       {tok, clock(0xa, 0), bound, proof}, 412},
      {"a's input without the proof asked for, however old: no telling", "/api/action",
       R"({"action":"set_section","index":2})", {tok, clock(0xa, 10'000), bound}, 200},
      {"a's clock post alone proves nothing", std::string(kRelayClockPath), "", {tok, clock(0xa, 0)}, 200},
      {"still unproven", "/api/action", R"({"action":"set_section","index":3})", {tok, clock(0xa, 0), bound, proof}, 412},
  };
  for (const Case& c : before) {
    HttpResult r = post(port, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 412) {
      EXPECT_EQ(r.body, json_reply(false, kRelayUnprovenText)) << c.what;
      EXPECT_EQ(r.headers["x-relay-proven"], "0") << c.what;
    }
  }
  // Without the token: refused, nothing proven.
  EXPECT_EQ(prove(0xa, {}).status, 403);
  HttpResult proven = prove(0xa, {tok});
  EXPECT_EQ(proven.status, 200);
  EXPECT_EQ(proven.headers["x-relay-proven"], "1");
  ASSERT_TRUE(server->relay_age().proven("127.0.0.1", 0xa));
  const std::vector<Case> after = {
      {"a's quick request", "/api/action", R"({"action":"set_section","index":4})", {tok, clock(0xa, 0), bound, proof},
       200},
      {"held 5 s", "/api/action", R"({"action":"set_section","index":5})", {tok, clock(0xa, 5000), bound, proof}, 410},
      {"held 5 s, no proof asked", "/api/action", R"({"action":"set_section","index":5})", {tok, clock(0xa, 5000), bound},
       410},
      {"a tap held 5 s", "/api/action", R"({"action":"key","key":"late"})", {tok, clock(0xa, 5000), bound, proof}, 410},
      {"held 2 s: in time", "/api/action", R"({"action":"set_section","index":6})", {tok, clock(0xa, 2000), bound, proof},
       200},
      {"a tap in time", "/api/action", R"({"action":"key","key":"fresh"})", {tok, clock(0xa, 0), bound, proof}, 200},
      {"held 5 s without a bound", "/api/action", R"({"action":"set_section","index":7})", {tok, clock(0xa, 5000)}, 200},
      {"a released button held 5 s", "/api/pointer", R"({"action":"rup","x":0.5,"y":0.5})",
       {tok, clock(0xa, 5000), bound, proof}, 200},
      {"the end of real control held 5 s", "/api/pointer", R"({"action":"real_off"})",
       {tok, clock(0xa, 5000), bound, proof}, 200},
      {"a move held 5 s", "/api/pointer", R"({"action":"rmove","x":0.5,"y":0.5})",
       {tok, clock(0xa, 5000), bound, proof}, 410},
      {"a clock that cannot be read", "/api/action", R"({"action":"set_section","index":8})",
       {tok, std::string(kRelayClockHeader) + ": zz 1", bound}, 200},
      {"another sender, unproven", "/api/action", R"({"action":"set_section","index":9})",
       {tok, clock(0xb, 0), bound, proof}, 412},
  };
  for (const Case& c : after) {
    HttpResult r = post_with_main(c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 410) {
      EXPECT_EQ(r.body, json_reply(false, kRelayExpiredText)) << c.what;
    }
  }
  // A state read carrying a clock moves a proven baseline only with the token.
  EXPECT_EQ(http(port, "GET", "/api/state", {clock(0xa, 0)}).status, 200);

  host.run_pending();  // the taps act on the main thread
  std::vector<std::string> sections;
  bool fresh = false, late = false;
  for (const std::string& call : engine->calls()) {
    if (call.rfind("set_current_section", 0) == 0) sections.push_back(call.substr(20));
    fresh = fresh || call.find("fresh") != std::string::npos;
    late = late || call.find("late") != std::string::npos;
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"2", "4", "6", "7", "8"}));
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(late);
}

// What the controller sends: its clock on every relayed request and state
// read, the bound and the proof asked for on everything but what releases
// earlier input.
TEST_F(RelayTest, RelayedRequestsCarryTheirClockAndBound) {
  peers[0].on("/api/state", MockResponse::text(200, R"({"type":"state"})"));
  start_with({addr_of(peers[0])});
  post(port, "/api/relay", R"({"action":"key","key":"k","__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"rmove","x":0.5,"y":0.5,"__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"rup","x":0.5,"y":0.5,"__mt":0})");
  post(port, "/api/relay_ptr", R"({"action":"real_off","__mt":0})");
  ASSERT_TRUE(eventually([&] { return input_count(peers[0]) == 4; }));
  EXPECT_EQ(http(port, "GET", "/api/peer_state?i=0").status, 200);
  ASSERT_EQ(input_count(peers[0]), 5u);
  auto reqs = inputs(peers[0]);
  const char* bounds[] = {"3000", "3000", "", "", ""};
  auto own = parse_relay_clock(relay_clock_stamp());
  ASSERT_TRUE(own);
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto s = parse_relay_clock(reqs[i].header(std::string(kRelayClockHeader)));
    ASSERT_TRUE(s) << i << " " << reqs[i].target;
    EXPECT_EQ(s->sender, own->sender);
    EXPECT_LE(s->ms, relay_clock_ms());
    EXPECT_EQ(reqs[i].header(std::string(kRelayMaxAgeHeader)), bounds[i]) << i << " " << reqs[i].body;
    EXPECT_EQ(reqs[i].header(std::string(kRelayProofHeader)), *bounds[i] ? "1" : "") << i << " " << reqs[i].body;
  }
  EXPECT_EQ(reqs[4].target, "/api/state");
}

// Timed input waits in the controller's queue until the peer answered a clock
// post of this run, under its age bound: what aged past it meanwhile never
// leaves, what is in time goes in order once the peer answers; a released
// button does not wait.
TEST_F(RelayTest, TimedInputWaitsForThePeersAnswerToTheClock) {
  velmora::testing::VirtualClock queue_clock;
  ServerOptions o = options();
  o.relay.clock = [&] { return queue_clock.now(); };
  Gate answers;
  MockHttpServer peer;
  peer.on("/api/action", MockResponse::text(200, "{\"ok\":true}"));
  peer.on("/api/pointer", MockResponse::text(200, "{\"ok\":true}"));
  std::atomic<int> clock_posts{0};
  peer.set_fallback([&](const MockRequest& r) {
    if (r.target == kRelayClockPath) {
      ++clock_posts;
      answers.wait();
    }
    return MockResponse::text(200, "{\"ok\":true}");
  });
  auto opener = answers.opener();
  start_with({addr_of(peer)}, o);
  for (int n = 1; n <= 3; ++n) post(port, "/api/relay", R"({"action":"key","key":"old)" + std::to_string(n) + R"("})");
  post(port, "/api/relay_ptr", R"({"action":"rup","x":0.5,"y":0.5})");
  ASSERT_TRUE(eventually([&] { return clock_posts >= 1; }));
  // The peer takes the clock post and does not answer (it is stopped): no
  // input reaches it meanwhile. Its queue is held, so nothing can mark its
  // end: a pause before checking that no input comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(input_count(peer), 0u);
  queue_clock.advance(kRelayMaxAge + std::chrono::milliseconds(1));
  for (int n = 1; n <= 2; ++n) post(port, "/api/relay", R"({"action":"key","key":"new)" + std::to_string(n) + R"("})");
  answers.open();
  // One more after them marks the end: the aged ones never come, before or after.
  post(port, "/api/relay", R"({"action":"key","key":"end"})");
  ASSERT_TRUE(eventually([&] { return input_count(peer) >= 4; }));
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{R"({"action":"rup","x":0.5,"y":0.5})", R"({"action":"key","key":"new1"})",
                                                    R"({"action":"key","key":"new2"})", R"({"action":"key","key":"end"})"}));
}

// A peer that refuses input as unproven (412: it restarted and forgot this
// run's clock) is proven again and the input sent once more while in time,
// in order with what follows.
TEST_F(RelayTest, InputRefusedAsUnprovenIsSentAgainAfterANewProof) {
  MockHttpServer peer;
  std::atomic<int> refusals{1};
  std::atomic<int> clock_posts{0};
  peer.set_fallback([&](const MockRequest& r) {
    if (r.target == kRelayClockPath) {
      ++clock_posts;
      return MockResponse::text(200, "{\"ok\":true}");
    }
    if (refusals.fetch_sub(1) > 0) {
      MockResponse m = MockResponse::text(412, json_reply(false, kRelayUnprovenText));
      m.headers.emplace_back(std::string(kRelayProvenHeader), "0");
      return m;
    }
    return MockResponse::text(200, "{\"ok\":true}");
  });
  start_with({addr_of(peer)});
  post(port, "/api/relay", R"({"action":"key","key":"k1"})");
  post(port, "/api/relay", R"({"action":"key","key":"k2"})");
  ASSERT_TRUE(eventually([&] { return input_count(peer) == 3; }));
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{R"({"action":"key","key":"k1"})", R"({"action":"key","key":"k1"})",
                                                    R"({"action":"key","key":"k2"})"}));
  // The first proof before any input, the second after the refusal.
  EXPECT_EQ(clock_posts, 2);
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

// A peer program that comes back on the same port: accepts, reads one
// request a connection, answers it 200 and records its target and body.
class LateListener {
 public:
  explicit LateListener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        size_t head_end = std::string::npos, need = 0;
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          in.append(buf, size_t(n));
          if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            need = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          }
          if (head_end != std::string::npos && in.size() >= head_end + 4 + need) break;
        }
        if (head_end != std::string::npos) {
          std::lock_guard lock(mu_);
          requests_.push_back(in.substr(0, in.find(' ', in.find(' ') + 1)) + " " + in.substr(head_end + 4));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
        send_all(c, answer);
        ::close(c);
      }
    });
  }
  ~LateListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  // "METHOD /path body" of each request.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Relayed input whose peer cannot be reached (its program restarts, the
// link is down) is sent again while it is in time: nothing of it left, so
// nothing can have been played. What does not take effect is told to the
// pages (a "relay_lost" frame) and logged, never lost silently.
TEST_F(RelayTest, APeerOutOfReachIsTriedWhileInTimeAndLossesAreTold) {
  auto peer = std::make_unique<MockHttpServer>();
  peer->on(std::string(kRelayClockPath), MockResponse::text(200, "{\"ok\":true}"));
  peer->on("/api/action", MockResponse::text(200, "{\"ok\":true}"));
  const uint16_t peer_port = peer->port();
  start_with({addr_of(*peer)});
  SseReader page(port);
  ASSERT_TRUE(page.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  post(port, "/api/relay", R"({"action":"set_section","index":1})");
  ASSERT_TRUE(eventually([&] { return input_count(*peer) == 1; }));
  // The peer's program ends; a tap; it listens again 300 ms later.
  peer.reset();
  post(port, "/api/relay", R"({"action":"set_section","index":2})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the tap meets no listener meanwhile
  {
    LateListener back(peer_port);
    ASSERT_TRUE(back.bound());
    ASSERT_TRUE(eventually([&] { return !back.requests().empty(); }));
    EXPECT_EQ(back.requests(), (std::vector<std::string>{R"(POST /api/action {"action":"set_section","index":2})"}));
  }
  EXPECT_EQ(page.data().find("relay_lost"), std::string::npos) << page.data();
  // Nothing listens for longer than the bound: the tap is lost, and told.
  post(port, "/api/relay", R"({"action":"set_section","index":3})");
  ASSERT_TRUE(page.wait_for(R"("type":"relay_lost")"));
  const std::string frame = relay_lost_frame("127.0.0.1:" + std::to_string(peer_port), 1, "");
  EXPECT_NE(page.data().find(frame.substr(0, frame.find(R"("why")"))), std::string::npos) << page.data();
  EXPECT_NE(page.data().find("连不上受控机"), std::string::npos) << page.data();
  // Said in the operator's words with what to do, never the HTTP library's English.
  EXPECT_NE(page.data().find(kRelayUnreachableText), std::string::npos) << page.data();
  EXPECT_EQ(page.data().find("connect"), std::string::npos) << page.data();
}

// The age a relay hands on counts from the page's moment (its stamp on this
// machine's clock), in the peer's X-Relay-Clock and in the controller's own
// queue: input that took its time to reach the controller goes stale sooner,
// and what went stale is told.
TEST_F(RelayTest, ARelayedInputsAgeCountsFromThePagesStamp) {
  velmora::testing::VirtualClock queue_clock;
  ServerOptions o = options();
  o.relay.clock = [&] { return queue_clock.now(); };
  Gate answers;
  MockHttpServer peer;
  peer.on("/api/action", MockResponse::text(200, "{\"ok\":true}"));
  peer.set_fallback([&](const MockRequest& r) {
    if (r.target == kRelayClockPath) answers.wait();
    return MockResponse::text(200, "{\"ok\":true}");
  });
  auto opener = answers.opener();
  start_with({addr_of(peer)}, o);
  SseReader page(port);
  ASSERT_TRUE(page.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  auto stamped = [&](int64_t ago_ms) {
    return std::vector<std::string>{std::string(kInputClockHeader) + ": " + std::to_string(relay_clock_ms() - ago_ms)};
  };
  const int64_t page_moment = relay_clock_ms() - 2500;
  post(port, "/api/relay", R"({"action":"key","key":"old"})",
       {std::string(kInputClockHeader) + ": " + std::to_string(page_moment)});
  post(port, "/api/relay", R"({"action":"key","key":"new"})", stamped(0));
  // Held at the peer's clock answer for 600 ms more of the queue's clock: the
  // tap made 2.5 s before it reached the controller is 3.1 s old by then.
  queue_clock.advance(std::chrono::milliseconds(600));
  answers.open();
  post(port, "/api/relay", R"({"action":"key","key":"end"})", stamped(0));
  ASSERT_TRUE(eventually([&] { return input_count(peer) >= 2; }));
  EXPECT_EQ(bodies(peer), (std::vector<std::string>{R"({"action":"key","key":"new"})", R"({"action":"key","key":"end"})"}));
  ASSERT_TRUE(page.wait_for(R"("type":"relay_lost")"));
  EXPECT_NE(page.data().find("1 个超过 3 秒未能送达"), std::string::npos) << page.data();
  // The stamp the peer is given is the page's moment.
  post(port, "/api/relay", R"({"action":"key","key":"stamp"})",
       {std::string(kInputClockHeader) + ": " + std::to_string(page_moment + 1000)});
  ASSERT_TRUE(eventually([&] { return input_count(peer) >= 3; }));
  auto sent = parse_relay_clock(inputs(peer).back().header(std::string(kRelayClockHeader)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ms, page_moment + 1000);
}

// A controller whose fresh input a peer refuses as expired (410) knows the
// peer holds a wrong clock of it (a device at its own address proved its id
// with stamps ahead, after giving its place up to made-up ids): it proves
// afresh, which drops the false clock, and sends the input once more.
TEST_F(RelayTest, FreshInputRefusedAsExpiredIsSentAgainAfterAFreshProof) {
  start_with({}, false, "tok");
  velmora::testing::VirtualClock peer_clock;
  ServerOptions po = options();
  po.scheduler = &peer_clock;
  WebServer peer(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, po);
  ASSERT_TRUE(peer.start());
  const std::string peer_addr = "127.0.0.1:" + std::to_string(peer.bound_port());
  {
    auto lock = app->lock_main();
    app->config.peers = {PeerCfg{"", "", peer_addr, false}};
  }
  auto own = parse_relay_clock(relay_clock_stamp());
  clock.advance(std::chrono::milliseconds(0));
  ASSERT_TRUE(eventually([&] { return peer.relay_age().proven("127.0.0.1", own->sender); }));
  ASSERT_TRUE(eventually(
      [&] { return server->peer_states().clock_proofs()->state(peer_addr) == PeerClockProofs::State::kProven; }));
  // The forger: four made-up ids proven from the controller's address, then
  // the controller's id with stamps 60 s ahead.
  auto prove = [&](uint64_t sender, int64_t ahead_ms) {
    const std::string tok = "X-Control-Token: tok";
    auto clock_header = [&] {
      return std::string(kRelayClockHeader) + ": " + relay_clock_value(sender, relay_clock_ms() + ahead_ms);
    };
    HttpResult first = http(peer.bound_port(), "POST", std::string(kRelayClockPath), {tok, clock_header()});
    return http(peer.bound_port(), "POST", std::string(kRelayClockPath),
                {tok, clock_header(), std::string(kRelayEchoHeader) + ": " + first.headers["x-relay-nonce"]});
  };
  for (uint64_t id = 1; id <= kRelaySendersPerAddress; ++id) prove(0x5000 + id, 0);
  EXPECT_FALSE(peer.relay_age().proven("127.0.0.1", own->sender));
  EXPECT_EQ(prove(own->sender, 60'000).headers["x-relay-proven"], "1");  // taken: nothing kept to conflict with
  engine->clear_calls();
  EXPECT_EQ(post(port, "/api/relay", R"({"action":"set_section","index":7,"__mt":0})", {"X-Control-Token: tok"}).status,
            200);
  ASSERT_TRUE(eventually([&] {
    auto calls = engine->calls();
    return std::find(calls.begin(), calls.end(), "set_current_section 7") != calls.end();
  }));
  peer.stop();
}

}  // namespace
}  // namespace velmora::web_server::testing
