#pragma once
// A scripted HTTP/1.1 server for tests, started in-process on an ephemeral
// loopback port (127.0.0.1), plain or TLS. It records every request (method,
// target, headers in arrival order, body) and answers each with a scripted
// response: status, headers, body chunks with a delay before each, filler
// bytes made on the fly (large bodies without holding them), and an early
// close that cuts the body short of its announced length.
//
// TLS: a fresh key and self-signed certificate (for 127.0.0.1 and localhost)
// are made with OpenSSL when the server starts; `ca_file()` is its PEM file,
// which a client trusts as an extra CA.
//
// Threads: one accept thread, one thread per connection; every connection
// serves one request and closes. All methods may be called from any thread.
// The destructor waits for the connections still being answered.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

struct MockRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name (ASCII case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct MockChunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before this chunk is written; ends early when the server stops
};

struct MockResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<MockChunk> chunks;
  // Bytes written after the chunks, made on the fly ('0'..'9' repeating).
  uint64_t filler_bytes = 0;
  // Announced length; none: the chunks plus the filler.
  std::optional<uint64_t> content_length;
  // Omit Content-Length: the body ends when the connection closes.
  bool no_content_length = false;
  // Close the connection right after the chunks (and filler), whatever was announced.
  bool close_early = false;

  static MockResponse text(unsigned status, std::string body);
};

using MockHandler = std::function<MockResponse(const MockRequest&)>;

class MockHttpServer {
 public:
  struct Options {
    bool tls = false;
  };
  MockHttpServer();
  explicit MockHttpServer(Options options);
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;
  // The certificate's PEM file (TLS only; empty otherwise).
  std::filesystem::path ca_file() const;

  // Answers every request whose path (target without query) is `path` with `r`.
  void on(const std::string& path, MockResponse r);
  // Answers the requests to `path` with these responses in turn; the last one
  // repeats once the list is used up.
  void on_sequence(const std::string& path, std::vector<MockResponse> rs);
  // Answers requests no route matches (default: 404 "not found").
  void set_fallback(MockHandler handler);

  std::vector<MockRequest> requests() const;
  size_t request_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
