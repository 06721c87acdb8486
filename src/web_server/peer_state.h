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
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "web_server/http_types.h"
#include "web_server/peer_clock.h"
#include "web_server/peer_relay.h"

namespace velmora::web_server {

class WebServer;

// What peers answered this machine's relayed requests about its control
// token: a peer whose last answer to a token was 403 refuses that token until
// it accepts a request (2xx). Any thread; `mu_` is a leaf lock. Shared by the
// relay's jobs (which may run while the server object ends) and the readers.
class PeerTokenAnswers {
 public:
  // `status`: what the peer at `addr` answered a request sent with `token`;
  // 0 when no answer came (which changes nothing).
  void note(const std::string& addr, const std::string& token, unsigned status);
  bool refuses(const std::string& addr, const std::string& token) const;
  // The positions in `peers` of the peers refusing `token`, joined by ",".
  std::string refusing_positions(const std::vector<PeerCfg>& peers, const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> refused_;  // address → the token it refused last
};

// The header of every peer-state answer read from a peer: the positions of the
// configured peers that refused this machine's token (PeerTokenAnswers), e.g.
// "0,2"; empty when none.
inline constexpr const char* kRefusedPeersHeader = "X-Refused-Peers";

class PeerStateReader {
 public:
  PeerStateReader();
  // Answers every request still waiting with 502.
  ~PeerStateReader();
  PeerStateReader(const PeerStateReader&) = delete;
  PeerStateReader& operator=(const PeerStateReader&) = delete;

  // Answers `ex` with the state document of the peer at `addr` (host:port as
  // stored), read with `token`: 200 with the peer's body whatever its status,
  // 502 "拉取失败: {error}" when the peer cannot be reached in time; either
  // with `refused` as kRefusedPeersHeader.
  void read(const std::string& addr, const std::string& token, ExchangePtr ex, std::string refused = {});

  // Proves this machine's relay clock to the peer at `addr` (one exchange of
  // PeerClockProofs::prove) on that peer's state worker. Nothing is queued
  // while an earlier one for `addr` still waits or runs, so a silent peer
  // holds at most one.
  void tell_clock(const std::string& addr, const std::string& token);

  // How many requests wait on a read of the peer at `addr` with `token`
  // (queued or running). Any thread; takes `mu_`.
  size_t waiting(const std::string& addr, const std::string& token);
  // The state workers, one lane per peer address: a job queued here runs
  // before any read queued after it (tests hold a lane with a job of their own).
  PeerRelay& workers() { return workers_; }

  const std::shared_ptr<PeerTokenAnswers>& token_answers() const { return answers_; }
  // Which peers proved this machine's clock; shared with the relay's jobs.
  const std::shared_ptr<PeerClockProofs>& clock_proofs() const { return clocks_; }

  struct Waiting {
    ExchangePtr ex;
    std::string refused;  // kRefusedPeersHeader of its answer
  };

 private:
  std::vector<Waiting> take_waiting(const std::string& key);

  std::mutex mu_;
  // By address and token, while a read of them is queued or runs.
  std::map<std::string, std::vector<Waiting>> waiting_;
  std::set<std::string> telling_clock_;  // addresses with a clock post queued or running
  std::shared_ptr<PeerTokenAnswers> answers_ = std::make_shared<PeerTokenAnswers>();
  std::shared_ptr<PeerClockProofs> clocks_ = std::make_shared<PeerClockProofs>();
  PeerRelay workers_;  // last: ended first, while the lists above still exist
};

// GET /api/peer_state?i=n.
void serve_peer_state(WebServer& server, const ExchangePtr& ex);

// Proves this machine's relay clock to every configured peer (not this
// machine; PeerStateReader::tell_clock); nothing without peers. Takes the AppState
// main lock for a copy; never waits on a peer.
void tell_peers_clock(WebServer& server);

}  // namespace velmora::web_server
