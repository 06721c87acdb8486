// The microphone switch against a sound server that takes the connection and
// never answers (libpulse itself would wait 30 s): each pactl call ends at its
// bound, says so, and leaves no pactl behind.
#include "platform/microphone.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/env_guard.h"
#include "fakes/eventually.h"
#include "fakes/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::eventually;

// A unix socket that accepts every connection and never writes a byte. It
// notes when a client has gone (its end of the connection closed).
class SilentSoundServer {
 public:
  explicit SilentSoundServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentSoundServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int accepted() const { return accepted_; }
  int gone() const { return gone_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients_.push_back(c);
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        // What the client says is read and left unanswered; its end is noted once.
        if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ++gone_;
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, gone_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

TEST(Microphone, ASoundServerThatNeverAnswersEndsEachCallAtItsBound) {
  velmora::testing::TempDir dir;
  const std::string socket = (dir.path() / "声音服务").string();
  SilentSoundServer server(socket);
  ASSERT_TRUE(server.bound());
  velmora::testing::EnvGuard env("PULSE_SERVER", ("unix:" + socket).c_str());
  const auto limit = std::chrono::milliseconds(1500);

  const SourceMute read = default_source_muted(limit);
  EXPECT_FALSE(read.muted.has_value());
  EXPECT_TRUE(read.timed_out);  // libpulse's own give-up (30 s) would end it as a plain failure
  const SourceMuteSet set = set_default_source_muted(true, limit);
  EXPECT_FALSE(set.done);
  EXPECT_TRUE(set.timed_out);
  // pactl was killed, not left waiting: its connections end.
  EXPECT_TRUE(eventually([&] { return server.gone() == server.accepted(); }));
}

TEST(Microphone, NoSoundServerIsAPlainFailure) {
  velmora::testing::TempDir dir;
  velmora::testing::EnvGuard env("PULSE_SERVER", ("unix:" + (dir.path() / "nobody").string()).c_str());
  const SourceMute read = default_source_muted();
  EXPECT_FALSE(read.muted.has_value());
  EXPECT_FALSE(read.timed_out);
  const SourceMuteSet set = set_default_source_muted(false);
  EXPECT_FALSE(set.done);
  EXPECT_FALSE(set.timed_out);
}

}  // namespace
}  // namespace velmora::platform
