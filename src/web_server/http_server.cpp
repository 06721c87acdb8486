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

std::optional<Unserved> transfer_coding_refusal(const std::vector<std::string_view>& values, bool http_1_0) {
  if (values.empty()) return std::nullopt;
  if (http_1_0) return Unserved::kMalformed;
  struct Coding {
    std::string_view name;
    bool with_parameters;
  };
  std::vector<Coding> codings;
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  for (std::string_view value : values) {
    while (true) {
      size_t comma = value.find(',');
      std::string_view element = trim(value.substr(0, comma));
      if (!element.empty()) {
        size_t semi = element.find(';');
        codings.push_back({trim(element.substr(0, semi)), semi != std::string_view::npos});
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return Unserved::kMalformed;
  const Coding& last = codings.back();
  if (!ascii_iequals(last.name, "chunked") || last.with_parameters) return Unserved::kMalformed;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (ascii_iequals(codings[i].name, "chunked")) return Unserved::kMalformed;
  if (codings.size() > 1) return Unserved::kUnknownCoding;
  return std::nullopt;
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
  std::atomic<bool> stopping{false};  // requests dropped now are answered busy, not failed
  std::atomic<size_t> hub_pending{0};

  // Live request connections by id (for closing them at stop, for the
  // pressure sweep and a newcomer at the budget); any thread adds and removes.
  std::mutex conns_mu;
  std::map<uint64_t, Connection*> conns;
  uint64_t next_conn_id = 0;  // network thread

  // Every place a connection holds (admission.h); set at start.
  std::shared_ptr<Admission> admission;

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
  std::string busy_answer;  // the whole 503 answer of a refused connection
  // Any thread.
  std::atomic<bool> accept_paused{false};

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

  // The whole answer to a connection ended for `why` (answer_for); empty for
  // kClientGone.
  std::string unserved_answer(Unserved why, bool head_only) const;
  std::string unserved_text(UnservedAnswer::Text text) const;

  void do_accept();
  void pause_accept(const char* why);
  void resume_accept();
  // Any thread: a descriptor of the server was closed.
  void descriptor_freed() {
    if (accept_paused.load()) post([self = shared_from_this()] { self->resume_accept(); });
  }
  // Network thread: the connections waiting for their request head.
  std::vector<Admission::HeadWait> head_waits();
  // Network thread: ends connection `id`, still in its head, for `why`.
  void cut(uint64_t id, Unserved why);
  // Network thread: answers a socket that is not let in 503 once its request
  // came (it holds a lingering place meanwhile), or at once when too many
  // linger (so a flood of refused connections costs next to nothing more
  // than closing them).
  void refuse(tcp::socket sock, std::string address);
  void refuse_address(const std::string& address);
  void refuse_at_budget();
  // Network thread: under pressure, ends the connections whose request head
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

std::string HttpServer::Impl::unserved_text(UnservedAnswer::Text text) const {
  switch (text) {
    case UnservedAnswer::Text::kBusy: return opt.busy_body;
    case UnservedAnswer::Text::kLate: return opt.late_body;
    case UnservedAnswer::Text::kTooLarge: return opt.too_large_body;
    case UnservedAnswer::Text::kHeadTooLarge: return "{\"error\":\"request header fields too large\"}";
    case UnservedAnswer::Text::kBadRequest: return "{\"error\":\"bad request\"}";
    case UnservedAnswer::Text::kNotImplemented: return "{\"error\":\"transfer coding not implemented\"}";
    case UnservedAnswer::Text::kInternal: return "{\"error\":\"internal error\"}";
    case UnservedAnswer::Text::kNone: return {};
  }
  return {};
}

std::string HttpServer::Impl::unserved_answer(Unserved why, bool head_only) const {
  UnservedAnswer a = answer_for(why);
  if (!a.status) return {};
  HttpResponse r;
  r.status = a.status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.close = true;
  std::string body = unserved_text(a.text);
  return response_head(r, body.size()) + (head_only ? std::string() : body);
}

// One event-stream client, owned by the hub on the network thread.
struct SseClient : std::enable_shared_from_this<SseClient> {
  SseClient(std::shared_ptr<HttpServer::Impl> s, tcp::socket sock, Admission::PlacePtr place)
      : srv(std::move(s)), socket(std::move(sock)), write_timer(srv->io), place(std::move(place)) {
    // A page that left the network without closing (a phone out of range)
    // leaves its pings unacknowledged: the system closes the stream then, and
    // its place under the cap is free again.
    unsigned int ms = static_cast<unsigned int>(srv->opt.write_timeout.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }

  std::shared_ptr<HttpServer::Impl> srv;
  tcp::socket socket;
  asio::steady_timer write_timer;
  Admission::PlacePtr place;  // the socket's, until it closes
  // Frames the socket did not take yet; the front one from `front_sent` on.
  std::deque<std::shared_ptr<const std::string>> pending;
  size_t front_sent = 0;
  size_t pending_bytes = 0;  // unsent bytes in `pending`
  bool writing = false;
  bool closed = false;
  std::array<char, 256> read_buf{};

  // The stream was served (its head went out): it ends by closing.
  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    write_timer.cancel();
    place.reset();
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

// Whether `ec` is the parser's own (a request that cannot be read as HTTP),
// not the connection's.
bool parse_error(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category;
}

// One HTTP connection while it carries requests (not once it became an event
// stream). Everything but the constructor and the destructor runs on the
// network thread.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<HttpServer::Impl> s, tcp::socket sock, Admission::PlacePtr place, std::string from)
      : srv(std::move(s)), stream(std::move(sock)), socket_place(std::move(place)), address(std::move(from)),
        deadline(srv->io) {
    std::lock_guard lock(srv->conns_mu);
    id = ++srv->next_conn_id;
    srv->conns.emplace(id, this);
  }
  ~Connection() {
    std::lock_guard lock(srv->conns_mu);
    srv->conns.erase(id);
  }

  std::shared_ptr<HttpServer::Impl> srv;
  beast::tcp_stream stream;
  uint64_t id = 0;
  // The socket's place in the budget and its address's share: empty once
  // closed, lingering, handed to the hub, or refused from the start.
  Admission::PlacePtr socket_place;
  Admission::PlacePtr linger_place;      // while lingering after the last answer (or refused)
  std::string address;                   // the client's, as text
  Admission::PlacePtr large_body_place;  // while a large body is read
  Admission::PlacePtr large_path_place;  // while a request of the large-body path is read
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  // The fields of the request head in hand, taken before its body is read:
  // the parser adds a chunked body's trailer fields to its own list, and a
  // trailer is never a header (a token sent only there authorises nothing).
  std::vector<std::pair<std::string, std::string>> head_fields;
  bool keep_alive = false;
  bool head_only = false;   // the request in hand is a HEAD: its answer carries no body
  bool handed_off = false;  // the socket belongs to the hub now
  bool closed = false;
  // Refused before it asked (no place): its request head is read only to be answered 503.
  bool refused = false;
  // Ended from outside its read (a timeout, the pressure sweep, a newcomer at
  // the budget): the read is cancelled and this is the answer.
  std::optional<Unserved> cut_for;
  // A request was handed to the handler and is not answered yet.
  bool in_hand = false;
  // Network thread: a request head is awaited since `waiting_since`.
  bool awaiting_head = false;
  std::chrono::steady_clock::time_point waiting_since{};
  // Network thread: when the body began to be read, and how much of it came.
  std::chrono::steady_clock::time_point body_since{};
  uint64_t body_received = 0;
  // Network thread: the head's or the body's deadline; `body_late` once the body's passed.
  asio::steady_timer deadline;
  bool reading_body = false;
  bool body_late = false;
  uint64_t linger_left = 0;  // bytes still to drop before closing
  std::string out;
  std::shared_ptr<FileSpan> file;
  std::vector<char> chunk;

  // Ends the socket now: the client is gone, its answer was read (lingering
  // ended), or the server stops.
  void close() {
    if (handed_off) return;
    closed = true;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    awaiting_head = false;
    deadline.cancel();
    large_body_place.reset();
    large_path_place.reset();
    socket_place.reset();
    linger_place.reset();
  }

  // Answers `why` and closes lingering; closes only when there is no answer
  // to give (the client is gone).
  void end_unserved(Unserved why) {
    UnservedAnswer a = answer_for(why);
    if (!a.status) return close();
    keep_alive = false;
    HttpResponse r;
    r.status = a.status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = srv->unserved_text(a.text);
    r.close = true;
    deliver(std::move(r));
  }

  // Answers `why` now, without waiting for the socket or lingering: what the
  // client sent so far is read and dropped, the answer goes into the socket's
  // empty send buffer, the sending side is shut and the socket closed. Only
  // where no lingering place is free; what the client still sends after the
  // close can reset the connection. One that asked nothing (not a byte of a
  // request came) has nothing to answer and is closed.
  void answer_at_once(Unserved why) {
    int fd = stream.socket().native_handle();
    bool asked = in_hand || reading_body || buffer.size() > 0 || (parser && parser->got_some());
    char dropped[16384];
    for (int n = 0; n < 64 && ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0; ++n) asked = true;
    if (asked) {
      std::string text = srv->unserved_answer(why, head_only);
      if (!text.empty()) (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    }
    close();
  }

  // Network thread, from outside the connection's read (the pressure sweep, a
  // newcomer at the budget): ends a connection still waiting for its request
  // head. It leaves the budget and its address's share now and is answered
  // `why` among the lingering sockets, or at once when too many linger.
  void cut_head(Unserved why) {
    if (closed || !socket_place || !awaiting_head) return;
    socket_place.reset();
    linger_place = srv->admission->take_linger();
    if (!linger_place) return answer_at_once(why);
    cut_for = why;
    deadline.cancel();
    error_code ec;
    stream.socket().cancel(ec);
  }

  // Reads the next request head within `limit`, or `header_timeout`.
  void read_header(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    head_only = false;
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::max(srv->opt.body_limit, srv->opt.large_body_limit));
    awaiting_head = true;
    waiting_since = std::chrono::steady_clock::now();
    // The connection's own timer, not the stream's: a stream that times out
    // closes its socket, and a head that is late is to be answered 408.
    stream.expires_never();
    deadline.expires_after(limit.value_or(srv->opt.header_timeout));
    deadline.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed || !self->awaiting_head || self->cut_for) return;
      self->cut_for = Unserved::kHeadLate;
      error_code ignored;
      self->stream.socket().cancel(ignored);
    });
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](error_code ec, size_t) { self->on_header(ec); });
  }

  // Network thread: waiting for a request head (none of it, or part of it),
  // holding a place in the budget.
  bool in_head() const { return awaiting_head && socket_place != nullptr && !cut_for; }

  size_t limit_for(std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    return path == srv->opt.large_body_path ? srv->opt.large_body_limit : srv->opt.body_limit;
  }

  // What a failed read of a request is answered.
  static Unserved unserved_of(const error_code& ec) {
    if (ec == http::error::body_limit) return Unserved::kBodyTooLarge;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return Unserved::kHeadTooLarge;
    if (ec == http::error::end_of_stream) return Unserved::kClientGone;  // closed before asking
    // The parser's own errors, a message cut short by the client's end of
    // sending (partial_message) among them: the client may still read.
    if (parse_error(ec)) return Unserved::kMalformed;
    return Unserved::kClientGone;
  }

  void on_header(error_code ec) {
    awaiting_head = false;
    if (closed) return;
    deadline.cancel();
    if (cut_for) {
      Unserved why = *cut_for;
      cut_for.reset();
      head_only = !ec && parser && parser->get().method() == http::verb::head;
      return end_unserved(refused ? Unserved::kBusy : why);
    }
    if (refused) {
      // Whatever it asked, once it asked: there is no place for it.
      if (ec && unserved_of(ec) == Unserved::kClientGone) return close();
      head_only = !ec && parser->get().method() == http::verb::head;
      return end_unserved(Unserved::kBusy);
    }
    if (ec) return end_unserved(unserved_of(ec));
    const auto& req = parser->get();
    head_only = req.method() == http::verb::head;
    {
      std::vector<std::string_view> codings;
      for (const auto& f : req)
        if (f.name() == http::field::transfer_encoding) codings.push_back(sv(f.value()));
      if (auto refused = transfer_coding_refusal(codings, req.version() < 11)) return end_unserved(*refused);
    }
    head_fields.clear();
    for (const auto& f : req) head_fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    size_t limit = limit_for(sv(req.target()));
    if (auto len = parser->content_length(); len && *len > limit) return end_unserved(Unserved::kBodyTooLarge);
    parser->body_limit(limit);
    if (limit > srv->opt.body_limit) {
      if (srv->opt.large_path_gate) {
        HttpRequest head;
        head.method = std::string(req.method_string());
        head.target = std::string(req.target());
        head.client_address = address;
        for (const auto& f : req) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        std::optional<HttpResponse> refusal;
        srv->run_handler([&] { refusal = srv->opt.large_path_gate(head); });
        if (refusal) {
          keep_alive = false;
          refusal->close = true;
          return deliver(std::move(*refusal));
        }
      }
      large_path_place = srv->admission->take_large_path(address);
      if (!large_path_place) return end_unserved(Unserved::kBusy);
      // A body that may pass the ordinary limit takes a slot before it is read.
      auto len = parser->content_length();
      bool large = len ? *len > srv->opt.body_limit : !parser->is_done();
      if (large) {
        large_body_place = srv->admission->take_large_body(address);
        if (!large_body_place) return end_unserved(Unserved::kBusy);
      }
    }
    if (parser->is_done()) return on_body({});
    auto expect = req[http::field::expect];
    if (ascii_iequals(sv(expect), "100-continue")) {
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(srv->opt.write_timeout);
      asio::async_write(stream, asio::buffer(out), [self = shared_from_this()](error_code ec, size_t) {
        if (self->closed) return;
        if (ec) return self->close();  // the client does not take the interim answer: it is gone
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
    auto due = body_since + srv->opt.body_timeout;
    if (srv->opt.body_floor_rate) {
      auto earned = microseconds(body_received * 1'000'000 / srv->opt.body_floor_rate);
      due = std::min(due, body_since + duration_cast<steady_clock::duration>(srv->opt.body_grace) +
                              duration_cast<steady_clock::duration>(earned));
    }
    deadline.expires_at(due);
    deadline.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->reading_body) return;
      self->body_late = true;
      self->stream.cancel();
    });
    http::async_read_some(stream, buffer, *parser, [self = shared_from_this()](error_code ec, size_t n) {
      if (self->closed) return;
      if (self->body_late) {
        self->reading_body = false;
        return self->end_unserved(Unserved::kBodyLate);
      }
      if (ec || self->parser->is_done()) return self->on_body(ec);
      self->body_received += n;
      self->read_body_piece();
    });
  }

  void on_body(error_code ec);

  void deliver(HttpResponse r) {
    in_hand = false;
    if (closed) return;
    if (!keep_alive) r.close = true;
    if (srv->opt.clock) r.headers.emplace_back(std::string(kServerClockHeader), std::to_string(srv->opt.clock()));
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
      if (self->closed) return;
      if (ec) return self->close();  // the client does not take its answer (gone, or not reading)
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
      // The file shrank or failed under us: its head and length went out
      // already, so ending the connection is the only way left to tell.
      file.reset();
      return close();
    }
    chunk.resize(static_cast<size_t>(got));
    file->offset += static_cast<uint64_t>(got);
    file->length -= static_cast<uint64_t>(got);
    stream.expires_after(srv->opt.write_timeout);
    asio::async_write(stream, asio::buffer(chunk), [self = shared_from_this(), close_after](error_code ec, size_t) {
      if (self->closed) return;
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
  // The socket leaves the budget and its address's share meanwhile; beyond
  // the lingering cap, what already came is dropped and it closes at once.
  void linger() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    deadline.cancel();
    large_body_place.reset();
    large_path_place.reset();
    socket_place.reset();
    if (ec) return close();
    // The whole request was read (or none of one came) and nothing more
    // came: nothing can turn the close into a reset.
    if ((!parser || parser->is_done() || !parser->got_some()) && buffer.size() == 0) {
      char next;
      if (::recv(stream.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK))
        return close();
    }
    if (!linger_place) linger_place = srv->admission->take_linger();
    if (!linger_place) {
      char dropped[16384];
      int fd = stream.socket().native_handle();
      for (int n = 0; n < 64 && ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0; ++n) {
      }
      return close();
    }
    buffer.clear();
    linger_left = std::max(srv->opt.body_limit, srv->opt.large_body_limit) + kHeaderLimit;
    stream.expires_after(srv->opt.linger_timeout);
    drain();
  }

  void drain() {
    chunk.resize(kFileChunk);
    stream.async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec, size_t n) {
      if (self->closed) return;
      if (ec || n >= self->linger_left) return self->close();
      self->linger_left -= n;
      self->drain();
    });
  }

  void begin_event_stream(std::string head) {
    in_hand = false;
    if (closed) return;
    if (srv->streams_full()) return end_unserved(Unserved::kBusy);
    handed_off = true;
    stream.expires_never();
    deadline.cancel();
    auto client = std::make_shared<SseClient>(srv, stream.release_socket(), std::move(socket_place));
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
  ExchangeImpl(HttpRequest req, std::shared_ptr<Connection> conn, Admission::PlacePtr large_body,
               Admission::PlacePtr large_path)
      : req_(std::move(req)), conn_(std::move(conn)), large_body_(std::move(large_body)),
        large_path_(std::move(large_path)) {}
  ~ExchangeImpl() override {
    // An exchange dropped without an answer (a handler that failed, or the
    // server stopping before its turn) must not leave the page waiting.
    if (!answered_.exchange(true)) {
      auto conn = conn_;
      Unserved why = conn->srv->stopping ? Unserved::kBusy : Unserved::kFailed;
      conn->srv->post([conn, why] { conn->end_unserved(why); });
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
  Admission::PlacePtr large_body_;  // released with the exchange
  Admission::PlacePtr large_path_;  // released with the exchange
  std::atomic<bool> answered_{false};
};

}  // namespace

void Connection::on_body(error_code ec) {
  reading_body = false;
  deadline.cancel();
  if (ec) return end_unserved(unserved_of(ec));
  stream.expires_never();
  auto& req = parser->get();
  keep_alive = req.keep_alive();
  // Under a flood of event streams the refusals never wait for the request thread.
  std::string_view target = sv(req.target());
  if (req.method() == http::verb::get && target.substr(0, target.find('?')) == srv->opt.event_stream_path &&
      srv->streams_full())
    return end_unserved(Unserved::kBusy);
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.client_address = address;
  if (srv->opt.clock) r.received_ms = srv->opt.clock();
  r.headers = std::move(head_fields);
  head_fields.clear();
  r.body = std::move(req.body());
  parser.reset();
  in_hand = true;
  ExchangePtr ex = std::make_shared<ExchangeImpl>(std::move(r), shared_from_this(), std::move(large_body_place),
                                                  std::move(large_path_place));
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
        sock.close(ignored);  // gone already: there is no one to answer
      } else {
        std::string address = peer.address().to_string();
        Admission::Admit a = self->admission->admit(address, [&] { return self->head_waits(); });
        switch (a.entry) {
          case Admission::Entry::kRefusedAtBudget:
            self->refuse_at_budget();
            self->refuse(std::move(sock), std::move(address));
            break;
          case Admission::Entry::kRefusedAtAddressShare:
            self->refuse_address(address);
            self->refuse(std::move(sock), std::move(address));
            break;
          case Admission::Entry::kAdmittedInPlaceOf:
          case Admission::Entry::kAdmitted: {
            if (a.in_place_of) self->cut(*a.in_place_of, Unserved::kHeadLate);
            auto conn = std::make_shared<Connection>(self, std::move(sock), std::move(a.socket), std::move(address));
            conn->read_header();
            if (!self->sweeping && self->admission->under_pressure()) {
              self->sweeping = true;
              self->sweep_idle();
            }
            break;
          }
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

std::vector<Admission::HeadWait> HttpServer::Impl::head_waits() {
  std::vector<Admission::HeadWait> out;
  std::lock_guard lock(conns_mu);
  for (const auto& [id, c] : conns)
    if (c->in_head()) out.push_back({id, c->address, c->waiting_since});
  return out;
}

void HttpServer::Impl::cut(uint64_t id, Unserved why) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(conns_mu);
    auto it = conns.find(id);
    if (it != conns.end()) conn = it->second->weak_from_this().lock();
  }
  // A connection may end here; no lock is held.
  if (conn) conn->cut_head(why);
}

void HttpServer::Impl::refuse(tcp::socket sock, std::string address) {
  Admission::PlacePtr place = admission->take_linger();
  if (!place) {
    // A flood: handled on the bare socket, as cheaply as closing it. One that
    // asked already is answered at once, what it sent so far read and dropped
    // first so that the close leaves nothing unread that would turn it into a
    // reset; one that asked nothing has nothing to answer and is closed.
    int fd = sock.native_handle();
    char dropped[16384];
    ssize_t got = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
    if (got > 0) {
      for (int n = 0; n < 64 && ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0; ++n) {
      }
      (void)::send(fd, busy_answer.data(), busy_answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    error_code ignored;
    sock.close(ignored);
    return;
  }
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(sock), nullptr, std::move(address));
  conn->refused = true;
  conn->linger_place = std::move(place);
  // Its request head is read (a body after it is dropped while lingering),
  // then answered; one that asks nothing within the lingering time is
  // answered then.
  conn->read_header(opt.linger_timeout);
}

void HttpServer::Impl::refuse_at_budget() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_budget_refusal_log < kRefusalLogPeriod) return;
  last_budget_refusal_log = now;
  log_line("[web] 连接数已达上限 " + std::to_string(max_conns) + " 个，拒绝新连接");
}

