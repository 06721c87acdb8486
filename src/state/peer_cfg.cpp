/*
 * Copies peer lists and reads them from JSON.
 */
#include "state/peer_cfg.h"

namespace velmora {

std::vector<PeerCfg> clone_peer_list(const std::vector<PeerCfg>& peers) { return peers; }

Result<std::vector<PeerCfg>> read_peer_list(const json::Value& v) {
  std::vector<PeerCfg> out;
  // On failure `out` is dropped, so callers never see a partly read list.
  if (Status st = json::read_value(v, out); !st) return fail(st.error());
  return out;
}

}  // namespace velmora
