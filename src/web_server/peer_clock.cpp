#include "web_server/peer_clock.h"

#include "lib/log.h"
#include "web_server/peer_relay.h"
#include "web_server/relay_age.h"

namespace velmora::web_server {

PeerClockProofs::State PeerClockProofs::state(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(target);
  return it == states_.end() ? State::kUnknown : it->second;
}

void PeerClockProofs::set(const std::string& target, State to) {
  State from;
  {
    std::lock_guard lock(mu_);
    State& s = states_[target];
    from = s;
    s = to;
  }
  if (from == to) return;
  if (to == State::kProven) log_line("[relay] 受控机 " + target + " 已确认本机时钟");
  if (from == State::kProven) log_line("[relay] 受控机 " + target + " 未确认本机时钟，计时的转发等它确认");
}

void PeerClockProofs::forget(const std::string& target) {
  std::lock_guard lock(mu_);
  auto it = states_.find(target);
  if (it == states_.end() || it->second == State::kUnknown) return;
  bool was_proven = it->second == State::kProven;
  it->second = State::kUnknown;
  if (was_proven) log_line("[relay] 受控机 " + target + " 未确认本机时钟，计时的转发等它确认");
}

bool PeerClockProofs::prove(const std::string& target, const std::string& token, http::Session& session) {
  const std::string url = "http://" + target + std::string(kRelayClockPath);
  http::Request post = peer_request("POST", url, token);
  post.headers.push_back({std::string(kRelayClockHeader), relay_clock_stamp(), false});
  http::Outcome first = session.fetch(post);
  if (first.response.status == 0) return ready(target);  // no answer: nothing learnt
  std::optional<std::string> nonce = first.response.header(kRelayNonceHeader);
  if (!nonce) {
    // An answer without a nonce: a peer that does not prove clocks (or one
    // that refused the post). It runs now; its input goes as it always did,
    // with the proof asked for, so one that does judge refuses it (412) rather
    // than play it unjudged.
    set(target, State::kLegacy);
    return true;
  }
  if (first.response.header(kRelayProvenHeader) != "1") set(target, State::kUnknown);
  // At once, stamped as it leaves: the peer measures the round trip itself.
  // A proof the peer did not take (it conflicted with what the peer kept,
  // which it then dropped) is followed by one more, on the nonce of that
  // answer: the conflict ends in a fresh proof.
  for (int echoes = 0; echoes < 2; ++echoes) {
    http::Request echo = peer_request("POST", url, token);
    echo.headers.push_back({std::string(kRelayClockHeader), relay_clock_stamp(), false});
    echo.headers.push_back({std::string(kRelayEchoHeader), *nonce, false});
    http::Outcome answer = session.fetch(echo);
    if (answer.response.status == 0) return ready(target);
    const bool proven = answer.response.header(kRelayProvenHeader) == "1";
    set(target, proven ? State::kProven : State::kUnknown);
    nonce = answer.response.header(kRelayNonceHeader);
    if (proven || !nonce) break;
  }
  return ready(target);
}

}  // namespace velmora::web_server
