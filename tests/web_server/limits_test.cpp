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

#include <fstream>
#include <sstream>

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
bool read_until(int fd, std::string& into, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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

// The status line's code of the first answer in `bytes`, 0 before it is whole.
int status_of(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.find("\r\n") == std::string::npos) return 0;
  return std::atoi(bytes.c_str() + 9);
}

std::string host_header(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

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
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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
    int fd = connect_loopback(child.port());
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return child.open_fds() >= 63; })) << "the table never filled";
  // Waiting for a free descriptor costs (next to) nothing; a retrying accept
  // used a whole core.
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
    int fd = connect_loopback(child.port());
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

}  // namespace
}  // namespace velmora::web_server::testing
