/*
 * Copies a peer list and reads one from JSON by the record rules.
 */
#include "settings/peer_cfg.h"

namespace velmora {

std::vector<PeerCfg> clone_peer_list(const std::vector<PeerCfg>& peers) { return peers; }

Result<std::vector<PeerCfg>> read_peer_list(const json::Value& v) { return json::read_as<std::vector<PeerCfg>>(v); }

}  // namespace velmora
