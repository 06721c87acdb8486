// The LAN server over loopback with a real HTTP client: routes, the control
// token, the Host and Origin checks, body limits, the event-stream hub.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "web_server/control_token.h"
#include "web_server/http_server.h"
#include "web_server/lan_address.h"
#include "web_server/router.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

Room two_section_room() {
  Room room;
  room.name = "演示";
  Section a;
  a.title = "开场";
  a.path = "开场";
  Item logo;
  logo.files = {"logo.png"};
  a.items = {logo};
  room.sections = {a};
  return room;
}

class ServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    make_state(two_section_room());
  }
};

TEST_F(ServerTest, RoutesAnswerStatusTypeAndBody) {
  start();
  struct Case {
    std::string method, target;
    long status;
    std::string type;
    std::string body;  // empty: not compared
  };
  const std::string not_found = "{\"error\":\"not found\"}";
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", builtin_remote_page()},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", builtin_remote_page()},
      {"GET", "/api/state", 200, "application/json; charset=utf-8", server->build_state_json()},
      {"GET", "/api/state?x=1", 200, "application/json; charset=utf-8", server->build_state_json()},
      {"GET", "/API/STATE", 404, "application/json; charset=utf-8", not_found},
      {"GET", "/api/outline", 200, "text/html; charset=utf-8", ""},
      {"GET", "/api/nothing", 404, "application/json; charset=utf-8", not_found},
      {"HEAD", "/", 404, "application/json; charset=utf-8", ""},
      {"POST", "/", 404, "application/json; charset=utf-8", not_found},
      {"GET", "/api/action", 404, "application/json; charset=utf-8", not_found},
      {"PUT", "/api/action", 404, "application/json; charset=utf-8", not_found},
      {"POST", "/api/action", 400, "application/json; charset=utf-8", "{\"ok\":false,\"msg\":\"invalid json\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResult r = http(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  HttpResult page = http(port, "GET", "/");
  EXPECT_EQ(page.headers["cache-control"], "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(page.headers["pragma"], "no-cache");
}

TEST_F(ServerTest, OverridePageIsReadOnEveryRequest) {
  start();
  write(data_dir / "web_index_override.html", "<p>mine</p>");
  EXPECT_EQ(http(port, "GET", "/").body, "<p>mine</p>");
  write(data_dir / "web_index_override.html", "<p>\xff</p>");  // not UTF-8: the built-in page
  EXPECT_EQ(http(port, "GET", "/").body, builtin_remote_page());
  fs::remove(data_dir / "web_index_override.html");
  EXPECT_EQ(http(port, "GET", "/index.html").body, builtin_remote_page());
}

TEST_F(ServerTest, ControlTokenCases) {
  start();
  const std::string refused = "{\"ok\":false,\"msg\":\"控制口令不正确\"}";
  const std::string body = "{\"action\":\"set_section\",\"index\":1}";
  // Empty token: no header needed.
  EXPECT_EQ(post_with_main("/api/action", body).status, 200);
  {
    auto lock = app->lock_main();
    app->config.control_token = "abc";
  }
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {{}, 403},
      {{"X-Control-Token: abc"}, 200},
      {{"x-CoNtRoL-tOkEn: abc"}, 200},
      {{"X-Control-Token: ABC"}, 403},
      {{"X-Control-Token: abcd"}, 403},
      {{"X-Control-Token: ab"}, 403},
      {{"X-Control-Token: "}, 403},
      {{"X-Control-Token: abc", "X-Control-Token: wrong"}, 200},
      {{"X-Control-Token: wrong", "X-Control-Token: abc"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers.front());
    HttpResult r = post_with_main("/api/action", body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, refused);
    }
  }
  // GET routes never ask for the token; the mouse-recording route does.
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);
  EXPECT_EQ(post(port, "/api/mouserec", "{\"cmd\":\"get\"}").status, 403);
}

