#pragma once
// The core's one websocket client (Boost.Beast and Asio SSL underneath, all in
// ws_client.cpp; no Boost type leaks out of this header).
//
// Addresses: "wss://host[:port]/path?query" with verified TLS: the system's
// store plus one extra CA file (`extra_ca_file`, else endpoints::extra_ca_file()),
// SNI for host names, and the peer certificate checked against the host name
// or IP address. Plain "ws://" is accepted only for a loopback host
// (http::is_loopback_host); anything else is refused before connecting.
//
// Handshake: Beast's own fields (Host, Upgrade, Connection, Sec-WebSocket-Key,
// Sec-WebSocket-Version) come first, then `Options::headers` in their order; a
// header of the same name as one of Beast's (User-Agent) replaces it. Header
// names and values are checked (lib/header_value.h) before connecting; a bad
// one is refused and never sent. An answer other than 101 is Failure::kHandshake
// with its status, headers and body in handshake_response().
//
// Deadlines: connect() bounds resolve, TCP, TLS and the handshake together by
// `connect_timeout`; every send, read and close takes its own limit. A limit
// that passes closes the connection (Failure::kTimeout); the client is then
// unusable. Ping frames are answered and pong frames passed over inside read().
//
// Threads: one Client is used by one thread at a time; every call blocks that
// thread (call from a task, never the main thread). A stop request on
// `Options::cancel` from any thread ends the call under way (and every later
// one) with Failure::kCancelled. Texts in Outcome::error are English and never
// hold header values.
//
// Full duplex: run_duplex() keeps one read loop and one write queue going at
// once on the client's own io_context, run by the calling thread alone (that
// one thread is the strand: every callback runs on it, one at a time, and
// nothing else touches the stream meanwhile). Incoming messages reach
// `on_message` in arrival order while outgoing ones are still being written;
// the callbacks may queue more messages, change the read limit or close.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http_client.h"

namespace velmora::ws {

struct Options {
  std::string url;
  std::vector<http::Header> headers;  // added to the handshake request in this order
  std::chrono::milliseconds connect_timeout{15000};
  std::optional<std::string> extra_ca_file;  // none: endpoints::extra_ca_file()
  size_t max_message_bytes = 64 * 1024 * 1024;  // a larger incoming message fails the read
  std::stop_token cancel;
};

enum class Failure {
  kNone,
  kInvalid,      // the address cannot make a handshake request (syntax); nothing was sent
  kRefused,      // address or header not allowed (plain ws off loopback, control characters)
  kConnect,      // resolve, TCP or TLS failed (TLS: certificate or host name not trusted)
  kHandshake,    // the server answered the upgrade with another status: see `status`
  kTimeout,      // the call's limit passed; the connection is closed
  kPeerClosed,   // the server sent a close frame: see close_code, close_reason
  kEnded,        // the connection ended (EOF, reset, TLS cut) without a close frame
  kIo,           // any other send or receive failure, or a message over the size limit
  kCancelled,    // Options::cancel was requested
};

struct Outcome {
  Failure failure = Failure::kNone;
  std::string error;  // empty when ok
  long status = 0;    // kHandshake: the answer's HTTP status
  uint16_t close_code = 0;   // kPeerClosed
  std::string close_reason;  // kPeerClosed
  bool ok() const { return failure == Failure::kNone; }
};

struct HandshakeResponse {
  long status = 0;  // 101 when upgraded; 0 when no answer arrived
  std::vector<http::Header> headers;
  std::string body;  // the body of a refused upgrade
};

struct Message {
  bool binary = false;
  std::string data;
};

// The sending side of a run_duplex() call, handed to its callbacks and valid
// only inside them (on the calling thread).
class Duplex {
 public:
  virtual ~Duplex() = default;
  // Queued behind the messages already waiting; written one after another,
  // each within DuplexOptions::write_timeout. Ignored once close() was called.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  // The same without a copy: the bytes must stay valid until run_duplex() returns.
  virtual void send_binary_view(std::string_view bytes) = 0;
  // Messages queued and not yet completely written (the one in progress included).
  virtual size_t queued() const = 0;
  // The limit for each later wait for a message (the wait under way keeps its own).
  virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
  // Ends the run: drops the queued messages not yet started, lets the one in
  // progress finish, sends a close frame and waits at most
  // DuplexOptions::close_timeout for the server's; the run then answers ok.
  virtual void close(uint16_t code = 1000) = 0;
};

struct DuplexOptions {
  std::chrono::milliseconds read_timeout{30000};   // each wait for a message; starts again after every one
  std::chrono::milliseconds write_timeout{30000};  // each outgoing message
  std::chrono::milliseconds close_timeout{5000};
  std::function<void(Duplex&)> on_start;                      // before the first read; may queue messages
  std::function<void(const Message&, Duplex&)> on_message;  // every text/binary message, in order
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, verifies TLS and performs the handshake. Called once per Client.
  Outcome connect(const Options& options);
  const HandshakeResponse& handshake_response() const;

  Outcome send_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Outcome send_binary(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits at most `timeout` for the next text or binary message.
  Outcome read(Message& out, std::chrono::milliseconds timeout);

  // Sends a close frame and waits at most `timeout` for the server's; without
  // an open connection it does nothing. The destructor drops a connection that
  // is still open without a close frame.
  Outcome close(uint16_t code = 1000, std::string_view reason = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool is_open() const;

  // Reads and writes at the same time until Duplex::close() completes (ok), or
  // until the first of: a read failure (as read() tells them), a message or
  // the close frame taking longer than its limit (kTimeout, connection closed),
  // the stop token (kCancelled). A send that fails otherwise stops the writer
  // quietly (later messages are dropped); the read side then decides the
  // outcome. When it returns, both loops have ended, every handler has run and
  // the connection is closed. The callbacks must not throw nor call the
  // blocking methods of this Client; `on_message` is required.
  Outcome run_duplex(const DuplexOptions& options);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "wss" / "ws" address pieces; none when the text is not a websocket address
// (used by connect(); public for callers that check an address setting early).
struct Address {
  bool tls = false;
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // the default (443 / 80) when the address names none
  std::string target;  // path and query, at least "/"
};
std::optional<Address> parse_address(std::string_view url);

}  // namespace velmora::ws
