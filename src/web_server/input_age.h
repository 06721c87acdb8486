#pragma once
// The age of the remote page's input, judged by the server it reaches, so
// that input is never acted on after the moment it was meant for: a server
// that was stopped (swapped out, a suspended machine, a debugger) or held it
// in a queue refuses it once it is older than kRelayMaxAge, and says so.
//
// Every answer of the LAN server carries its clock (kServerClockHeader:
// relay_clock_ms, read as the answer is written). The page learns from each
// answer a bound of that clock's offset from its own steady clock: an answer
// read at page time t1 names a server time reached at or before t1, so
// server - page >= clock - t1. It keeps the largest bound seen (lowered by a
// drift allowance as time goes by, and replaced when an answer proves it too
// high: the server machine restarted) and stamps every input request
//
//   X-Input-Clock: "<ms>"  page time of the input + that bound,
//
// a moment on this server's clock that is never later than the true one
// while the page's clock runs, and earlier by at most the quickest answer's
// way back, plus any time the page's clock stood still (a phone asleep).
// Such input looks older than it is: refused, and the page, which learns the
// right offset from the refusal's own clock, stamps it anew and sends it once
// more while it is fresh by its own clock (web/page_core.js).
//
// Judged, in this order, for each input route (router.h):
//   - what releases earlier input (a released button, the end of real
//     control) is played whatever its age;
//   - relayed input (X-Relay-Clock, relay_age.h) by its relay age;
//   - a stamp older than the bound is refused 410 kInputExpiredText; one later
//     than this clock by more than kInputClockSlack (the page's offset is of
//     another boot of this machine) 410 kInputClockAheadText; a stamp that is
//     no count of milliseconds 400 kInputClockUnreadableText (the input's
//     moment is unknown: it is not played as if it had none);
//   - without a stamp (a page of an older version, the page's replacement
//     file) the input counts from its receipt: what this server held after
//     reading it is judged, a stop of the whole program before it read it is
//     not.
// The input's moment (InputMoment) goes on with it: a relay to peers stamps
// it as the relayed request's clock, and work done on the main thread judges
// it again there, in the turn that does it (remote_actions.cpp act_on_main).
// A refused input is never sent again by the page: another copy of the same
// input (input_ledger.h) is answered as the first was.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web_server/http_types.h"

namespace velmora::web_server {

class WebServer;

inline constexpr std::string_view kInputClockHeader = "X-Input-Clock";
// How far a stamp may lie after this clock and still be believed (the
// page's drift allowance between two answers).
inline constexpr std::chrono::milliseconds kInputClockSlack{1000};
// The answer to input refused for its age.
inline constexpr const char* kInputExpiredText = "这一下已过时，导播机没有执行";
// The answer to input stamped later than this clock allows.
inline constexpr const char* kInputClockAheadText = "这一下的时间比导播机的时钟还晚，导播机没有执行";
// The answer to input whose stamp cannot be read.
inline constexpr const char* kInputClockUnreadableText = "这一下的时间无法识别，导播机没有执行";

// The X-Input-Clock value in milliseconds, none when absent or malformed.
std::optional<int64_t> input_stamp(const HttpRequest& req);
// Whether `req` carries an X-Input-Clock field at all (even an unreadable one).
bool has_input_stamp(const HttpRequest& req);

struct InputMoment {
  int64_t born_ms = 0;    // on this machine's relay clock
  int64_t bound_ms = 0;   // 0: played whatever its age
  int64_t age(int64_t now_ms) const { return now_ms - born_ms; }
  bool expired(int64_t now_ms) const { return bound_ms > 0 && age(now_ms) > bound_ms; }
};

// The moment of the input `req` carries and the bound of its age, as above;
// `now_ms` on the relay clock. Looks the relay age up without learning from
// it (the router learnt from it already). Any thread.
InputMoment input_moment(WebServer& server, const HttpRequest& req, int64_t now_ms);

// The refusal of a page's input that is too old or whose stamp this machine
// cannot read or believe, as above (input that is not relayed; relayed input
// is the router's relay verdict); none when it may be played.
std::optional<HttpResponse> page_input_refusal(const HttpRequest& req, int64_t now_ms);

// Answers `ex` 410 kInputExpiredText and logs it with the input's age.
void refuse_expired_input(Exchange& ex, int64_t age_ms);

// The turn of an input that waits for another thread to act on it (the main
// thread, the microphone worker). The thread that acts takes the turn first;
// when the input's bound passes before it did (a main thread held by a
// stopped process, a display server or a sound server that does not answer),
// the server's scheduler refuses the input 410 then, so its sender is told
// within the bound whatever the held thread does, and the turn can no longer
// be taken: the held thread, when it comes, does nothing. Input without a
// bound (what releases earlier input) is never refused so.
class HeldTurn {
 public:
  static std::shared_ptr<HeldTurn> watch(WebServer& server, const ExchangePtr& ex, const InputMoment& moment,
                                         std::string what);
  // True once, for the thread that acts, while the input was not refused.
  bool take() { return state_.exchange(kTaken) == kWaiting; }

 private:
  enum : int { kWaiting, kTaken };
  std::atomic<int> state_{kWaiting};
};

}  // namespace velmora::web_server
