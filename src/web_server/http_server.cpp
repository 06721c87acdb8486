// The one translation unit of the LAN server that includes Asio and Beast.
#include "web_server/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/log.h"
#include "lib/utf8.h"
#include "web_server/batch_send.h"

namespace velmora::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// A pause of accepting, or a refused event stream, is logged at most this often.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

std::string_view sv(boost::beast::string_view v) { return std::string_view(v.data(), v.size()); }

std::string response_head(const HttpResponse& r, uint64_t content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
  head += sv(http::obsolete_reason(static_cast<http::status>(r.status)));
  head += "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (r.close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Accept failures that concern one client only: accepting goes on at once.
// Anything else (above all EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail again
// at once and spin the network thread.
bool client_side_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == asio::error::no_permission || ec == error_code(EPROTO, boost::system::system_category());
}

uint64_t soft_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

// The network library opens its sockets without close-on-exec: a program
// started by another part of the process (one we do not spawn ourselves) would
// keep the listening port and the connections alive after the program closed
// them or ended.
void close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

size_t connection_budget(uint64_t soft_limit) {
  uint64_t budget = soft_limit / 4 * 3;
  budget = std::min<uint64_t>(budget, SIZE_MAX);
  return std::max<size_t>(16, static_cast<size_t>(budget));
}

bool under_pressure(size_t open, size_t budget) { return open > budget / 4 * 3 + (budget % 4) * 3 / 4; }

size_t linger_cap(size_t budget) { return std::max<size_t>(4, budget / 16); }

size_t event_stream_cap(size_t max_event_streams, size_t max_connections) {
  return std::max<size_t>(1, std::min(max_event_streams, max_connections / 2));
}

