/*
 * Decides whether a local X display still runs, working from its socket name. The name is prepared
 * beforehand by x11_display_socket; x11_display_state then scans this process's own descriptors
 * for connections to it, and only when that finds none does it open a connection of its own. The
 * scan and the probe use stack buffers and direct system calls, which keeps them usable inside a
 * signal handler.
 */
#include "platform/display_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace velmora::platform {

namespace {

// Whether `addr` (a peer's address of `len` bytes) is the display's socket,
// by its abstract name or its file.
bool is_display_socket(const sockaddr_un& addr, socklen_t len, const X11DisplaySocket& s) {
  const std::size_t head = offsetof(sockaddr_un, sun_path);
  if (addr.sun_family != AF_UNIX || len <= head) return false;
  const char* path = addr.sun_path;
  // For display 0 the name "/tmp/.X11-unix/X0" has 17 bytes. An abstract address leaves 18 here,
  // less its leading zero byte; a file address that counts its terminator also leaves 18, which
  // strnlen cuts to 17.
  std::size_t n = len - head;
  if (path[0] == '\0') {  // abstract: the name follows the zero byte, unterminated
    ++path;
    --n;
  } else {
    n = strnlen(path, n);
  }
  return n == s.length && std::memcmp(path, s.path, n) == 0;
}

// 1: a connection of this process to the display is hung up or in error;
// 0: it holds some, all open; -1: it holds none (or cannot tell).
int own_connections(const X11DisplaySocket& s) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int held = -1;
  alignas(8) char buf[4096];
  for (;;) {
    // The raw call fills the stack buffer, where opendir would allocate. Zero (the end) and an
    // error both stop the scan, keeping what was found so far.
    const long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      std::uint16_t reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      // Advanced before the tests below, so every continue moves on to the next entry.
      at += reclen;
      int fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + (*c - '0');
      }
      // Skips "." and "..", and the descriptor opened for this scan itself.
      if (!number || fd == dir) continue;
      int domain = 0;
      socklen_t size = sizeof domain;
      if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) continue;
      sockaddr_un peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || !is_display_socket(peer, len, s))
        continue;
      // POLLRDHUP has to be requested, whereas POLLHUP and POLLERR are reported regardless. The
      // zero timeout below makes this a check without waiting.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) < 0) continue;
      if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
        // One dead connection settles the answer. An open one only sets 0 and the scan goes on,
        // since a later descriptor may be dead.
        held = 1;
        break;
      }
      held = 0;
    }
    if (held == 1) break;
  }
  ::close(dir);
  return held;
}

// One fresh connection: the X protocol's opening (little-endian, version 11.0,
// no authorisation), then the first byte of the server's answer.
X11DisplayState ask_afresh(const X11DisplaySocket& s, int wait_ms) {
  // Tries the abstract name first, where the address keeps its leading zero byte, then the file
  // path.
  for (int abstract = 1; abstract >= 0; --abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s.length + static_cast<std::size_t>(abstract) > sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path + abstract, s.path, s.length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return X11DisplayState::unknown;
    // The exact length matters: in an abstract name, trailing zero bytes would count as part of
    // the name. Display 0 gives 2 + 1 + 17 = 20.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + s.length);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
      ::close(fd);
      continue;
    }
    static const unsigned char opening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    X11DisplayState state = X11DisplayState::gone;
    // Without MSG_NOSIGNAL, a server that has already closed would raise SIGPIPE here. A failed or
    // short send leaves the state at gone.
    if (::send(fd, opening, sizeof opening, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof opening)) {
      pollfd p{fd, POLLIN, 0};
      int r;
      while ((r = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
      }
      if (r == 0) {
        state = X11DisplayState::unknown;
      } else if (r > 0) {
        unsigned char first;
        state = ::recv(fd, &first, 1, 0) == 1 ? X11DisplayState::answers : X11DisplayState::gone;
      }
    }
    ::close(fd);
    // Only gone moves on to the second name, so a wait that ran out is not repeated.
    if (state != X11DisplayState::gone) return state;
  }
  return X11DisplayState::gone;
}

}  // namespace

X11DisplaySocket x11_display_socket(const char* display) {
  X11DisplaySocket s;
  std::string_view d = display ? display : "";
  // Drops four characters and keeps the colon: "unix:1.0" becomes ":1.0", then "1", and yields
  // "/tmp/.X11-unix/X1". A name with a host, such as "host:0", returns with length 0.
  if (d.starts_with("unix:")) d.remove_prefix(4);
  if (!d.starts_with(":")) return s;
  d.remove_prefix(1);
  d = d.substr(0, d.find('.'));
  if (d.empty() || d.size() > 10 || d.find_first_not_of("0123456789") != std::string_view::npos) return s;
  const int n = std::snprintf(s.path, sizeof s.path, "/tmp/.X11-unix/X%.*s", static_cast<int>(d.size()), d.data());
  s.length = n > 0 ? static_cast<std::size_t>(n) : 0;
  return s;
}

X11DisplayState x11_display_state(const X11DisplaySocket& socket, int wait_ms) {
  if (socket.length == 0) return X11DisplayState::unknown;
  switch (own_connections(socket)) {
    case 1:
      return X11DisplayState::gone;
    case 0:
      return X11DisplayState::answers;
    default:
      return ask_afresh(socket, wait_ms);
  }
}

}  // namespace velmora::platform
