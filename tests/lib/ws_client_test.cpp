// The core's websocket client against the in-process Beast mock: what the
// handshake carries, messages both ways, how each way of ending is told apart,
// deadlines, cancellation, the address and header refusals, and TLS through
// the extra CA setting.
#include "lib/ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fakes/env_guard.h"
#include "fakes/eventually.h"
#include "fakes/mock_ws_server.h"
#include "fakes/thread_wait.h"
#include "lib/header_value.h"

namespace velmora::ws {
namespace {

using testing::MockWsReply;
using testing::MockWsScript;
using testing::MockWsServer;
using namespace std::chrono_literals;

Options options_for(const std::string& url, std::vector<http::Header> headers = {}) {
  Options o;
  o.url = url;
  o.headers = std::move(headers);
  o.connect_timeout = 60s;  // a bound only a fault reaches (a TLS handshake under a sanitizer on a busy machine)
  return o;
}

TEST(WsClient, HandshakeCarriesHeadersInOrderAndMessagesFlowBothWays) {
  MockWsServer server;
  MockWsScript script;
  script.after_messages = 2;
  script.replies = {MockWsReply::ping(), MockWsReply::text("turn"), MockWsReply::binary(std::string("\0\x01\xff", 3))};
  server.on(script);

  Client client;
  const std::vector<http::Header> headers = {
      {"Pragma", "no-cache"}, {"Origin", "chrome-extension://abc"}, {"User-Agent", "Velmora/1"}, {"X-Two", "2"}};
  Outcome o = client.connect(options_for(server.url("/path/v1?token=A1&id=b2"), headers));
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(client.handshake_response().status, 101);
  ASSERT_TRUE(client.send_text("hello").ok());
  ASSERT_TRUE(client.send_binary(std::string("\x00\x02zz", 4)).ok());

  Message m;
  ASSERT_TRUE(client.read(m, 60s).ok());  // the ping before it is answered inside read()
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, "turn");
  ASSERT_TRUE(client.read(m, 60s).ok());
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data, std::string("\0\x01\xff", 3));
  EXPECT_TRUE(client.close().ok());
  EXPECT_FALSE(client.is_open());

