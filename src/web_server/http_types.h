#pragma once
// What the LAN server's router sees of one HTTP exchange, free of Asio and
// Beast so that route code and its tests stay light to compile.
//
// An Exchange is one request in hand. The connection layer (http_server.cpp)
// creates it once the whole request is read and hands it to the request
// thread; it is answered exactly once, from any thread, by `respond` or by
// `start_event_stream`. Answering posts the write to the server's network
// thread and returns at once: a slow or stalled client never blocks the
// caller. An answer given after the server stopped is dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::web_server {

struct HttpRequest {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the URL as received: path and optional query
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::string body;
  // The client's address as text (e.g. "192.168.1.20"), set by the connection
  // layer; empty where a request is made without a connection (tests).
  std::string client_address;
  // The server's clock (HttpServerOptions::clock) when the whole request had
  // been read; 0 without that clock.
  int64_t received_ms = 0;

  // The URL up to its first "?".
  std::string_view path() const;
  // The URL after its first "?", empty without one.
  std::string_view query() const;
  // Value of the first header whose name equals `name` ignoring ASCII case;
  // nullptr when there is none.
  const std::string* header(std::string_view name) const;
};

// A byte range of an open file, streamed from the network thread in pieces.
struct FileSpan {
  FileSpan() = default;
  FileSpan(const FileSpan&) = delete;
  FileSpan& operator=(const FileSpan&) = delete;
  ~FileSpan();          // closes fd
  int fd = -1;          // owned; closed when sent or dropped
  uint64_t offset = 0;  // first byte
  uint64_t length = 0;  // bytes to send
};

struct HttpResponse {
  unsigned status = 200;
  // Sent in this order before Content-Length. Content-Type among them when wanted.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is these file bytes instead of `body`.
  std::shared_ptr<FileSpan> file;
  // Close the connection after the answer (else it stays open for the next request).
  bool close = false;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const HttpRequest& request() const = 0;
  virtual void respond(HttpResponse response) = 0;
  // Writes `head` as raw bytes; when that succeeds, the connection joins the
  // event-stream hub and receives every later pushed text.
  virtual void start_event_stream(std::string head) = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;

}  // namespace velmora::web_server
