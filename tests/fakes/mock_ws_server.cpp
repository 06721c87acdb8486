/*
 * Runs a scripted websocket server inside the test process with blocking Beast calls and one
 * thread per connection. A connection's thread reads the HTTP handshake, takes the next script,
 * and either answers with plain HTTP or upgrades and alternates between reading messages and
 * sending replies. What it sees goes into a record found by index, under a mutex whose condition
 * variable wakes wait_finished. The destructor stops accepting first, then shuts down the sockets
 * still in use so that blocked threads return and can be joined.
 */
#include "fakes/mock_ws_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/test_certificate.h"
#include "lib/utf8.h"

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The 1000 here and in the other factories merely fills the close_code slot of the aggregate;
// send_replies reads it for kClose alone.
MockWsReply MockWsReply::text(std::string s, std::chrono::milliseconds delay) {
  return {Kind::kText, std::move(s), 1000, delay};
}
MockWsReply MockWsReply::binary(std::string s, std::chrono::milliseconds delay) {
  return {Kind::kBinary, std::move(s), 1000, delay};
}
MockWsReply MockWsReply::ping() { return {Kind::kPing, {}, 1000, {}}; }
MockWsReply MockWsReply::close(uint16_t code, std::string reason) { return {Kind::kClose, std::move(reason), code, {}}; }
MockWsReply MockWsReply::drop() { return {Kind::kDrop, {}, 1000, {}}; }
MockWsReply MockWsReply::pause(std::chrono::milliseconds delay) { return {Kind::kPause, {}, 1000, delay}; }
MockWsReply MockWsReply::stall() { return {Kind::kStall, {}, 1000, {}}; }

std::string MockWsConnection::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return {};
}

struct MockWsServer::Impl {
  bool tls = false;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::unique_ptr<asio::ssl::context> ssl;
  std::filesystem::path dir;
  std::filesystem::path ca;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  // A live connection's socket, cut by the destructor while `active`.
  struct Live {
    // Held by the destructor while it shuts fd down, and by the connection thread while it clears
    // `active`. The socket closes after that, so a descriptor number the system has since reused
    // is never cut.
    std::mutex m;
    int fd = -1;
    bool active = true;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Live>> live;
  // Grows but never shrinks, so an index stays valid for the server's life. Threads keep the
  // index, not a reference, because emplace_back may move the elements.
  std::vector<MockWsConnection> records;
  // Never empty, so size() - 1 cannot wrap: it starts with a default script, and on_sequence
  // replaces an empty list with one.
  std::vector<MockWsScript> scripts{MockWsScript{}};
  size_t served = 0;

  // Changes one record under mu and wakes wait_finished. The callable runs with the lock held, so
  // it must not call the server's public methods.
  template <class F>
  void update(size_t index, F&& f) {
    std::lock_guard lock(mu);
    f(records[index]);
    cv.notify_all();
  }

  // False when the connection is over (dropped or closed).
  template <class Ws>
  bool send_replies(Ws& ws, tcp::socket& socket, const std::vector<MockWsReply>& replies) {
    for (const auto& r : replies) {
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      switch (r.kind) {
        case MockWsReply::Kind::kText:
          ws.text(true);
          ws.write(asio::buffer(r.data));
          break;
        case MockWsReply::Kind::kBinary:
          ws.binary(true);
          ws.write(asio::buffer(r.data));
          break;
        case MockWsReply::Kind::kPing:
          ws.ping({});
          break;
        case MockWsReply::Kind::kPause:
          break;
        case MockWsReply::Kind::kClose: {
          beast::error_code ec;
          websocket::close_reason cr;
          cr.code = r.close_code;
          // A control frame carries at most 125 bytes, two of them the close code, so a 200-byte
          // reason is cut to its first 123.
          cr.reason.assign(r.data.data(), std::min<size_t>(r.data.size(), 123));
          // Beast sends the close frame and then reads until the peer's close arrives, discarding
          // messages on the way. Those are not recorded, and client_closed stays false for a close
          // begun here.
          ws.close(cr, ec);
          return false;
        }
        case MockWsReply::Kind::kStall: {
          // Neither reads nor writes until the peer's FIN or reset, or the
          // destructor's shutdown, shows on the socket.
          for (;;) {
            // POLLIN is not requested, so unread client data does not end the stall. The 50 ms
            // timeout lets `stopping` be checked between polls.
            pollfd p{socket.native_handle(), POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            if (stopping) break;
          }
          beast::error_code ec;
          socket.shutdown(tcp::socket::shutdown_both, ec);
          return false;
        }
        case MockWsReply::Kind::kDrop: {
          beast::error_code ec;
          // Shuts the TCP socket down beneath the websocket and any TLS layer, so the client sees
          // the connection end with no close frame.
          socket.shutdown(tcp::socket::shutdown_both, ec);
          return false;
        }
      }
    }
    return true;
  }

  template <class Next>
  void serve(Next& next, tcp::socket& socket, size_t index) {
    // The handshake is read as ordinary HTTP, so it can be recorded, and refused, before any
    // upgrade; ws.accept then takes the parsed request.
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(next, buffer, req);
    MockWsScript script;
    {
      std::lock_guard lock(mu);
      records[index].target = std::string(req.target());
      for (const auto& f : req) records[index].headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // Scripts are handed out as handshakes arrive, not as connections are accepted, so with
      // parallel clients the order may differ from the records. With three scripts, the fifth
      // handshake has served = 4 and gets index 2. The copy shields this connection from a later
      // on_sequence.
      script = scripts[std::min(served, scripts.size() - 1)];
      ++served;
      cv.notify_all();
    }
    if (script.status != 101) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(script.status), req.version()};
      res.set(bhttp::field::connection, "close");
      res.body() = script.body;
      res.prepare_payload();
      bhttp::write(next, res);
      return;
    }
    websocket::stream<Next&> ws(next);
    ws.accept(req);
    // Zero is handled here alone: count is at least 1 when compared below, so the replies are not
    // sent twice.
    if (script.after_messages == 0 && !send_replies(ws, socket, script.replies)) return;
    for (size_t count = 0;;) {
      beast::flat_buffer message;
      beast::error_code ec;
      ws.read(message, ec);
      if (ec) {
        // Beast reports `closed` when the client's close frame has been received; other errors,
        // such as a cut connection, end the loop without setting the flag.
        if (ec == websocket::error::closed) update(index, [](MockWsConnection& c) { c.client_closed = true; });
        return;
      }
      MockWsMessage m{ws.got_binary(), beast::buffers_to_string(message.data())};
      // Recorded before any reply to it is sent, so a client holding that reply will find its
      // message in connections().
      update(index, [&](MockWsConnection& c) { c.received.push_back(m); });
      if (script.on_message && !send_replies(ws, socket, script.on_message(m, count))) return;
      ++count;
      // With after_messages = 2, the message with index 1 first gets its on_message replies, then
      // count becomes 2 and `replies` go out. As count only rises, this happens once.
      if (count == script.after_messages && !send_replies(ws, socket, script.replies)) return;
    }
  }