// The wire form of a token (the page's logic.js writes the same) and how an
// offered value is read: plainly, and after the "utf-8''" label as percent-
// encoded UTF-8.
TEST(ControlTokenWire, AnyTextIsCarriedAndReadBack) {
  struct Case {
    std::string token;
    std::string wire;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a b~%!", "a b~%!"},
      {"晚场口令8", "utf-8''%E6%99%9A%E5%9C%BA%E5%8F%A3%E4%BB%A48"},
      {"café", "utf-8''caf%C3%A9"},
      {"tab\tin", "utf-8''tab%09in"},
      {"a\r\nX-Evil: 1", "utf-8''a%0D%0AX-Evil%3A%201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(control_token_header_value(c.token), c.wire);
    EXPECT_TRUE(offered_token_matches(c.wire, c.token));
  }
  struct Offer {
    std::string offered;
    std::string stored;
    bool passes;
  };
  const Offer offers[] = {
      {"UTF-8''%E6%99%9A", "晚", true},   // the label in any case
      {"utf-8''%e6%99%9a", "晚", true},   // lower-case hex
      {"utf-8''%E6%99", "晚", false},     // cut short
      {"utf-8''%E6%99%9", "晚", false},   // a % without two digits
      {"utf-8''%G6%99%9A", "晚", false},  // not hex
      {"utf-8''abc", "abc", true},        // plain ASCII in the encoded form
      {"utf-8''abc", "utf-8''abc", true}, // a token that looks encoded, sent as it is
      {"utf-8''%61bc", "utf-8''abc", false},
      {"utf-8''", "", false},             // never an empty token
      {"\xE6\x99\x9A", "晚", true},         // raw UTF-8 bytes, as a relaying program of old sent them
      {"\xE9", "é", false},                // a browser's Latin-1 byte is not the stored text
      {"utf-8''%E6%99%9A", "晚场", false},
  };
  for (const Offer& o : offers) EXPECT_EQ(offered_token_matches(o.offered, o.stored), o.passes) << o.offered;
}

// A token typed in Chinese: the page's encoded header passes, as do raw
// UTF-8 bytes; anything else is refused as before.
TEST_F(ServerTest, AControlTokenInChinesePassesInTheEncodedForm) {
  {
    auto lock = app->lock_main();
    app->config.control_token = "晚场口令8";
  }
  start();
  const std::string body = "{\"action\":\"set_section\",\"index\":1}";
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {{"X-Control-Token: utf-8''%E6%99%9A%E5%9C%BA%E5%8F%A3%E4%BB%A48"}, 200},
      {{"x-control-token: UTF-8''%e6%99%9a%e5%9c%ba%e5%8f%a3%e4%bb%a4%38"}, 200},
      {{"X-Control-Token: 晚场口令8"}, 200},
      {{"X-Control-Token: utf-8''%E6%99%9A%E5%9C%BA%E5%8F%A3%E4%BB%A49"}, 403},
      {{"X-Control-Token: utf-8''%E6%99%9A%E5%9C%BA"}, 403},
      {{"X-Control-Token: 晚场口令"}, 403},
      {{}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers.front());
    EXPECT_EQ(post_with_main("/api/action", body, c.headers).status, c.status);
    EXPECT_EQ(post_with_main("/api/pointer", R"({"action":"hide"})", c.headers).status, c.status);
  }
}

// A chunked body's trailer fields are not headers: a token sent only as a
// trailer authorises nothing, and a wrong one there spoils nothing.
TEST_F(ServerTest, TrailerFieldsNeverCountAsHeaders) {
  {
    auto lock = app->lock_main();
    app->config.control_token = "abc";
  }
  start();
  const std::string body = R"({"action":"set_section","index":3})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  auto request = [&](const std::string& fields, const std::string& trailer) {
    return "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" + fields +
           "\r\n" + size + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
  };
  struct Case {
    const char* what;
    std::string fields;
    std::string trailer;
    int status;
  };
  const Case cases[] = {
      {"the token only as a trailer", "", "X-Control-Token: abc\r\n", 403},
      {"a wrong header, the token as a trailer", "X-Control-Token: no\r\n", "X-Control-Token: abc\r\n", 403},
      {"the token as a header, a wrong one as a trailer", "X-Control-Token: abc\r\n", "X-Control-Token: no\r\n", 200},
      {"the token as a header, none as a trailer", "X-Control-Token: abc\r\n", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Received r = send_and_receive(connect_loopback(port), request(c.fields, c.trailer));
    EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 300);
  }
  EXPECT_EQ(engine->current_section(), 3u);
}

