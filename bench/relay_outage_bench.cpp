// The relay when a peer goes quiet, in one process (not a test: prints
// figures, checks nothing). A controller LAN server on loopback relays taps to
// one stand-in peer, a raw socket server that can be silent (takes
// connections, never answers) or live (answers every request at once and
// notes when each tap arrived).
//
//   state behind taps   N taps relayed to the silent peer, then one
//                       GET /api/peer_state: its answer and how long it took
//                       (it used to wait behind every queued tap, 1.5 s each)
//   pages reading state 5 pages read the silent peer's state at once
//   outage              a tap every 250 ms for `--seconds` (25); the peer is
//                       silent for the first `--outage` (20) seconds, then
//                       live: how many taps it received after coming back,
//                       how many of those were sent during the outage, and
//                       the age of the oldest one on arrival
//
// Usage: build/relay_outage_bench [--outage S] [--seconds S]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.h"
#include "web_server/peer_relay.h"
#include "web_server/web_server.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A peer that is silent or live, switched at will.
class TogglePeer {
 public:
  TogglePeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 512);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TogglePeer() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, buf] : conns_) ::close(fd);
    ::close(listen_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_live(bool live) { live_ = live; }
  // Tap index → arrival time, in arrival order.
  std::vector<std::pair<long, Clock::time_point>> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void loop() {
    bool was_live = live_;
    while (!stop_) {
      if (live_ && !was_live) {
        // Coming back: what the silent machine held is gone with it.
        for (auto& [fd, buf] : conns_) ::close(fd);
        conns_.clear();
      }
      was_live = live_;
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      if (live_)
        for (auto& [fd, buf] : conns_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_[fd];
      }
      for (size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fds[k].fd);
          conns_.erase(fds[k].fd);
          continue;
        }
        std::string& in = conns_[fds[k].fd];
        in.append(buf, size_t(n));
        serve(fds[k].fd, in);
      }
    }
  }
  void serve(int fd, std::string& in) {
    for (;;) {
      size_t head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      size_t length = 0;
      if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() < head_end + 4 + length) return;
      std::string body = in.substr(head_end + 4, length);
      in.erase(0, head_end + 4 + length);
      if (size_t at = body.find("\"key\":\"k"); at != std::string::npos) {
        std::lock_guard lock(mu_);
        arrivals_.emplace_back(std::strtol(body.c_str() + at + 8, nullptr, 10), Clock::now());
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> live_{false};
  std::atomic<bool> stop_{false};
  std::map<int, std::string> conns_;  // the loop's thread only
  std::mutex mu_;
  std::vector<std::pair<long, Clock::time_point>> arrivals_;
  std::thread thread_;
};

struct Controller {
  explicit Controller(std::string peer_addr) {
    AppConfig config;
    config.peers = {PeerCfg{"", "", std::move(peer_addr), false}};
    Room room;
    room.name = "bench";
    app = std::make_unique<AppState>(std::move(config), std::move(room), RoomSettings{}, MaterialStates{});
    web_server::ServerOptions o;
    o.http.bind_address = "127.0.0.1";
    o.http.port = 0;
    o.lan_address = [] { return std::string("127.0.0.1"); };
    AppState* a = app.get();
    server = std::make_unique<web_server::WebServer>(
        web_server::ServerDeps{nullptr, [a] { return a; }, nullptr, nullptr, nullptr}, o);
    if (!server->start()) std::abort();
    port = server->bound_port();
  }
  std::unique_ptr<AppState> app;
  std::unique_ptr<web_server::WebServer> server;
  uint16_t port = 0;
};

size_t keep_body(char* data, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, s * n);
  return s * n;
}

// One request on a handle of its own; answers the status, fills `body`.
long request(uint16_t port, const std::string& method, const std::string& path, const std::string& body_out,
             std::string* body_in = nullptr) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body_in ? body_in : &sink);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_out.c_str());
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

void tap(uint16_t port, long index) {
  request(port, "POST", "/api/relay", R"({"action":"key","key":"k)" + std::to_string(index) + R"(","__mt":0})");
}

void state_behind_taps(int taps) {
  TogglePeer peer;  // silent
  Controller c(peer.addr());
  for (int n = 0; n < taps; ++n) tap(c.port, n);
  auto t0 = Clock::now();
  std::string body;
  long status = request(c.port, "GET", "/api/peer_state?i=0", {}, &body);
  std::printf("state behind %2d taps to a silent peer: %ld after %.0f ms (%s)\n", taps, status, ms_since(t0),
              body.c_str());
}

void pages_reading_state(int pages) {
  TogglePeer peer;  // silent
  Controller c(peer.addr());
  std::vector<double> took(pages);
  std::vector<long> status(pages);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int n = 0; n < pages; ++n)
    threads.emplace_back([&, n] {
      status[n] = request(c.port, "GET", "/api/peer_state?i=0", {});
      took[n] = ms_since(t0);
    });
  for (auto& t : threads) t.join();
  std::printf("%d pages reading a silent peer's state at once:", pages);
  for (int n = 0; n < pages; ++n) std::printf(" %ld/%.0f ms", status[n], took[n]);
  std::printf("\n");
}

void outage(double outage_s, double total_s) {
  TogglePeer peer;
  Controller c(peer.addr());
  std::map<long, Clock::time_point> sent;
  auto t0 = Clock::now();
  auto back_at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(outage_s));
  long index = 0;
  bool live = false;
  while (Clock::now() - t0 < std::chrono::duration<double>(total_s)) {
    if (!live && Clock::now() >= back_at) {
      peer.set_live(true);
      live = true;
    }
    sent[index] = Clock::now();
    tap(c.port, index++);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(250 * index));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto got = peer.arrivals();
  size_t from_outage = 0;
  double oldest = 0;
  bool in_order = true;
  long last = -1;
  for (auto& [i, at] : got) {
    if (sent[i] < back_at) ++from_outage;
    oldest = std::max(oldest, std::chrono::duration<double>(at - sent[i]).count());
    in_order = in_order && i > last;
    last = i;
  }
  long during = 0;
  for (auto& [i, t] : sent) during += t < back_at;
  std::printf("outage of %.0f s, a tap every 250 ms for %.0f s: %ld taps sent during the outage, %zu received after "
              "it (%zu of them sent during the outage), oldest %.2f s old on arrival, %s\n",
              outage_s, total_s, during, got.size(), from_outage, oldest, in_order ? "in order" : "OUT OF ORDER");
}

double arg(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("stale-relay bound %lld s, peer request limit %lld ms\n",
              static_cast<long long>(web_server::kRelayMaxAge.count()),
              static_cast<long long>(web_server::kPeerRequestLimit.count()));
  state_behind_taps(10);
  state_behind_taps(30);
  pages_reading_state(5);
  outage(arg(argc, argv, "--outage", 20), arg(argc, argv, "--seconds", 25));
  return 0;
}