  ASSERT_TRUE(server.wait_finished());
  auto c = server.connections().at(0);
  EXPECT_EQ(c.target, "/path/v1?token=A1&id=b2");
  ASSERT_EQ(c.received.size(), 2u);
  EXPECT_FALSE(c.received[0].binary);
  EXPECT_EQ(c.received[0].data, "hello");
  EXPECT_TRUE(c.received[1].binary);
  EXPECT_EQ(c.received[1].data, std::string("\x00\x02zz", 4));
  EXPECT_TRUE(c.client_closed);
  // Ours come after the upgrade fields, in our order; User-Agent appears once, ours.
  std::vector<std::string> names;
  for (const auto& [k, v] : c.headers) names.push_back(k);
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Sec-WebSocket-Key"), pos("Pragma"));
  EXPECT_LT(pos("Pragma"), pos("Origin"));
  EXPECT_LT(pos("Origin"), pos("User-Agent"));
  EXPECT_LT(pos("User-Agent"), pos("X-Two"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 1);
  EXPECT_EQ(c.header("user-agent"), "Velmora/1");
  EXPECT_EQ(c.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(WsClient, RefusedUpgradeIsAStatusWithItsBody) {
  MockWsServer server;
  server.on({.status = 403, .body = "signature rejected"});
  Client client;
  Outcome o = client.connect(options_for(server.url()));
  EXPECT_EQ(o.failure, Failure::kHandshake);
  EXPECT_EQ(o.status, 403);
  EXPECT_NE(o.error.find("403"), std::string::npos) << o.error;
  EXPECT_EQ(client.handshake_response().body, "signature rejected");
  EXPECT_FALSE(client.is_open());
}

// How a read ends once the server stops talking.
TEST(WsClient, EachWayOfEndingIsToldApart) {
  struct Case {
    const char* name;
    std::vector<MockWsReply> replies;
    Failure failure;
    uint16_t close_code;
    // The limit of the read after "a": short only where reaching it is the
    // case; the other endings come from the server, whatever the limit.
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"close frame", {MockWsReply::text("a"), MockWsReply::close(4001, "bye")}, Failure::kPeerClosed, 4001, 60s},
      {"dropped without close", {MockWsReply::text("a"), MockWsReply::drop()}, Failure::kEnded, 0, 60s},
      {"silence", {MockWsReply::text("a")}, Failure::kTimeout, 0, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockWsServer server;
    server.on({.replies = c.replies});
    Client client;
    ASSERT_TRUE(client.connect(options_for(server.url())).ok());
    Message m;
    ASSERT_TRUE(client.read(m, 60s).ok());
    EXPECT_EQ(m.data, "a");
    const auto start = std::chrono::steady_clock::now();
    Outcome o = client.read(m, c.limit);
    EXPECT_EQ(o.failure, c.failure) << o.error;
    EXPECT_EQ(o.close_code, c.close_code);
    if (c.failure == Failure::kPeerClosed) {
      EXPECT_EQ(o.close_reason, "bye");
    }
    if (c.failure == Failure::kTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.limit - 10ms);  // load only lengthens it
    }
    EXPECT_FALSE(client.is_open());
    EXPECT_FALSE(client.send_text("late").ok());

    // The same ending under run_duplex; the callback sets the limit for the
    // waits after "a" from 10 min to the row's: a silence that waited out the
    // first limit would take ten minutes, which only a fault reaches.
    Client duplex;
    ASSERT_TRUE(duplex.connect(options_for(server.url())).ok());
    DuplexOptions d;
    d.read_timeout = 10min;
    std::vector<std::string> got;
    d.on_message = [&](const Message& in, Duplex& link) {
      got.push_back(in.data);
      link.set_read_timeout(c.limit);
    };
    const auto duplex_start = std::chrono::steady_clock::now();
    o = duplex.run_duplex(d);
    EXPECT_EQ(o.failure, c.failure) << o.error;
    EXPECT_EQ(o.close_code, c.close_code);
    EXPECT_LT(std::chrono::steady_clock::now() - duplex_start, 5min);
    EXPECT_EQ(got, std::vector<std::string>{"a"});
    EXPECT_FALSE(duplex.is_open());
  }
}

// Four messages 1 s apart, each read with a limit of 3.5 s: a limit counted
// from the first read would end before the fourth; counted afresh, each read
// has 2.5 s to spare.
TEST(WsClient, TheReadLimitCountsAfreshForEveryMessage) {
  MockWsServer server;
  server.on({.replies = {MockWsReply::text("1", 1s), MockWsReply::text("2", 1s), MockWsReply::text("3", 1s),
                         MockWsReply::text("4", 1s)}});
  Client client;
  ASSERT_TRUE(client.connect(options_for(server.url())).ok());
  Message m;
  for (const char* want : {"1", "2", "3", "4"}) {
    Outcome o = client.read(m, 3500ms);
    ASSERT_TRUE(o.ok()) << o.error;
    EXPECT_EQ(m.data, want);
  }
}

TEST(WsClient, CancelEndsAWaitingReadAndEveryLaterCall) {
  MockWsServer server;
  Client client;
  std::stop_source stop;
  Options o = options_for(server.url());
  o.cancel = stop.get_token();
  ASSERT_TRUE(client.connect(o).ok());
  // The stop comes once the read waits for the server (a stop before the read
  // is the already-stopped path, the later calls below).
  const pid_t reader = testing::this_thread_id();
  std::jthread canceller([&] {
    if (testing::eventually([&] { return testing::waiting_for_descriptors(reader); })) stop.request_stop();
  });
  Message m;
  // Only a read the stop does not end waits out this bound, and then fails as a timeout.
  EXPECT_EQ(client.read(m, 60s).failure, Failure::kCancelled);
  canceller.join();
  EXPECT_EQ(client.send_text("x").failure, Failure::kCancelled);
}

// Far more than the socket buffers hold (the mock's receive buffer is kept
// small), so a writer that is not read from stalls for sure.
constexpr size_t kBlobBytes = 256 * 1024;
constexpr size_t kBlobs = 96;  // 24 MiB

std::string blob(size_t i) {
  std::string b(kBlobBytes, static_cast<char>('a' + i % 26));
  b.replace(0, std::to_string(i).size(), std::to_string(i));
  return b;
}

TEST(WsClientDuplex, MessagesArrivingDuringTheUploadAreDeliveredInOrderAtOnce) {
  MockWsServer server({.receive_buffer_bytes = 64 * 1024});
  MockWsScript script;
  // The service answers the first message three times over, then stops reading
  // for a while: our upload is then blocked, but the answers must come through.
  script.on_message = [](const testing::MockWsMessage&, size_t index) {
    if (index == 0)
      return std::vector<MockWsReply>{MockWsReply::text("r0"), MockWsReply::ping(), MockWsReply::text("r1"),
                                      MockWsReply::binary(std::string(kBlobBytes, 'z')), MockWsReply::pause(300ms)};
    if (index == kBlobs) return std::vector<MockWsReply>{MockWsReply::text("done")};
    return std::vector<MockWsReply>{};
  };
  server.on(script);
  Client client;
  ASSERT_TRUE(client.connect(options_for(server.url())).ok());

  std::vector<std::string> got;
  std::vector<size_t> queued_then;
  DuplexOptions d;
  // Far above what the exchange takes anywhere (a sanitized build on a busy
  // machine moves the 24 MiB slowly): the case is about order, not speed.
  d.read_timeout = 120s;
  d.write_timeout = 120s;
  d.on_start = [](Duplex& link) {
    for (size_t i = 0; i < kBlobs; ++i) link.send_binary(blob(i));
  };
  d.on_message = [&](const Message& m, Duplex& link) {
    got.push_back(m.binary ? "binary " + std::to_string(m.data.size()) : m.data);
    queued_then.push_back(link.queued());
    if (m.data == "r1") link.send_text("last");  // queued behind the upload
    if (m.data == "done") link.close();
  };
  Outcome o = client.run_duplex(d);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(got, (std::vector<std::string>{"r0", "r1", "binary " + std::to_string(kBlobBytes), "done"}));
  ASSERT_EQ(queued_then.size(), 4u);
  // The first three came while the upload was still far from done.
  for (size_t i = 0; i < 3; ++i) EXPECT_GT(queued_then[i], kBlobs / 4) << i;

  ASSERT_TRUE(server.wait_finished());
  const auto c = server.connections().at(0);
  ASSERT_EQ(c.received.size(), kBlobs + 1);
  for (size_t i = 0; i < kBlobs; ++i) ASSERT_EQ(c.received[i].data, blob(i)) << i;
  EXPECT_EQ(c.received[kBlobs].data, "last");
  EXPECT_TRUE(c.client_closed);
}

// A server that stops reading (and says nothing) holds the writer: the write
// limit ends the run, or a stop request from another thread does, and both
// loops are over when run_duplex returns.
TEST(WsClientDuplex, AStalledUploadEndsAtItsLimitOrOnCancel) {
  struct Case {
    const char* name;
    std::chrono::milliseconds write_timeout;
    bool cancel;
    Failure failure;
    const char* error;
  };
  // The read limit and the cancel case's write limit are bounds only a fault
  // reaches. The write limit's own row may end before "got it" is read (a
  // server slow to answer is a stalled one until it answers).
  const std::vector<Case> cases = {
      {"write limit", 1s, false, Failure::kTimeout, "sending timed out"},
      {"cancel from another thread", 60s, true, Failure::kCancelled, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockWsServer server({.receive_buffer_bytes = 64 * 1024});
    MockWsScript script;
    script.on_message = [](const testing::MockWsMessage&, size_t index) {
      return index == 0 ? std::vector<MockWsReply>{MockWsReply::text("got it"), MockWsReply::stall()}
                        : std::vector<MockWsReply>{};
    };
    server.on(script);
    std::stop_source stop;
    Options opts = options_for(server.url());
    opts.cancel = stop.get_token();
    Client client;
    ASSERT_TRUE(client.connect(opts).ok());
    std::vector<std::string> got;
    DuplexOptions d;
    d.read_timeout = 60s;
    d.write_timeout = c.write_timeout;
    d.on_start = [](Duplex& link) {
      link.send_text("hello");
      for (size_t i = 0; i < kBlobs; ++i) link.send_binary(blob(i));
    };
    std::atomic<bool> answered{false};
    d.on_message = [&](const Message& m, Duplex&) {
      got.push_back(m.data);
      answered = true;
    };
    // The stop comes once the server answered and stopped reading, and the
    // run waits with its upload held.
    const pid_t runner = testing::this_thread_id();
    std::jthread canceller;
    if (c.cancel)
      canceller = std::jthread([&] {
        if (testing::eventually([&] { return answered && testing::waiting_for_descriptors(runner); }))
          stop.request_stop();
      });
    Outcome o = client.run_duplex(d);
    EXPECT_EQ(o.failure, c.failure) << o.error;
    EXPECT_EQ(o.error, c.error);
    if (c.cancel)
      EXPECT_EQ(got, std::vector<std::string>{"got it"});
    else
      EXPECT_LE(got.size(), 1u);
    EXPECT_FALSE(client.is_open());
    EXPECT_FALSE(client.send_text("late").ok());
    ASSERT_TRUE(server.wait_finished());  // our side cut the connection
  }
}

TEST(WsClient, AddressesAndHeadersAreCheckedBeforeConnecting) {
  MockWsServer server;
  const std::string local = server.url("/x");
  struct Case {
    std::string url;
    std::vector<http::Header> headers;
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"ws://example.com/socket", {}, Failure::kRefused},
      {"ws://10.0.0.1:80/", {}, Failure::kRefused},
      {"http://127.0.0.1/", {}, Failure::kInvalid},
      {"ws://user@127.0.0.1/", {}, Failure::kInvalid},
      {"ws://127.0.0.1:99999/", {}, Failure::kInvalid},
      {"ws://127.0.0.1/a b", {}, Failure::kInvalid},
      {local, {{"Authorization", "Bearer sk-1\r\nX-Injected: 1"}}, Failure::kRefused},
      {local, {{"X-Key", "abc\n"}}, Failure::kRefused},
      {local, {{"X-Key", std::string("a\0b", 3)}}, Failure::kRefused},
      {local, {{"Bad Name", "v"}}, Failure::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Client client;
    Outcome o = client.connect(options_for(c.url, c.headers));
    EXPECT_EQ(o.failure, c.failure) << o.error;
    EXPECT_EQ(o.error.find("sk-1"), std::string::npos);
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(WsClient, AddressPieces) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"wss://Speech.Example.com/consumer/v1?a=1", true, "speech.example.com", 443, "/consumer/v1?a=1"},
      {"ws://127.0.0.1:8080", false, "127.0.0.1", 8080, "/"},
      {"ws://[::1]:9/p", false, "::1", 9, "/p"},
      {"WSS://h?q=1", true, "h", 443, "/?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = parse_address(c.url);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->target, c.target);
  }
}

TEST(WsClient, TlsIsTrustedThroughTheCaSettingAndRefusedWithoutIt) {
  MockWsServer server({.tls = true});
  server.on({.replies = {MockWsReply::text("secure")}});
  {
    testing::EnvGuard env("VELMORA_CA_FILE", server.ca_file().c_str());
    for (const std::string url : {server.url("/t"), "wss://localhost:" + std::to_string(server.port()) + "/t"}) {
      SCOPED_TRACE(url);
      Client client;
      Outcome o = client.connect(options_for(url));
      ASSERT_TRUE(o.ok()) << o.error;
      Message m;
      ASSERT_TRUE(client.read(m, 60s).ok());
      EXPECT_EQ(m.data, "secure");
    }
  }
  testing::EnvGuard env("VELMORA_CA_FILE", nullptr);
  Client client;
  Outcome o = client.connect(options_for(server.url("/t")));
  EXPECT_EQ(o.failure, Failure::kConnect) << o.error;
  ASSERT_TRUE(server.wait_finished());
  for (const auto& c : server.connections()) EXPECT_TRUE(c.received.empty());
}

TEST(WsClient, ACertificateForAnotherHostIsRefused) {
  MockWsServer server({.tls = true, .certificate_names = "DNS:speech.example.com"});
  Options o = options_for(server.url("/"));
  o.extra_ca_file = server.ca_file().string();
  Client client;
  Outcome out = client.connect(o);
  EXPECT_EQ(out.failure, Failure::kConnect) << out.error;
  ASSERT_TRUE(server.wait_finished());
  EXPECT_TRUE(server.connections().at(0).headers.empty());  // no handshake request went out
}

TEST(HeaderValue, ControlCharactersAreRefusedAndTheSettingIsNamedNotTheValue) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"sk-SECRET-1", true},  {"Bearer a\tb", true},     {"汉字", true},
      {"sk-SECRET-1\r", false}, {"a\nb", false},       {std::string("a\0", 2), false},
      {"a\x7f", false},       {"a\x1b[0m", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(header_value_ok(c.value), c.ok);
    Status s = check_setting_header_value(c.value, "MiniMax API Key");
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(s.error().find("MiniMax API Key"), std::string::npos);
      EXPECT_EQ(s.error().find("SECRET"), std::string::npos);
    }
  }
  EXPECT_TRUE(header_name_ok("X-Api-Key"));
  EXPECT_FALSE(header_name_ok("X Api"));
  EXPECT_FALSE(header_name_ok(""));
  EXPECT_FALSE(header_name_ok("A:b"));
}

}  // namespace
}  // namespace velmora::ws
