#pragma once
// A scripted websocket server for tests (Boost.Beast), started in-process on
// an ephemeral loopback port (127.0.0.1), plain ws or wss with a fresh
// self-signed certificate (`ca_file()` is its PEM, which a client trusts as an
// extra CA).
//
// Every connection follows a script: the handshake answer (101, or another
// status with a body and no upgrade), then replies sent once a given number
// of client messages arrived, and replies computed for each client message by
// a handler. A reply is a text or binary frame, a ping, a close frame, a drop
// of the connection without a close frame, a pause (its delay), or a stall:
// the server stops reading and writing until the client cuts the connection
// (or the server is destroyed), so a client's writes back up. After the last
// reply the server keeps reading until the client closes. The handler's
// replies go out between two client messages, so a client that keeps sending
// receives them while its own writes are still under way.
//
// Records per connection: the request target, the handshake headers in
// arrival order, every text/binary message received, and whether the client
// sent a close frame.
//
// Threads: one accept thread, one thread per connection. All methods may be
// called from any thread. The destructor cuts the connections still open and
// waits for their threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct MockWsMessage {
  bool binary = false;
  std::string data;
};

struct MockWsReply {
  enum class Kind { kText, kBinary, kPing, kClose, kDrop, kPause, kStall };
  Kind kind = Kind::kText;
  std::string data;  // payload; the close reason for kClose
  uint16_t close_code = 1000;
  std::chrono::milliseconds delay{0};  // waited before this reply

  static MockWsReply text(std::string s, std::chrono::milliseconds delay = {});
  static MockWsReply binary(std::string s, std::chrono::milliseconds delay = {});
  static MockWsReply ping();
  static MockWsReply close(uint16_t code = 1000, std::string reason = {});
  static MockWsReply drop();
  static MockWsReply pause(std::chrono::milliseconds delay);
  static MockWsReply stall();
};

struct MockWsScript {
  // 101 upgrades; any other status is answered as plain HTTP with `body`.
  unsigned status = 101;
  std::string body;
  // Sent once `after_messages` client messages have arrived (0: right after the handshake).
  size_t after_messages = 0;
  std::vector<MockWsReply> replies;
  // Called for every client message (index from 0), before `replies` are due;
  // its replies are sent at once.
  std::function<std::vector<MockWsReply>(const MockWsMessage& message, size_t index)> on_message;
};

struct MockWsConnection {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // handshake headers in arrival order
  std::vector<MockWsMessage> received;
  bool client_closed = false;  // a close frame arrived from the client
  bool finished = false;       // the server is done with this connection
  // First handshake header of that name (ASCII case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

class MockWsServer {
 public:
  struct Options {
    bool tls = false;
    // The certificate's subjectAltName entries (OpenSSL config form).
    std::string certificate_names = "IP:127.0.0.1,DNS:localhost";
    // SO_RCVBUF of the listening socket (0: the system's, which grows to many
    // MiB on loopback); a small one makes a client's writes back up soon.
    int receive_buffer_bytes = 0;
  };
  MockWsServer();
  explicit MockWsServer(Options options);
  ~MockWsServer();
  MockWsServer(const MockWsServer&) = delete;
  MockWsServer& operator=(const MockWsServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:{port}" (or wss) followed by `path`.
  std::string url(std::string_view path = "/") const;
  std::filesystem::path ca_file() const;  // TLS only; empty otherwise

  // Every connection follows `script`.
  void on(MockWsScript script);
  // Connections follow these scripts in turn; the last one repeats.
  void on_sequence(std::vector<MockWsScript> scripts);

  // Snapshots, in connection order.
  std::vector<MockWsConnection> connections() const;
  size_t connection_count() const;
  // Waits (at most `timeout`) until every connection so far is finished.
  bool wait_finished(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