// What the server does not decode is refused before the body is read, and
// the connection ends: another coding before chunked 501; a list whose last
// coding is not a bare chunked, chunked twice, or a coding in HTTP/1.0, 400.
TEST_F(ServerTest, TransferCodingsItDoesNotDecodeAreRefusedAndClose) {
  start();
  const std::string body = R"({"action":"set_section","index":4})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunks = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  auto request = [&](const std::string& version, const std::string& fields) {
    return "POST /api/action " + version + "\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nConnection: close\r\n" + fields + "\r\n" + chunks;
  };
  struct Case {
    const char* version;
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\n", 200},
      {"HTTP/1.1", "Transfer-Encoding: CHUNKED\r\n", 200},
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: deflate,chunked\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: identity, chunked\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"HTTP/1.1", "Transfer-Encoding: chunked;x=1\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\n", 400},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.fields);
    Received r = send_and_receive(connect_loopback(port), request(c.version, c.fields));
    EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 300);
    if (c.status != 200) {
      EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes.substr(0, 300);
      EXPECT_TRUE(r.ended);
      EXPECT_FALSE(r.reset);
    }
  }
  std::vector<std::string_view> none;
  EXPECT_EQ(transfer_coding_refusal(none, true), std::nullopt);
  EXPECT_EQ(transfer_coding_refusal({" , chunked ,"}, false), std::nullopt);  // empty list elements are no codings
  EXPECT_EQ(transfer_coding_refusal({""}, false), Unserved::kMalformed);
  EXPECT_EQ(answer_for(Unserved::kUnknownCoding).status, 501u);
}

TEST_F(ServerTest, ForeignOriginAndRebindingHostAreRefused) {
  start();
  const std::string body = "{\"action\":\"set_section\",\"index\":2}";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(post_with_main("/api/action", body, {own}).status, 200);
  HttpResult foreign = post_with_main("/api/action", body, {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"ok\":false,\"msg\":\"控制口令不正确\"}");
  EXPECT_EQ(post(port, "/api/action", body, {"Origin: null"}).status, 403);

  // A rebinding page: its own name as Host, no Origin needed for a GET.
  HttpResult rebound = http(port, "GET", "/api/state", {"Host: evil.example:" + std::to_string(port)});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "{\"error\":\"forbidden\"}");
  EXPECT_EQ(post_with_main("/api/action", body, {"Host: evil.example", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(http(port, "GET", "/api/state", {"Host: localhost:" + std::to_string(port)}).status, 200);
  EXPECT_EQ(engine->calls(), (std::vector<std::string>{"set_current_section 2"}));
}

TEST(HostHeader, OnlyNamesOfThisMachinePass) {
  struct Case {
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5:9876", true}, {"192.168.1.5", true},       {"127.0.0.1", true},
      {"[::1]:9876", true},       {"[fe80::1]", true},         {"localhost", true},
      {"LOCALHOST:80", true},     {"studio", true},            {"Studio.local:9876", true},
      {"studio.example", false},  {"evil.example:9876", false}, {"192.168.1.5.nip.io", false},
      {"", false},                {"[::1", false},             {"localhost:abc", false},
      {"studio.local.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_header_allowed(c.host, "studio"), c.ok) << c.host;
  EXPECT_FALSE(host_header_allowed("studio", ""));
}

TEST_F(ServerTest, OversizedBodiesAre413) {
  start();
  std::string big(size_t{1} << 20, ' ');
  big += "{}";
  HttpResult r = post(port, "/api/action", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"ok\":false,\"msg\":\"请求体过大\"}");
  // Just under the cap still reaches the route.
  std::string fits = "{\"action\":\"x\"}" + std::string((size_t{1} << 20) - 20, ' ');
  EXPECT_EQ(post(port, "/api/action", fits).status, 400);
  // Recordings have a larger cap.
  std::string recording = "{\"cmd\":\"save\",\"sec\":0,\"actions\":[\"" + std::string(3 << 20, 'x') + "\"]}";
  HttpResult saved = post(port, "/api/mouserec", recording);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"ok\":true,\"msg\":\"已保存录制\"}");
}

TEST_F(ServerTest, EventStreamHeadIsExactAndFramesArriveInOrder) {
  start();
  SseReader a(port), b(port), c(port);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
      "X-Accel-Buffering: no\r\n\r\n";
  ASSERT_EQ(head.size(), 124u);
  for (SseReader* r : {&a, &b, &c}) ASSERT_TRUE(r->wait_for(head));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 3; }));
  std::string expected = head;
  for (int n = 0; n < 50; ++n) {
    std::string frame = "data: {\"n\":" + std::to_string(n) + "}\n\n";
    server->push_all(frame);
    expected += frame;
  }
  for (SseReader* r : {&a, &b, &c}) {
    ASSERT_TRUE(r->wait_for("data: {\"n\":49}\n\n"));
    EXPECT_EQ(r->data(), expected);  // nothing before the head, nothing between frames
  }
}

TEST_F(ServerTest, ClosedClientIsDroppedOthersStillReceive) {
  start();
  auto gone = std::make_unique<SseReader>(port);
  SseReader stays(port);
  ASSERT_TRUE(gone->wait_for("\r\n\r\n"));
  ASSERT_TRUE(stays.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 2; }));
  gone.reset();
  server->push_all("data: 1\n\n");
  server->push_all("data: 2\n\n");
  EXPECT_TRUE(stays.wait_for("data: 1\n\ndata: 2\n\n"));
  EXPECT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
}