FileSpan::~FileSpan() {
  if (fd >= 0) ::close(fd);
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

struct Connection;
struct SseClient;
struct SocketTicket;
struct LingerTicket;
struct BodySlot;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpServerOptions opt;
  Handler handler;
  AtOnceHandler at_once;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer ping_timer{io};
  uint16_t bound_port = 0;
  std::thread net_thread;
  std::thread request_thread;

  // Requests waiting for the request thread.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<ExchangePtr> queue;
  bool queue_closed = false;
  bool handling = false;  // the request thread runs a handler

  // Guards posting to the io_context against a stopped server.
  std::mutex post_mu;
  bool stopped = false;
  std::atomic<size_t> hub_pending{0};

  // Live request connections (for closing them at stop and for the pressure
  // sweep); any thread adds and removes.
  std::mutex conns_mu;
  std::set<Connection*> conns;

  // Sockets, large-path slots and large-body slots held per client address;
  // any thread (tickets and slots end anywhere). Leaf lock.
  std::mutex addresses_mu;
  std::map<asio::ip::address, size_t> per_address;
  std::map<asio::ip::address, size_t> path_per_address;
  std::map<asio::ip::address, size_t> large_per_address;

  // Network thread only (after the network thread ended: the stopping thread).
  std::list<std::shared_ptr<SseClient>> clients;
  BatchSender sender;
  std::vector<std::shared_ptr<SseClient>> batch_clients;  // one broadcast's batch
  std::vector<SocketSend> batch_sends;
  bool closing = false;
  size_t streams_opening = 0;  // event streams whose head is being written
  bool accepting = false;      // an accept is outstanding
  asio::steady_timer accept_timer{io};
  std::chrono::steady_clock::time_point last_pause_log{};
  std::chrono::steady_clock::time_point last_stream_refusal_log{};
  std::chrono::steady_clock::time_point last_address_refusal_log{};
  std::chrono::steady_clock::time_point last_budget_refusal_log{};
  asio::steady_timer pressure_timer{io};
  bool sweeping = false;  // the pressure sweep is armed

  // Fixed at start.
  size_t max_conns = 0;
  size_t stream_cap = 0;
  size_t lingering_cap = 0;
  std::string busy_answer;  // the whole 503 answer of a refused connection
  // Any thread.
  std::atomic<size_t> open_sockets{0};
  std::atomic<bool> accept_paused{false};
  std::atomic<size_t> large_bodies{0};
  std::atomic<size_t> large_path_requests{0};
  std::atomic<size_t> lingering{0};  // sockets lingering after their answer

  bool post(std::function<void()> fn) {
    std::lock_guard lock(post_mu);
    if (stopped) return false;
    asio::post(io, std::move(fn));
    return true;
  }

  // Runs a handler; what it throws is logged, and the thread goes on.
  template <typename Fn>
  static void run_handler(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line(std::string("[web] 请求处理失败: ") + e.what());
    } catch (...) {
      log_line("[web] 请求处理失败");
    }
  }

  // Network thread: answers `ex` here when the at-once handler takes it while
  // the request thread is idle (nothing else can reach that queue meanwhile:
  // only this thread fills it).
  bool answered_at_once(const ExchangePtr& ex) {
    if (!at_once) return false;
    {
      std::lock_guard lock(queue_mu);
      if (queue_closed || handling || !queue.empty()) return false;
    }
    bool answered = false;
    run_handler([&] { answered = at_once(ex); });
    return answered;
  }

  void enqueue(ExchangePtr ex) {
    {
      std::lock_guard lock(queue_mu);
      if (queue_closed) return;
      queue.push_back(std::move(ex));
    }
    queue_cv.notify_one();
  }

  void request_loop() {
    for (;;) {
      ExchangePtr ex;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [&] { return queue_closed || !queue.empty(); });
        if (queue_closed) return;
        ex = std::move(queue.front());
        queue.pop_front();
        handling = true;
      }
      run_handler([&] { handler(ex); });
      ex.reset();
      std::lock_guard lock(queue_mu);
      handling = false;
    }
  }

  // Network thread: whether the event-stream cap is reached; logs a refusal
  // at most every kRefusalLogPeriod.
  bool streams_full() {
    if (clients.size() + streams_opening < stream_cap) return false;
    auto now = std::chrono::steady_clock::now();
    if (now - last_stream_refusal_log >= kRefusalLogPeriod) {
      last_stream_refusal_log = now;
      log_line("[web] 事件流已达上限 " + std::to_string(stream_cap) + " 个，拒绝新的事件流");
    }
    return true;
  }
  void do_accept();
  void pause_accept(const char* why);
  void resume_accept();
  // Any thread: one of the server's sockets was closed.
  void socket_closed() {
    open_sockets.fetch_sub(1);
    descriptor_freed();
  }
  // Any thread: a descriptor of the server was closed.
  void descriptor_freed() {
    if (accept_paused.load()) post([self = shared_from_this()] { self->resume_accept(); });
  }
  // Any thread: takes one of `slots` counted by `taken` when one is free.
  static bool take_slot(std::atomic<size_t>& taken, size_t slots) {
    size_t n = taken.load();
    while (n < slots)
      if (taken.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  // Any thread: counts one more of `address` in `counts`; false (nothing
  // counted) when the address already holds `share` (0: no limit).
  bool take_share(std::map<asio::ip::address, size_t>& counts, const asio::ip::address& address, size_t share) {
    std::lock_guard lock(addresses_mu);
    size_t& n = counts[address];
    if (share && n >= share) {
      if (n == 0) counts.erase(address);
      return false;
    }
    ++n;
    return true;
  }
  void release_share(std::map<asio::ip::address, size_t>& counts, const asio::ip::address& address) {
    std::lock_guard lock(addresses_mu);
    auto it = counts.find(address);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
  bool take_address(const asio::ip::address& address) {
    return take_share(per_address, address, opt.max_connections_per_address);
  }
  // Any thread: one of `slots` counted by `taken`, of which `address` holds
  // at most `share` (counted in `counts`); null when none is free to it.
  std::shared_ptr<BodySlot> take_body_slot(std::atomic<size_t>& taken, size_t slots,
                                           std::map<asio::ip::address, size_t>& counts, size_t share,
                                           const asio::ip::address& address);
  // Network thread: lets the connection of `address` in at the budget by
  // closing the oldest connection still in its head of an address that holds
  // at least two sockets more; false when there is none.
  bool make_room_for(const asio::ip::address& address);
  // Network thread: answers a socket that is not let in 503 and closes it; at
  // once when its request came already or when too many linger (so a flood
  // of refused connections costs next to nothing more than closing them).
  void refuse(tcp::socket sock);
  void refuse_address(const asio::ip::address& address);
  void refuse_at_budget();
  // Network thread: under pressure, closes the connections whose request head
  // is not whole `idle_timeout_under_pressure` after they began to wait for
  // it (none of it or part of it came), and looks again a little later while
  // the pressure lasts.
  void sweep_idle();
  void arm_ping();
  void broadcast(const std::shared_ptr<const std::string>& text);
  void drop(const std::shared_ptr<SseClient>& client);
  void close_everything();
  void stop();
};

// One accepted socket of the server, counted until it is closed.
// The address's share was taken (take_address) before it is made.
struct SocketTicket {
  SocketTicket(std::shared_ptr<HttpServer::Impl> s, asio::ip::address a) : srv(std::move(s)), address(a) {
    srv->open_sockets.fetch_add(1);
  }
  ~SocketTicket() {
    srv->release_share(srv->per_address, address);
    srv->socket_closed();
  }
  SocketTicket(const SocketTicket&) = delete;
  SocketTicket& operator=(const SocketTicket&) = delete;
  std::shared_ptr<HttpServer::Impl> srv;
  asio::ip::address address;
};

// One socket lingering after its answer, counted in `lingering` (taken
// before it is made) until it is closed.
struct LingerTicket {
  explicit LingerTicket(std::shared_ptr<HttpServer::Impl> s) : srv(std::move(s)) {}
  ~LingerTicket() {
    srv->lingering.fetch_sub(1);
    srv->descriptor_freed();
  }
  LingerTicket(const LingerTicket&) = delete;
  LingerTicket& operator=(const LingerTicket&) = delete;
  std::shared_ptr<HttpServer::Impl> srv;
};

// One slot counted by `taken` (a large body, a request of the large-body
// path) and by its address in `counts`, taken before it is made and held
// until it is dropped: with the connection while the body is read, then with
// the exchange.
struct BodySlot {
  BodySlot(std::shared_ptr<HttpServer::Impl> s, std::atomic<size_t>& t, std::map<asio::ip::address, size_t>& c,
           asio::ip::address a)
      : srv(std::move(s)), taken(t), counts(c), address(a) {}
  ~BodySlot() {
    taken.fetch_sub(1);
    srv->release_share(counts, address);
  }
  BodySlot(const BodySlot&) = delete;
  BodySlot& operator=(const BodySlot&) = delete;
  std::shared_ptr<HttpServer::Impl> srv;  // keeps `taken` and `counts` alive
  std::atomic<size_t>& taken;
  std::map<asio::ip::address, size_t>& counts;
  asio::ip::address address;
};

std::shared_ptr<BodySlot> HttpServer::Impl::take_body_slot(std::atomic<size_t>& taken, size_t slots,
                                                           std::map<asio::ip::address, size_t>& counts,
                                                           size_t share, const asio::ip::address& address) {
  if (!take_share(counts, address, std::max<size_t>(1, share))) return nullptr;
  if (!take_slot(taken, slots)) {
    release_share(counts, address);
    return nullptr;
  }
  return std::make_shared<BodySlot>(shared_from_this(), taken, counts, address);
}

// One event-stream client, owned by the hub on the network thread.
struct SseClient : std::enable_shared_from_this<SseClient> {
  SseClient(std::shared_ptr<HttpServer::Impl> s, tcp::socket sock, std::unique_ptr<SocketTicket> t)
      : srv(std::move(s)), socket(std::move(sock)), write_timer(srv->io), ticket(std::move(t)) {
    // A page that left the network without closing (a phone out of range)
    // leaves its pings unacknowledged: the system closes the stream then, and
    // its place under the cap is free again.
    unsigned int ms = static_cast<unsigned int>(srv->opt.write_timeout.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }

  std::shared_ptr<HttpServer::Impl> srv;
  tcp::socket socket;
  asio::steady_timer write_timer;
  std::unique_ptr<SocketTicket> ticket;
  // Frames the socket did not take yet; the front one from `front_sent` on.
  std::deque<std::shared_ptr<const std::string>> pending;
  size_t front_sent = 0;
  size_t pending_bytes = 0;  // unsent bytes in `pending`
  bool writing = false;
  bool closed = false;
  std::array<char, 256> read_buf{};

  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    write_timer.cancel();
    ticket.reset();
  }

  // A read that ends only when the page goes away: then the client is dropped at once.
  void watch_for_close() {
    socket.async_read_some(asio::buffer(read_buf), [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed) return;
      if (ec) return self->srv->drop(self);
      self->watch_for_close();
    });
  }

  // Nothing waits to be written: a new frame can go straight to the socket.
  bool idle() const { return !writing && pending.empty(); }

  // Queues the part of `text` from `sent` on behind what waits.
  void queue(const std::shared_ptr<const std::string>& text, size_t sent) {
    if (pending.empty()) front_sent = sent;
    pending.push_back(text);
    pending_bytes += text->size() - sent;
    write_next();
  }

  void write_next() {
    if (closed || writing || pending.empty()) return;
    writing = true;
    auto text = pending.front();
    size_t from = front_sent;
    write_timer.expires_after(srv->opt.write_timeout);
    write_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->closed) self->srv->drop(self);
    });
    asio::async_write(socket, asio::buffer(text->data() + from, text->size() - from),
                      [self = shared_from_this(), text, from](error_code ec, size_t) {
                        self->writing = false;
                        self->write_timer.cancel();
                        if (self->closed) return;
                        if (ec) return self->srv->drop(self);
                        self->pending_bytes -= text->size() - from;
                        self->pending.pop_front();
                        self->front_sent = 0;
                        self->write_next();
                      });
  }
};

