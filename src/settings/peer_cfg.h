#pragma once
// One peer machine of multi-machine control, an element of `peers` in the
// settings. The order of the list matters: the relay and the peer-state route
// address a peer by its index. Every key is optional; none accepts null; texts
// are stored as given (the multi-machine view trims them, the record does not).
#include <string>
#include <vector>

#include "lib/json_record.h"

namespace velmora {

struct PeerCfg {
  std::string name;
  std::string group;
  std::string addr;  // "host:port" of the peer's LAN server, plain HTTP
  bool discovered = false;  // stored and returned only

  bool operator==(const PeerCfg&) const = default;
};

template <class V, class R>
  requires json::same_record<R, PeerCfg>
void describe(V& v, R& r) {
  v.field("name", r.name);
  v.field("group", r.group);
  v.field("addr", r.addr);
  v.field("discovered", r.discovered);
}

// Field-by-field copy of a peer list, order kept. Callers take it under the main lock.
std::vector<PeerCfg> clone_peer_list(const std::vector<PeerCfg>& peers);
// Reads the `peers` argument of the multi-machine settings: a list of peers.
Result<std::vector<PeerCfg>> read_peer_list(const json::Value& v);

}  // namespace velmora
