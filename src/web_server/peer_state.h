#pragma once
// Reading a peer's state document through the controller (GET /api/peer_state).
//
// Reads go their own way, never behind relayed input: each peer address has a
// state worker of its own (a PeerRelay lane of its own, with its own HTTP
// session). A read of a peer that is already under way is joined, not queued:
// every request that arrives while it runs is answered with its outcome. So a
// silent peer answers each waiting page with 502 within one request limit
// (kPeerRequestLimit), however many pages ask and however much input waits
// for that peer.
//
// Threads: `read` is called on the request thread and never waits on a peer;
// the answers are given on the state workers. Locks: `mu_` guards the waiting
// lists only and is a leaf; it is never held while a worker is called.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "web_server/http_types.h"
#include "web_server/peer_relay.h"

namespace velmora::web_server {

class WebServer;

class PeerStateReader {
 public:
  PeerStateReader();
  // Answers every request still waiting with 502.
  ~PeerStateReader();
  PeerStateReader(const PeerStateReader&) = delete;
  PeerStateReader& operator=(const PeerStateReader&) = delete;

  // Answers `ex` with the state document of the peer at `addr` (host:port as
  // stored), read with `token`: 200 with the peer's body whatever its status,
  // 502 "拉取失败: {error}" when the peer cannot be reached in time.
  void read(const std::string& addr, const std::string& token, ExchangePtr ex);

 private:
  std::vector<ExchangePtr> take_waiting(const std::string& key);

  std::mutex mu_;
  // By address and token, while a read of them is queued or runs.
  std::map<std::string, std::vector<ExchangePtr>> waiting_;
  PeerRelay workers_;  // last: ended first, while the lists above still exist
};

// GET /api/peer_state?i=n.
void serve_peer_state(WebServer& server, const ExchangePtr& ex);

}  // namespace velmora::web_server
