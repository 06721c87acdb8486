// Tap-to-frame latency of the LAN server on loopback: from sending a remote
// action that changes the state (take auto-rotate) to the moment the last of N
// event-stream clients holds the state frame it caused. Printed for 1, 10 and
// 50 clients, and for 50 clients beside one client that never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.h"
#include "web_server/web_server.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

class NoHost : public host::Host {
 public:
  bool is_main_thread() const override { return false; }
  bool queue_on_main(std::function<void()>) override { return true; }
  Status create_window(const host::WindowSpec&) override { return ok(); }
  bool window_exists(const std::string&) override { return false; }
  std::vector<std::string> window_labels() override { return {}; }
  Status show_window(const std::string&) override { return ok(); }
  Status hide_window(const std::string&) override { return ok(); }
  Status close_window(const std::string&) override { return ok(); }
  Status focus_window(const std::string&) override { return ok(); }
  Status unminimize_window(const std::string&) override { return ok(); }
  Status set_outer_position(const std::string&, host::PhysicalPosition) override { return ok(); }
  Result<host::PhysicalPosition> outer_position(const std::string&) override { return host::PhysicalPosition{}; }
  Status set_inner_size(const std::string&, host::PhysicalSize) override { return ok(); }
  Result<host::PhysicalSize> inner_size(const std::string&) override { return host::PhysicalSize{}; }
  Result<double> scale_factor(const std::string&) override { return 1.0; }
  Result<bool> is_visible(const std::string&) override { return false; }
  Status set_always_on_top(const std::string&, bool) override { return ok(); }
  Status raise_without_focus(const std::string&) override { return ok(); }
  Status set_ignore_cursor_events(const std::string&, bool) override { return ok(); }
  std::vector<host::MonitorRect> monitors() override { return {}; }
  void emit_all(const std::string&, const std::string&) override {}
  Status emit_to(const std::string&, const std::string&, const std::string&) override { return ok(); }
  void message_box(host::MessageBoxSpec) override {}
  Status set_tray_menu(const std::vector<host::MenuItem>&, const std::string&) override { return ok(); }
  bool tray_shown() override { return true; }
  void set_tray_menu_handler(std::function<void(const std::string&)>) override {}
  Status register_shortcut(const host::Shortcut&) override { return ok(); }
  Status unregister_all_shortcuts() override { return ok(); }
  void set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)>) override {}
  bool request_exit(int) override { return true; }
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reads from `fd` until the text holds `count` occurrences of `marker` in total.
struct Stream {
  int fd;
  std::string tail;
  size_t seen = 0;
};

size_t count_new(Stream& s, const char* data, size_t n, const std::string& marker) {
  s.tail.append(data, n);
  size_t found = 0, pos = 0;
  while ((pos = s.tail.find(marker, pos)) != std::string::npos) {
    ++found;
    pos += marker.size();
  }
  size_t keep = std::min(s.tail.size(), marker.size());
  if (found) s.tail.erase(0, s.tail.rfind(marker) + marker.size());
  else s.tail.erase(0, s.tail.size() - keep);
  return found;
}

void run(size_t clients, bool with_stalled, int rounds) {
  NoHost host;
  AppConfig config;
  config.rooms = {"演示"};
  config.current_room = "演示";
  Room room;
  room.name = "演示";
  for (int s = 0; s < 6; ++s) {
    Section sec;
    sec.title = sec.path = "小节" + std::to_string(s);
    for (int i = 0; i < 8; ++i) {
      Item it;
      it.files = {"素材" + std::to_string(i) + ".png"};
      sec.items.push_back(it);
    }
    room.sections.push_back(sec);
  }
  auto app = std::make_unique<AppState>(config, room, RoomSettings{}, MaterialStates{});
  web_server::ServerOptions o;
  o.http.bind_address = "127.0.0.1";
  o.http.port = 0;
  o.lan_address = [] { return std::string("127.0.0.1"); };
  web_server::WebServer server(web_server::ServerDeps{&host, [&] { return app.get(); }, nullptr}, o);
  if (!server.start()) return;
  uint16_t port = server.bound_port();

  int stalled = -1;
  if (with_stalled) {
    stalled = connect_to(port);
    int small = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(stalled, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::vector<Stream> streams;
  for (size_t c = 0; c < clients; ++c) {
    int fd = connect_to(port);
    send_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.push_back(Stream{fd, {}, 0});
  }
  while (server.event_stream_clients() < clients + (with_stalled ? 1 : 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int action = connect_to(port);
  const std::string body = R"({"action":"take","op":"auto"})";
  const std::string request = "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string marker = "\"type\":\"state\"}\n\n";
  std::vector<double> micros;
  std::vector<pollfd> fds(streams.size());
  char buf[1 << 16];
  for (int r = 0; r < rounds + 20; ++r) {
    auto t0 = Clock::now();
    send_all(action, request);
    size_t done = 0;
    for (auto& s : streams) done += s.seen > size_t(r) ? 1 : 0;
    while (done < streams.size()) {
      for (size_t k = 0; k < streams.size(); ++k) fds[k] = {streams[k].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 1000);
      for (size_t k = 0; k < streams.size(); ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        ssize_t n = ::recv(streams[k].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        bool before = streams[k].seen > size_t(r);
        streams[k].seen += count_new(streams[k], buf, size_t(n), marker);
        if (!before && streams[k].seen > size_t(r)) ++done;
      }
    }
    auto t1 = Clock::now();
    (void)::recv(action, buf, sizeof buf, MSG_DONTWAIT);  // the answer, not measured
    if (r >= 20) micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, size_t(q * micros.size()))]; };
  std::printf("%3zu clients%s: tap-to-frame p50 %.3f ms, p99 %.3f ms, max %.3f ms (%d taps)\n", clients,
              with_stalled ? " + 1 never reading" : "                 ", at(0.5) / 1000, at(0.99) / 1000,
              micros.back() / 1000, rounds);
  for (auto& s : streams) ::close(s.fd);
  ::close(action);
  if (stalled >= 0) ::close(stalled);
  server.stop();
}

}  // namespace

int main() {
  std::freopen("/dev/null", "w", stderr);  // the server's start/stop lines
  run(1, false, 500);
  run(10, false, 500);
  run(50, false, 500);
  run(50, true, 500);
  return 0;
}
