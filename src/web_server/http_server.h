#pragma once
// The embedded HTTP/1.1 server under the LAN server: listening, connections,
// request parsing with limits and timeouts, answers, and the event-stream hub.
// Routes live elsewhere (router.h); this layer knows only bytes and exchanges.
//
// Threads (each server has its own two):
//   network thread - runs the server's io_context: accepts, reads and parses
//                    requests, writes every answer and every event-stream text,
//                    fires the keep-alive ping. Nothing on it blocks except
//                    reading one piece (64 KiB) of a streamed file and the
//                    short locks of the at-once handler.
//   request thread - takes complete requests from the server's queue in arrival
//                    order and runs the handler on them one at a time. A
//                    request that arrives while it is idle is first offered to
//                    the at-once handler on the network thread.
// A connection reads its next request only after its answer was handed over,
// so requests of one connection are handled in order; requests of different
// connections are handled in the order they were complete.
//
// Limits: a request head of at most 16 KiB, read within `header_timeout`; a
// body of at most `body_limit` bytes (`large_body_limit` for `large_body_path`),
// read within `body_timeout`; a larger declared or sent body is answered 413
// and the connection closed. A write that takes longer than `write_timeout`
// closes its connection.
//
// Event-stream hub: `push_all` hands one text to every event-stream client
// without waiting. Each client has its own queue; a client whose queued bytes
// would pass `client_queue_limit`, or whose write fails or times out, is
// dropped (its connection closed) while the others go on. At most
// `hub_capacity` texts wait for the network thread; beyond that a text is lost.
// At most `event_stream_cap()` clients are held; the next one is answered 503
// and closed. A stream whose data stays unacknowledged for `write_timeout`
// (a phone that left the network) is closed by the system.
//
// Admission (admission.h decides, this layer carries it out): the server
// holds at most `max_connections` sockets (requests and event streams
// together), so the rest of the program keeps descriptors of its own. At that
// budget it goes on accepting, to look at who asks: a connection from an
// address that holds fewer sockets than another one does takes the place of
// the oldest connection still in its head (not one byte or part of its request
// head read yet) of an address that holds at least two more than it; so a
// device that holds nothing (or little) is always let in beside a flood spread
// over many addresses. Any other connection at the budget is refused (below;
// logged at most every 10 s). When accepting fails for want of descriptors
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) it pauses instead of retrying at once (one
// log line); it accepts again as soon as one of its own sockets closes, and
// otherwise every `accept_retry`.
//
// Client addresses: one address holds at most `max_connections_per_address`
// sockets (requests and event streams together); a further connection from it
// is refused as soon as it is accepted (logged at most every 10 s), so one
// device cannot take the budget from the others.
//
// Refusals are answers: every connection that ends without its request
// served is answered (admission.h's Unserved and answer_for), unless the
// client is gone: a refused connection 503 (`busy_body`) once its request head
// came (it waits for it up to `linger_timeout` among the lingering sockets);
// a head that is not whole in time (`header_timeout`, the pressure sweep, a
// newcomer at the budget taking its place) 408 (`late_body`); a body that falls
// behind (below) 408; a request that cannot be parsed (a malformed
// Content-Length or chunk size, a head or body cut short by the client's end
// of sending) 400; a head beyond 16 KiB 431; a body beyond the limits 413.
// Every answer that closes its connection is followed by a lingering close:
// the sending side is shut, what the client still sends is read and dropped
// (at most the largest body limit, for at most `linger_timeout`) and only then
// is the socket closed, so that the answer is not lost to a reset of unread
// bytes. Lingering sockets leave the budget and their address's share; at most
// `linger_cap()` linger at once, and beyond that a socket is answered at once
// (what came so far is dropped, the answer sent, the sending side shut) and
// closed; a connection that asked nothing yet (not a byte of a request) is
// then closed, there being nothing to answer (a flood costs what closing it
// does). At `stop`, a
// request in hand or under way is answered 503 that way.
//
// Under pressure (more than three quarters of the budget in use) a
// connection that waits for a request head, a fresh one or a kept-alive one,
// must have its whole head within `idle_timeout_under_pressure` of the moment
// it began to wait, instead of `header_timeout`; otherwise it is answered 408
// and closed. Event streams (silent by nature once their head is read) and
// requests in hand are never cut by it.
//
// Slow bodies: a body must arrive at `body_floor_rate` bytes a second or
// faster, counted after a grace of `body_grace`, and whole within
// `body_timeout`; one that falls behind is answered 408 and its connection
// closed, which frees any slot it held.
//
// Large bodies: at most `large_body_slots` requests with a body above
// `body_limit` are held at once (one address at most half of them, at least
// one), from reading the body until the handler drops the exchange; the next
// one is answered 503 before its body is read. Requests of `large_body_path`
// of any size are bounded alike by `large_path_slots` (one address at most
// `large_path_slots_per_address`), counted from their head until the handler
// drops the exchange, so also while they wait for a worker behind the
// handler. Before either slot is taken, `large_path_gate` judges the head.
//
// HEAD: every answer to a HEAD request is its head alone (Content-Length as
// for GET), never a body.
//
// Lifetime: `start` binds and starts both threads; `stop` (also run by the
// destructor) closes the listener and every connection, event-stream clients
// included, and joins both threads. It waits at most for the handler that is
// running. Exchanges still held elsewhere stay valid; their answers are dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "web_server/admission.h"
#include "web_server/http_types.h"

namespace velmora::web_server {

struct HttpServerOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 9876;  // 0: an ephemeral port, see HttpServer::port
  size_t body_limit = size_t{1} << 20;
  size_t large_body_limit = size_t{16} << 20;
  std::string large_body_path = "/api/mouserec";
  // A GET of this path while the event-stream cap is full is refused (503) as
  // soon as its head is read, before it reaches the handler.
  std::string event_stream_path = "/api/events";
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds ping_period{15'000};
  size_t hub_capacity = 256;
  size_t client_queue_limit = size_t{4} << 20;
  // Event streams held at once (see event_stream_cap for the one in force).
  size_t max_event_streams = 128;
  // Sockets held at once; 0: three quarters of the soft open-file limit at start.
  size_t max_connections = 0;
  std::chrono::milliseconds accept_retry{50};
  // Sockets one client address may hold at once; 0: no limit.
  size_t max_connections_per_address = 32;
  std::chrono::milliseconds idle_timeout_under_pressure{2'000};
  size_t body_floor_rate = 32 * 1024;  // bytes per second
  std::chrono::milliseconds body_grace{3'000};
  size_t large_body_slots = 2;
  size_t large_path_slots = 8;
  size_t large_path_slots_per_address = 2;
  // Runs on the network thread on the head of every request of
  // `large_body_path` (no body read yet), before the request takes any slot:
  // an answer refuses the request with it (its connection closes, the body is
  // never read). Must not wait long (short locks only). None: every head goes on.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> large_path_gate;
  // How long a connection closed after its answer reads and drops what the
  // client still sends before it is closed.
  std::chrono::milliseconds linger_timeout{2'000};
  // Body of the 413 answer (application/json; charset=utf-8).
  std::string too_large_body;
  // Body of the 503 answers (a refused connection, a full event-stream cap,
  // no large-body slot).
  std::string busy_body;
  // Body of the 408 answer (a body that fell behind).
  std::string late_body;
  // The server's clock in milliseconds (any thread): read when a request is
  // whole (HttpRequest::received_ms) and written into every answer a handler
  // gives, as kServerClockHeader, when the answer is written. None: neither.
  std::function<int64_t()> clock;
};

// What a request head's Transfer-Encoding fields (`values`, in arrival order;
// empty without any) make of it: none when the body may be read (no field, or
// the one coding "chunked", any case). The server decodes nothing but
// chunked: another coding before it (gzip, chunked) is kUnknownCoding (501);
// a list whose last coding is not a bare "chunked" (gzip; chunked;x=1; an
// empty list) leaves the body's length unknown, and chunked applied twice or
// any coding in an HTTP/1.0 request is faulty framing: kMalformed (400).
// Either answer closes the connection.
std::optional<Unserved> transfer_coding_refusal(const std::vector<std::string_view>& values, bool http_1_0);

// The header of every handled answer carrying the server's clock (see
// HttpServerOptions::clock).
inline constexpr std::string_view kServerClockHeader = "X-Server-Clock";

class HttpServer {
 public:
  // Runs on the request thread, once per complete request, one at a time.
  using Handler = std::function<void(ExchangePtr)>;
  // Runs on the network thread for a complete request while the request
  // thread has nothing queued or running (so requests stay in arrival order);
  // true when it answered the request, which then never reaches the Handler.
  // It must not block.
  using AtOnceHandler = std::function<bool(const ExchangePtr&)>;

  // Binds (SO_REUSEADDR) and starts the threads. Fails with the system's
  // description when the listening socket cannot be opened.
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, Handler handler,
                                                   AtOnceHandler at_once = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void stop();
  // The bound port (the ephemeral one when started with port 0).
  uint16_t port() const;
  // Any thread, any lock held: never waits.
  void push_all(std::string text);
  // The same for a text made on the network thread: `make` runs there, in
  // order with the other pushes, and what it answers goes to every event
  // stream (so a caller hands over its copy of the data and does not wait
  // for the text to be written). Called on the network thread with no push
  // waiting, it makes and writes the text before returning.
  void push_all_made(std::function<std::string()> make);
  // How many event-stream clients the hub holds now (waits for the network thread).
  size_t event_stream_clients() const;
  // The budget and the cap this server runs with.
  size_t max_connections() const;
  size_t max_event_streams() const;

  struct Impl;  // defined in http_server.cpp only

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::web_server
