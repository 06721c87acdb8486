#pragma once
// Shared pieces of the LAN server tests: a server on a loopback port of its own
// with a fixture room, a libcurl client, a raw-socket request client, and
// raw-socket event-stream readers.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "fakes/fake_host.h"
#include "fakes/fake_remote_engine.h"
#include "state/app_state.h"
#include "web_server/web_server.h"
#include "fakes/temp_dir.h"
#include "fakes/virtual_clock.h"

namespace velmora::web_server::testing {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::write;

struct HttpResult {
  long status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

inline size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline size_t collect_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

inline HttpResult http(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  HttpResult r;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (method == "POST" && body.size() < 1024) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  } else {
    r.body = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

inline HttpResult post(uint16_t port, const std::string& target, const std::string& body,
                       std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return http(port, "POST", target, headers, body);
}

// A connection to 127.0.0.1:`port`; from the loopback address `from` (any of
// 127.0.0.0/8, so that one test can play several devices) when given.
inline int connect_loopback(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// The server's end of the client connection `client_fd` when the server runs
// in this process: the descriptor whose peer is the client's address, once
// accepted; -1 before.
inline int server_end_of(int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == client_fd || fd == ::dirfd(d)) continue;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    bool ours = false;
    if (peer.ss_family == AF_INET) {
      const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
      ours = p4.sin_port == mine.sin_port && p4.sin_addr.s_addr == mine.sin_addr.s_addr;
    } else if (peer.ss_family == AF_INET6) {
      const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
      ours = p6.sin6_port == mine.sin_port && IN6_IS_ADDR_V4MAPPED(&p6.sin6_addr) &&
             std::memcmp(&p6.sin6_addr.s6_addr[12], &mine.sin_addr.s_addr, 4) == 0;
    }
    if (ours) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Whether the server in this process has taken in every byte sent on the
// client connection `client_fd`: nothing is left in the client's send queue,
// and the server's end has been accepted and holds nothing unread. The
// server's network thread reads a request and hands it on in one step, so
// once this holds the request is queued or answered.
inline bool server_took_everything(int client_fd) {
  int unsent = 0, unread = 0;
  if (::ioctl(client_fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  int end = server_end_of(client_fd);
  return end >= 0 && ::ioctl(end, FIONREAD, &unread) == 0 && unread == 0;
}

// What a raw client read of its connection: every byte the server sent, and
// how the connection ended.
struct Received {
  std::string bytes;
  bool reset = false;  // the read failed (a reset) instead of reaching the end
  bool ended = false;  // the read reached the end of the connection (the server's FIN)
};

// The status line's code of the first answer in `bytes`, 0 before it is whole.
inline int status_of(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.find("\r\n") == std::string::npos) return 0;
  return std::atoi(bytes.c_str() + 9);
}

// A raw client's request in flight on connection `fd` (owned): its bytes are
// sent at once from a thread of their own (a body of 1 MB among them, as a
// browser hands it to the system), so that the server may answer before it
// read them all; with `then_end`, the client ends its sending side after
// them. `receive` reads what comes back until the connection ends.
class RawRequest {
 public:
  RawRequest(int fd, std::string bytes, bool then_end = false) : fd_(fd), bytes_(std::move(bytes)) {
    writer_ = std::thread([this, then_end] {
      send_all(fd_, bytes_);
      if (then_end) ::shutdown(fd_, SHUT_WR);
    });
  }
  ~RawRequest() { finish(); }
  RawRequest(const RawRequest&) = delete;
  RawRequest& operator=(const RawRequest&) = delete;

  int fd() const { return fd_; }

  // Reads until the end of the connection, a reset, or `limit` (only a fault
  // waits that long); then closes the connection (ending a writer the server
  // does not read).
  Received receive(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Received r;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        r.bytes.append(buf, size_t(n));
        continue;
      }
      r.reset = n < 0;
      r.ended = n == 0;
      break;
    }
    finish();
    return r;
  }

 private:
  void finish() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string bytes_;
  std::thread writer_;
};

// Sends `bytes` on `fd` (owned) at once and reads the answer until the
// connection ends (see RawRequest).
inline Received send_and_receive(int fd, const std::string& bytes,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60), bool then_end = false) {
  RawRequest request(fd, bytes, then_end);
  return request.receive(limit);
}

// An event-stream client on a raw socket: everything received is kept in order.
class SseReader {
 public:
  explicit SseReader(uint16_t port) {
    fd_ = connect_loopback(port);
    send_all(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        data_.append(buf, size_t(n));
        cv_.notify_all();
      }
    });
  }
  ~SseReader() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // Closes the client side without waiting for the reader.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }

