#pragma once
// What this machine, as a controller, knows of each peer's proof of its relay
// clock (relay_age.h): input that a peer is to judge by its age goes to that
// peer only once the peer has proven this run's clock by a round trip, which
// also shows that the peer runs now. Until then the input waits in the
// relay's queue under its age bound (peer_relay.h), so nothing timed reaches
// a peer that could not tell how old it is.
//
// A proof is one exchange on the caller's HTTP session: a clock post, then,
// when the peer answered it with a nonce, the nonce echoed at once on a second
// post; the peer's answer to that says whether it now keeps a proven clock.
// An echo answered unproven with a new nonce (the peer dropped a clock that
// conflicted with it) is followed by one more echo of that nonce. A
// peer that answers the first post without a nonce does not prove clocks
// (another program version): any answer shows it runs, and its input goes as
// it always did. No answer changes nothing. A peer that refuses input as
// unproven (412: it restarted, or gave this machine's place up) is forgotten
// until it proves again.
//
// Threads: any (the relay's workers, the peer-state workers that post the
// clock every period). One leaf lock over the states, never held while a
// request runs.
#include <map>
#include <mutex>
#include <string>

#include "lib/http_client.h"

namespace velmora::web_server {

class PeerClockProofs {
 public:
  enum class State {
    kUnknown,  // no proof yet (or forgotten): timed input waits
    kProven,   // the peer keeps a proven clock of this run
    kLegacy,   // the peer answers without proving clocks: input goes unjudged by proof
  };

  State state(const std::string& target) const;
  // Whether input with an age bound may go to the peer at `target` (host:port as stored).
  bool ready(const std::string& target) const { return state(target) != State::kUnknown; }
  // One proving exchange with the peer at `target` on `session`, with the
  // control token `token`; answers ready(target) after it. Up to three requests
  // of at most the peer request limit each.
  bool prove(const std::string& target, const std::string& token, http::Session& session);
  // The peer refused input as unproven: timed input waits for a new proof.
  void forget(const std::string& target);

 private:
  void set(const std::string& target, State to);

  mutable std::mutex mu_;
  std::map<std::string, State> states_;  // under mu_
};

}  // namespace velmora::web_server
