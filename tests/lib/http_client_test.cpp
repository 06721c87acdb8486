// The core's HTTP client against the in-process mock server: what goes out
// on the wire, which bodies reach the sink, the address rule on every hop,
// broken answers, limits, cancellation and TLS with an extra CA file.
#include "lib/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fakes/mock_http_server.h"
#include "fakes/env_guard.h"
#include "fakes/operator_text.h"
#include "fakes/temp_dir.h"
#include "lib/endpoints.h"

namespace velmora::http {
namespace {

using testing::MockChunk;
using testing::MockHttpServer;
using testing::MockResponse;
using namespace std::chrono_literals;

// Records what the handlers were given. Chunks are kept apart as they came, but where a body is
// split depends on the transfer, so the tests compare all(), the joined text, and not the single
// pieces.
struct Collected {
  std::vector<std::string> chunks;
  std::vector<long> heads;
  std::string all() const {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
  }
};

// Builds handlers that hold `c` by reference, so the Collected must outlive the send() they are
// passed to. Both return ok(), which lets the transfer run on to its own end.
Handlers collecting(Collected& c) {
  Handlers h;
  h.on_head = [&c](const Response& r) {
    c.heads.push_back(r.status);
    return ok();
  };
  h.on_chunk = [&c](std::string_view chunk) {
    c.chunks.emplace_back(chunk);
    return ok();
  };
  return h;
}

// A 200 answer that closes after `body` although it announced `announced` bytes.
MockResponse cut_off(std::string body, uint64_t announced) {
  MockResponse cut = MockResponse::text(200, std::move(body));
  // The announced length must differ from the real one for the cut to be noticeable: "only part"
  // has 9 bytes, so with 100 announced the client is left 91 short.
  cut.content_length = announced;
  cut.close_early = true;
  return cut;
}

TEST(HttpClient, SendsMethodHeadersInOrderBodyAndRange) {
  MockHttpServer server;
  server.on("/upload", MockResponse::text(201, "made"));
  Request rq;
  rq.method = "POST";
  rq.url = server.url("/upload?x=1");
  rq.headers = {{"X-First", "1"}, {"Content-Type", "application/json"}, {"X-Last", "z"}};
  rq.body = R"({"a":1})";
  // A start without an end asks for everything from there on, so 1000 goes out as "bytes=1000-".
  rq.range_from = 1000;
  Collected c;
  Outcome o = send(rq, collecting(c));
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.response.status, 201);
  EXPECT_EQ(c.all(), "made");
  EXPECT_EQ(o.response.content_length, 4u);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/upload?x=1");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("Range"), "bytes=1000-");
  // libcurl can add "Expect: 100-continue" to uploads by itself, so its absence has to be checked
  // on the wire.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
  // The request also carries headers the caller did not list, such as Host. Only the three given
  // ones are picked out, so the comparison is about their relative order and nothing else.
  std::vector<std::string> order;
  for (const auto& [k, v] : reqs[0].headers)
    if (k.rfind("X-", 0) == 0 || k == "Content-Type") order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"X-First", "Content-Type", "X-Last"}));
}

