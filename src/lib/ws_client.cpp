/*
 * Runs a websocket client connection, ws or wss, on a private io_context that advances only while
 * a call runs it. connect() goes once through address parsing, resolve, TCP, optional TLS and
 * upgrade. After that, the blocking calls each start one asynchronous step, drive it with
 * run_until and turn its error into an Outcome with classify. run_duplex instead hands the loop to
 * a DuplexRun, which reads and writes at the same time and leaves the connection closed. A stop
 * request sets a flag and posts the socket's abort to the io_context, so the thread running the
 * loop does the closing.
 */
#include "lib/ws_client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <set>

#include "lib/endpoints.h"
#include "lib/header_value.h"
#include "lib/utf8.h"

namespace velmora::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Every websocket step (handshake, read, write, close) completes through this
// one handler type, so each of beast's composed operations is made once per
// stream type instead of once per call site: each costs seconds of compile
// time, many more under the sanitizers.
struct Completion {
  std::function<void(const beast::error_code&, std::size_t)> fn;
  void operator()(const beast::error_code& ec, std::size_t n = 0) const { fn(ec, n); }
};

// A step of the blocking calls: its error, and that it is done.
Completion finish_into(beast::error_code& ec, bool& done) {
  // Both references point at the caller's locals, so the step must have completed before the
  // caller returns; run_until drains for that reason.
  return {[&ec, &done](const beast::error_code& e, std::size_t) {
    ec = e;
    done = true;
  }};
}

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool target_char_ok(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  // Spaces, control bytes or non-ASCII would end up in the HTTP request line as they are, and a
  // fragment is not part of a request target.
  return c > 0x20 && c < 0x7F && ch != '#';
}

Outcome failed(Failure f, std::string text) {
  Outcome o;
  o.failure = f;
  o.error = std::move(text);
  return o;
}

}  // namespace

