// The LAN server under abuse, over loopback: HEAD answers, the event-stream
// cap, the large-body slots, the open-file limit, and a full descriptor table
// (a server in a process of its own, tests/web_server/lan_server_child.cpp,
// under a lowered limit).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "fakes/idle_flood.h"
#include "fakes/joined_thread.h"
#include "fakes/test_paths.h"
#include "web_server/open_file_limit.h"
#include "web_server/replies.h"
#include "web_server/router.h"
#include "web_test_support.h"

extern char** environ;

namespace velmora::web_server::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` into `into` until `done(into)` holds or `limit` passes.
template <class Done>
bool read_until(int fd, std::string& into, Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  char buf[65536];
  while (!done(into)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);  // sockets and pipes alike
    if (n <= 0) return done(into);
    into.append(buf, size_t(n));
  }
  return true;
}

std::string host_header(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// The loopback address of test device `n` (0 to 199): 127.0.0.{n + 10}.
const char* loopback_device(int n) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 200; ++k) v.push_back("127.0.0." + std::to_string(k + 10));
    return v;
  }();
  return names.at(size_t(n)).c_str();
}

// Whether the server closed `fd` (end of stream or reset), without waiting;
// what it sent before is read and dropped.
bool closed_by_server(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Sends `request` on a new connection from `from` and reads its whole answer
// (Content-Length counted); the status, 0 when none came within `limit`.
int answered_within(uint16_t port, const char* from, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port, from);
  if (fd < 0) return 0;
  send_all(fd, request);
  std::string got;
  read_until(fd, got, [](const std::string& s) {
    size_t head = s.find("\r\n\r\n");
    size_t at = s.find("Content-Length: ");
    return head != std::string::npos && at != std::string::npos && at < head &&
           s.size() >= head + 4 + std::strtoul(s.c_str() + at + 16, nullptr, 10);
  }, limit);
  ::close(fd);
  size_t head = got.find("\r\n\r\n");
  size_t at = got.find("Content-Length: ");
  if (head == std::string::npos || at == std::string::npos ||
      got.size() < head + 4 + std::strtoul(got.c_str() + at + 16, nullptr, 10))
    return 0;
  return status_of(got);
}

std::string get_request(uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\n" + host_header(port) + "Connection: close\r\n\r\n";
}

// An operator's page beside a flood: "/" and "/api/state" asked from
// 127.0.0.3 every half second until `end`, each answer's status (0: none
// within `limit`) and the slowest ask.
struct Probes {
  std::vector<std::pair<std::string, int>> answers;
  double worst_ms = 0;
};
Probes probe_page_until(uint16_t port, Clock::time_point end, std::chrono::milliseconds limit) {
  Probes out;
  while (Clock::now() < end) {
    for (const char* target : {"/", "/api/state"}) {
      auto t0 = Clock::now();
      out.answers.emplace_back(target, answered_within(port, "127.0.0.3", get_request(port, target), limit));
      out.worst_ms = std::max(out.worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the probing device's pace
  }
  return out;
}

std::string recording_head(uint16_t port, size_t length, bool expect) {
  return "POST /api/mouserec HTTP/1.1\r\n" + host_header(port) + "Content-Type: application/json\r\n" +
         (expect ? "Expect: 100-continue\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

class LimitsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Room room;
    room.name = "演示";
    Section sec;
    sec.title = sec.path = "开场";
    room.sections = {sec};
    make_state(room);
  }
};

TEST_F(LimitsTest, HeadAnswersCarryNoBody) {
  start();
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  // Three requests on one keep-alive connection: a body after either HEAD
  // answer would be read as the start of the next answer.
  send_all(fd, "HEAD / HTTP/1.1\r\n" + host_header(port) + "\r\n" + "HEAD /api/state HTTP/1.1\r\n" +
                   host_header(port) + "\r\n" + "GET /api/state HTTP/1.1\r\n" + host_header(port) + "\r\n");
  const std::string doc = server->build_state_json();
  std::string got;
  read_until(fd, got, [&](const std::string& s) { return s.find(doc) != std::string::npos; });
  ::close(fd);
  size_t first = got.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 404 ", 0), 0u) << got;
  EXPECT_EQ(got.compare(first + 4, 13, "HTTP/1.1 404 "), 0) << got;
  size_t second = got.find("\r\n\r\n", first + 4);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(got.compare(second + 4, 13, "HTTP/1.1 200 "), 0) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + doc)) << got;
}

TEST_F(LimitsTest, EventStreamsBeyondTheCapAre503) {
  ServerOptions o = options();
  o.http.max_event_streams = 3;
  start(o);
  std::vector<std::unique_ptr<SseReader>> streams;
  for (int n = 0; n < 3; ++n) {
    streams.push_back(std::make_unique<SseReader>(port));
    ASSERT_TRUE(streams.back()->wait_for(std::string(kEventStreamHead)));
  }
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 3; }));

  SseReader refused(port);
  EXPECT_TRUE(refused.wait_for("HTTP/1.1 503 "));
  EXPECT_TRUE(refused.wait_for(json_reply(false, kBusyText)));
  EXPECT_TRUE(refused.wait_closed());
  // Ordinary requests and the held streams go on.
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);
  server->push_all("data: 1\n\n");
  for (auto& s : streams) EXPECT_TRUE(s->wait_for("data: 1\n\n"));
  EXPECT_EQ(server->event_stream_clients(), 3u);

  // A stream that ends makes room for the next one.
  streams[0].reset();
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 2; }));
  SseReader next(port);
  EXPECT_TRUE(next.wait_for(std::string(kEventStreamHead)));
  EXPECT_TRUE(eventually([&] { return server->event_stream_clients() == 3; }));
}

TEST(LimitRules, BudgetAndCapFollowTheOpenFileLimit) {
  struct Case {
    uint64_t soft_limit;
    size_t budget;
    size_t cap;  // with 128 event streams asked for
  };
  const Case cases[] = {
      {1024, 768, 128}, {20000, 15000, 128}, {256, 192, 96}, {64, 48, 24}, {8, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft_limit);
    EXPECT_EQ(connection_budget(c.soft_limit), c.budget);
    EXPECT_EQ(event_stream_cap(128, connection_budget(c.soft_limit)), c.cap);
  }
  EXPECT_GE(connection_budget(UINT64_MAX), size_t{1} << 20);
  EXPECT_EQ(event_stream_cap(4, 1), 1u);
}

TEST(LimitRules, RaiseOpenFileLimitTowardTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(256, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  uint64_t hard = before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max;
  uint64_t want = std::min<uint64_t>(hard, 4096);
  EXPECT_EQ(raise_open_file_limit(4096), want);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, static_cast<rlim_t>(want));
  // Never lowered.
  EXPECT_EQ(raise_open_file_limit(100), want);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(LimitsTest, LargeBodiesBeyondTheSlotsAre503) {
  ServerOptions o = options();
  o.http.large_body_slots = 1;
  o.http.body_grace = std::chrono::minutes(1);  // the first body waits on purpose
  start(o);
  const std::string body = R"({"cmd":"save","sec":0,"actions":[")" + std::string(2 << 20, 'x') + R"("]})";
  auto head = [&] {
    return "POST /api/mouserec HTTP/1.1\r\n" + host_header(port) +
           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  // The first holds the one slot while its body is still on the way.
  int first = connect_loopback(port);
  send_all(first, head());
  std::string first_got;
  ASSERT_TRUE(read_until(first, first_got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }));
  ASSERT_EQ(status_of(first_got), 100) << first_got;
  // The second is refused before its body is read.
  int second = connect_loopback(port);
  send_all(second, head());
  std::string second_got;
  read_until(second, second_got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(status_of(second_got), 503) << second_got;
  ::close(second);
  // Small requests are not held up meanwhile.
  EXPECT_EQ(post(port, "/api/mouserec", R"({"cmd":"get","sec":0})").status, 200);

  first_got.clear();
  send_all(first, body);
  ASSERT_TRUE(read_until(first, first_got, [](const std::string& s) { return s.find("已保存录制") != std::string::npos; }))
      << first_got;
  ::close(first);
  // Once the first is done its slot is free again.
  EXPECT_TRUE(eventually([&] { return post(port, "/api/mouserec", body).status == 200; }));
}

// One device holds at most its share of sockets, its event streams among
// them; the connections beyond it are closed at once, and another device is
// served throughout.
TEST_F(LimitsTest, OneAddressHoldsAtMostItsShareOfConnections) {
  start();
  const size_t share = HttpServerOptions{}.max_connections_per_address;
  const char* device = "127.0.0.2";
  std::vector<int> held;
  for (int n = 0; n < 2; ++n) {
    int fd = connect_loopback(port, device);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /api/events HTTP/1.1\r\n" + host_header(port) + "\r\n");
    std::string got;
    ASSERT_TRUE(read_until(fd, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }));
    ASSERT_EQ(status_of(got), 200) << got;
    held.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return server->event_stream_clients() == 2; }));
  const size_t extra = 5;
  for (size_t n = 0; n < share - 2 + extra; ++n) {
    int fd = connect_loopback(port, device);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  auto closed = [&] {
    return std::count_if(held.begin(), held.end(), [](int fd) { return closed_by_server(fd); });
  };
  EXPECT_TRUE(eventually([&] { return size_t(closed()) == extra; })) << closed();
  // The other device is served, the streams stay.
  EXPECT_EQ(answered_within(port, "127.0.0.3", get_request(port, "/api/state"), std::chrono::seconds(60)), 200);
  EXPECT_EQ(answered_within(port, "127.0.0.3", get_request(port, "/"), std::chrono::seconds(60)), 200);
  EXPECT_EQ(size_t(closed()), extra);
  EXPECT_EQ(server->event_stream_clients(), 2u);
  // A connection that ends makes room for the next one of that device.
  for (size_t n = 2; n < held.size(); ++n)
    if (!closed_by_server(held[n])) {
      ::close(held[n]);
      held[n] = -1;
      break;
    }
  EXPECT_TRUE(eventually(
      [&] { return answered_within(port, device, get_request(port, "/api/state"), std::chrono::seconds(2)) == 200; }));
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

// Under pressure (more than three quarters of the budget held), a connection
// whose request head is not whole soon after it began to wait, having sent
// none of it or part of it, fresh or kept alive, is closed after the short
// deadline; event streams and requests in hand (their body on its way) are
// not touched.
TEST_F(LimitsTest, UnderPressureUnfinishedHeadsGoAndStreamsStay) {
  ServerOptions o = options();
  o.http.max_connections = 16;  // pressure above 12; at most 8 event streams
  o.http.idle_timeout_under_pressure = std::chrono::milliseconds(300);
  o.http.body_grace = std::chrono::minutes(1);  // the bodies wait on purpose
  start(o);
  std::vector<std::unique_ptr<SseReader>> streams;
  for (int n = 0; n < 8; ++n) {
    streams.push_back(std::make_unique<SseReader>(port));
    ASSERT_TRUE(streams.back()->wait_for(std::string(kEventStreamHead)));
  }
  // Requests in hand keep the pressure up whatever the others do.
  const std::string tap = R"({"action":"set_section","index":0})";  // answered on the request thread
  std::vector<int> in_hand;
  for (int n = 0; n < 5; ++n) {
    in_hand.push_back(connect_loopback(port, "127.0.0.2"));
    send_all(in_hand.back(), "POST /api/action HTTP/1.1\r\n" + host_header(port) +
                                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(tap.size()) +
                                 "\r\n\r\n" + tap.substr(0, 3));
  }
  int partial = connect_loopback(port, "127.0.0.4");
  send_all(partial, "GET /api/state HTTP/1.1\r\n");
  std::vector<int> silent;
  for (int n = 0; n < 2; ++n) silent.push_back(connect_loopback(port, "127.0.0.3"));
  EXPECT_TRUE(eventually([&] { return std::all_of(silent.begin(), silent.end(), closed_by_server); }));
  EXPECT_TRUE(eventually([&] { return closed_by_server(partial); }));
  for (int fd : in_hand) EXPECT_FALSE(closed_by_server(fd));
  server->push_all("data: 1\n\n");
  for (auto& s : streams) EXPECT_TRUE(s->wait_for("data: 1\n\n"));
  EXPECT_EQ(server->event_stream_clients(), 8u);
  // A request answered on a kept-alive connection: waiting for its next head
  // afterwards, so it goes too while the pressure lasts.
  send_all(in_hand[0], tap.substr(3));
  std::string got;
  EXPECT_TRUE(read_until(in_hand[0], got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }))
      << got;
  EXPECT_EQ(status_of(got), 200) << got;
  EXPECT_TRUE(eventually([&] { return closed_by_server(in_hand[0]); }));
  for (size_t n = 1; n < in_hand.size(); ++n) EXPECT_FALSE(closed_by_server(in_hand[n]));
  for (int fd : in_hand) ::close(fd);
  ::close(partial);
  for (int fd : silent) ::close(fd);
}

TEST(LimitRules, PressureIsMoreThanThreeQuartersOfTheBudget) {
  struct Case {
    size_t open, budget;
    bool pressure;
  };
  const Case cases[] = {{576, 768, false}, {577, 768, true}, {7, 10, false}, {8, 10, true}, {0, 16, false},
                        {size_t{3} << 60, SIZE_MAX, false}};
  for (const Case& c : cases) EXPECT_EQ(under_pressure(c.open, c.budget), c.pressure) << c.open << "/" << c.budget;
}

// Recordings wait in a bounded line: requests of the route beyond the slots
// are answered 503 as soon as their head is read, before any body.
TEST_F(LimitsTest, RecordingRequestsBeyondTheSlotsAre503BeforeTheirBody) {
  start();
  const size_t slots = HttpServerOptions{}.large_path_slots;
  const std::string body = R"({"cmd":"save","sec":0,"actions":[")" + std::string(100'000, 'x') + R"("]})";
  std::vector<int> waiting;
  for (size_t n = 0; n < slots; ++n) {
    int fd = connect_loopback(port, loopback_device(int(n)));
    send_all(fd, recording_head(port, body.size(), true));
    std::string got;
    ASSERT_TRUE(read_until(fd, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }));
    ASSERT_EQ(status_of(got), 100) << got;
    waiting.push_back(fd);
  }
  int refused = connect_loopback(port, "127.0.0.3");
  send_all(refused, recording_head(port, body.size(), false));  // no Expect: the refusal must not wait for the body
  std::string got;
  read_until(refused, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(status_of(got), 503) << got;
  EXPECT_NE(got.find(json_reply(false, kBusyText)), std::string::npos) << got;
  ::close(refused);
  // Other routes go on.
  EXPECT_EQ(http(port, "GET", "/api/state").status, 200);

  for (int fd : waiting) {
    send_all(fd, body);
    std::string answer;
    EXPECT_TRUE(read_until(fd, answer, [](const std::string& s) { return s.find("已保存录制") != std::string::npos; }))
        << answer;
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return post(port, "/api/mouserec", body).status == 200; }));
}

// Two clients that declare large recordings and send a byte now and then lose
// their slots soon; the operator's own large save is then taken.
TEST_F(LimitsTest, SlowBodiesLoseTheirSlots) {
  start();
  std::vector<int> slow;
  for (int n = 0; n < 2; ++n) {
    int fd = connect_loopback(port, loopback_device(n));
    send_all(fd, recording_head(port, size_t{16} << 20, false) + "{");
    slow.push_back(fd);
  }
  const std::string body = R"({"cmd":"save","sec":0,"actions":[")" + std::string(2'500'000, 'x') + R"("]})";
  std::atomic<bool> stop{false};
  velmora::testing::JoinedThread trickle(
      [&] {
        while (!stop) {
          for (int fd : slow) send_all(fd, " ");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      },
      [&] { stop = true; });
  // The slots are taken before the operator's save.
  ASSERT_TRUE(eventually([&] { return post(port, "/api/mouserec", body).status == 503; }));
  EXPECT_TRUE(eventually([&] { return post(port, "/api/mouserec", body).status == 200; }));
  EXPECT_TRUE(std::all_of(slow.begin(), slow.end(), closed_by_server));
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// --- a server in a process of its own -------------------------------------------------

class ChildServer {
 public:
  // Starts lan_server_child with these arguments and reads its port.
  explicit ChildServer(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {velmora::testing::lan_server_child()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    read_until(out[0], line, [](const std::string& s) { return s.find('\n') != std::string::npos; });
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  }
  ~ChildServer() {
    ::close(in_);  // the child ends when its input does
    if (pid_ > 0) {
      int status = 0;
      for (int n = 0; n < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    ::close(err_);
  }
  uint16_t port() const { return port_; }
  // Waits until the child's standard error holds `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return read_until(err_, err_text_, [&](const std::string& s) { return s.find(needle) != std::string::npos; },
                      limit);
  }
  // Descriptors the child holds open now.
  size_t open_fds() const {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
  // CPU time the child has used so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n) {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int err_ = -1;
  uint16_t port_ = 0;
  std::string err_text_;
};