// Only a 2xx body reaches the sink; redirects are followed and their bodies dropped.
TEST(HttpClient, OnlyTwoHundredsReachTheSink) {
  MockHttpServer server;
  // An empty `location` leaves the header out altogether, which makes /nowhere a 302 that cannot
  // be followed.
  auto redirect = [&](unsigned status, std::string location) {
    MockResponse r = MockResponse::text(status, "redirect body");
    if (!location.empty()) r.headers.push_back({"Location", location});
    return r;
  };
  server.on("/moved", redirect(302, "/final"));
  server.on("/final", MockResponse::text(200, "final body"));
  server.on("/nowhere", redirect(302, ""));
  server.on("/same", MockResponse::text(304, ""));
  server.on("/missing", MockResponse::text(404, "no such thing"));
  server.on("/loop", redirect(301, "/loop"));

  // `sink` is what the chunk handler must have received, `error_body` what the response must hold
  // instead. For each path at most one of the two is filled.
  struct Case {
    const char* path;
    long status;
    const char* sink;
    const char* error_body;
  };
  const Case cases[] = {
      {"/moved", 200, "final body", ""},
      {"/nowhere", 302, "", ""},
      {"/same", 304, "", ""},
      {"/missing", 404, "", "no such thing"},
      {"/loop", 301, "", ""},  // hops used up: the last 3xx is answered as it is
  };
  for (const Case& k : cases) {
    Collected c;
    Request rq;
    rq.url = server.url(k.path);
    Outcome o = send(rq, collecting(c));
    // ok() speaks of the transfer, not of the status: a 404 or an unfollowed 302 is still a
    // complete answer. Callers have to look at response.status themselves.
    ASSERT_TRUE(o.ok()) << k.path << ": " << o.error;
    EXPECT_EQ(o.response.status, k.status) << k.path;
    EXPECT_EQ(c.all(), k.sink) << k.path;
    // on_head follows the same rule as the sink. /moved passes through a 302 and then a 200, yet
    // the handler is called once, for the 200.
    EXPECT_EQ(c.heads.size(), k.status == 200 ? 1u : 0u) << k.path;
    // The 404 text is kept for the caller, while "redirect body" is found neither here nor in the
    // sink, even when the 3xx is the final answer.
    EXPECT_EQ(o.response.error_body, k.error_body) << k.path;
  }
}

TEST(HttpClient, AddressRuleHoldsForEveryHop) {
  MockHttpServer server;
  MockResponse away = MockResponse::text(302, "");
  away.headers.push_back({"Location", "http://example.com/x"});
  server.on("/away", away);
  MockResponse ftp = MockResponse::text(302, "");
  ftp.headers.push_back({"Location", "ftp://127.0.0.1/x"});
  server.on("/ftp", ftp);

  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", true},    {"http://localhost:1/", true},   {"http://[::1]:1/", true},
      {"http://127.8.9.10:1/", true},   {"https://example.com/", true},  {"http://example.com/", false},
      {"http://10.0.0.1/", false},      {"ftp://127.0.0.1/", false},     {"file:///etc/passwd", false},
      {"not an address", false},        {"http://[::2]/", false},
  };
  for (const Case& k : cases) EXPECT_EQ(url_allowed(k.url), k.allowed) << k.url;

  for (const char* path : {"/away", "/ftp"}) {
    Request rq;
    rq.url = server.url(path);
    Outcome o = send(rq);
    EXPECT_EQ(o.failure, Failure::kRefused) << path;
  }
  Request rq;
  rq.url = "http://example.com/never";
  EXPECT_EQ(send(rq).failure, Failure::kRefused);
}

TEST(HttpClient, HeaderWithControlCharactersIsRefusedBeforeSending) {
  MockHttpServer server;
  server.on("/k", MockResponse::text(200, "ok"));
  // A CR LF inside a value would start a header line of its own on the wire. The other values
  // cover a lone line feed at the end, a NUL and the DEL character. The NUL value needs its
  // explicit length 3, since a plain C string would end after "a".
  for (const std::string value : {std::string("Bearer sk-SECRET-1\r\nX-Evil: 1"), std::string("sk-SECRET-1\n"),
                                  std::string("a\0b", 3), std::string("a\x7f")}) {
    Request rq;
    rq.url = server.url("/k");
    rq.headers = {{"Authorization", value}};
    Outcome o = send(rq);
    EXPECT_EQ(o.failure, Failure::kRefused);
    // The error may say which header was wrong but must not quote its value, because the text can
    // end up in logs or on the screen.
    EXPECT_EQ(o.error.find("SECRET"), std::string::npos) << o.error;
  }
  // Checked once after all four values: a single request reaching the server would show that the
  // refusal came too late.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, CrossOriginRedirectDropsCredentials) {
  // Two servers on the same host differ by port, and that alone makes them different origins.
  MockHttpServer a, b;
  b.on("/land", MockResponse::text(200, "ok"));
  MockResponse hop = MockResponse::text(307, "");
  hop.headers.push_back({"Location", b.url("/land")});
  a.on("/go", hop);
  Request rq;
  rq.url = a.url("/go");
  // Authorization is dropped on the hop without any mark. X-Key is dropped because its third
  // member is true, and X-Plain, which lacks it, travels on.
  rq.headers = {{"Authorization", "Bearer secret"}, {"X-Key", "k", true}, {"X-Plain", "p"}};
  Outcome o = fetch(rq);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.response.body, "ok");
  ASSERT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(a.requests()[0].header("Authorization"), "Bearer secret");
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_FALSE(b.requests()[0].has_header("Authorization"));
  EXPECT_FALSE(b.requests()[0].has_header("X-Key"));
  EXPECT_EQ(b.requests()[0].header("X-Plain"), "p");
}