// One HTTP connection while it carries requests (not once it became an event stream).
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<HttpServer::Impl> s, tcp::socket sock, std::unique_ptr<SocketTicket> t)
      : srv(std::move(s)), stream(std::move(sock)), ticket(std::move(t)), body_timer(srv->io) {
    std::lock_guard lock(srv->conns_mu);
    srv->conns.insert(this);
  }
  ~Connection() {
    std::lock_guard lock(srv->conns_mu);
    srv->conns.erase(this);
  }

  std::shared_ptr<HttpServer::Impl> srv;
  beast::tcp_stream stream;
  std::unique_ptr<SocketTicket> ticket;  // empty once closed, lingering or handed to the hub
  std::unique_ptr<LingerTicket> linger_ticket;  // while lingering after the last answer
  asio::ip::address address;             // the client's
  std::shared_ptr<BodySlot> body_slot;   // while a large body is read
  std::shared_ptr<BodySlot> path_slot;   // while a request of the large-body path is read
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  bool keep_alive = false;
  bool head_only = false;   // the request in hand is a HEAD: its answer carries no body
  bool handed_off = false;  // the socket belongs to the hub now
  // Network thread: a request head is awaited since `waiting_since`.
  bool awaiting_head = false;
  std::chrono::steady_clock::time_point waiting_since{};
  // Network thread: when the body began to be read, and how much of it came.
  std::chrono::steady_clock::time_point body_since{};
  uint64_t body_received = 0;
  // Network thread: the body's deadline; `body_late` once it passed.
  asio::steady_timer body_timer;
  bool reading_body = false;
  bool body_late = false;
  uint64_t linger_left = 0;  // bytes still to drop before closing
  std::string out;
  std::shared_ptr<FileSpan> file;
  std::vector<char> chunk;

  void close() {
    if (handed_off) return;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    awaiting_head = false;
    body_timer.cancel();
    body_slot.reset();
    path_slot.reset();
    ticket.reset();
    linger_ticket.reset();
  }

  void read_header() {
    head_only = false;
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::max(srv->opt.body_limit, srv->opt.large_body_limit));
    awaiting_head = true;
    waiting_since = std::chrono::steady_clock::now();
    stream.expires_after(srv->opt.header_timeout);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
  }

  // Network thread: waiting for a request head (none of it, or part of it).
  bool in_head() const { return awaiting_head && ticket != nullptr; }

  size_t limit_for(std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    return path == srv->opt.large_body_path ? srv->opt.large_body_limit : srv->opt.body_limit;
  }

  void on_header(error_code ec) {
    awaiting_head = false;
    if (!ticket) return close();  // closed meanwhile (the pressure sweep, a newcomer at the budget)
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::bad_target || ec == http::error::bad_method ||
          ec == http::error::bad_version || ec == http::error::bad_field || ec == http::error::bad_value)
        return answer_and_close(400, "{\"error\":\"bad request\"}");
      return close();
    }
    const auto& req = parser->get();
    head_only = req.method() == http::verb::head;
    size_t limit = limit_for(sv(req.target()));
    if (auto len = parser->content_length(); len && *len > limit) return refuse_too_large();
    parser->body_limit(limit);
    if (limit > srv->opt.body_limit) {
      if (srv->opt.large_path_gate) {
        HttpRequest head;
        head.method = std::string(req.method_string());
        head.target = std::string(req.target());
        for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::optional<HttpResponse> refusal;
        srv->run_handler([&] { refusal = srv->opt.large_path_gate(head); });
        if (refusal) {
          keep_alive = false;
          refusal->close = true;
          return deliver(std::move(*refusal));
        }
      }
      path_slot = srv->take_body_slot(srv->large_path_requests, srv->opt.large_path_slots, srv->path_per_address,
                                      srv->opt.large_path_slots_per_address, address);
      if (!path_slot) return answer_and_close(503, srv->opt.busy_body);
      // A body that may pass the ordinary limit takes a slot before it is read.
      auto len = parser->content_length();
      bool large = len ? *len > srv->opt.body_limit : !parser->is_done();
      if (large) {
        body_slot = srv->take_body_slot(srv->large_bodies, srv->opt.large_body_slots, srv->large_per_address,
                                        srv->opt.large_body_slots / 2, address);
        if (!body_slot) return answer_and_close(503, srv->opt.busy_body);
      }
    }
    if (parser->is_done()) return on_body({});
    auto expect = req[http::field::expect];
    if (ascii_iequals(sv(expect), "100-continue")) {
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(srv->opt.write_timeout);
      asio::async_write(stream, asio::buffer(out), [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    body_since = std::chrono::steady_clock::now();
    body_received = 0;
    body_late = false;
    reading_body = true;
    stream.expires_never();
    read_body_piece();
  }

  // Reads on until the body is whole. The deadline of each piece is the
  // earlier of the body timeout and the moment the bytes so far would fall
  // below the floor rate; it moves on with every piece that comes. A body
  // that misses it is answered 408.
  void read_body_piece() {
    using namespace std::chrono;
    auto deadline = body_since + srv->opt.body_timeout;
    if (srv->opt.body_floor_rate) {
      auto earned = microseconds(body_received * 1'000'000 / srv->opt.body_floor_rate);
      deadline = std::min(deadline, body_since + duration_cast<steady_clock::duration>(srv->opt.body_grace) +
                                        duration_cast<steady_clock::duration>(earned));
    }
    body_timer.expires_at(deadline);
    body_timer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->reading_body) return;
      self->body_late = true;
      self->stream.cancel();
    });
    http::async_read_some(stream, buffer, *parser, [self = shared_from_this()](error_code ec, size_t n) {
      if (self->body_late) {
        self->reading_body = false;
        return self->answer_and_close(408, self->srv->opt.late_body);
      }
      if (ec || self->parser->is_done()) return self->on_body(ec);
      self->body_received += n;
      self->read_body_piece();
    });
  }

  void on_body(error_code ec);

  void refuse_too_large() {
    keep_alive = false;
    HttpResponse r;
    r.status = 413;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = srv->opt.too_large_body;
    r.close = true;
    deliver(std::move(r));
  }

  void answer_and_close(unsigned status, std::string body) {
    keep_alive = false;
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = std::move(body);
    r.close = true;
    deliver(std::move(r));
  }

  void deliver(HttpResponse r) {
    if (!keep_alive) r.close = true;
    bool close_after = r.close;
    if (r.file) {
      file = std::move(r.file);
      out = response_head(r, file->length);
      if (head_only) file.reset();
    } else {
      out = response_head(r, r.body.size());
      if (!head_only) out += r.body;
    }
    stream.expires_after(srv->opt.write_timeout);
    asio::async_write(stream, asio::buffer(out), [self = shared_from_this(), close_after](error_code ec, size_t) {
      if (ec) return self->close();
      if (self->file) return self->write_file_piece(close_after);
      self->after_answer(close_after);
    });
  }

  void write_file_piece(bool close_after) {
    if (file->length == 0) {
      file.reset();
      return after_answer(close_after);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunk, file->length));
    chunk.resize(want);
    ssize_t got;
    do {
      got = ::pread(file->fd, chunk.data(), want, static_cast<off_t>(file->offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      // The file shrank or failed under us: the declared length cannot be kept.
      file.reset();
      return close();
    }
    chunk.resize(static_cast<size_t>(got));
    file->offset += static_cast<uint64_t>(got);
    file->length -= static_cast<uint64_t>(got);
    stream.expires_after(srv->opt.write_timeout);
    asio::async_write(stream, asio::buffer(chunk), [self = shared_from_this(), close_after](error_code ec, size_t) {
      if (ec) {
        self->file.reset();
        return self->close();
      }
      self->write_file_piece(close_after);
    });
  }

  void after_answer(bool close_after) {
    if (close_after) return linger();
    read_header();
  }

  // The answer is written: shuts the sending side; unless the whole request
  // was read and nothing more waits, then reads and drops what the client
  // still sends (a body that was not read, more requests) until it closes,
  // `linger_timeout` passes or the largest body limit was dropped, and only
  // then closes, so that the client reads the answer instead of a reset.
  // The socket leaves the budget and its address's share meanwhile.
  void linger() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    body_timer.cancel();
    body_slot.reset();
    path_slot.reset();
    ticket.reset();
    if (ec) return close();
    // The whole request was read and nothing more came: nothing can turn the
    // close into a reset.
    if ((!parser || parser->is_done()) && buffer.size() == 0) {
      char next;
      if (::recv(stream.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK))
        return close();
    }
    if (!linger_ticket) {
      if (!HttpServer::Impl::take_slot(srv->lingering, srv->lingering_cap)) return close();
      linger_ticket = std::make_unique<LingerTicket>(srv);
    }
    buffer.clear();
    linger_left = std::max(srv->opt.body_limit, srv->opt.large_body_limit) + kHeaderLimit;
    stream.expires_after(srv->opt.linger_timeout);
    drain();
  }

  // A connection refused before it asked: waits up to `linger_timeout` for
  // its request, then answers it 503.
  void refuse_when_asked() {
    stream.expires_after(srv->opt.linger_timeout);
    chunk.resize(kFileChunk);
    stream.async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->answer_and_close(503, self->srv->opt.busy_body);
    });
  }

  void drain() {
    chunk.resize(kFileChunk);
    stream.async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec || n >= self->linger_left) return self->close();
      self->linger_left -= n;
      self->drain();
    });
  }

  void begin_event_stream(std::string head) {
    if (srv->streams_full()) return answer_and_close(503, srv->opt.busy_body);
    handed_off = true;
    stream.expires_never();
    auto client = std::make_shared<SseClient>(srv, stream.release_socket(), std::move(ticket));
    auto text = std::make_shared<const std::string>(std::move(head));
    ++srv->streams_opening;
    client->write_timer.expires_after(srv->opt.write_timeout);
    client->write_timer.async_wait([client](error_code ec) {
      if (!ec) client->close();
    });
    asio::async_write(client->socket, asio::buffer(*text), [client, text](error_code ec, size_t) {
      --client->srv->streams_opening;
      client->write_timer.cancel();
      if (ec || client->closed) return client->close();
      if (client->srv->closing) return client->close();
      client->srv->clients.push_back(client);
      log_line("[web] SSE 客户端已连接");
      client->watch_for_close();
    });
  }
};