HttpResult get_state(uint16_t port) { return http(port, "GET", "/api/state"); }

// The descriptor table fills up (the budget is set above it on purpose):
// accepting pauses instead of spinning, and the server answers again as soon
// as descriptors are free.
TEST(LimitsChild, AFullDescriptorTablePausesAcceptAndServesAgainOnceOneFrees) {
  ChildServer child({"64", "100000", "100000"});
  ASSERT_NE(child.port(), 0);
  ASSERT_EQ(get_state(child.port()).status, 200);
  std::vector<int> idle;
  for (int n = 0; n < 120; ++n) {
    // Several devices, each within its share of connections.
    int fd = connect_loopback(child.port(), loopback_device(n / 20));
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return child.open_fds() >= 63; })) << "the table never filled";
  // Waiting for a free descriptor costs (next to) nothing; a retrying accept
  // used a whole core. A pause before checking that the server does not spin.
  double cpu0 = child.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(child.cpu_seconds() - cpu0, 0.5);
  EXPECT_TRUE(child.wait_stderr("[web] 暂停接受新连接: "));

  int waiting = connect_loopback(child.port());
  send_all(waiting, "GET /api/state HTTP/1.1\r\n" + host_header(child.port()) + "\r\n");
  for (int fd : idle) ::close(fd);
  std::string got;
  EXPECT_TRUE(read_until(waiting, got, [](const std::string& s) { return s.find("\"type\":\"state\"") != std::string::npos; }))
      << got;
  EXPECT_EQ(status_of(got), 200) << got;
  ::close(waiting);
  EXPECT_EQ(get_state(child.port()).status, 200);
}