TEST(HttpClient, BrokenAnswersAreFailuresOfTheirStage) {
  MockHttpServer server;
  server.on("/cut", cut_off("only part", 100));
  server.on("/fine", MockResponse::text(200, "fine"));

  Collected c;
  Request rq;
  rq.url = server.url("/cut");
  Outcome o = send(rq, collecting(c));
  EXPECT_EQ(o.failure, Failure::kBody);
  EXPECT_FALSE(o.error.empty());
  // Bytes that arrived before the cut have already been handed to the sink. After kBody a caller
  // must therefore treat what it collected as partial.
  EXPECT_EQ(c.all(), "only part");

  // Nothing listens on the port any more.
  uint16_t port;
  {
    // Starting a server and destroying it at the end of the block yields a real port number that
    // has just been given up.
    MockHttpServer gone;
    port = gone.port();
  }
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  o = send(rq);
  EXPECT_EQ(o.failure, Failure::kSend);
  // Status 0 means that no response head was ever received.
  EXPECT_EQ(o.response.status, 0);
  EXPECT_FALSE(o.request_sent) << "no connection, so nothing could have been acted on";

  // A sink that refuses ends the transfer with its own text.
  Handlers refusing;
  refusing.on_chunk = [](std::string_view) -> Status { return fail("disk full"); };
  rq.url = server.url("/fine");
  o = send(rq, refusing);
  EXPECT_EQ(o.failure, Failure::kHandler);
  EXPECT_EQ(o.error, "disk full");

  rq.url = server.url("/fine");
  // The limit is 3 bytes and "fine" has 4. Going over it counts as kHandler, and the body is left
  // empty, not cut to "fin".
  o = fetch(rq, 3);
  EXPECT_EQ(o.failure, Failure::kHandler);
  EXPECT_EQ(o.response.body, "");
}

TEST(HttpClient, StallLimitAndCancellation) {
  MockHttpServer server;
  MockResponse slow;
  slow.chunks = {{"a", 0ms}, {"b", 60s}};  // "b" never within the case; the delay ends with the server
  server.on("/slow", slow);

  Request rq;
  rq.url = server.url("/slow");
  // Less than 100 bytes per second for one second ends the transfer. The head and "a" have arrived
  // by then, so the failure belongs to the body stage and not to sending.
  rq.stall_bytes_per_second = 100;
  rq.stall_seconds = 1;
  Outcome o = send(rq);
  EXPECT_EQ(o.failure, Failure::kBody) << o.error;

  std::stop_source stop;
  Request rc;
  rc.url = server.url("/slow");
  rc.cancel = stop.get_token();
  Handlers h;
  // The handler itself returns ok(), so the end must come from the token and be reported as
  // kCancelled, not kHandler. It also has to be noticed while the server stays silent, as no
  // further chunk is due for a minute.
  h.on_chunk = [&](std::string_view) {
    stop.request_stop();
    return ok();
  };
  o = send(rc, h);
  EXPECT_EQ(o.failure, Failure::kCancelled);
}

