#pragma once
// The address at which phones on the LAN reach this machine. Any thread; no state.
#include <array>
#include <cstdint>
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

}  // namespace velmora::web_server
