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
#include <chrono>
#include <cstddef>
#include <cstdint>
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
