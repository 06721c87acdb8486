// The relay's own hop, in one process: three LAN servers on loopback stand in
// for peer machines, a fourth is the controller; no engine, windows or files,
// so the figures hold only the HTTP servers, the relay's queues and workers and
// libcurl. A tap is a relayed "set_section" action (POST /api/relay, "__mt"
// "all"); its time is measured until each peer's event stream carries the
// "section" frame it pushes. Printed beside a direct tap to one peer, and with
// a silent fourth peer (accepts connections, never answers) in the
// controller's list. One process to run under perf or strace when the relay
// looks slow; bench/relay_bench.py measures the same taps between real
// program instances, where the peers' own work on a tap dwarfs this hop.
//
// Usage: build/relay_bench   (built with the tree; no arguments)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.h"
#include "web_server/web_server.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// An event-stream client that notes when each "section" frame index arrived.
class FrameWatch {
 public:
  explicit FrameWatch(uint16_t port) {
    fd_ = connect_loopback(port);
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] {
      char buf[65536];
      std::string pending;
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        auto now = Clock::now();
        pending.append(buf, size_t(n));
        const std::string tag = "\"type\":\"section\",\"index\":";
        for (size_t at; (at = pending.find(tag)) != std::string::npos;) {
          size_t end = pending.find('}', at);
          if (end == std::string::npos) break;
          long index = std::stol(pending.substr(at + tag.size(), end - at - tag.size()));
          pending.erase(0, end);
          std::lock_guard lock(mu_);
          seen_[index] = now;
          cv_.notify_all();
        }
      }
    });
  }
  ~FrameWatch() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Clock::time_point wait(long index) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.count(index) > 0; });
    return seen_.count(index) ? seen_[index] : Clock::time_point{};
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, Clock::time_point> seen_;
};

struct Node {
  std::unique_ptr<AppState> app;
  std::unique_ptr<web_server::WebServer> server;
  uint16_t port = 0;
};

Node make_node(std::vector<PeerCfg> peers) {
  Node n;
  AppConfig config;
  config.peers = std::move(peers);
  Room room;
  room.name = "bench";
  n.app = std::make_unique<AppState>(std::move(config), std::move(room), RoomSettings{}, MaterialStates{});
  web_server::ServerOptions o;
  o.http.bind_address = "127.0.0.1";
  o.http.port = 0;
  o.lan_address = [] { return std::string("127.0.0.1"); };
  AppState* app = n.app.get();
  n.server = std::make_unique<web_server::WebServer>(
      web_server::ServerDeps{nullptr, [app] { return app; }, nullptr, nullptr, nullptr}, o);
  if (!n.server->start()) std::abort();
  n.port = n.server->bound_port();
  return n;
}

void post(CURL* curl, uint16_t port, const std::string& path, const std::string& body) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_perform(curl);
}

size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

void print(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  std::printf("%-40s median %.3f ms  p99 %.3f ms  (n=%zu)\n", name, at(0.5), at(0.99), ms.size());
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  constexpr int kTaps = 500;
  std::vector<Node> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(make_node({}));
  std::vector<PeerCfg> list;
  for (auto& p : peers) list.push_back(PeerCfg{"", "", "127.0.0.1:" + std::to_string(p.port), false});

  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(silent, 4096);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  auto with_silent = list;
  with_silent.push_back(PeerCfg{"", "", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), false});

  std::vector<std::unique_ptr<FrameWatch>> watches;
  for (auto& p : peers) watches.push_back(std::make_unique<FrameWatch>(p.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  long index = 1;
  std::vector<double> direct;
  for (int t = 0; t < kTaps; ++t, ++index) {
    auto t0 = Clock::now();
    post(curl, peers[0].port, "/api/action", R"({"action":"set_section","index":)" + std::to_string(index) + "}");
    direct.push_back(std::chrono::duration<double, std::milli>(watches[0]->wait(index) - t0).count());
  }
  print("direct tap, frame at the peer", direct);

  for (auto [name, cfg] : {std::pair{"relay to 3 peers, frame at each", list},
                           std::pair{"relay to 3 peers + a silent 4th", with_silent}}) {
    Node controller = make_node(cfg);
    std::vector<double> each, last;
    for (int t = 0; t < kTaps; ++t, ++index) {
      auto t0 = Clock::now();
      post(curl, controller.port, "/api/relay",
           R"({"action":"set_section","index":)" + std::to_string(index) + R"(,"__mt":"all"})");
      double worst = 0;
      for (auto& w : watches) {
        double ms = std::chrono::duration<double, std::milli>(w->wait(index) - t0).count();
        each.push_back(ms);
        worst = std::max(worst, ms);
      }
      last.push_back(worst);
    }
    print(name, each);
    print((std::string(name) + " (slowest peer)").c_str(), last);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  ::close(silent);
  return 0;
}