TEST_F(ServerTest, StalledClientDoesNotDelayOthersAndIsDropped) {
  ServerOptions o = options();
  o.http.client_queue_limit = 256 * 1024;
  start(o);
  // A client that asks for the stream and never reads a byte.
  int stalled = connect_loopback(port);
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(stalled, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  SseReader reader(port);
  ASSERT_TRUE(reader.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 2; }));

  const std::string filler(32 * 1024, 'x');
  for (int n = 0; n < 200; ++n) {
    server->push_all("data: " + std::to_string(n) + filler + "\n\n");
    // The reading client gets every frame while the stalled one is full (how
    // soon is a figure: bench/lan_bench taps, beside a client that never reads).
    ASSERT_TRUE(reader.wait_for("data: " + std::to_string(n) + "x")) << n;
  }
  EXPECT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  // The hub went on serving requests too.
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);
  ::close(stalled);
}

TEST_F(ServerTest, AClientThatPausesReadingGetsEveryFrameWholeOnceItReadsAgain) {
  ServerOptions o = options();
  o.http.client_queue_limit = size_t{64} << 20;
  start(o);
  int paused = connect_loopback(port);
  send_all(paused, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  // More than the socket's buffers hold: the socket takes a part of one
  // frame, and the rest of it waits, ahead of the frames behind it.
  std::string expected;
  for (int n = 0; n < 40; ++n) {
    std::string frame = "data: " + std::to_string(n) + std::string(400'000 + n * 7, char('a' + n % 26)) + "\n\n";
    server->push_all(frame);
    expected += frame;
  }
  // The client reads only once its socket is full and the rest waits at the server.
  ASSERT_TRUE(eventually([&] {
    int end = server_end_of(paused), unsent = 0;
    return end >= 0 && ::ioctl(end, SIOCOUTQ, &unsent) == 0 && unsent > 0;
  }));
  std::string got;
  std::vector<char> buf(1 << 20);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t head_end = std::string::npos;
  while (std::chrono::steady_clock::now() < until) {
    if (head_end == std::string::npos) head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos && got.size() >= head_end + 4 + expected.size()) break;
    pollfd p{paused, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(paused, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
  }
  ::close(paused);
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(got.substr(head_end + 4) == expected) << got.size() - head_end - 4 << " bytes of " << expected.size();
  EXPECT_TRUE(eventually([&] { return server->event_stream_clients() == 0; }));
}

TEST_F(ServerTest, PingAfterThePeriod) {
  ServerOptions o = options();
  o.http.ping_period = std::chrono::milliseconds(100);
  start(o);
  SseReader a(port), b(port);
  EXPECT_TRUE(a.wait_for("\r\n\r\n: ping\n\n"));
  EXPECT_TRUE(b.wait_for("\r\n\r\n: ping\n\n: ping\n\n"));
}

TEST_F(ServerTest, RestartDisconnectsClientsAndServesAgain) {
  ServerOptions o = options();
  start(o);
  SseReader a(port);
  ASSERT_TRUE(a.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  auto again = server->start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, server->remote_url());
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(server->running());
  EXPECT_EQ(http(server->bound_port(), "GET", "/api/state").status, 200);
}

TEST_F(ServerTest, PortInUseLeavesNoServerRunning) {
  start();
  ServerOptions o = options();
  o.http.port = port;  // held by the first server
  WebServer second(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, o);
  auto r = second.start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("启动 HTTP 服务失败: ")) << r.error();
  EXPECT_FALSE(second.running());
  second.push_all("data: x\n\n");  // stopped: nothing happens
  second.broadcast_state();
}

// A program started by a plain fork and exec (not through the program's own
// spawn, which closes what a child does not need) outlives the server: the
// port is free for the next start all the same, and a closed connection is
// closed for its client.
TEST_F(ServerTest, AChildStartedMeanwhileHoldsNeitherThePortNorAConnection) {
  start();
  const uint16_t first_port = port;
  SseReader client(port);
  ASSERT_TRUE(client.wait_for("\r\n\r\n"));
  const std::string pid_file = (tmp / "child.pid").string();
  ASSERT_EQ(std::system(("sleep 30 & echo $! > '" + pid_file + "'").c_str()), 0);
  const pid_t child = std::stoi(velmora::testing::slurp(pid_file));
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(pid, SIGKILL); }
  } reaper{child};

  server->stop();
  EXPECT_TRUE(client.wait_closed()) << "the child kept the event stream open";
  ServerOptions o = options();
  o.http.port = first_port;
  start(o);
  EXPECT_EQ(port, first_port);
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);
}