  // Waits until the received bytes contain `needle` (true) or the bound (generous:
  // only a fault waits it) passes.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return data_.find(needle) != std::string::npos; });
  }
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

// A server on its own loopback port over a fixture console.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<velmora::testing::FakeRemoteEngine>();
    workspace = tmp.path() / "ws";
    fs::create_directories(workspace);
    data_dir = tmp.path() / "data";
    fs::create_directories(data_dir);
  }

  // The console the server shows: the workspace is set, the room given.
  void make_state(Room room, AppConfig config = {}, MaterialStates materials = {}, RoomSettings settings = {}) {
    config.workspace = workspace.string();
    if (config.current_room.empty()) config.current_room = room.name;
    if (config.rooms.empty()) config.rooms = {room.name};
    app = std::make_unique<AppState>(std::move(config), std::move(room), std::move(settings), std::move(materials));
  }

  fs::path room_folder() const { return workspace / ("直播间_" + app->config.current_room); }

  ServerOptions options() {
    ServerOptions o;
    o.http.bind_address = "127.0.0.1";
    o.http.port = 0;
    o.data_dir = data_dir;
    o.lan_address = [] { return std::string("192.168.1.5"); };
    o.scheduler = &clock;  // the peers hear this machine's clock only when a test advances it
    return o;
  }

  void start(ServerOptions o) {
    server = std::make_unique<WebServer>(ServerDeps{&host, [this] { return app.get(); }, engine, nullptr, nullptr}, std::move(o));
    if (section_folders) server->set_section_folders(section_folders);
    auto url = server->start();
    ASSERT_TRUE(url) << url.error();
    port = server->bound_port();
  }
  void start() { start(options()); }

  void TearDown() override {
    if (server) server->stop();
  }

  // POSTs from a thread of its own while this thread (the fake's main thread)
  // runs what the server posts to it, until the answer came: for actions
  // answered on the main thread. `before_main` runs once, just before the
  // first closure the server posted runs (or once the answer came without one).
  HttpResult post_with_main(const std::string& target, const std::string& body, std::vector<std::string> headers = {},
                            const std::function<void()>& before_main = {}) {
    std::atomic<bool> done{false};
    HttpResult result;
    std::thread client([&] {
      result = post(port, target, body, headers);
      done = true;
    });
    if (before_main) {
      // Only a server that never answers nor posts waits the whole bound.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done && host.pending() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      before_main();
    }
    while (!done) {
      host.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();
    host.run_pending();
    return result;
  }

  TempDir tmp;
  velmora::testing::VirtualClock clock;
  fs::path workspace;
  fs::path data_dir;
  velmora::testing::FakeHost host;
  std::shared_ptr<velmora::testing::FakeRemoteEngine> engine;
  std::unique_ptr<AppState> app;
  std::unique_ptr<WebServer> server;
  uint16_t port = 0;
  std::function<room::SectionFolders(AppState&)> section_folders;  // set before start(); none: the program's
};

// A gate that threads wait at until it is opened. Declare `auto opener =
// gate.opener();` after whatever waits at it (a mock peer's handlers, a
// worker's job): leaving the scope opens the gate before those end.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Answers whether the gate opened within `limit`.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  };
  Opener opener() { return Opener{*this}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until `pred` holds or the time is up (by default a generous bound: a
// loaded machine only makes it later).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace velmora::web_server::testing