// With the budget and cap the server takes from a small table by itself, a
// flood of event streams gets the cap and 503 beyond it, and ordinary
// requests are answered throughout.
TEST(LimitsChild, AStreamFloodUnderALowLimitGetsTheCapAndTheStateStaysServed) {
  ChildServer child({"256"});
  ASSERT_NE(child.port(), 0);
  const size_t cap = event_stream_cap(128, connection_budget(256));
  std::vector<int> streams;
  size_t ok = 0, refused = 0;
  for (int n = 0; n < 300; ++n) {
    // Many devices, each within its share of connections.
    int fd = connect_loopback(child.port(), loopback_device(n / 20));
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /api/events HTTP/1.1\r\n" + host_header(child.port()) + "\r\n");
    std::string got;
    read_until(fd, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    int status = status_of(got);
    if (status == 200) ++ok;
    if (status == 503) ++refused;
    streams.push_back(fd);
    if (n % 50 == 49) {
      ASSERT_EQ(get_state(child.port()).status, 200) << "after " << n + 1 << " streams";
    }
  }
  EXPECT_EQ(ok, cap);
  EXPECT_EQ(refused, 300 - cap);
  EXPECT_EQ(get_state(child.port()).status, 200);
  for (int fd : streams) ::close(fd);
}


// One device holds 800 connections that send nothing and reopens every one
// the server closes, under an open-file limit of 1024 (soft and hard), while
// another device loads the page and the state twice a second: every probe is
// answered while the flood goes on (it ends only once the last probe has its
// answer). VELMORA_FLOOD_SECONDS sets how long the probes go on (4 s unless
// told; lan_bench idle runs the 35 s case and prints the answer times).
TEST(LimitsChild, AnIdleFloodFromOneDeviceLeavesTheOthersServed) {
  raise_open_file_limit();  // this side holds the 800
  ChildServer child({"1024:1024"});
  ASSERT_NE(child.port(), 0);
  const char* env = std::getenv("VELMORA_FLOOD_SECONDS");
  const auto length = std::chrono::seconds(env && std::atoi(env) > 0 ? std::atoi(env) : 4);
  std::atomic<size_t> connects{0};
  std::atomic<bool> probed{false};
  std::thread flood([&] {
    velmora::testing::hold_idle_flood(child.port(), "127.0.0.2", 800, Clock::time_point::max(), connects, &probed);
  });
  // Every one of the flood's connections is open before the probes begin.
  EXPECT_TRUE(eventually([&] { return connects.load() >= 800; }));
  const Probes probes = probe_page_until(child.port(), Clock::now() + length, std::chrono::seconds(60));
  probed = true;
  flood.join();
  RecordProperty("worst_probe_ms", int(probes.worst_ms));
  RecordProperty("flood_connects", int(connects.load()));
  ASSERT_GE(probes.answers.size(), 4u);
  for (size_t n = 0; n < probes.answers.size(); ++n)
    EXPECT_EQ(probes.answers[n].second, 200) << "probe " << n << " " << probes.answers[n].first;
  EXPECT_TRUE(child.wait_stderr("[web] 127.0.0.2 的连接已达上限 "));
}

// --- hostile clients against a server with a control token ----------------------------

constexpr const char* kToken = "k3y";

std::string recording_request(uint16_t port, size_t length, bool token, bool expect) {
  return "POST /api/mouserec HTTP/1.1\r\n" + host_header(port) + "Content-Type: application/json\r\n" +
         (token ? std::string("X-Control-Token: ") + kToken + "\r\n" : "") +
         (expect ? "Expect: 100-continue\r\n" : "") + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The operator saves from 127.0.0.1 with the token; whether every save was taken.
bool operator_saves(uint16_t port, int saves, std::string* last) {
  const std::string body = R"({"cmd":"save","sec":0,"actions":[)" + std::string(R"({"t":1,"x":0.5},)") + R"({"t":2}]})";
  for (int n = 0; n < saves; ++n) {
    HttpResult r = post(port, "/api/mouserec", body, {std::string("X-Control-Token: ") + kToken});
    if (r.status != 200 || r.body != json_reply(true, "已保存录制")) {
      *last = std::to_string(r.status) + " " + r.body;
      return false;
    }
  }
  return true;
}

// Devices that send recording heads without their bodies, reopening every
// connection the server answers or closes, beside the operator's saves: heads
// without the token are refused (403) before they take a place; a device with
// it holds at most its share of the places, each until its body is late
// (408). The operator's saves are taken throughout.
TEST(LimitsChild, RecordingHeadsOfOtherDevicesLeaveTheOperatorsSavesTaken) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    size_t heads_each;
    bool token;
    std::vector<int> answers;  // every answer the heads may receive, the refusal first
  };
  const Case cases[] = {
      {"eight tokenless heads from one device", {"127.0.2.1"}, 8, false, {403}},
      {"eight tokenless heads from four devices", {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.2.4"}, 2, false, {403}},
      {"eight heads with the token from one device", {"127.0.2.1"}, 8, true, {503, 408}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildServer child({"1024:1024", std::string("--token=") + kToken});
    ASSERT_NE(child.port(), 0);
    const uint16_t port = child.port();
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> answered;  // status (0: none before the end) -> heads
    std::vector<std::thread> holders;
    for (const auto& device : c.devices)
      for (size_t k = 0; k < c.heads_each; ++k)
        holders.emplace_back([&, from = device.c_str()] {
          for (int round = 0; round < 1000 && !stop; ++round) {
            int fd = connect_loopback(port, from);
            if (fd < 0) continue;
            send_all(fd, recording_request(port, 900'000, c.token, false));
            // Until the server ends the connection (or the case ends).
            std::string got;
            bool ended = false;
            for (int slice = 0; slice < 600 && !ended && !stop; ++slice) {
              pollfd p{fd, POLLIN, 0};
              if (::poll(&p, 1, 50) <= 0) continue;
              char buf[4096];
              ssize_t n = ::recv(fd, buf, sizeof buf, 0);
              if (n > 0)
                got.append(buf, size_t(n));
              else
                ended = true;
            }
            ::close(fd);
            if (!ended) continue;
            std::lock_guard lock(mu);
            ++answered[status_of(got)];
          }
        });
    auto count = [&](int status) {
      std::lock_guard lock(mu);
      return answered.count(status) ? answered[status] : 0;
    };
    EXPECT_TRUE(eventually([&] { return count(c.answers.front()) >= 8; }));
    std::string last;
    EXPECT_TRUE(operator_saves(port, 20, &last)) << last;
    stop = true;
    for (auto& t : holders) t.join();
    for (const auto& [status, heads] : answered)
      EXPECT_TRUE(std::find(c.answers.begin(), c.answers.end(), status) != c.answers.end()) << status << " x" << heads;
  }
}

// 30 devices each hold 31 connections (under their share) that send their
// request head one byte every 1.5 s and reopen every one the server closes,
// under an open-file limit of 1024 (soft and hard); another device loads the
// page and the state twice a second while the flood holds its connections:
// every probe is answered. The flood goes on until the last probe has its
// answer, so a probe served only once the flood ends waits out the bound and
// fails. How long the probes take is a figure: bench/lan_bench slowhead.
// VELMORA_FLOOD_SECONDS sets how long the probes go on (6 s unless told).
TEST(LimitsChild, ASlowHeadFloodOverManyDevicesLeavesTheOthersServed) {
  raise_open_file_limit();  // this side holds the 930
  ChildServer child({"1024:1024"});
  ASSERT_NE(child.port(), 0);
  const uint16_t port = child.port();
  std::vector<std::string> devices;
  for (int n = 1; n <= 30; ++n) devices.push_back("127.0.1." + std::to_string(n));
  const char* env = std::getenv("VELMORA_FLOOD_SECONDS");
  const auto length = std::chrono::seconds(env && std::atoi(env) > 0 ? std::atoi(env) : 6);
  std::atomic<size_t> connects{0};
  std::atomic<bool> probed{false};
  std::thread flood([&] {
    velmora::testing::hold_slow_head_flood(port, devices, 31, std::chrono::milliseconds(1500),
                                           Clock::time_point::max(), connects, &probed);
  });
  // The flood has opened every one of its connections before the probes begin.
  EXPECT_TRUE(eventually([&] { return connects.load() >= 930; }));
  const Probes probes = probe_page_until(port, Clock::now() + length, std::chrono::seconds(60));
  probed = true;
  flood.join();
  RecordProperty("flood_connects", int(connects.load()));
  ASSERT_GE(probes.answers.size(), 4u);
  for (size_t n = 0; n < probes.answers.size(); ++n)
    EXPECT_EQ(probes.answers[n].second, 200) << "probe " << n << " " << probes.answers[n].first;
}

// What each refused client receives: an HTTP answer with the program's text,
// then the end of the connection; never a reset that would hide the answer.
TEST(LimitsChild, RefusedClientsReceiveAnAnswer) {
  ChildServer child({"1024:1024", std::string("--token=") + kToken});
  ASSERT_NE(child.port(), 0);
  const uint16_t port = child.port();
  const std::string busy = json_reply(false, kBusyText);
  const std::string body(900'000, ' ');

  // Beyond its share of connections.
  {
    std::vector<int> held;
    for (size_t n = 0; n < HttpServerOptions{}.max_connections_per_address; ++n)
      held.push_back(connect_loopback(port, "127.0.3.1"));
    ASSERT_TRUE(eventually([&] {
      return answered_within(port, "127.0.0.3", get_request(port, "/api/state"), std::chrono::seconds(2)) == 200;
    }));
    Received r = send_and_receive(connect_loopback(port, "127.0.3.1"), get_request(port, "/api/state"));
    EXPECT_EQ(status_of(r.bytes), 503) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with(busy)) << r.bytes;
    EXPECT_FALSE(r.reset);
    for (int fd : held) ::close(fd);
  }

  struct Case {
    const char* name;
    std::string bytes;  // sent at once
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"a recording without the token, body sent at once", recording_request(port, body.size(), false, false) + body,
       403, json_reply(false, kTokenRefusedText)},
      {"a recording declared beyond the limit, 1 MB of it sent at once",
       recording_request(port, size_t{17} << 20, true, false) + std::string(1 << 20, ' '), 413,
       json_reply(false, kBodyTooLargeText)},
      {"a recording body that stops after 10 bytes", recording_request(port, body.size(), true, false) + body.substr(0, 10),
       408, json_reply(false, kLateBodyText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received r = send_and_receive(connect_loopback(port, "127.0.3.2"), c.bytes);
    EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 300);
    EXPECT_TRUE(r.bytes.ends_with(c.text)) << r.bytes.substr(0, 300);
    EXPECT_FALSE(r.reset);
  }

  // Every place of the recording route held (four devices, two heads each):
  // a recording sent whole at once is answered 503 before its body is read.
  std::vector<int> holders;
  for (int n = 0; n < 8; ++n) {
    int fd = connect_loopback(port, ("127.0.4." + std::to_string(n / 2 + 1)).c_str());
    send_all(fd, recording_request(port, body.size(), true, true));
    std::string got;
    ASSERT_TRUE(read_until(fd, got, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }));
    ASSERT_EQ(status_of(got), 100) << got;
    holders.push_back(fd);
  }
  for (int n = 0; n < 10; ++n) {
    Received r = send_and_receive(connect_loopback(port, "127.0.3.3"), recording_request(port, body.size(), true, false) + body);
    EXPECT_EQ(status_of(r.bytes), 503) << n << " " << r.bytes.substr(0, 300);
    EXPECT_TRUE(r.bytes.ends_with(busy)) << r.bytes.substr(0, 300);
    EXPECT_FALSE(r.reset);
  }
  for (int fd : holders) ::close(fd);
}

// Every refusal of a request, as a raw client meets it: its bytes (a body of
// up to 1 MB among them) sent at once from another thread, the whole answer
// read, then the end of the connection (FIN), never a reset; each case a few
// times over (a reset of unread bytes came in 3 of 10 tries).
TEST(LimitsChild, EveryRefusalIsReadWholeAndEndsTheConnection) {
  ChildServer child({"1024:1024", std::string("--token=") + kToken});
  ASSERT_NE(child.port(), 0);
  const uint16_t port = child.port();
  const std::string bad = "{\"error\":\"bad request\"}";
  const std::string head_too_large = "{\"error\":\"request header fields too large\"}";
  const std::string busy = json_reply(false, kBusyText);
  const std::string mb(1 << 20, 'x');
  auto post_head = [&](const std::string& fields) {
    return "POST /api/action HTTP/1.1\r\n" + host_header(port) + "X-Control-Token: " + kToken + "\r\n" + fields +
           "\r\n";
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool then_end;  // the client ends its sending side after them
    int status;
    std::string text;  // the answer ends with it
  };
  const Case cases[] = {
      {"Content-Length -1, 1 MB after it", post_head("Content-Length: -1\r\n") + mb, false, 400, bad},
      {"Content-Length abc, 1 MB after it", post_head("Content-Length: abc\r\n") + mb, false, 400, bad},
      {"two different Content-Lengths, 1 MB after them",
       post_head("Content-Length: 5\r\nContent-Length: 1048576\r\n") + mb, false, 400, bad},
      {"Content-Length 2^64, 1 MB after it", post_head("Content-Length: 18446744073709551616\r\n") + mb, false, 400,
       bad},
      {"a chunk size that is no number, 1 MB after it",
       post_head("Transfer-Encoding: chunked\r\n") + "zz\r\n" + mb, false, 400, bad},
      {"a chunk size beyond 2^64, 1 MB after it",
       post_head("Transfer-Encoding: chunked\r\n") + "1ffffffffffffffffff\r\n" + mb, false, 400, bad},
      {"a bad chunk after a good one", post_head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\nq;\r\n" + mb, false,
       400, bad},
      {"a chunked body beyond the limit, 1 MB at once",
       post_head("Transfer-Encoding: chunked\r\n") + "100000\r\n" + mb + "\r\n100000\r\n" + mb, false, 413,
       json_reply(false, kBodyTooLargeText)},
      {"a declared body beyond the limit, 1 MB of it", post_head("Content-Length: 2000000\r\n") + mb, false, 413,
       json_reply(false, kBodyTooLargeText)},
      {"an unknown transfer coding", post_head("Transfer-Encoding: gzip, chunked, rot13\r\n") + mb, false, 400, bad},
      {"a header line without a colon", post_head("Oops\r\nContent-Length: 1048576\r\n") + mb, false, 400, bad},
      {"a version that is not HTTP/1", "GET / HTTP/9.9\r\n" + host_header(port) + "\r\n", false, 400, bad},
      {"a head beyond 16 KiB", "GET / HTTP/1.1\r\n" + host_header(port) + "X-Big: " + std::string(20'000, 'b') +
                                   "\r\n\r\n",
       false, 431, head_too_large},
      {"a head cut short by the client's end of sending", "GET / HTTP/1.1\r\nHost: 127.0", true, 400, bad},
      {"a body cut short by the client's end of sending", post_head("Content-Length: 1048576\r\n") + mb.substr(0, 1000),
       true, 400, bad},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      Received r = send_and_receive(connect_loopback(port, "127.0.5.1"), c.bytes, std::chrono::seconds(60), c.then_end);
      EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 300);
      EXPECT_TRUE(r.bytes.ends_with(c.text)) << r.bytes.substr(0, 300);
      EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << r.bytes.substr(0, 300);
      EXPECT_FALSE(r.reset);
    }
  }

  // Beyond its address's share: answered 503 however much it sent at once.
  std::vector<int> held;
  for (size_t n = 0; n < HttpServerOptions{}.max_connections_per_address; ++n)
    held.push_back(connect_loopback(port, "127.0.5.2"));
  ASSERT_TRUE(eventually([&] {
    return answered_within(port, "127.0.0.3", get_request(port, "/api/state"), std::chrono::seconds(2)) == 200;
  }));
  for (size_t body : {size_t{0}, size_t{100'000}, size_t{400'000}, size_t{1} << 20}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("beyond the share, a body of " + std::to_string(body) + ", round " + std::to_string(round));
      std::string bytes = body ? post_head("Content-Length: " + std::to_string(body) + "\r\n") + mb.substr(0, body)
                               : get_request(port, "/api/state");
      Received r = send_and_receive(connect_loopback(port, "127.0.5.2"), bytes);
      EXPECT_EQ(status_of(r.bytes), 503) << r.bytes.substr(0, 300);
      EXPECT_TRUE(r.bytes.ends_with(busy)) << r.bytes.substr(0, 300);
      EXPECT_FALSE(r.reset);
    }
  }
  // One that asks nothing is answered when its lingering time is up.
  {
    Received r = send_and_receive(connect_loopback(port, "127.0.5.2"), "");
    EXPECT_EQ(status_of(r.bytes), 503) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with(busy)) << r.bytes;
    EXPECT_FALSE(r.reset);
  }
  for (int fd : held) ::close(fd);
}

// At a small budget (16 sockets): a connection a newcomer takes the place of,
// one the pressure sweep ends, and one whose head timeout (3 s here) passes,
// is answered 408 (its head did not come in time) before its end; one refused
// at the budget with nobody to give way is answered 503, also with 1 MB of
// body sent at once. The refusals are asked of a server whose heads may wait
// longer than the case runs (its budget's holders are neither swept nor timed
// out, however slowly a loaded machine runs it), each once the server holds
// no lingering socket: beyond the lingering cap a connection that has sent
// nothing yet when the server takes it is closed unanswered, which is a
// flood's answer, not this case's.
TEST(LimitsChild, ConnectionsEndedAtTheBudgetAreAnswered) {
  ChildServer child({"1024:1024", "16", "8", "--header-timeout=3000"});
  ASSERT_NE(child.port(), 0);
  const uint16_t port = child.port();
  const std::string late = json_reply(false, kLateBodyText);
  // Device A: 15 heads begun and never finished; device B one more: the budget is full.
  std::vector<int> heads;
  for (int n = 0; n < 15; ++n) {
    int fd = connect_loopback(port, "127.0.6.1");
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /api/state HTTP/1.1\r\n");
    heads.push_back(fd);
  }
  int b = connect_loopback(port, "127.0.6.2");
  send_all(b, "GET /api/state HTTP/1.1\r\n");
  // Device C holds nothing: it is let in in place of A's oldest head, and
  // served; every head of A is answered 408 (a newcomer, the sweep while the
  // pressure lasts, or the head timeout ended it).
  EXPECT_EQ(answered_within(port, "127.0.6.3", get_request(port, "/api/state"), std::chrono::seconds(60)), 200);
  for (size_t n = 0; n < heads.size(); ++n) {
    SCOPED_TRACE("head " + std::to_string(n));
    Received r = send_and_receive(heads[n], "", std::chrono::seconds(60));
    EXPECT_EQ(status_of(r.bytes), 408) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with(late)) << r.bytes;
    EXPECT_FALSE(r.reset);
  }
  ::close(b);

  // 16 devices one socket each: nobody holds two more, the 17th is refused.
  ChildServer full({"1024:1024", "16", "8", "--header-timeout=3600000", "--pressure-timeout=3600000"});
  ASSERT_NE(full.port(), 0);
  const uint16_t full_port = full.port();
  const size_t idle_fds = full.open_fds();
  std::vector<int> equals;
  for (int n = 0; n < 16; ++n) {
    int fd = connect_loopback(full_port, loopback_device(100 + n));
    ASSERT_GE(fd, 0);
    equals.push_back(fd);
  }
  const std::string mb(1 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The 16 are taken, and the last round's refusal has stopped lingering.
    ASSERT_TRUE(eventually([&] { return full.open_fds() == idle_fds + equals.size(); })) << full.open_fds();
    Received r = send_and_receive(
        connect_loopback(full_port, loopback_device(150)),
        "POST /api/action HTTP/1.1\r\n" + host_header(full_port) + "Content-Length: " + std::to_string(mb.size()) +
            "\r\n\r\n" + mb);
    EXPECT_EQ(status_of(r.bytes), 503) << r.bytes.substr(0, 300);
    EXPECT_TRUE(r.bytes.ends_with(json_reply(false, kBusyText))) << r.bytes.substr(0, 300);
    EXPECT_FALSE(r.reset);
  }
  for (int fd : equals) ::close(fd);
}

}  // namespace
}  // namespace velmora::web_server::testing
