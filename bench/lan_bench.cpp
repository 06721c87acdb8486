// The LAN server on loopback (not a test: prints figures, checks nothing).
//
//   taps       tap-to-frame latency: from sending a remote action that changes
//              the state (take auto-rotate) to the moment the last of N
//              event-stream clients holds the state frame it caused; for 1, 10
//              and 50 clients, and for 50 beside one client that never reads.
//   flood      a server in a child process with the open-file limit at 1,024
//              (soft and hard, so raising it gains nothing) and 2,000 clients
//              opening event streams as fast as they can, while a prober asks
//              GET /api/state every 10 ms: the streams held and refused, the
//              prober's answer times, the server's CPU time during the flood.
//   idle       a server in a child process with the open-file limit at 1,024
//              (soft and hard): one device holds 800 silent connections and
//              reopens those closed, for 35 s, while another loads the page
//              and the state every second: their answer times.
//   slowhead   a server in a child process with the open-file limit at 1,024
//              (soft and hard): 30 devices each hold 31 connections that send
//              their request head a byte every 1.5 s and reopen those closed,
//              for 20 s, while another device loads the page and the state
//              twice a second: their answer times.
//   burst      a server in a child process given 300 mouse-recording saves of
//              about 1 MB at once: saved, refused, resident size before, at
//              peak and after.
//   tapflood   a server in a child process while 100 devices each send taps
//              as fast as they are answered (one at a time per device, a new
//              connection each): the taps of one more device, one every 20
//              ms, their answer times without and with the flood, and the
//              flood's rate. With VELMORA_SSE_FLOOR naming the floor program
//              (bench/floor sse_floor: one thread that answers a tap and does
//              nothing else), the same against the floor beside it.
//   recording  a server in a child process saving a 15 MB mouse recording
//              (100,000 records) while a tap is sent every 5 ms: how long the
//              save took, the taps' answer times during it, the server's
//              resident size before, at its peak and after.
//
// Usage: build/lan_bench [taps|flood|tapflood|recording|idle|slowhead|burst]...   (all without arguments)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.h"
#include "web_server/open_file_limit.h"
#include "fakes/idle_flood.h"
#include "web_server/web_server.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

class NoHost : public host::Host {
 public:
  bool is_main_thread() const override { return false; }
  // The LAN server answers an action in its main-thread turn: run it here.
  bool queue_on_main(std::function<void()> fn) override {
    fn();
    return true;
  }
  Status create_window(const host::WindowSpec&) override { return ok(); }
  bool window_exists(const std::string&) override { return false; }
  std::vector<std::string> window_labels() override { return {}; }
  Status show_window(const std::string&) override { return ok(); }
  using host::Host::hide_window;
  Status hide_window(const std::string&, const Successors&) override { return ok(); }
  Status retire_window(const std::string&) override { return ok(); }
  Status close_retired(const std::string&, const Successors&) override { return ok(); }
  Status close_window(const std::string&) override { return ok(); }
  Status focus_window(const std::string&) override { return ok(); }
  Status unminimize_window(const std::string&) override { return ok(); }
  Status set_outer_position(const std::string&, host::PhysicalPosition) override { return ok(); }
  Result<host::PhysicalPosition> outer_position(const std::string&) override { return host::PhysicalPosition{}; }
  Status set_inner_size(const std::string&, host::PhysicalSize) override { return ok(); }
  Result<host::PhysicalSize> inner_size(const std::string&) override { return host::PhysicalSize{}; }
  Status set_outer_rect(const std::string&, host::PhysicalPosition, host::PhysicalSize) override { return ok(); }
  Result<double> scale_factor(const std::string&) override { return 1.0; }
  Result<bool> is_visible(const std::string&) override { return false; }
  Status set_always_on_top(const std::string&, bool) override { return ok(); }
  Status raise_without_focus(const std::string&) override { return ok(); }
  Status set_ignore_cursor_events(const std::string&, bool) override { return ok(); }
  std::vector<host::MonitorRect> monitors() override { return {}; }
  using host::Host::exit_overlay_window;
  Status exit_overlay_window(const std::string&, const Successors&) override { return ok(); }
  void emit_all(const std::string&, const std::string&) override {}
  Status emit_to(const std::string&, const std::string&, const std::string&) override { return ok(); }
  void message_box(host::MessageBoxSpec) override {}
  Status set_tray_menu(const std::vector<host::MenuItem>&, const std::string&) override { return ok(); }
  bool tray_shown() override { return true; }
  void set_tray_menu_handler(std::function<void(const std::string&)>) override {}
  Status register_shortcut(const host::Shortcut&) override { return ok(); }
  Status unregister_all_shortcuts() override { return ok(); }
  void set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)>) override {}
  void set_page_gone_handler(std::function<void(const std::string&)>) override {}
  bool request_exit(int) override { return true; }
};