namespace {

class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(HttpRequest req, std::shared_ptr<Connection> conn, std::shared_ptr<BodySlot> slot,
               std::shared_ptr<BodySlot> path_slot)
      : req_(std::move(req)), conn_(std::move(conn)), slot_(std::move(slot)), path_slot_(std::move(path_slot)) {}
  ~ExchangeImpl() override {
    // An exchange dropped without an answer (a handler that failed) must not
    // leave the page waiting.
    if (!answered_.exchange(true)) {
      auto conn = conn_;
      conn->srv->post([conn] { conn->answer_and_close(500, "{\"error\":\"internal error\"}"); });
    }
  }

  const HttpRequest& request() const override { return req_; }

  void respond(HttpResponse response) override {
    if (answered_.exchange(true)) return;
    auto conn = conn_;
    // An answer given on the network thread (an at-once request) goes out now.
    if (conn->srv->io.get_executor().running_in_this_thread()) return conn->deliver(std::move(response));
    conn->srv->post([conn, r = std::move(response)]() mutable { conn->deliver(std::move(r)); });
  }

  void start_event_stream(std::string head) override {
    if (answered_.exchange(true)) return;
    auto conn = conn_;
    conn->srv->post([conn, h = std::move(head)]() mutable { conn->begin_event_stream(std::move(h)); });
  }

