// The HTTP layer under a handler the test holds: a request its handler drops
// without answering. Raw clients send their bytes at once (bodies up to 1 MB) and must read
// the whole answer followed by the end of the connection, never a reset.
#include <atomic>
#include <stdexcept>

#include "web_server/http_server.h"
#include "web_server/replies.h"
#include "web_test_support.h"

namespace velmora::web_server::testing {
namespace {

constexpr auto kBound = std::chrono::seconds(60);  // only a fault waits this long

const std::string kInternal = "{\"error\":\"internal error\"}";

HttpServerOptions loopback_options() {
  HttpServerOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  o.busy_body = json_reply(false, kBusyText);
  o.late_body = json_reply(false, kLateBodyText);
  o.too_large_body = json_reply(false, kBodyTooLargeText);
  return o;
}

std::string host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A request of `target` with a body of `body` bytes (a GET without one).
std::string request(uint16_t port, const std::string& target, size_t body) {
  if (!body) return "GET " + target + " HTTP/1.1\r\n" + host(port) + "\r\n";
  return "POST " + target + " HTTP/1.1\r\n" + host(port) + "Content-Type: application/octet-stream\r\n" +
         "Content-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
}

// The answer a connection ended unserved must meet: the status, the body it
// ends with, a close announced, the end of the connection read, no reset.
void expect_answered_and_ended(const Received& r, int status, const std::string& text) {
  EXPECT_EQ(status_of(r.bytes), status) << r.bytes.substr(0, 300);
  EXPECT_TRUE(r.bytes.ends_with(text)) << r.bytes.substr(0, 300);
  EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes.substr(0, 300);
  EXPECT_TRUE(r.ended) << "no end of the connection read";
  EXPECT_FALSE(r.reset);
}

// A request whose handler lets it go without an answer is answered 500 and
// its connection ends with a FIN, however it was let go and whatever the
// client still sends after it.
TEST(HttpServerTest, ARequestItsHandlerDropsIsAnswered500AndTheConnectionEnds) {
  enum class Drop {
    kReturns,      // the handler returns without answering
    kThrows,       // the handler throws
    kByAWorker,    // the handler hands it to a worker, which lets it go
    kByTheAtOnce,  // the at-once handler says it answered, and did not
  };
  struct Case {
    const char* what;
    Drop how;
    size_t body;
    size_t after = 0;  // bytes the client sends after its request, at once
  };
  const Case cases[] = {
      {"returns, no body", Drop::kReturns, 0},
      {"returns, 100 kB body", Drop::kReturns, 100'000},
      {"returns, 1 MB body", Drop::kReturns, 1'000'000},
      {"returns, 1 MB body and 1 MB more after it", Drop::kReturns, 1'000'000, 1'000'000},
      {"throws, 1 MB body", Drop::kThrows, 1'000'000},
      {"throws, no body and 1 MB after it", Drop::kThrows, 0, 1'000'000},
      {"a worker lets it go, 1 MB body", Drop::kByAWorker, 1'000'000},
      {"a worker lets it go, 400 kB body and 1 MB after it", Drop::kByAWorker, 400'000, 1'000'000},
      {"the at-once handler drops it, 1 MB body", Drop::kByTheAtOnce, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate arrived;  // opened by the first request to arrive
    Gate gate;
    std::jthread worker;
    HttpServer::Handler handler = [&](ExchangePtr ex) {
      if (c.how == Drop::kByAWorker) {
        worker = std::jthread([&gate, ex = std::move(ex)]() mutable {
          gate.wait();
          ex.reset();
        });
        arrived.open();
        return;
      }
      arrived.open();
      gate.wait();
      if (c.how == Drop::kThrows) throw std::runtime_error("the handler failed");
    };
    HttpServer::AtOnceHandler at_once;
    if (c.how == Drop::kByTheAtOnce)
      at_once = [&](const ExchangePtr&) {
        arrived.open();
        return true;
      };
    auto server = HttpServer::start(loopback_options(), handler, at_once);
    ASSERT_TRUE(server) << server.error();
    const uint16_t port = (*server)->port();
    auto opener = gate.opener();  // a failed check must not leave a handler waiting at stop

    RawRequest client(connect_loopback(port), request(port, "/held", c.body) + std::string(c.after, 'y'));
    ASSERT_TRUE(arrived.wait_for(kBound));
    gate.open();
    expect_answered_and_ended(client.receive(kBound), 500, kInternal);
    if (worker.joinable()) worker.join();
  }
}

}  // namespace
}  // namespace velmora::web_server::testing
