#pragma once
// The core's one HTTP client (libcurl underneath; no curl type leaks out).
//
// One easy handle per request, made and freed inside `send`; nothing is shared
// between requests, so any number of threads may send at once. `send` blocks
// its caller until the answer ended: call it on a task pool worker
// (or another thread of its own), never from the main thread.
//
// Addresses: "http" and "https" only, also for every redirect hop. Plain
// "http" is accepted only for a loopback host ("localhost", 127.0.0.0/8,
// [::1]); anything else is refused before a connection is made. Redirects are
// followed here (at most `max_redirects` hops), each hop checked against the
// same rule; credentials (Authorization, Cookie and headers marked
// `sensitive`) are dropped when a hop leaves the original scheme, host and port.
// A header name or value holding CR, LF or another control character
// (lib/header_value.h) is refused (Failure::kRefused) before anything is sent.
//
// Bodies: only a 2xx answer's body reaches the sink, chunk by chunk as it
// arrives, never held whole. A 1xx or 3xx body is never handed on; a 4xx/5xx
// body is kept, up to `error_body_limit` bytes, in Response::error_body.
//
// Limits: a connection set-up limit (15 s by default) and a stall limit (below
// `stall_bytes_per_second` for `stall_seconds`, by default 1 KiB/s for 60 s)
// apply unless the caller sets others; the whole transfer has no limit unless
// `total_timeout` is set. TLS checks the peer against the system's store plus
// one extra CA file: `extra_ca_file`, else endpoints::extra_ca_file().
// Cancellation: a stop request on `cancel` ends the transfer within about a
// second with Failure::kCancelled.
//
// Request bodies: `body` from memory, or `body_file` streamed from disk (never
// read whole). A body goes out without a Content-Type unless the caller sets
// one (libcurl's form type is suppressed), and never with "Expect:".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;
  // Dropped on a redirect to another origin (Authorization and Cookie always are).
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent as is when not empty (or when method is POST/PUT)
  // Sent instead of `body`, read from the file as the upload goes (reopened
  // for a redirect that keeps the method). Unreadable: Failure::kSend.
  std::optional<std::filesystem::path> body_file;
  // Adds "Range: bytes={from}-" (an open range).
  std::optional<uint64_t> range_from;
  std::chrono::milliseconds connect_timeout{15000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit
  uint32_t stall_bytes_per_second = 1024;
  uint32_t stall_seconds = 60;  // 0 turns the stall limit off
  int max_redirects = 5;        // 0: a 3xx is answered as it is
  std::optional<std::string> extra_ca_file;  // none: endpoints::extra_ca_file()
  size_t error_body_limit = 64 * 1024;
  std::stop_token cancel;
  // Plain "http" to any host, not only loopback: for the program's own LAN
  // peers, which speak nothing else. Never set it for outside services.
  bool plain_http_any_host = false;
};

// Head of the final answer (after redirects).
struct Response {
  long status = 0;  // 0: no answer head arrived
  std::vector<Header> headers;               // in arrival order, names as sent
  std::optional<uint64_t> content_length;    // none when not announced
  std::string url;                           // the address that answered
  std::string error_body;                    // start of a non-2xx body
  std::string body;                          // filled by `fetch` only

  bool ok() const { return status >= 200 && status <= 299; }
  // First header of that name (ASCII case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Failure {
  kNone,
  kRefused,    // the address (or a redirect hop) is not allowed; nothing was sent
  kSend,       // no answer head arrived (resolve, connect, TLS, send, timeout)
  kBody,       // the answer broke off or stalled after its head
  kHandler,    // on_head or on_chunk refused: `error` is the handler's own text
  kCancelled,  // `cancel` was requested
};

// What the client itself found wrong, beside libcurl's code and a handler's text.
enum class Fault {
  kNone,
  kNoLibrary,   // libcurl cannot be loaded (kSend)
  kBadAddress,  // the address cannot be read (kRefused)
  kPlainHttp,   // plain http to a host other than this computer (kRefused)
  kBadScheme,   // neither http nor https (kRefused)
  kBadHeader,   // a header holds a control character (kRefused)
  kUploadFile,  // `body_file` cannot be read (kSend)
  kTooLarge,    // the body is above the caller's limit (kHandler)
  kShortBody,   // the body ended before its announced length (kBody)
};

struct Outcome {
  Response response;
  Failure failure = Failure::kNone;
  std::string error;  // the client's (or the handler's) message; empty when none
  // libcurl's result code (a CURLcode) of a kSend or kBody failure; 0 otherwise.
  int curl_code = 0;
  Fault fault = Fault::kNone;
  // False only for a kSend failure before any byte of the request was written
  // to a connection (none could be made, or it failed first): the server
  // cannot have acted on it. True whenever that cannot be told.
  bool request_sent = true;
  bool ok() const { return failure == Failure::kNone; }
};

struct Handlers {
  // Runs once when the head of a final 2xx answer arrived, before any chunk.
  // A failure ends the transfer (Failure::kHandler with its text).
  std::function<Status(const Response& head)> on_head;
  // Runs for every chunk of a 2xx body, in order. A failure ends the transfer.
  std::function<Status(std::string_view chunk)> on_chunk;
};

// Sends one request and streams a 2xx body to the handlers. A non-2xx final
// answer is not a failure here: `failure` is kNone and the caller reads
// `response.status`.
Outcome send(const Request& request, const Handlers& handlers = {});

// `send` with the 2xx body collected into response.body; more than `max_body`
// bytes ends the transfer with Failure::kHandler and "response body too large".
Outcome fetch(const Request& request, size_t max_body = 64 * 1024 * 1024);

// `send` and `fetch` through one easy handle kept between requests, so that
// the connection to the same host stays open (keep-alive). Not shared: one
// thread uses a Session at a time. Each request starts from the handle's
// defaults, exactly as the free functions do.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Outcome send(const Request& request, const Handlers& handlers = {});
  Outcome fetch(const Request& request, size_t max_body = 64 * 1024 * 1024);

 private:
  void* handle();  // the CURL easy handle, made on first use
  void* handle_ = nullptr;
};

// `send` with the 2xx body written to a new file at `path` (created
// exclusively, mode 0600, synced when complete). An announced length or a
// body above `max_bytes` ends the transfer with Failure::kHandler and
// "response body too large". Whenever the outcome is not a complete 2xx body
// (any failure, a non-2xx status) the file is removed: nothing partial stays.
// `on_progress` (may be empty) gets the bytes written so far after each chunk.
Outcome fetch_to_file(const Request& request, const std::filesystem::path& path, uint64_t max_bytes,
                      const std::function<void(uint64_t)>& on_progress = {});

// The failure told to the operator: Chinese, with what to do, and the
// client's or libcurl's own words (`error`) kept in brackets after it for the
// diagnosis. A handler's own text (kHandler without a fault) is returned as
// it is; empty for an outcome without a failure.
std::string failure_reason_text(const Outcome& outcome);

// The standard reason phrase of an HTTP status, "<unknown status code>" for a
// code without one.
std::string_view reason_phrase(long status);
// "HTTP 404 Not Found".
std::string status_text(long status);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~),
// for one path segment or query value.
std::string percent_encode(std::string_view text);

// True when `url` is one this client accepts (the address rule above).
bool url_allowed(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets); the
// hosts to which plain (unencrypted) http and ws are allowed.
bool is_loopback_host(std::string_view host);

}  // namespace velmora::http