 private:
  HttpRequest req_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<BodySlot> slot_;       // released with the body
  std::shared_ptr<BodySlot> path_slot_;  // released with the body
  std::atomic<bool> answered_{false};
};

}  // namespace

void Connection::on_body(error_code ec) {
  reading_body = false;
  body_timer.cancel();
  if (ec == http::error::body_limit) return refuse_too_large();
  if (ec) return close();
  stream.expires_never();
  auto& req = parser->get();
  keep_alive = req.keep_alive();
  // Under a flood of event streams the refusals never wait for the request thread.
  std::string_view target = sv(req.target());
  if (req.method() == http::verb::get && target.substr(0, target.find('?')) == srv->opt.event_stream_path &&
      srv->streams_full())
    return answer_and_close(503, srv->opt.busy_body);
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  parser.reset();
  ExchangePtr ex =
      std::make_shared<ExchangeImpl>(std::move(r), shared_from_this(), std::move(body_slot), std::move(path_slot));
  if (srv->answered_at_once(ex)) return;
  srv->enqueue(std::move(ex));
}

// --- HttpServer::Impl -------------------------------------------------------------

void HttpServer::Impl::do_accept() {
  if (closing || accepting) return;
  accepting = true;
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
    self->accepting = false;
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      error_code ignored;
      close_on_exec(sock.native_handle());
      auto peer = sock.remote_endpoint(ignored);
      sock.set_option(tcp::no_delay(true), ignored);
      if (ignored) {
        sock.close(ignored);  // gone already
      } else if (self->open_sockets.load() >= self->max_conns && !self->make_room_for(peer.address())) {
        self->refuse_at_budget();
        self->refuse(std::move(sock));
      } else if (!self->take_address(peer.address())) {
        self->refuse_address(peer.address());
        self->refuse(std::move(sock));
      } else {
        auto ticket = std::make_unique<SocketTicket>(self, peer.address());
        auto conn = std::make_shared<Connection>(self, std::move(sock), std::move(ticket));
        conn->address = peer.address();
        conn->read_header();
        if (!self->sweeping && under_pressure(self->open_sockets.load(), self->max_conns)) {
          self->sweeping = true;
          self->sweep_idle();
        }
      }
    } else if (!client_side_accept_error(ec)) {
      return self->pause_accept(ec.message().c_str());
    }
    self->do_accept();
  });
}

