/*
 * Chooses one IPv4 address of this machine, as dotted text, by listing the interfaces, scoring
 * each address and taking the best. LanAddressWatch keeps the last choice and lists again only
 * when its change socket had something to read. Callers share the socket and the cached text under
 * one mutex; once the socket fails, the watch lists on every call.
 */
#include "web_server/lan_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::web_server {

// The gaps set the order: 192.168 (100), then 172.16 to 172.31 (80), then most of 10 (60), then
// other addresses (20). A negative score only loses to better ones: a machine with loopback alone
// still gets 127.0.0.1.
int lan_address_score(const Ipv4& a) {
  if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) return -100;
  if (a[0] == 198) return (a[1] == 18 || a[1] == 19) ? -50 : 20;
  if (a[0] == 10) {
    if ((a[1] == 211 && a[2] == 55) || (a[1] == 37 && a[2] == 129)) return -40;
    return 60;
  }
  if (a[0] == 172) return (a[1] >= 16 && a[1] <= 31) ? 80 : 20;
  if (a[0] == 192) return a[1] == 168 ? 100 : 20;
  return 20;
}

std::string pick_lan_address(const std::vector<Ipv4>& addresses) {
  if (addresses.empty()) return "127.0.0.1";
  size_t best = 0;
  int best_score = lan_address_score(addresses[0]);
  for (size_t i = 1; i < addresses.size(); ++i) {
    int s = lan_address_score(addresses[i]);
    if (s >= best_score) {
      best = i;
      best_score = s;
    }
  }
  const Ipv4& a = addresses[best];
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string best_lan_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::vector<Ipv4> found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    uint32_t host_order = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    found.push_back({uint8_t(host_order >> 24), uint8_t(host_order >> 16), uint8_t(host_order >> 8), uint8_t(host_order)});
  }
  ::freeifaddrs(list);
  return pick_lan_address(found);
}

namespace {

// A socket told of every IPv4 address added or removed; -1 when none can be made.
int subscribe_address_changes() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LanAddressWatch::LanAddressWatch() : LanAddressWatch(subscribe_address_changes(), best_lan_address) {}

LanAddressWatch::LanAddressWatch(int changes, std::function<std::string()> lookup)
    : changes_(changes), lookup_(std::move(lookup)) {}

LanAddressWatch::~LanAddressWatch() {
  if (changes_ >= 0) ::close(changes_);
}

std::string LanAddressWatch::get() {
  std::lock_guard lock(mu_);
  if (changes_ < 0) return lookup_();
  // Drain before the lookup: a change during the listing then leaves a notice for the next call,
  // while draining afterwards would swallow it and keep an outdated address.
  if (drain_changes() || !cached_) cached_ = lookup_();
  return *cached_;
}

bool LanAddressWatch::drain_changes() {
  bool changed = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(changes_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: notices were lost, so something changed.
    if (n < 0 && errno == ENOBUFS) {
      changed = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    // The subscription broke (or its peer closed): list on every call from now on.
    ::close(changes_);
    // -1 sends later calls down the uncached path in get() and keeps the destructor from closing
    // the descriptor twice; returning true makes the current call list too.
    changes_ = -1;
    return true;
  }
}

}  // namespace velmora::web_server
