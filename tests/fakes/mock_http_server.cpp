/*
 * Runs a scripted HTTP/1.1 server inside the test process with blocking Asio calls. The accept
 * loop gives each accepted socket its own thread, where handle adds TLS if asked for and serve
 * reads a request, lets answer_for record it and pick the response, then writes that out piece by
 * piece. Routes, recorded requests and thread handles are shared under one mutex, which is
 * released while a fallback handler runs or a chunk's delay passes. Shutdown relies on its order:
 * set the flag, wake the waiters, join the accept thread, then join the connections.
 */
#include "fakes/mock_http_server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/test_certificate.h"
#include "lib/utf8.h"

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Builds the status line and headers. Chunks of 3 and 5 bytes with 10 filler bytes announce 18,
// unless content_length overrides the sum, which is how a test announces more than is sent.
std::string head_text(const MockResponse& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status))) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (!r.no_content_length) {
    uint64_t len = r.filler_bytes;
    for (const auto& c : r.chunks) len += c.bytes.size();
    head += "Content-Length: " + std::to_string(r.content_length.value_or(len)) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::string MockRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return {};
}

// Tells an absent header from one sent with an empty value, which header() returns alike.
bool MockRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return true;
  return false;
}

MockResponse MockResponse::text(unsigned status, std::string body) {
  MockResponse r;
  r.status = status;
  r.chunks.push_back({std::move(body), {}});
  return r;
}

struct MockHttpServer::Impl {
  bool tls = false;
  // Never run: all socket calls here are synchronous, so the context just backs the sockets.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::unique_ptr<asio::ssl::context> ssl;
  std::filesystem::path dir;
  std::filesystem::path ca;
  std::atomic<bool> stopping{false};
  std::condition_variable stopped;  // a chunk's delay ends early when the server stops
  std::thread accept_thread;

  // Guards the fields below it, and is also the mutex that `stopped` waits on.
  mutable std::mutex mu;
  std::vector<std::thread> connections;
  std::vector<MockRequest> requests;
  std::map<std::string, std::vector<MockResponse>> routes;
  std::map<std::string, size_t> served;
  MockHandler fallback;

  MockResponse answer_for(const MockRequest& rq) {
    std::unique_lock lock(mu);
    requests.push_back(rq);
    // "/a?x=1" becomes "/a"; without a '?', find gives npos and the whole target is kept.
    std::string path = rq.target.substr(0, rq.target.find('?'));
    auto it = routes.find(path);
    if (it != routes.end() && !it->second.empty()) {
      size_t& n = served[path];
      // Clamping the index makes the last response repeat: with two responses, the fifth request
      // has n = 4 and gets index 1. The returned copy is made while the lock is still held, so a
      // later on_sequence cannot change it.
      const MockResponse& r = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      return r;
    }
    if (fallback) {
      // The handler is copied and called unlocked, so it may call this server's own methods
      // without deadlocking on mu. Several connection threads can be inside it at once.
      MockHandler h = fallback;
      lock.unlock();
      return h(rq);
    }
    return MockResponse::text(404, "not found");
  }

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    // Raises Beast's 1 MB default for request bodies. A body over 64 MiB makes read throw, so the
    // request is neither recorded nor answered.
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(stream, buffer, parser);
    const auto& msg = parser.get();
    MockRequest rq;
    rq.method = std::string(msg.method_string());
    rq.target = std::string(msg.target());
    for (const auto& f : msg) rq.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rq.body = msg.body();
    // Recording happens before the first response byte goes out, so a client that has its answer
    // will find its request in requests().
    MockResponse r = answer_for(rq);
    asio::write(stream, asio::buffer(head_text(r)));
    for (const auto& c : r.chunks) {
      if (c.delay.count() > 0) {
        std::unique_lock lock(mu);
        // Waiting releases mu, so other connections carry on. True means the server is stopping,
        // and the rest of the answer is abandoned; false means the delay has passed.
        if (stopped.wait_for(lock, c.delay, [&] { return stopping.load(); })) return;
      }
      if (!c.bytes.empty()) asio::write(stream, asio::buffer(c.bytes));
    }
    std::string block(64 * 1024, '0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('0' + i % 10);
    // Sends one prepared block repeatedly: 150000 bytes go out as 65536, 65536 and 18928. Each
    // block starts again at '0', so offset p holds the digit (p % 65536) % 10.
    for (uint64_t left = r.filler_bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      asio::write(stream, asio::buffer(block.data(), n));
      left -= n;
    }
  }

  // Owns the socket, which closes when the call ends. Exceptions must stop here, since one leaving
  // a thread function would terminate the whole test process.
  void handle(tcp::socket socket) {
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        stream.handshake(asio::ssl::stream_base::server);
        serve(stream);
        beast::error_code ec;
        stream.shutdown(ec);
      } else {
        serve(socket);
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    } catch (const std::exception&) {
      // The client went away, or a deliberately cut answer: nothing to report.
    }
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Checked before ec, because the destructor's own connection arrives as a normal, successful
      // accept.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mu);
      connections.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }
};

MockHttpServer::MockHttpServer() : MockHttpServer(Options{}) {}

MockHttpServer::MockHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tls = options.tls;
  if (options.tls) {
    // Together with the process id, the counter keeps the folders of several servers, or of test
    // processes running in parallel, apart.
    static std::atomic<int> counter{0};
    impl_->dir = std::filesystem::temp_directory_path() /
                 ("velmora-mock-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(impl_->dir);
    const TestCertificate cert = make_test_certificate();
    impl_->ca = impl_->dir / "ca.pem";
    std::ofstream(impl_->ca, std::ios::binary) << cert.cert_pem;
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after bind. Listening starts
  // before the constructor returns, so a client can connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

MockHttpServer::~MockHttpServer() {
  {
    // Setting the flag under mu keeps a delay from missing the wake-up between testing the flag
    // and going to sleep.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  {
    // Wake the blocking accept with a connection of our own.
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Once the accept thread is joined, no connection can be added. The handles are moved out so
    // that the joins run without mu, which connection threads still need to finish.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

uint16_t MockHttpServer::port() const { return impl_->port; }

std::string MockHttpServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) +
         std::string(path);
}

std::filesystem::path MockHttpServer::ca_file() const { return impl_->ca; }

void MockHttpServer::on(const std::string& path, MockResponse r) { on_sequence(path, {std::move(r)}); }

void MockHttpServer::on_sequence(const std::string& path, std::vector<MockResponse> rs) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(rs);
  // Restarts the sequence even for a path already served. An empty list leaves the path to the
  // fallback.
  impl_->served[path] = 0;
}

void MockHttpServer::set_fallback(MockHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<MockRequest> MockHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t MockHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void MockHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace velmora::testing