TEST(HttpClient, TlsTrustsTheExtraCaFileOnly) {
  MockHttpServer server(MockHttpServer::Options{true});
  server.on("/secure", MockResponse::text(200, "sealed"));
  Request rq;
  rq.url = server.url("/secure");

  testing::EnvGuard env;
  // Cleared first, so that a value from the surrounding shell cannot make the mock server's
  // certificate known.
  env.set("VELMORA_CA_FILE", nullptr);
  Outcome o = fetch(rq);
  EXPECT_EQ(o.failure, Failure::kSend) << "an unknown certificate must be refused";

  // The same Request now succeeds, so the variable must be read for each request and not once at
  // start.
  env.set("VELMORA_CA_FILE", server.ca_file().string());
  o = fetch(rq);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.response.body, "sealed");

  // The variable still names the right CA file here. A request whose own extra_ca_file cannot be
  // read must fail all the same and not quietly fall back to it.
  rq.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(fetch(rq).ok());
}

TEST(HttpClient, ReasonPhrasesAndEncoding) {
  EXPECT_EQ(status_text(404), "HTTP 404 Not Found");
  EXPECT_EQ(status_text(416), "HTTP 416 Range Not Satisfiable");
  EXPECT_EQ(status_text(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(status_text(599), "HTTP 599 <unknown status code>");
  // Encoding works on UTF-8 bytes, so "ü" becomes %C3%BC. The slash is encoded too, which makes
  // this fit for a single path segment and not for a whole path.
  EXPECT_EQ(percent_encode("a b/ü%.mp3"), "a%20b%2F%C3%BC%25.mp3");
}

TEST(HttpClient, BodiesFromFilesAndDownloadsToFiles) {
  testing::TempDir tmp;
  MockHttpServer server;
  const std::string body(300000, 'z');
  testing::write(tmp / "body.bin", body);
  // A 307 keeps the method: the file is sent again whole; no form type is added.
  MockResponse moved = MockResponse::text(307, "");
  moved.headers = {{"Location", "/final"}};
  server.on("/start", moved);
  server.on("/final", MockResponse::text(200, "done"));
  Request rq;
  rq.method = "POST";
  rq.url = server.url("/start");
  rq.body_file = tmp / "body.bin";
  Outcome o = fetch(rq);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.response.body, "done");
  auto reqs = server.requests();
  // One request at /start and one at /final, each with all 300000 bytes: the file has to be read
  // from its beginning again for the second hop.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body.size(), body.size()) << r.target;
    EXPECT_FALSE(r.has_header("Content-Type")) << r.target;
    EXPECT_FALSE(r.has_header("Expect")) << r.target;
  }
  rq.body_file = tmp / "missing.bin";
  EXPECT_EQ(send(rq).failure, Failure::kSend);

  // `cap` is the size limit given to fetch_to_file, and `kept` says whether the destination may
  // exist afterwards. Of the five answers only the complete 200 within its cap leaves a file.
  struct Case {
    const char* label;
    MockResponse answer;
    uint64_t cap;
    bool kept;
  };
  MockResponse cut = MockResponse::text(200, "abc");
  cut.content_length = 10;
  cut.close_early = true;
  MockResponse big;
  // Without an announced length the limit of 1000 can only be hit by counting while the bytes come
  // in. The case before it announces 200 bytes against a cap of 100.
  big.filler_bytes = 5000;
  big.no_content_length = true;
  const std::vector<Case> cases = {
      {"whole", MockResponse::text(200, "abc"), 100, true},
      {"not found", MockResponse::text(404, "abc"), 100, false},
      {"cut off", cut, 100, false},
      {"announced above the cap", MockResponse::text(200, std::string(200, 'a')), 100, false},
      {"streamed above the cap", big, 1000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    server.on("/dl", c.answer);
    // Each case writes to a new name (dl0, dl1 and so on), so a file kept by an earlier case
    // cannot be taken for one left by a later one.
    const auto dest = tmp / ("dl" + std::to_string(n++));
    Request get;
    get.url = server.url("/dl");
    Outcome d = fetch_to_file(get, dest, c.cap);
    EXPECT_EQ(std::filesystem::exists(dest), c.kept) << c.label;
    if (c.kept) EXPECT_EQ(testing::slurp(dest), "abc");
  }
}

// A text for the operator: Chinese, says what to do, no bare English outside
// the brackets, and the client's own words kept inside them.
void expect_operator_text(const std::string& text, const std::string& words) {
  EXPECT_TRUE(testing::has_cjk(text)) << text;
  EXPECT_NE(text.find("请"), std::string::npos) << "says what to do: " << text;
  EXPECT_FALSE(testing::has_english_word(testing::outside_brackets(text))) << text;
  // The words must stand unchanged between full-width brackets. Empty `words` skips this check,
  // for outcomes that have no English detail to show.
  if (!words.empty()) EXPECT_NE(text.find("（" + words + "）"), std::string::npos) << text;
}

TEST(HttpFailureText, EveryCodeAndFaultIsToldInChineseWithWhatToDo) {
  const std::string words = "Couldn't connect to server: Failed to connect to 127.0.0.1 port 1";
  // 120 codes in two stages make 240 texts. A code without a sentence of its own must still fall
  // back to a Chinese one that says what to do.
  for (Failure kind : {Failure::kSend, Failure::kBody}) {
    for (int code = 1; code <= 120; ++code) {  // every code libcurl has, and some it may gain
      SCOPED_TRACE(code);
      Outcome o;
      o.failure = kind;
      o.curl_code = code;
      o.error = words;
      expect_operator_text(failure_reason_text(o), words);
    }
  }
  // `says` is a piece the text must contain, so that each fault is recognised by its own wording
  // and not just by some general sentence.
  struct Case {
    Fault fault;
    Failure kind;
    std::string error;
    std::string says;
  };
  const Case cases[] = {
      {Fault::kNoLibrary, Failure::kSend, "无法加载 libcurl（libcurl.so.4: cannot open shared object file）", "网络组件"},
      {Fault::kBadAddress, Failure::kRefused, "invalid address: not an address", "服务地址"},
      {Fault::kPlainHttp, Failure::kRefused, "plain http is allowed only to this computer: http://example.com/",
       "加密"},
      {Fault::kBadScheme, Failure::kRefused, "unsupported address scheme: ftp", "开头"},
      {Fault::kBadHeader, Failure::kRefused, "header Authorization holds a control character or is malformed", "字符"},
      {Fault::kUploadFile, Failure::kSend, "读不了要上传的文件：它不是一个普通文件，请选一个普通文件后再试", "上传"},
      {Fault::kTooLarge, Failure::kHandler, "response body too large", "太大"},
      {Fault::kShortBody, Failure::kBody, "response body shorter than announced", "断开"},
      {Fault::kNone, Failure::kRefused, "a refusal of tomorrow", "不被允许"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome o;
    o.failure = c.kind;
    o.fault = c.fault;
    o.error = c.error;
    const std::string text = failure_reason_text(o);
    // An error that is already Chinese need not be repeated in brackets, so no words are demanded
    // for it. An English one has to appear there in full.
    expect_operator_text(text, testing::has_cjk(c.error) ? "" : c.error);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }

  Outcome cancelled;
  cancelled.failure = Failure::kCancelled;
  cancelled.error = "cancelled";
  expect_operator_text(failure_reason_text(cancelled), "");
  Outcome handler;  // a handler's own text is the caller's, told as it is
  handler.failure = Failure::kHandler;
  handler.error = "写文件失败：磁盘已满";
  EXPECT_EQ(failure_reason_text(handler), handler.error);
  // An Outcome without a failure gives an empty text, so there is no message to show for it.
  EXPECT_EQ(failure_reason_text(Outcome{}), "");
}

// The outcomes the client really gives name their cause: the text tells a
// refused connection from a broken download, a certificate, a limit.
TEST(HttpFailureText, RealFailuresNameTheirCause) {
  testing::TempDir tmp;
  MockHttpServer server;
  server.on("/cut", cut_off("only part", 100));
  server.on("/fine", MockResponse::text(200, "fine"));
  MockResponse slow;
  slow.chunks = {{"a", 0ms}, {"b", 60s}};  // "b" never within the case; the delay ends with the server
  server.on("/slow", slow);
  MockHttpServer tls(MockHttpServer::Options{true});
  tls.on("/secure", MockResponse::text(200, "sealed"));
  uint16_t gone_port;
  {
    MockHttpServer gone;
    gone_port = gone.port();
  }
  testing::EnvGuard env;
  // Keeps the certificate of `tls` unknown, which the "unknown certificate" case depends on.
  env.set("VELMORA_CA_FILE", nullptr);

  struct Case {
    const char* label;
    // A closure, so each request is made inside the loop under its own trace label. The closures
    // refer to the servers and `tmp` by reference, so those must be declared before `cases` and
    // stay alive until the loop ends.
    std::function<Outcome()> run;
    Failure kind;
    std::string says;
  };
  auto get = [](std::string url) {
    Request rq;
    rq.url = std::move(url);
    return rq;
  };
  const std::vector<Case> cases = {
      {"nothing listens", [&] { return send(get("http://127.0.0.1:" + std::to_string(gone_port) + "/")); },
       Failure::kSend, "连不上服务器"},
      {"cut off", [&] { return send(get(server.url("/cut"))); }, Failure::kBody, "下载中途断开了"},
      {"stalled",
       [&] {
         Request rq = get(server.url("/slow"));
         rq.stall_bytes_per_second = 100;
         rq.stall_seconds = 1;
         return send(rq);
       },
       Failure::kBody, "等待时限"},
      {"unknown certificate", [&] { return fetch(get(tls.url("/secure"))); }, Failure::kSend, "证书"},
      {"missing extra CA file",
       [&] {
         Request rq = get(tls.url("/secure"));
         rq.extra_ca_file = (tmp / "无此证书.pem").string();
         return fetch(rq);
       },
       Failure::kSend, "证书"},
      {"body above the limit", [&] { return fetch(get(server.url("/fine")), 3); }, Failure::kHandler, "太大"},
      {"file above the limit", [&] { return fetch_to_file(get(server.url("/fine")), tmp / "big", 3); },
       Failure::kHandler, "太大"},
      {"plain http elsewhere", [&] { return send(get("http://example.com/")); }, Failure::kRefused, "加密"},
      {"no address", [&] { return send(get("没有地址")); }, Failure::kRefused, "服务地址"},
      {"header with a line break",
       [&] {
         Request rq = get(server.url("/fine"));
         rq.headers = {{"Authorization", "Bearer 令牌\r\nX: 1"}};
         return send(rq);
       },
       Failure::kRefused, "字符"},
      {"upload file missing",
       [&] {
         Request rq = get(server.url("/fine"));
         rq.method = "POST";
         rq.body_file = tmp / "不在了.bin";
         return send(rq);
       },
       Failure::kSend, "读不了要上传的文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = c.run();
    ASSERT_EQ(o.failure, c.kind) << o.error;
    // With no Fault set, libcurl's code is all that is left to tell the causes within a stage
    // apart, so it must not be lost on the way into the Outcome.
    if (c.kind == Failure::kSend || c.kind == Failure::kBody) {
      if (o.fault == Fault::kNone) EXPECT_NE(o.curl_code, 0) << "libcurl's code is kept";
    }
    const std::string text = failure_reason_text(o);
    expect_operator_text(text, testing::has_cjk(o.error) ? "" : o.error);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

TEST(Endpoints, ReadTheEnvironmentAtEveryCall) {
  testing::EnvGuard env;
  env.set("VELMORA_DOWNLOAD_SERVER", nullptr);
  env.set("VELMORA_FFMPEG_URL", nullptr);
  EXPECT_EQ(endpoints::sfx_base_url(), "");
  EXPECT_FALSE(endpoints::ffmpeg_download().configured());
  // The spaces and the final slash are trimmed before the path is added. Otherwise the result
  // would hold a blank or a double slash before "download".
  env.set("VELMORA_DOWNLOAD_SERVER", " http://127.0.0.1:9/ ");
  env.set("VELMORA_FFMPEG_URL", "http://127.0.0.1:9/ffmpeg");
  env.set("VELMORA_FFMPEG_SHA256", "ABCDEF");
  EXPECT_EQ(endpoints::sfx_base_url(), "http://127.0.0.1:9/download/sfx");
  EXPECT_TRUE(endpoints::ffmpeg_download().configured());
  // The checksum is lowered to small letters, so "ABCDEF" from the environment can be compared
  // with a lowercase digest.
  EXPECT_EQ(endpoints::ffmpeg_download().sha256, "abcdef");
  // VELMORA_FFPROBE_URL is left as the environment has it, so the check is conditional: while it
  // is unset, ffprobe must not count as configured merely because the ffmpeg address is.
  EXPECT_FALSE(endpoints::ffprobe_download().configured() && std::getenv("VELMORA_FFPROBE_URL") == nullptr);
  env.set("VELMORA_SERVICE_URL", nullptr);
  EXPECT_EQ(endpoints::service_url(), "");  // no built-in address of a host the project does not run
  // Both trailing slashes go, not just one.
  env.set("VELMORA_SERVICE_URL", " http://127.0.0.1:9// ");
  EXPECT_EQ(endpoints::service_url(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace velmora::http

namespace velmora::http {
namespace {

// A session keeps one handle between requests; each request still starts from
// the defaults (no header, body or limit of the last one leaks into the next),
// and plain http to a LAN host passes only with the flag set.
TEST(HttpSession, RequestsAreIndependentAndPlainHttpNeedsTheFlag) {
  testing::MockHttpServer server;
  server.on("/a", testing::MockResponse::text(200, "A"));
  server.on("/b", testing::MockResponse::text(404, "missing"));
  Session session;
  Request first;
  first.method = "POST";
  first.url = server.url("/a");
  first.body = "{\"x\":1}";
  first.headers.push_back({"X-Control-Token", "t1", true});
  Outcome a = session.fetch(first);
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.response.body, "A");
  Request second;
  second.url = server.url("/b");
  Outcome b = session.fetch(second);
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.response.status, 404);
  EXPECT_EQ(b.response.error_body, "missing");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request sets no method, so it must go out as a GET although the same handle has
  // just sent a POST.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_TRUE(reqs[1].body.empty());
  EXPECT_FALSE(reqs[1].has_header("X-Control-Token"));

  Request lan;
  lan.url = "http://192.0.2.1:9/api/state";  // TEST-NET: never answers
  // Short limits keep the attempt below brief, since nothing will answer the connection.
  lan.connect_timeout = std::chrono::milliseconds(200);
  lan.total_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(session.fetch(lan).failure, Failure::kRefused);
  // Only the flag changes between the two calls. The failure moves from kRefused to kSend, which
  // shows that the address now passes the rule and a connection is tried.
  lan.plain_http_any_host = true;
  Outcome sent = session.fetch(lan);
  EXPECT_EQ(sent.failure, Failure::kSend) << sent.error;
  EXPECT_FALSE(sent.request_sent) << "no connection was made";

  // A listener whose program never reads (stopped): its kernel takes the
  // connection and the request, which may yet be acted on.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one. getsockname() then reads back which
  // it was, for the URL.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Listening is enough for the kernel to complete connections. accept() is not called, so no
  // answer can come and the 300 ms total limit ends the request.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  Request held;
  held.method = "POST";
  held.body = "{}";
  held.url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/api/action";
  held.total_timeout = std::chrono::milliseconds(300);
  Outcome unanswered = session.fetch(held);
  ::close(silent);
  EXPECT_EQ(unanswered.failure, Failure::kSend) << unanswered.error;
  // This separates the case from the failed connection above, though both are kSend. When it is
  // true, repeating the POST could carry out the action twice.
  EXPECT_TRUE(unanswered.request_sent);
}

}  // namespace
}  // namespace velmora::http