  void handle(tcp::socket socket, size_t index, const std::shared_ptr<Live>& me) {
    try {
      if (tls) {
        // The TLS stream borrows the socket instead of owning it, so send_replies can still poll
        // or shut down the raw socket.
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
        stream.handshake(asio::ssl::stream_base::server);
        serve(stream, socket, index);
      } else {
        serve(socket, socket, index);
      }
    } catch (const std::exception&) {
      // The client went away or a step was cut on purpose: nothing to report.
    }
    {
      std::lock_guard lock(me->m);
      me->active = false;
    }
    // Reached after an exception too, so a failed handshake also counts as finished and does not
    // hold up wait_finished.
    update(index, [](MockWsConnection& c) { c.finished = true; });
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      // One lock covers the live entry, the record and the thread, so the destructor and the
      // snapshots see them together. The new thread's first update has to wait for this block to
      // end.
      std::lock_guard lock(mu);
      auto me = std::make_shared<Live>();
      me->fd = socket.native_handle();
      live.push_back(me);
      const size_t index = records.size();
      records.emplace_back();
      threads.emplace_back([this, s = std::move(socket), index, me]() mutable { handle(std::move(s), index, me); });
    }
  }
};

MockWsServer::MockWsServer() : MockWsServer(Options{}) {}

MockWsServer::MockWsServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tls = options.tls;
  if (options.tls) {
    static std::atomic<int> counter{0};
    impl_->dir = std::filesystem::temp_directory_path() /
                 ("velmora-mockws-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(impl_->dir);
    TestCertificate cert = make_test_certificate(options.certificate_names);
    impl_->ca = impl_->dir / "ca.pem";
    std::ofstream(impl_->ca, std::ios::binary) << cert.cert_pem;
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->ssl->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Set before listen because accepted sockets inherit the size, and TCP settles its window
  // scaling during the connection handshake.
  if (options.receive_buffer_bytes > 0)
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// Joining the accept thread first makes the lists final; the throwaway connection is what gets it
// out of its blocking accept.
MockWsServer::~MockWsServer() {
  impl_->stopping = true;
  {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Impl::Live>> live;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
    live = impl_->live;
  }
  for (auto& l : live) {
    std::lock_guard lock(l->m);
    // shutdown makes blocked reads, writes and polls return but leaves the descriptor open;
    // closing it remains the job of the socket object in the connection's thread.
    if (l->active) ::shutdown(l->fd, SHUT_RDWR);
  }
  // Joined without mu, since each connection thread takes it once more to mark its record
  // finished.
  for (auto& t : threads) t.join();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

uint16_t MockWsServer::port() const { return impl_->port; }

std::string MockWsServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::filesystem::path MockWsServer::ca_file() const { return impl_->ca; }

void MockWsServer::on(MockWsScript script) { on_sequence({std::move(script)}); }

// Starts again from the first script for the next handshake; connections already past theirs keep
// the script they copied.
void MockWsServer::on_sequence(std::vector<MockWsScript> scripts) {
  std::lock_guard lock(impl_->mu);
  if (scripts.empty()) scripts.emplace_back();
  impl_->scripts = std::move(scripts);
  impl_->served = 0;
}

std::vector<MockWsConnection> MockWsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

size_t MockWsServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

// Returns true at once when nothing has been accepted yet, so a test should first know that its
// client connected. Returns false if a connection is still unfinished at the timeout.
bool MockWsServer::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& c : impl_->records)
      if (!c.finished) return false;
    return true;
  });
}

}  // namespace velmora::testing
