#pragma once
// The address at which phones on the LAN reach this machine. The free
// functions: any thread, no state. LanAddressWatch: any thread, its own leaf lock.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::web_server {

using Ipv4 = std::array<uint8_t, 4>;

// Score of one IPv4 address: private LAN ranges high, link-local, loopback,
// benchmark and virtual-machine host networks low.
int lan_address_score(const Ipv4& a);
// The best of the addresses in system order: the highest score, the later one
// on equal scores (the first one starts as the best, whatever its score);
// "127.0.0.1" for an empty list. Dotted text.
std::string pick_lan_address(const std::vector<Ipv4>& addresses);
// pick_lan_address over the IPv4 addresses of every interface (getifaddrs), in
// the system's order; "127.0.0.1" when they cannot be listed.
std::string best_lan_address();

// best_lan_address, listed again only after the system reported a change of
// an IPv4 address (a NETLINK_ROUTE subscription made before the first
// listing), so that a state frame costs no interface listing (some 0.2 ms of
// the network thread per frame). Without a subscription every call lists.
class LanAddressWatch {
 public:
  LanAddressWatch();
  // Tests: `changes` is a non-blocking descriptor whose readable bytes mean "the
  // addresses changed" (taken over; -1: none); `lookup` stands for best_lan_address.
  LanAddressWatch(int changes, std::function<std::string()> lookup);
  ~LanAddressWatch();
  LanAddressWatch(const LanAddressWatch&) = delete;
  LanAddressWatch& operator=(const LanAddressWatch&) = delete;

  std::string get();

 private:
  // Under mu_: reads every waiting notice; true when there was one (or some were lost).
  bool drain_changes();

  std::mutex mu_;
  int changes_ = -1;
  std::function<std::string()> lookup_;
  std::optional<std::string> cached_;
};

}  // namespace velmora::web_server
