#pragma once
// One relayed request's way to one peer, run by that peer's relay worker
// (peer_relay.h) on the worker's HTTP session.
//
// Sent with this machine's token, its relay clock at the input's moment
// (X-Relay-Clock), the page's identity of the input unchanged (X-Input-Id:
// a copy the peer already had, libcurl's retry on a fresh connection after
// a lost answer included, is answered as the first and not played again)
// and, for input with a bound, the bound and the proof asked for
// (relay_age.h). Then, by the peer's answer:
//   - 2xx: done;
//   - no answer, and nothing of the request left (no connection could be
//     made: the peer is out of reach or its program restarts): sent again
//     every kRelayRetryPause while the input is in time (input without a
//     bound: for kRelayMaxAge from the first try);
//   - no answer to a request that left: it may have been played, so it is
//     never sent twice;
//   - 412 (the peer holds no proven clock of this run), or 410 for input that
//     is in time by this machine's clock (the peer holds a wrong clock of it):
//     proven again and sent once more while in time;
//   - any other refusal (410 otherwise: the peer judged it too old; 403 the
//     token, also noted for the page and the multi-machine view; 409 its
//     outline changed; 400): not sent again.
// Whatever did not take effect is told (RelayLosses): nothing is lost silently.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http_client.h"

namespace velmora::web_server {

class PeerClockProofs;
class PeerTokenAnswers;
class RelayLosses;

inline constexpr std::chrono::milliseconds kRelayRetryPause{100};

// The reasons of a loss without an answer, as the pages show them: no
// connection could be made while the input was in time, or the request left
// and no answer came (it may have been played).
inline constexpr std::string_view kRelayUnreachableText =
    "连不上受控机：请确认受控机上的软件开着、地址和端口填对、两台在同一网络";
inline constexpr std::string_view kRelayNoAnswerText =
    "受控机没有回应，这一下可能未执行：请在受控机上确认，并检查网络";

struct RelaySend {
  std::string target;  // host:port as stored
  std::string url;     // "http://{target}{path}"
  std::string token;
  std::shared_ptr<const std::string> body;
  std::string input_id;  // the page's identity of the input (input_ledger.h); empty: none
  int64_t born_ms = 0;     // the input's moment on this machine's relay clock
  int64_t max_age_ms = 0;  // its bound; 0: played whatever its age
  std::shared_ptr<PeerClockProofs> clocks;
  std::shared_ptr<PeerTokenAnswers> answers;
  std::shared_ptr<RelayLosses> losses;
};

void send_relayed(const RelaySend& r, http::Session& session);

}  // namespace velmora::web_server
