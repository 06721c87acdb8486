#include "platform/display_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

TEST(DisplaySocket, OnlyALocalDisplayHasASocket) {
  struct Row {
    const char* display;
    const char* path;  // "" = not local
  } rows[] = {
      {":7", "/tmp/.X11-unix/X7"},        {":7.0", "/tmp/.X11-unix/X7"}, {"unix:12.1", "/tmp/.X11-unix/X12"},
      {"localhost:7", ""},                {"host:7.0", ""},              {":", ""},
      {":x", ""},                         {"", ""},                      {nullptr, ""},
      {":12345678901", ""},  // longer than any display number
  };
  for (const Row& r : rows) {
    const X11DisplaySocket s = x11_display_socket(r.display);
    EXPECT_EQ(std::string(s.path, s.length), r.path) << (r.display ? r.display : "(null)");
    if (!*r.path) EXPECT_EQ(x11_display_state(s, 0), X11DisplayState::unknown);
  }
}

// A stand-in X server on the abstract name of a display number no one holds.
class FakeDisplay {
 public:
  FakeDisplay() {
    for (int n = 64990; n > 64000 && listener_ < 0; --n) {
      socket_ = x11_display_socket((":" + std::to_string(n)).c_str());
      if (listen_on()) number_ = n;
    }
  }
  ~FakeDisplay() {
    close_listener();
    for (int fd : held_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return listener_ >= 0; }
  const X11DisplaySocket& socket() const { return socket_; }

  bool listen_on() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, socket_.path, socket_.length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_.length);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 8) != 0) {
      close_listener();
      return false;
    }
    return true;
  }
  void close_listener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  // Waits for a client's connect, then accepts it (-1 when none came).
  int accept_one() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return -1;
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Waits for a client's connect and leaves it in the backlog.
  bool connect_pending() {
    pollfd p{listener_, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
  }
  // A connection this process holds to the display, as Qt's is: the client's
  // end (kept) and the server's end (returned, for the test to close).
  int hold_connection() {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, socket_.path, socket_.length);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_.length);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), size) != 0) return -1;
    held_.push_back(client);
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  X11DisplaySocket socket_;
  int listener_ = -1;
  int number_ = 0;
  std::vector<int> held_;
};

TEST(DisplaySocket, AFreshConnectionTellsAServerFromOneGoingOrGone) {
  FakeDisplay display;
  ASSERT_TRUE(display.ok());
  {  // a server that answers, even one refusing this client (no cookie): byte 0, "Failed"
    std::thread server([&] {
      const int fd = display.accept_one();
      char opening[12];
      EXPECT_EQ(::recv(fd, opening, sizeof opening, MSG_WAITALL), 12);
      EXPECT_EQ(opening[0], 'l');
      EXPECT_EQ(opening[2], 11);  // protocol 11
      EXPECT_EQ(::send(fd, "\0", 1, MSG_NOSIGNAL), 1);
      ::close(fd);
    });
    EXPECT_EQ(x11_display_state(display.socket(), 60000), X11DisplayState::answers);
    server.join();
  }
  {  // a server closing its clients as it goes down
    std::thread server([&] { ::close(display.accept_one()); });
    EXPECT_EQ(x11_display_state(display.socket(), 60000), X11DisplayState::gone);
    server.join();
  }
  {  // a server being killed: the connect is taken into its backlog, then its listener closes
    std::thread server([&] {
      EXPECT_TRUE(display.connect_pending());
      display.close_listener();
    });
    EXPECT_EQ(x11_display_state(display.socket(), 60000), X11DisplayState::gone);
    server.join();
  }
  // Nobody listens any more.
  EXPECT_EQ(x11_display_state(display.socket(), 60000), X11DisplayState::gone);
  // A server that takes the connect and never answers: not known to be gone.
  ASSERT_TRUE(display.listen_on());
  EXPECT_EQ(x11_display_state(display.socket(), 100), X11DisplayState::unknown);
}

TEST(DisplaySocket, AConnectionTheProcessHoldsDecides) {
  FakeDisplay display;
  ASSERT_TRUE(display.ok());
  const int server_end = display.hold_connection();
  ASSERT_GE(server_end, 0);
  // Held and open: the display is there, though no fresh connect would be answered.
  display.close_listener();
  EXPECT_EQ(x11_display_state(display.socket(), 60000), X11DisplayState::answers);
  // The server ended, and another took its number (a fresh connect would
  // reach it): the process's own connection is broken, its display gone.
  ::close(server_end);
  ASSERT_TRUE(display.listen_on());
  EXPECT_EQ(x11_display_state(display.socket(), 60000), X11DisplayState::gone);
}

}  // namespace
}  // namespace velmora::platform