std::optional<Address> parse_address(std::string_view url) {
  Address a;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") a.tls = true;
  else if (scheme != "ws") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped here: inet_pton and the resolver want the bare address, and
    // connect() puts them back for the Host field.
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return std::nullopt;
  } else {
    // An unbracketed IPv6 address fails below: ::1 splits at its last colon into host ":" and port
    // 1, and a colon is no host character.
    const size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (a.host.empty()) return std::nullopt;
    for (char ch : a.host) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(std::isalnum(c) || ch == '-' || ch == '.' || ch == '_')) return std::nullopt;
    }
  }
  for (char& c : a.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port_text.empty()) {
    a.port = a.tls ? 443 : 80;
  } else {
    unsigned long port = 0;
    // Five digits at most, so the sum stays at or below 99999 and cannot overflow before the range
    // check.
    if (port_text.size() > 5) return std::nullopt;
    for (char ch : port_text) {
      if (ch < '0' || ch > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(port);
  }
  a.target = target.empty() ? "/" : std::string(target);
  if (a.target.front() == '?') a.target.insert(a.target.begin(), '/');
  for (char ch : a.target)
    if (!target_char_ok(ch)) return std::nullopt;
  return a;
}

struct Client::Impl {
  // Members are destroyed in reverse order, so the io context and the TLS context outlive the
  // streams and the resolver built on them.
  asio::io_context io;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  tcp::resolver resolver{io};
  beast::flat_buffer buffer;
  HandshakeResponse handshake;
  std::stop_token cancel_token;
  std::atomic<bool> cancelled{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel;
  bool open = false;
  bool used = false;

  template <class F>
  decltype(auto) with_stream(F&& f) {
    // connect() makes one of the two streams; before that this must not be called. The callback
    // has to compile for both types.
    if (secure) return f(*secure);
    return f(*plain);
  }

  // Closes the socket so every pending operation completes at once. `reset`
  // drops what the kernel still holds to send (RST instead of FIN), so a peer
  // that stopped reading cannot keep our unsent bytes alive after we gave up.
  void abort_socket(bool reset = true) {
    resolver.cancel();
    if (plain || secure) {
      with_stream([reset](auto& ws) {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        if (reset && socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      });
    }
    open = false;
  }

  // Runs the io context until `done` or the deadline; on the deadline aborts
  // the socket and drains the handlers. True when the deadline passed.
  bool run_until(const bool& done, Clock::time_point deadline) {
    io.restart();
    while (!done) {
      if (io.run_one_until(deadline) == 0) {
        if (done) break;
        // Zero can mean the context ran dry rather than that time is up; then it is restarted and
        // the wait goes on.
        if (io.stopped() && Clock::now() < deadline) {
          io.restart();
          continue;
        }
        if (Clock::now() >= deadline) {
          abort_socket();
          io.restart();
          // The aborted step's handler still refers to the caller's done and ec, so it has to run
          // before this returns.
          while (!done && io.run_one() > 0) {
          }
          return true;
        }
      }
    }
    return false;
  }

  bool stop_requested() const { return cancelled.load() || cancel_token.stop_requested(); }

  // The outcome of a finished send/read/close step.
  Outcome classify(const beast::error_code& ec, bool timed_out, std::string_view step) {
    // The order matters. A cancel or a timeout closes the socket, so the step itself reports a
    // plain abort error; asking for the stop first, then the timeout, keeps the real cause. The
    // stream's own errors come last.
    if (!ec && !timed_out) return {};
    if (stop_requested()) {
      abort_socket();
      return failed(Failure::kCancelled, "cancelled");
    }
    if (timed_out) return failed(Failure::kTimeout, std::string(step) + " timed out");
    if (ec == websocket::error::closed) {
      Outcome o = failed(Failure::kPeerClosed, "the server closed the connection");
      with_stream([&](auto& ws) {
        o.close_code = static_cast<uint16_t>(ws.reason().code);
        o.close_reason = std::string(ws.reason().reason.c_str());
      });
      if (o.close_code != 0) o.error += " (code " + std::to_string(o.close_code) + ")";
      open = false;
      return o;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
        ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
        ec == beast::websocket::error::no_connection) {
      open = false;
      return failed(Failure::kEnded, "the connection ended: " + ec.message());
    }
    open = false;
    abort_socket();
    return failed(Failure::kIo, std::string(step) + " failed: " + ec.message());
  }

  // Shared gate of the calls that need a live connection. A stop is checked before open, because
  // an abort clears open and the caller would otherwise see kIo instead of kCancelled.
  Outcome refuse_if_unusable() {
    if (stop_requested()) return failed(Failure::kCancelled, "cancelled");
    if (!open) return failed(Failure::kIo, "the connection is not open");
    return {};
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() {
  // Destroying the stop callback waits for one running on another thread, so none can touch the
  // client after this line.
  impl_->on_cancel.reset();
  if (impl_->plain || impl_->secure) impl_->abort_socket();
}

const HandshakeResponse& Client::handshake_response() const { return impl_->handshake; }

bool Client::is_open() const { return impl_->open; }

Outcome Client::connect(const Options& options) {
  Impl& d = *impl_;
  if (d.used) return failed(Failure::kIo, "connect() was already called on this client");
  // Set before anything else can fail: a failed connect() also uses the client up.
  d.used = true;
  d.cancel_token = options.cancel;
  if (d.cancel_token.stop_possible()) {
    d.on_cancel = std::make_unique<std::stop_callback<std::function<void()>>>(
        d.cancel_token, std::function<void()>([&d] {
          // The flag is set directly, but the socket is closed through a post, because the stream
          // is not thread-safe and may be in use by the thread running io. The post also wakes a
          // run_one that is waiting.
          d.cancelled = true;
          asio::post(d.io, [&d] { d.abort_socket(); });
        }));
  }
  if (d.stop_requested()) return failed(Failure::kCancelled, "cancelled");

  auto address = parse_address(options.url);
  if (!address) return failed(Failure::kInvalid, "not a websocket address: " + options.url);
  if (!address->tls && !http::is_loopback_host(address->host))
    return failed(Failure::kRefused, "plain ws is allowed only to this computer: " + options.url);
  // Checked before any network work: a line break in a value would start a header of its own in
  // the upgrade request.
  for (const auto& h : options.headers) {
    if (!header_name_ok(h.name)) return failed(Failure::kRefused, "a handshake header name is malformed");
    if (!header_value_ok(h.value))
      return failed(Failure::kRefused, "handshake header " + h.name + " holds a control character");
  }

  if (address->tls) {
    d.tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(d.tls->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    d.tls->set_default_verify_paths(ec);
    // An option that is set wins over the endpoints setting, even when it is empty, which then
    // means no extra file. The file adds to the default roots and does not replace them.
    const std::string ca = options.extra_ca_file ? *options.extra_ca_file : endpoints::extra_ca_file();
    if (!ca.empty()) {
      d.tls->load_verify_file(ca, ec);
      if (ec) return failed(Failure::kConnect, "cannot read the CA file " + ca + ": " + ec.message());
    }
    d.tls->set_verify_mode(ssl::verify_peer);
    d.secure = std::make_unique<SecureStream>(d.io, *d.tls);
    SSL* handle = d.secure->next_layer().native_handle();
    // verify_peer alone checks the chain, not whom the certificate names; these calls bind it to
    // the host. An IP address is matched against the certificate's IP entries and gets no SNI,
    // which carries DNS names only.
    if (is_ip_literal(address->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address->host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, address->host.c_str());
      SSL_set1_host(handle, address->host.c_str());
    }
  } else {
    d.plain = std::make_unique<PlainStream>(d.io);
  }

  // One deadline covers resolve, TCP, TLS and upgrade together, so a slow lookup leaves less time
  // for the rest.
  const auto deadline = Clock::now() + options.connect_timeout;
  auto connect_fail = [&](const beast::error_code& ec, bool timed_out, std::string_view step) {
    if (d.stop_requested()) {
      d.abort_socket();
      return failed(Failure::kCancelled, "cancelled");
    }
    d.abort_socket();
    if (timed_out) return failed(Failure::kTimeout, "connecting timed out (" + std::string(step) + ")");
    return failed(Failure::kConnect, std::string(step) + " failed: " + ec.message());
  };

  // Resolve.
  bool done = false;
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
  d.resolver.async_resolve(address->host, std::to_string(address->port),
                           [&](const beast::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                             done = true;
                           });
  bool timed_out = d.run_until(done, deadline);
  if (ec || timed_out || d.stop_requested()) return connect_fail(ec, timed_out, "resolve");

  // TCP.
  done = false;
  d.with_stream([&](auto& ws) {
    beast::get_lowest_layer(ws).async_connect(endpoints, [&](const beast::error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
  });
  timed_out = d.run_until(done, deadline);
  if (ec || timed_out || d.stop_requested()) return connect_fail(ec, timed_out, "connect");

  // TLS.
  if (d.secure) {
    done = false;
    d.secure->next_layer().async_handshake(ssl::stream_base::client, [&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    timed_out = d.run_until(done, deadline);
    if (ec || timed_out || d.stop_requested()) return connect_fail(ec, timed_out, "TLS handshake");
  }

  // Upgrade.
  std::string host_field = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  // The scheme's default port is left out: ::1 on 8080 gives [::1]:8080, example.com over wss on
  // 443 just example.com.
  if (address->port != (address->tls ? 443 : 80)) host_field += ":" + std::to_string(address->port);
  websocket::response_type response;
  done = false;
  d.with_stream([&](auto& ws) {
    ws.read_message_max(options.max_message_bytes);
    std::vector<http::Header> headers = options.headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      std::set<std::string> replaced;
      for (const auto& h : headers) {
        std::string key = h.name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The first use of a name removes what the library had set for it; later ones, compared
        // without case, are added beside it. Two Cookie headers thus both go out, while one Host
        // header replaces the one made from host_field.
        if (replaced.insert(key).second) req.erase(h.name);
        req.insert(h.name, h.value);
      }
    }));
    ws.async_handshake(response, host_field, address->target, finish_into(ec, done));
  });
  timed_out = d.run_until(done, deadline);
  // Recorded before the outcome is judged, so that a refused upgrade leaves its status, headers
  // and body for the caller.
  d.handshake.status = response.result_int();
  for (const auto& f : response)
    d.handshake.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  d.handshake.body = response.body();
  if (!timed_out && !d.stop_requested() && ec == websocket::error::upgrade_declined) {
    d.abort_socket();
    Outcome o = failed(Failure::kHandshake, "the server refused the websocket upgrade: " +
                                                http::status_text(d.handshake.status));
    o.status = d.handshake.status;
    return o;
  }
  if (ec || timed_out || d.stop_requested()) return connect_fail(ec, timed_out, "websocket handshake");
  d.open = true;
  return {};
}

namespace {

template <class Stream>
void start_write(Stream& ws, bool binary, std::string_view data, beast::error_code& ec, bool& done) {
  // The data is not copied: it must stay valid until the write completes, which run_until sees to
  // before send_text and send_binary return.
  ws.binary(binary);
  ws.async_write(asio::buffer(data.data(), data.size()), finish_into(ec, done));
}

}  // namespace

Outcome Client::send_text(std::string_view text, std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (Outcome o = d.refuse_if_unusable(); !o.ok()) return o;
  bool done = false;
  beast::error_code ec;
  d.with_stream([&](auto& ws) { start_write(ws, false, text, ec, done); });
  const bool timed_out = d.run_until(done, Clock::now() + timeout);
  return d.classify(ec, timed_out, "sending");
}

Outcome Client::send_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (Outcome o = d.refuse_if_unusable(); !o.ok()) return o;
  bool done = false;
  beast::error_code ec;
  d.with_stream([&](auto& ws) { start_write(ws, true, bytes, ec, done); });
  const bool timed_out = d.run_until(done, Clock::now() + timeout);
  return d.classify(ec, timed_out, "sending");
}

Outcome Client::read(Message& out, std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (Outcome o = d.refuse_if_unusable(); !o.ok()) return o;
  bool done = false;
  beast::error_code ec;
  d.buffer.clear();
  d.with_stream([&](auto& ws) { ws.async_read(d.buffer, finish_into(ec, done)); });
  const bool timed_out = d.run_until(done, Clock::now() + timeout);
  Outcome o = d.classify(ec, timed_out, "receiving");
  if (!o.ok()) return o;
  d.with_stream([&](auto& ws) { out.binary = ws.got_binary(); });
  out.data = beast::buffers_to_string(d.buffer.data());
  d.buffer.clear();
  return o;
}

Outcome Client::close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.open) return {};
  if (d.stop_requested()) return failed(Failure::kCancelled, "cancelled");
  bool done = false;
  beast::error_code ec;
  d.with_stream([&](auto& ws) {
    websocket::close_reason cr;
    cr.code = code;
    const std::string_view r = reason.substr(0, 123);  // a close frame's reason fits 123 bytes
    cr.reason.assign(r.data(), r.size());
    ws.async_close(cr, finish_into(ec, done));
  });
  const bool timed_out = d.run_until(done, Clock::now() + timeout);
  d.open = false;
  if (!ec && !timed_out) {
    // The closing handshake is complete, so the socket closes with FIN; a reset could discard our
    // last bytes.
    d.abort_socket(false);
    return {};
  }
  return d.classify(ec, timed_out, "closing");
}

namespace {

// Either owns its bytes or borrows them; a borrowed view must stay valid until its write has
// completed or the run has ended. bytes() makes the view on demand, since moving a short string
// would leave a stored view pointing at the old place.
struct Outgoing {
  bool binary = false;
  std::string owned;
  std::string_view view;
  bool borrowed = false;
  std::string_view bytes() const { return borrowed ? view : std::string_view(owned); }
};

// One run_duplex() call. Lives on the calling thread's stack; every handler it
// starts has run before run() returns (`pending_` counts them).
template <class Impl>
class DuplexRun final : public Duplex {
 public:
  DuplexRun(Impl& d, const DuplexOptions& o)
      : d_(d), o_(o), read_timeout_(o.read_timeout), read_timer_(d.io), write_timer_(d.io) {}

  void send_text(std::string text) override { push({false, std::move(text), {}, false}); }
  void send_binary(std::string bytes) override { push({true, std::move(bytes), {}, false}); }
  void send_binary_view(std::string_view bytes) override { push({true, {}, bytes, true}); }
  size_t queued() const override { return queue_.size(); }
  void set_read_timeout(std::chrono::milliseconds timeout) override { read_timeout_ = timeout; }
  void close(uint16_t code) override {
    if (close_requested_ || ending_) return;
    close_requested_ = true;
    close_code_ = code;
    // The front message is in the middle of its write and async_write still reads its bytes, so it
    // alone stays; messages not yet started are dropped.
    if (writing_) queue_.erase(queue_.begin() + 1, queue_.end());
    else queue_.clear();
    pump();
  }

  Outcome run() {
    d_.io.restart();
    guarded([&] {
      if (o_.on_start) o_.on_start(*this);
    });
    if (!ending_ && !close_requested_) start_read();
    pump();
    // Waits for the handlers, not for a result: they hold a pointer to this object, which lives on
    // the stack. Failing closes the socket and cancels the timers, so the count then falls to zero
    // quickly.
    while (pending_ > 0)
      if (d_.io.run_one() == 0) d_.io.restart();
    d_.open = false;
    d_.abort_socket(!clean_close_);
    if (!result_.ok()) return result_;
    if (d_.stop_requested()) return failed(Failure::kCancelled, "cancelled");
    return {};
  }

 private:
  template <class F>
  void guarded(F&& f) {
    // An exception must not unwind through run_one while other handlers still point at this
    // object, so it ends the run as a kIo failure instead.
    try {
      f();
    } catch (const std::exception& e) {
      fail(failed(Failure::kIo, std::string("a message callback failed: ") + e.what()));
    }
  }

  void push(Outgoing m) {
    // Messages sent after a close request, a failed write or the end are dropped silently.
    if (close_requested_ || ending_ || writer_failed_) return;
    queue_.push_back(std::move(m));
    pump();
  }

  template <class F>
  void arm(asio::steady_timer& timer, std::chrono::milliseconds limit, F f) {
    // Setting a new expiry cancels a wait still pending on this timer; its handler runs with an
    // error and is still counted off pending_.
    timer.expires_after(limit);
    ++pending_;
    timer.async_wait([this, f](const beast::error_code& ec) {
      --pending_;
      if (ec || ending_) return;
      f();
    });
  }

  // Ends the run with `o`: the socket is closed, so the pending read and write
  // complete at once (their errors are then ignored).
  void fail(Outcome o) {
    if (ending_) return;
    result_ = std::move(o);
    abandon();
  }

  // Ends the run without a failure (the close was asked for).
  void abandon() {
    if (ending_) return;
    ending_ = true;
    read_timer_.cancel();
    write_timer_.cancel();
    d_.abort_socket();
  }

  void time_out(std::string_view step) {
    if (closing_) return abandon();
    if (d_.stop_requested()) return fail(failed(Failure::kCancelled, "cancelled"));
    fail(failed(Failure::kTimeout, std::string(step) + " timed out"));
  }

  void start_read() {
    reading_ = true;
    // cancel() cannot recall a timer that has expired and whose handler is already queued. The
    // number ties the handler to its read: if read 5 timed out just as it completed and read 6 has
    // begun, the late handler sees 5 against 6 and does nothing.
    const unsigned gen = ++read_gen_;
    arm(read_timer_, read_timeout_, [this, gen] {
      if (reading_ && gen == read_gen_) time_out("receiving");
    });
    ++pending_;
    d_.with_stream([&](auto& ws) {
      ws.async_read(buffer_, Completion{[this](const beast::error_code& ec, std::size_t) {
                      --pending_;
                      on_read(ec);
                    }});
    });
  }

  void on_read(const beast::error_code& ec) {
    reading_ = false;
    read_timer_.cancel();
    if (ending_) return;
    if (closing_) {
      // The close under way reads on by itself until the server's close frame.
      buffer_.clear();
      // The close is done and this was the last read the timer guarded, so pending_ can reach zero
      // without waiting out close_timeout.
      if (close_completed_) write_timer_.cancel();
      return;
    }
    if (ec) {
      return fail(d_.classify(ec, false, "receiving"));
    }
    Message m;
    d_.with_stream([&](auto& ws) { m.binary = ws.got_binary(); });
    m.data = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    if (!close_requested_) guarded([&] { o_.on_message(m, *this); });
    if (ending_) return;
    // The next read starts after the callback has returned, so messages are handed over one at a
    // time and in order.
    if (!close_requested_) start_read();
    pump();
  }

  void pump() {
    // The stream allows one write at a time, so this returns while one is running; on_written
    // calls back in here.
    if (ending_ || writing_ || closing_) return;
    if (!queue_.empty()) {
      writing_ = true;
      const unsigned gen = ++write_gen_;
      arm(write_timer_, o_.write_timeout, [this, gen] {
        if (writing_ && gen == write_gen_) time_out("sending");
      });
      const Outgoing& m = queue_.front();  // deque: stays in place while later ones are queued
      const std::string_view bytes = m.bytes();
      ++pending_;
      d_.with_stream([&](auto& ws) {
        ws.binary(m.binary);
        ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                       Completion{[this](const beast::error_code& ec, std::size_t) {
                         --pending_;
                         on_written(ec);
                       }});
      });
      return;
    }
    // Reached with an empty queue, so the close frame goes out after the message in progress.
    if (close_requested_) start_close();
  }

  void on_written(const beast::error_code& ec) {
    writing_ = false;
    write_timer_.cancel();
    if (!queue_.empty()) queue_.pop_front();
    if (ending_) return;
    if (ec) {
      if (d_.stop_requested()) return fail(failed(Failure::kCancelled, "cancelled"));
      // A failed write does not end the run by itself: the pending read goes on and can report the
      // reason, such as the peer's close code, or runs into its timeout.
      writer_failed_ = true;
      queue_.clear();
      if (close_requested_) return abandon();
      return;
    }
    pump();
  }

  void start_close() {
    closing_ = true;
    if (writer_failed_) return abandon();
    // The write timer is free for this, because pump() starts the close only when no write is
    // running.
    arm(write_timer_, o_.close_timeout, [this] { abandon(); });
    ++pending_;
    d_.with_stream([&](auto& ws) {
      websocket::close_reason cr;
      cr.code = close_code_;
      ws.async_close(cr, Completion{[this](const beast::error_code& ec, std::size_t) {
                       --pending_;
                       close_completed_ = true;
                       if (ending_) return;
                       if (ec) return abandon();
                       clean_close_ = true;
                       // A read still pending keeps the timer armed, so that abandon() breaks it
                       // off if it does not finish; on_read cancels the timer when it does.
                       if (!reading_) write_timer_.cancel();
                     }});
    });
  }

  Impl& d_;
  const DuplexOptions& o_;
  std::chrono::milliseconds read_timeout_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;  // the message being written, then the close
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  // Handlers started and not yet run, cancelled ones included; run() must not return before it is
  // 0.
  int pending_ = 0;
  unsigned read_gen_ = 0;
  unsigned write_gen_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool writer_failed_ = false;
  bool close_requested_ = false;
  bool closing_ = false;
  bool close_completed_ = false;
  bool clean_close_ = false;  // the server answered our close frame
  uint16_t close_code_ = 1000;
  bool ending_ = false;
  Outcome result_;  // the failure that ended the run; ok otherwise
};

}  // namespace

Outcome Client::run_duplex(const DuplexOptions& options) {
  Impl& d = *impl_;
  if (Outcome o = d.refuse_if_unusable(); !o.ok()) return o;
  if (!options.on_message) return failed(Failure::kInvalid, "run_duplex needs a message callback");
  // The run leaves the client closed whatever the outcome, and connect() refuses a second use, so
  // no more messages can pass through this client afterwards.
  DuplexRun<Impl> run(d, options);
  return run.run();
}

}  // namespace velmora::ws