void HttpServer::Impl::refuse_address(const std::string& address) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_address_refusal_log < kRefusalLogPeriod) return;
  last_address_refusal_log = now;
  log_line("[web] " + address + " 的连接已达上限 " + std::to_string(opt.max_connections_per_address) +
           " 个，拒绝它的新连接");
}

void HttpServer::Impl::sweep_idle() {
  if (closing || !admission->under_pressure()) {
    sweeping = false;
    return;
  }
  Admission::Overdue due =
      Admission::overdue(head_waits(), std::chrono::steady_clock::now(), opt.idle_timeout_under_pressure);
  for (uint64_t id : due.ids) cut(id, Unserved::kHeadLate);
  pressure_timer.expires_after(std::min<std::chrono::milliseconds>(due.next, std::chrono::milliseconds(250)));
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
  for (const auto& [id, c] : conns) {
    if (c->closed || c->handed_off) continue;
    // A request in hand, or one part of which came, is answered busy now
    // (the network thread ends: nothing can wait for the socket); an idle
    // one, and one whose answer is being written (cut: the stop waits for
    // no client), is closed.
    if (c->in_hand || c->reading_body || (c->awaiting_head && c->buffer.size() > 0))
      c->answer_at_once(Unserved::kBusy);
    else
      c->close();
  }
}

void HttpServer::Impl::stop() {
  {
    std::lock_guard lock(queue_mu);
    if (queue_closed) return;
    queue_closed = true;
    stopping = true;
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
  AdmissionLimits limits;
  limits.budget = impl->max_conns;
  limits.per_address = impl->opt.max_connections_per_address;
  limits.lingering = linger_cap(impl->max_conns);
  limits.large_bodies = impl->opt.large_body_slots;
  limits.large_path = impl->opt.large_path_slots;
  limits.large_path_per_address = impl->opt.large_path_slots_per_address;
  impl->admission = Admission::create(limits, [weak = std::weak_ptr<Impl>(impl)] {
    if (auto self = weak.lock()) self->descriptor_freed();
  });
  impl->busy_answer = impl->unserved_answer(Unserved::kBusy, false);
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