// A connection to 127.0.0.1:`port`, from the loopback address `from` when
// given (the server holds a bounded number of sockets per client address, so
// the many clients below are spread over several).
int connect_to(uint16_t port, const std::string& from = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::perror("bind");
  }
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
  o.http.max_connections_per_address = 0;  // every client here comes from 127.0.0.1
  web_server::WebServer server(web_server::ServerDeps{&host, [&] { return app.get(); }, nullptr, nullptr, nullptr}, o);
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

// --- a server in a child process ------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  uint16_t port = 0;
  std::filesystem::path workspace;
};

// Forks a server (call with no other thread running). `nofile`: the child's
// soft and hard open-file limit, 0 to keep the parent's. The child raises its
// soft limit at start as the program does.
Child spawn_server(rlim_t nofile) {
  Child c;
  char tmpl[] = "/tmp/velmora-lan-bench-XXXXXX";
  c.workspace = ::mkdtemp(tmpl);
  int port_pipe[2], control[2];
  if (::pipe(port_pipe) != 0 || ::pipe(control) != 0) std::abort();
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(port_pipe[0]);
    ::close(control[1]);
    if (nofile) {
      rlimit rl{nofile, nofile};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    web_server::raise_open_file_limit();
    NoHost host;
    AppConfig config;
    config.workspace = c.workspace.string();
    config.rooms = {"演示"};
    config.current_room = "演示";
    Room room;
    room.name = "演示";
    Section sec;
    sec.title = sec.path = "开场";
    room.sections = {sec};
    auto app = std::make_unique<AppState>(config, room, RoomSettings{}, MaterialStates{});
    web_server::ServerOptions o;
    o.http.bind_address = "127.0.0.1";
    o.http.port = 0;
    o.lan_address = [] { return std::string("127.0.0.1"); };
    auto server = std::make_unique<web_server::WebServer>(
        web_server::ServerDeps{&host, [&] { return app.get(); }, nullptr, nullptr, nullptr}, o);
    if (!server->start()) ::_exit(1);
    uint16_t port = server->bound_port();
    (void)!::write(port_pipe[1], &port, sizeof port);
    char b;
    while (::read(control[0], &b, 1) > 0) {
    }
    server.reset();
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(control[0]);
  c.control = control[1];
  if (::read(port_pipe[0], &c.port, sizeof c.port) != sizeof c.port) std::abort();
  ::close(port_pipe[0]);
  return c;
}

void end_child(Child& c) {
  ::close(c.control);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(c.workspace, ec);
}

// A field of /proc/{pid}/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n)
    if (n == 14 || n == 15) ticks += std::stoull(field);
  return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Sends one request on a fresh connection and reads its whole answer; the
// time in ms, negative when no answer came within `limit_ms`.
double timed_request(uint16_t port, const std::string& request, int limit_ms = 5000, const std::string& from = {}) {
  auto t0 = Clock::now();
  int fd = connect_to(port, from);
  send_all(fd, request);
  std::string in;
  char buf[65536];
  double took = -1;
  while (std::chrono::duration<double, std::milli>(Clock::now() - t0).count() < limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    size_t head = in.find("\r\n\r\n");
    size_t at = in.find("Content-Length: ");
    if (head != std::string::npos && at != std::string::npos &&
        in.size() >= head + 4 + std::strtoul(in.c_str() + at + 16, nullptr, 10)) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  ::close(fd);
  return took;
}

// The loopback address of client device `n`: 127.0.{n / 250}.{n % 250 + 10}.
std::string device(int n) { return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 10); }

void print_times(const char* what, std::vector<double> ms) {
  size_t lost = std::count_if(ms.begin(), ms.end(), [](double v) { return v < 0; });
  std::erase_if(ms, [](double v) { return v < 0; });
  if (ms.empty()) {
    std::printf("%s: no answer at all (%zu asked)\n", what, lost);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  std::printf("%s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu, unanswered %zu)\n", what, at(0.5), at(0.99),
              ms.back(), ms.size(), lost);
}

void flood() {
  constexpr int kClients = 2000;
  web_server::raise_open_file_limit();  // this side holds the 2,000 clients
  Child child = spawn_server(1024);
  const std::string state_request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::atomic<bool> done{false};
  std::vector<double> probes;
  std::thread prober([&] {
    while (!done) {
      probes.push_back(timed_request(child.port, state_request));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  double cpu0 = cpu_seconds(child.pid);
  auto t0 = Clock::now();
  std::vector<int> streams;
  for (int n = 0; n < kClients; ++n) {
    int fd = connect_to(child.port, device(n / 20));
    send_all(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.push_back(fd);
  }
  // Each stream's first line: 200 (held) or 503 (refused).
  size_t held = 0, refused = 0, silent = 0;
  char buf[4096];
  for (int fd : streams) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ++silent;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::string head(buf, n > 0 ? size_t(n) : 0);
    if (head.rfind("HTTP/1.1 200", 0) == 0) ++held;
    else if (head.rfind("HTTP/1.1 503", 0) == 0) ++refused;
    else ++silent;
  }
  double flood_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  size_t fds = open_fds(child.pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the prober goes on while the streams are held
  double cpu = cpu_seconds(child.pid) - cpu0;
  done = true;
  prober.join();
  std::printf("flood: open-file limit 1024, %d clients asking for event streams: %zu held, %zu refused with 503, %zu "
              "without answer; answered in %.0f ms; server holds %zu descriptors; server CPU %.2f s over %.1f s\n",
              kClients, held, refused, silent, flood_ms, fds, cpu, flood_ms / 1000 + 1);
  print_times("flood: GET /api/state every 10 ms throughout", probes);
  for (int fd : streams) ::close(fd);
  end_child(child);
}

void recording() {
  Child child = spawn_server(0);
  std::string actions = "[";
  for (int n = 0; n < 100000; ++n) {
    char rec[256];
    std::snprintf(rec, sizeof rec,
                  "%s{\"action\":\"move\",\"x\":0.%06d%04d,\"y\":0.%06d%04d,\"draw\":true,\"color\":\"#ff3b30\","
                  "\"width\":3,\"acolor\":\"#ffffff\",\"asize\":68,\"tool\":\"pen\",\"t\":%d,\"via\":\"pointer\"}",
                  n ? "," : "", int(n * 7919LL % 1000000), n % 10000, int(n * 104729LL % 1000000), n * 7 % 10000, n * 16);
    actions += rec;
  }
  actions += "]";
  const std::string body = "{\"cmd\":\"save\",\"sec\":0,\"actions\":" + actions + "}";
  const std::string save = "POST /api/mouserec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string tap_body = R"({"action":"key","key":"nothing"})";
  const std::string tap = "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " + std::to_string(tap_body.size()) + "\r\n\r\n" + tap_body;
  for (int n = 0; n < 20; ++n) timed_request(child.port, tap);  // warm up
  long rss_before = status_kb(child.pid, "VmRSS");
  std::atomic<bool> saving{true};
  double save_ms = 0;
  std::thread saver([&] {
    save_ms = timed_request(child.port, save, 60000);
    saving = false;
  });
  std::vector<double> taps;
  while (saving) {
    taps.push_back(timed_request(child.port, tap));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  saver.join();
  long rss_peak = status_kb(child.pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss_after = status_kb(child.pid, "VmRSS");
  std::printf("recording: %.1f MB, 100000 records, saved in %.0f ms; server resident %.1f MB before, %.1f MB at peak, "
              "%.1f MB after\n",
              double(body.size()) / 1e6, save_ms, rss_before / 1024.0, rss_peak / 1024.0, rss_after / 1024.0);
  print_times("recording: a tap every 5 ms during the save", taps);
  end_child(child);
}

// The phone's taps against the server on `port`, quiet and under a flood from
// 100 other devices of `flood` (a whole request), printed with `who`.
void taps_under_flood(uint16_t port, const char* who, const std::string& flood_request, const char* flood_what) {
  const std::string body = R"({"action":"key","key":"nothing"})";
  const std::string tap = "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string& flood = flood_request.empty() ? tap : flood_request;
  auto phone = [&] {
    std::vector<double> ms;
    for (int n = 0; n < 300; ++n) {
      ms.push_back(timed_request(port, tap, 10000, "127.0.0.2"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ms;
  };
  for (int n = 0; n < 20; ++n) timed_request(port, tap, 5000, "127.0.0.2");  // warm up
  std::string label = std::string("tapflood: ") + who + ", a tap every 20 ms";
  print_times(label.c_str(), phone());
  std::atomic<bool> stop{false};
  std::atomic<size_t> answered{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < 100; ++d)
    devices.emplace_back([&, d] {
      const std::string from = device(400 + d);
      while (!stop)
        if (timed_request(port, flood, 10000, from) >= 0) ++answered;
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t before = answered;
  auto t0 = Clock::now();
  std::vector<double> under = phone();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t during = answered - before;
  stop = true;
  for (auto& t : devices) t.join();
  label = std::string("tapflood: ") + who + ", the same under 100 devices' " + flood_what + " (" +
          std::to_string(int(double(during) / secs)) + " answered/s)";
  print_times(label.c_str(), under);
}

void tapflood() {
  web_server::raise_open_file_limit();
  Child child = spawn_server(0);
  taps_under_flood(child.port, "the LAN server", {}, "taps");
  taps_under_flood(child.port, "the LAN server", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   "state reads");
  end_child(child);
  const char* floor = std::getenv("VELMORA_SSE_FLOOR");
  if (!floor || !*floor) return;
  int out[2];
  if (::pipe(out) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(floor, floor, "0", "nothing", "2048", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[128] = {};
  ssize_t n = ::read(out[0], line, sizeof line - 1);
  int port = 0;
  if (n > 0) std::sscanf(line, "sse_floor: port %d", &port);
  if (port > 0) taps_under_flood(uint16_t(port), "the floor (sse_floor)", {}, "taps");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
}

// One device (127.0.0.2) holds 800 connections that send nothing and reopens
// every one the server closes, for 35 s, against a server whose open-file
// limit is 1,024 (soft and hard); another device (127.0.0.3) loads the page
// and the state every second.
void idle() {
  web_server::raise_open_file_limit();  // this side holds the 800
  Child child = spawn_server(1024);
  const auto end = Clock::now() + std::chrono::seconds(35);
  std::atomic<size_t> connects{0};
  std::thread flood([&] { velmora::testing::hold_idle_flood(child.port, "127.0.0.2", 800, end, connects); });
  std::vector<double> page, state;
  const std::string page_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string state_request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double cpu0 = cpu_seconds(child.pid);
  size_t most_fds = 0;
  while (Clock::now() < end) {
    page.push_back(timed_request(child.port, page_request, 30000, "127.0.0.3"));
    state.push_back(timed_request(child.port, state_request, 30000, "127.0.0.3"));
    most_fds = std::max(most_fds, open_fds(child.pid));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  flood.join();
  size_t within = std::count_if(page.begin(), page.end(), [](double v) { return v >= 0 && v < 1000; }) +
                  std::count_if(state.begin(), state.end(), [](double v) { return v >= 0 && v < 1000; });
  std::printf("idle: open-file limit 1024, one device holding 800 silent connections for 35 s (%zu connects); "
              "server held at most %zu descriptors, CPU %.2f s; %zu of %zu probes answered within 1 s\n",
              connects.load(), most_fds, cpu_seconds(child.pid) - cpu0, within, page.size() + state.size());
  print_times("idle: GET / every second from another device", page);
  print_times("idle: GET /api/state every second from another device", state);
  end_child(child);
}

// 30 devices (127.0.1.1 to 127.0.1.30) each hold 31 connections sending a
// request head that never ends, a byte every 1.5 s, and reopen every one the
// server closes; another device (127.0.0.3) loads the page and the state twice
// a second once all 930 are open, for 20 s.
void slowhead() {
  web_server::raise_open_file_limit();  // this side holds the 930
  Child child = spawn_server(1024);
  std::vector<std::string> devices;
  for (int n = 1; n <= 30; ++n) devices.push_back("127.0.1." + std::to_string(n));
  std::atomic<size_t> connects{0};
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    velmora::testing::hold_slow_head_flood(child.port, devices, 31, std::chrono::milliseconds(1500),
                                           Clock::time_point::max(), connects, &stop);
  });
  while (connects.load() < 930) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> page, state;
  const std::string page_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string state_request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    page.push_back(timed_request(child.port, page_request, 30000, "127.0.0.3"));
    state.push_back(timed_request(child.port, state_request, 30000, "127.0.0.3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  flood.join();
  std::printf("slowhead: open-file limit 1024, 30 devices holding 31 slow-head connections each for 20 s (%zu connects)\n",
              connects.load());
  print_times("slowhead: GET / twice a second from another device", page);
  print_times("slowhead: GET /api/state twice a second from another device", state);
  end_child(child);
}

// 300 mouse-recording saves of about 1 MB each, sent at once from 15 devices:
// how many were saved and how many refused (503), the server's resident size
// before, at its peak and after.
void burst() {
  web_server::raise_open_file_limit();
  Child child = spawn_server(0);
  std::string actions = "[";
  for (int n = 0; actions.size() < 1'000'000; ++n) {
    char rec[160];
    std::snprintf(rec, sizeof rec, "%s{\"action\":\"move\",\"x\":0.%06d,\"y\":0.%06d,\"t\":%d,\"via\":\"pointer\"}",
                  n ? "," : "", int(n * 7919LL % 1000000), int(n * 104729LL % 1000000), n * 16);
    actions += rec;
  }
  actions += "]";
  const std::string body = "{\"cmd\":\"save\",\"sec\":0,\"actions\":" + actions + "}";
  const std::string save = "POST /api/mouserec HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int n = 0; n < 3; ++n) timed_request(child.port, save, 60000);  // warm up
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss_before = status_kb(child.pid, "VmRSS");
  std::vector<int> statuses(300, 0);
  std::vector<std::thread> senders;
  auto t0 = Clock::now();
  for (int k = 0; k < 300; ++k)
    senders.emplace_back([&, k] {
      int fd = connect_to(child.port, device(k / 20));
      send_all(fd, save);
      std::string in;
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      ::close(fd);
      if (in.size() > 12) statuses[size_t(k)] = std::atoi(in.c_str() + 9);
    });
  for (auto& t : senders) t.join();
  double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  long rss_peak = status_kb(child.pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss_after = status_kb(child.pid, "VmRSS");
  size_t saved = std::count(statuses.begin(), statuses.end(), 200);
  size_t refused = std::count(statuses.begin(), statuses.end(), 503);
  std::printf("burst: 300 saves of %.2f MB at once: %zu saved, %zu refused with 503, %zu other, in %.0f ms; server "
              "resident %.1f MB before, %.1f MB at peak, %.1f MB after (%+.1f MB)\n",
              double(body.size()) / 1e6, saved, refused, 300 - saved - refused, took, rss_before / 1024.0,
              rss_peak / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
  end_child(child);
}

}  // namespace

int main(int argc, char** argv) {
  std::freopen("/dev/null", "w", stderr);  // the server's start/stop lines
  std::vector<std::string> modes(argv + 1, argv + argc);
  if (modes.empty()) modes = {"taps", "flood", "recording", "idle", "slowhead", "burst"};
  for (const std::string& m : modes) {
    if (m == "taps") {
      run(1, false, 500);
      run(10, false, 500);
      run(50, false, 500);
      run(50, true, 500);
    } else if (m == "flood") {
      flood();
    } else if (m == "tapflood") {
      tapflood();
    } else if (m == "recording") {
      recording();
    } else if (m == "idle") {
      idle();
    } else if (m == "slowhead") {
      slowhead();
    } else if (m == "burst") {
      burst();
    } else {
      std::fprintf(stdout, "unknown mode %s (taps, flood, tapflood, recording, idle, slowhead, burst)\n", m.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