// Waits for a descriptor of the server to close (descriptor_freed) or for the
// retry timer, whichever comes first. `why`: the accept failure.
void HttpServer::Impl::pause_accept(const char* why) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_pause_log >= kRefusalLogPeriod) {
    last_pause_log = now;
    log_line(std::string("[web] 暂停接受新连接: ") + why);
  }
  accept_paused = true;
  accept_timer.expires_after(opt.accept_retry);
  accept_timer.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->resume_accept();
  });
}

bool HttpServer::Impl::make_room_for(const asio::ip::address& address) {
  {
    // Cheap first: no address holds enough more (a flood of equals).
    std::lock_guard lock(addresses_mu);
    auto mine = per_address.find(address);
    size_t least = (mine == per_address.end() ? 0 : mine->second) + 2;
    if (std::none_of(per_address.begin(), per_address.end(), [&](const auto& a) { return a.second >= least; }))
      return false;
  }
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conns_mu);
    for (Connection* c : conns)
      if (c->in_head())
        if (auto held = c->weak_from_this().lock()) live.push_back(std::move(held));
  }
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard lock(addresses_mu);
    auto held = [&](const asio::ip::address& a) {
      auto it = per_address.find(a);
      return it == per_address.end() ? size_t{0} : it->second;
    };
    const size_t mine = held(address);
    for (auto& c : live)
      if (held(c->address) >= mine + 2 && (!oldest || c->waiting_since < oldest->waiting_since)) oldest = c;
  }
  live.clear();  // a connection may end here; no lock is held
  if (!oldest) return false;
  oldest->close();
  return true;
}