TEST_F(ServerTest, BroadcastPushesTheDocumentOnlyWhileRunning) {
  WebServer stopped(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, options());
  stopped.broadcast_state();  // no server: nothing, no crash
  start();
  SseReader a(port);
  ASSERT_TRUE(a.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  server->broadcast_state();
  EXPECT_TRUE(a.wait_for("\r\n\r\ndata: " + server->build_state_json() + "\n\n"));
}

// A broadcast is the state as it was when broadcast_state was called (the
// text is written later, on the network thread), in order with the texts
// pushed around it.
TEST_F(ServerTest, BroadcastIsTheStateAtItsCallInOrderWithOtherPushes) {
  start();
  SseReader a(port);
  ASSERT_TRUE(a.wait_for("\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 1; }));
  std::string expected;
  for (bool muted : {false, true}) {
    {
      auto lock = app->lock_mic();
      app->mic_muted = muted;
    }
    const std::string doc = server->build_state_json();
    server->push_all("data: before\n\n");
    server->broadcast_state();
    {
      auto lock = app->lock_mic();
      app->mic_muted = !muted;  // changed after the call: not in its frame
    }
    server->push_all("data: after\n\n");
    expected += "data: before\n\ndata: " + doc + "\n\ndata: after\n\n";
  }
  ASSERT_TRUE(a.wait_for(expected));
  EXPECT_TRUE(a.data().ends_with(expected));
}

TEST(LanAddress, ScoresPickTheBestAddress) {
  struct Case {
    std::vector<Ipv4> in;
    std::string best;
  };
  const std::vector<Case> cases = {
      {{{192, 168, 1, 5}, {10, 0, 0, 7}}, "192.168.1.5"},
      {{{10, 0, 0, 7}, {192, 168, 1, 5}}, "192.168.1.5"},
      {{{172, 20, 0, 2}, {172, 16, 9, 9}}, "172.16.9.9"},
      {{{169, 254, 3, 4}, {127, 0, 0, 1}}, "127.0.0.1"},
      {{{127, 0, 0, 1}, {169, 254, 3, 4}}, "169.254.3.4"},
      {{{127, 0, 0, 1}}, "127.0.0.1"},
      {{}, "127.0.0.1"},
      {{{10, 211, 55, 2}, {198, 18, 0, 1}}, "10.211.55.2"},
      {{{198, 51, 100, 1}, {8, 8, 8, 8}}, "8.8.8.8"},
      {{{172, 32, 0, 1}, {10, 1, 2, 3}}, "10.1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_lan_address(c.in), c.best);
  EXPECT_FALSE(best_lan_address().empty());
}

// The watch lists the interfaces once and again only after a change notice;
// a socket pair stands for the system's change subscription.
TEST(LanAddress, WatchListsAgainOnlyAfterAChangeNotice) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  int listings = 0;
  std::string address = "192.168.1.5";
  LanAddressWatch watch(pair[0], [&] {
    ++listings;
    return address;
  });
  EXPECT_EQ(watch.get(), "192.168.1.5");
  EXPECT_EQ(watch.get(), "192.168.1.5");
  EXPECT_EQ(listings, 1);

  address = "10.0.0.7";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(pair[1], "x", 1), 1);  // one change, several notices
  EXPECT_EQ(watch.get(), "10.0.0.7");
  EXPECT_EQ(watch.get(), "10.0.0.7");
  EXPECT_EQ(listings, 2);

  // A broken subscription: every call lists, so no change goes unseen.
  ::close(pair[1]);
  address = "172.16.9.9";
  EXPECT_EQ(watch.get(), "172.16.9.9");
  EXPECT_EQ(watch.get(), "172.16.9.9");
  EXPECT_EQ(listings, 4);

  LanAddressWatch unsubscribed(-1, [&] {
    ++listings;
    return address;
  });
  (void)unsubscribed.get();
  (void)unsubscribed.get();
  EXPECT_EQ(listings, 6);

  // The system's own subscription gives what a listing gives.
  EXPECT_EQ(LanAddressWatch().get(), best_lan_address());
}

}  // namespace
}  // namespace velmora::web_server::testing
