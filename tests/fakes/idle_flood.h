#pragma once
// Devices that take the LAN server's sockets without using them.
//
// hold_idle_flood: one device holds
// `sockets` connections from the loopback address `from` to 127.0.0.1:`port`
// that never send a byte, and reopens every one the server closes (at most 64
// a round, each round waiting up to 20 ms), until `end`. Closed with a reset,
// so no TIME_WAIT is left behind. Counts every connect in `connects`. Runs on
// the caller's thread; ends early once `*stop` is set (when given). Shared by
// the limits test and lan_bench.
//
// hold_slow_head_flood: `per_address` connections from each address in
// `from`, each sending a request head that never ends one byte every
// `byte_period`, reopened when the server closes them, until `end` or until
// `*stop` is set (when given). Counts every connect in `connects`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

inline int connect_idle(uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  return fd;
}

inline void hold_idle_flood(uint16_t port, const char* from, size_t sockets,
                            std::chrono::steady_clock::time_point end, std::atomic<size_t>& connects,
                            const std::atomic<bool>* stop = nullptr) {
  std::vector<int> fds(sockets, -1);
  std::vector<pollfd> polls;
  while (std::chrono::steady_clock::now() < end && !(stop && *stop)) {
    size_t opened = 0;
    for (int& fd : fds) {
      if (fd >= 0 || opened == 64) continue;  // a bounded reconnect pace per round
      fd = connect_idle(port, from);
      ++opened;
      ++connects;
    }
    polls.clear();
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 20);
    for (size_t k = 0; k < fds.size(); ++k)
      if (polls[k].revents) {
        ::close(fds[k]);
        fds[k] = -1;
      }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

inline void hold_slow_head_flood(uint16_t port, const std::vector<std::string>& from, size_t per_address,
                                 std::chrono::milliseconds byte_period, std::chrono::steady_clock::time_point end,
                                 std::atomic<size_t>& connects, const std::atomic<bool>* stop = nullptr) {
  using Clock = std::chrono::steady_clock;
  // A head that goes on past what any flood sends: its bytes are sent one at a time.
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(4096, 'a');
  struct Slot {
    const char* from;
    int fd = -1;
    size_t sent = 0;
    Clock::time_point next{};
  };
  std::vector<Slot> slots;
  for (const auto& a : from)
    for (size_t k = 0; k < per_address; ++k) slots.push_back({a.c_str()});
  std::vector<pollfd> polls;
  while (Clock::now() < end && !(stop && *stop)) {
    size_t opened = 0;
    auto now = Clock::now();
    for (Slot& s : slots) {
      if (s.fd < 0 && opened < 64) {
        s.fd = connect_idle(port, s.from);
        s.sent = 0;
        s.next = now;
        ++opened;
        ++connects;
      }
      if (s.fd >= 0 && s.next <= now && s.sent < head.size()) {
        if (::send(s.fd, head.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
        s.next = now + byte_period;
      }
    }
    polls.clear();
    for (const Slot& s : slots) polls.push_back({s.fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 20);
    for (size_t k = 0; k < slots.size(); ++k)
      if (polls[k].revents) {
        ::close(slots[k].fd);
        slots[k].fd = -1;
      }
  }
  for (const Slot& s : slots)
    if (s.fd >= 0) ::close(s.fd);
}

}  // namespace velmora::testing