void HttpServer::Impl::refuse(tcp::socket sock) {
  // A client that asked already is answered at once (a fresh socket's send
  // buffer takes the short answer) after what it sent was read, so the close
  // leaves nothing unread.
  int fd = sock.native_handle();
  char dropped[4096];
  ssize_t got = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
  if (got > 0) {
    for (int n = 0; n < 16 && ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0; ++n) {
    }
    (void)::send(fd, busy_answer.data(), busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && take_slot(lingering, lingering_cap)) {
    // One that has not asked yet waits for its request among the lingering
    // sockets; beyond those (a flood) it is closed at once.
    auto conn = std::make_shared<Connection>(shared_from_this(), std::move(sock), nullptr);
    conn->linger_ticket = std::make_unique<LingerTicket>(shared_from_this());
    conn->refuse_when_asked();
    return;
  }
  error_code ignored;
  sock.close(ignored);
}

void HttpServer::Impl::refuse_at_budget() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_budget_refusal_log < kRefusalLogPeriod) return;
  last_budget_refusal_log = now;
  log_line("[web] 连接数已达上限 " + std::to_string(max_conns) + " 个，拒绝新连接");
}

void HttpServer::Impl::refuse_address(const asio::ip::address& address) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_address_refusal_log < kRefusalLogPeriod) return;
  last_address_refusal_log = now;
  log_line("[web] " + address.to_string() + " 的连接已达上限 " + std::to_string(opt.max_connections_per_address) +
           " 个，拒绝它的新连接");
}

void HttpServer::Impl::sweep_idle() {
  if (closing || !under_pressure(open_sockets.load(), max_conns)) {
    sweeping = false;
    return;
  }
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conns_mu);
    live.reserve(conns.size());
    for (Connection* c : conns)
      if (auto held = c->weak_from_this().lock()) live.push_back(std::move(held));
  }
  auto now = std::chrono::steady_clock::now();
  auto limit = opt.idle_timeout_under_pressure;
  auto next = limit;  // until the next connection comes due, at most one limit
  for (auto& c : live) {
    if (!c->in_head()) continue;
    auto waited = now - c->waiting_since;
    if (waited >= limit)
      c->close();
    else
      next = std::min(next, std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited) +
                                std::chrono::milliseconds(1));
  }
  live.clear();  // a connection may end here; conns_mu is not held
  pressure_timer.expires_after(std::min<std::chrono::milliseconds>(next, std::chrono::milliseconds(250)));
  pressure_timer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) {
      self->sweeping = false;
      return;
    }
    self->sweep_idle();
  });
}

void HttpServer::Impl::resume_accept() {
  if (!accept_paused.exchange(false)) return;
  accept_timer.cancel();
  do_accept();
}

void HttpServer::Impl::arm_ping() {
  ping_timer.expires_after(opt.ping_period);
  ping_timer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    self->broadcast(std::make_shared<const std::string>(": ping\n\n"));
    self->arm_ping();
  });
}

void HttpServer::Impl::broadcast(const std::shared_ptr<const std::string>& text) {
  // Clients with nothing waiting take the frame in one batch of sends; the
  // others queue it behind what waits for them.
  for (auto it = clients.begin(); it != clients.end();) {
    // Step on first: dropping a client removes it from the list.
    std::shared_ptr<SseClient> c = *it++;
    if (c->closed) continue;
    if (c->pending_bytes + text->size() > opt.client_queue_limit) {
      drop(c);
    } else if (c->idle()) {
      batch_clients.push_back(c);
      batch_sends.push_back({c->socket.native_handle()});
    } else {
      c->queue(text, 0);
    }
  }
  sender.send(*text, batch_sends);
  for (size_t i = 0; i < batch_clients.size(); ++i) {
    ssize_t took = batch_sends[i].result;
    if (took == static_cast<ssize_t>(text->size())) continue;
    if (took >= 0 || took == -EAGAIN || took == -EWOULDBLOCK)
      batch_clients[i]->queue(text, took > 0 ? static_cast<size_t>(took) : 0);
    else
      drop(batch_clients[i]);
  }
  batch_clients.clear();
  batch_sends.clear();
}

