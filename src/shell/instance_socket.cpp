#include "shell/instance_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::shell {

namespace {

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string instance_name_text() {
  const char* env = std::getenv("VELMORA_INSTANCE_NAME");
  if (env && *env) return env;
  return "velmora-" + std::to_string(::getuid());
}

std::string instance_socket_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp && *tmp ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder == "/" ? "/" + name : folder + "/" + name;
}

HandOff hand_off_to_running_instance(const std::string& path, int wait_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return HandOff::no_instance;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return HandOff::no_instance;
  // A listener's full backlog makes connect wait (a program that stopped
  // accepting); the wait's bound holds for it too.
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return HandOff::no_instance;
  if (::send(s.fd, kSecondStartHello.data(), kSecondStartHello.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kSecondStartHello.size()))
    return HandOff::no_instance;
  // The program closes the connection once it read the line: an end of stream.
  // Closed with the line unread, the kernel resets it.
  const long long end = now_ms() + wait_ms;
  for (;;) {
    const long long left = end - now_ms();
    if (left <= 0) return HandOff::queued;
    pollfd p{s.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return HandOff::queued;
    char byte;
    const ssize_t got = ::recv(s.fd, &byte, 1, 0);
    if (got == 0) return HandOff::taken;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return HandOff::no_instance;  // ECONNRESET: ended without reading it
    // Any byte the program may send some day before it closes: read on.
  }
}

}  // namespace velmora::shell
