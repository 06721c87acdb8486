#include "web_server/relay_send.h"

#include <thread>

#include "lib/log.h"
#include "web_server/input_ledger.h"
#include "web_server/peer_clock.h"
#include "web_server/peer_relay.h"
#include "web_server/peer_state.h"
#include "web_server/relay_age.h"
#include "web_server/relay_losses.h"

namespace velmora::web_server {

namespace {

std::string refusal_reason(long status) {
  switch (status) {
    case 403: return "受控机不接受本机的控制口令";
    case 409: return "受控机的大纲已改变";
    case 410: return "受控机判定已过时";
    case 412: return "受控机未确认本机时钟";
    default: return "受控机拒绝: 状态 " + std::to_string(status);
  }
}

}  // namespace

void send_relayed(const RelaySend& r, http::Session& session) {
  const int64_t started = relay_clock_ms();
  const int64_t unbounded_limit = std::chrono::milliseconds(kRelayMaxAge).count();
  auto in_time = [&] {
    const int64_t now = relay_clock_ms();
    return r.max_age_ms > 0 ? now - r.born_ms <= r.max_age_ms : now - started <= unbounded_limit;
  };
  const std::string clock = relay_clock_stamp(r.born_ms);
  bool proven_again = false;
  for (;;) {
    http::Request rq = peer_request("POST", r.url, r.token);
    rq.headers.push_back({"Content-Type", "application/json", false});
    rq.headers.push_back({std::string(kRelayClockHeader), clock, false});
    if (!r.input_id.empty()) rq.headers.push_back({std::string(kInputIdHeader), r.input_id, false});
    if (r.max_age_ms > 0) {
      rq.headers.push_back({std::string(kRelayMaxAgeHeader), std::to_string(r.max_age_ms), false});
      rq.headers.push_back({std::string(kRelayProofHeader), "1", false});
    }
    rq.body = *r.body;
    http::Outcome o = session.fetch(rq);
    const long status = o.response.status;
    r.answers->note(r.target, r.token, o.ok() ? static_cast<unsigned>(status) : 0);
    if (status == 0) {
      if (!o.request_sent && in_time()) {
        std::this_thread::sleep_for(kRelayRetryPause);
        continue;
      }
      // One that left may yet be played there, if still in time when the peer
      // reads it. The library's own (English) words go to the log only.
      log_line("[relay] 受控机 " + r.target + ": " + o.error);
      return r.losses->lost(r.target, 1, std::string(o.request_sent ? kRelayNoAnswerText : kRelayUnreachableText));
    }
    if (o.response.ok()) return;
    // 412: the peer holds no proven clock of this run (it restarted, or gave
    // the place up); 410 for input still in time here: it holds a wrong one.
    const bool unproven = status == 412 && o.response.header(kRelayProvenHeader) == "0";
    const bool misjudged = status == 410 && in_time();
    if (r.max_age_ms <= 0 || (!unproven && !misjudged)) return r.losses->lost(r.target, 1, refusal_reason(status));
    r.clocks->forget(r.target);
    if (proven_again || !r.clocks->prove(r.target, r.token, session) || !in_time())
      return r.losses->lost(r.target, 1, "受控机未确认本机时钟");
    proven_again = true;
  }
}

}  // namespace velmora::web_server