void HttpServer::Impl::drop(const std::shared_ptr<SseClient>& client) {
  client->close();
  clients.remove(client);
}

void HttpServer::Impl::close_everything() {
  closing = true;
  // Nothing accepts any more: sockets closed below post no resume, so the
  // connection set's lock stays a leaf.
  accept_paused = false;
  error_code ec;
  acceptor.close(ec);
  ping_timer.cancel();
  accept_timer.cancel();
  pressure_timer.cancel();
  for (auto& c : clients) c->close();
  clients.clear();
  std::lock_guard lock(conns_mu);
  for (Connection* c : conns) c->close();
}

void HttpServer::Impl::stop() {
  {
    std::lock_guard lock(queue_mu);
    if (queue_closed) return;
    queue_closed = true;
    queue.clear();
  }
  queue_cv.notify_all();
  if (request_thread.joinable()) request_thread.join();
  {
    std::lock_guard lock(post_mu);
    stopped = true;
    asio::post(io, [this] {
      close_everything();
      io.stop();
    });
  }
  if (net_thread.joinable()) net_thread.join();
  // Run the completions that the closing aborted, so that nothing they hold
  // (connections, clients) stays referenced from the io_context's queue.
  io.restart();
  for (int round = 0; round < 64 && io.poll() > 0; ++round) {
  }
  close_everything();
  io.restart();
  for (int round = 0; round < 64 && io.poll() > 0; ++round) {
  }
}

// --- HttpServer -------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, Handler handler,
                                                      AtOnceHandler at_once) {
  // A page that goes away mid-write must never end the program.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  impl->handler = std::move(handler);
  impl->at_once = std::move(at_once);
  error_code ec;
  auto address = asio::ip::make_address(impl->opt.bind_address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(address, impl->opt.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  impl->bound_port = impl->acceptor.local_endpoint(ec).port();
  impl->max_conns = impl->opt.max_connections ? impl->opt.max_connections : connection_budget(soft_open_file_limit());
  impl->stream_cap = event_stream_cap(impl->opt.max_event_streams, impl->max_conns);
  impl->lingering_cap = linger_cap(impl->max_conns);
  {
    HttpResponse busy;
    busy.status = 503;
    busy.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    busy.close = true;
    impl->busy_answer = response_head(busy, impl->opt.busy_body.size()) + impl->opt.busy_body;
  }
  impl->do_accept();
  impl->arm_ping();
  impl->net_thread = std::thread([raw = impl.get()] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        log_line(std::string("[web] 网络线程异常: ") + e.what());
      }
    }
  });
  impl->request_thread = std::thread([raw = impl.get()] { raw->request_loop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::stop() {
  if (impl_) impl_->stop();
}

uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::push_all(std::string text) {
  Impl& s = *impl_;
  if (s.hub_pending.fetch_add(1) >= s.opt.hub_capacity) {
    s.hub_pending.fetch_sub(1);
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  if (!s.post([raw = impl_.get(), shared] {
        raw->hub_pending.fetch_sub(1);
        raw->broadcast(shared);
      }))
    s.hub_pending.fetch_sub(1);
}

size_t HttpServer::max_connections() const { return impl_->max_conns; }
size_t HttpServer::max_event_streams() const { return impl_->stream_cap; }

void HttpServer::push_all_made(std::function<std::string()> make) {
  Impl& s = *impl_;
  if (s.hub_pending.fetch_add(1) >= s.opt.hub_capacity) {
    s.hub_pending.fetch_sub(1);
    return;
  }
  // On the network thread with nothing waiting ahead of it, the text is made
  // and written now.
  if (s.hub_pending.load() == 1 && s.io.get_executor().running_in_this_thread()) {
    s.hub_pending.fetch_sub(1);
    s.broadcast(std::make_shared<const std::string>(make()));
    return;
  }
  if (!s.post([raw = impl_.get(), make = std::move(make)] {
        raw->hub_pending.fetch_sub(1);
        raw->broadcast(std::make_shared<const std::string>(make()));
      }))
    s.hub_pending.fetch_sub(1);
}

size_t HttpServer::event_stream_clients() const {
  auto done = std::make_shared<std::promise<size_t>>();
  auto f = done->get_future();
  if (!impl_->post([raw = impl_.get(), done] { done->set_value(raw->clients.size()); })) return 0;
  return f.get();
}

}  // namespace velmora::web_server
