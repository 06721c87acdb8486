#pragma once
// The age of a relayed request, judged by the peer that receives it.
//
// A controller's queue drops input that could not leave in time, but a request
// it did send can still wait on the peer's side: a peer that is stopped or
// hung has its kernel accept and buffer the request, and serves it when it
// runs again, long after the controller gave up on it. So every relayed
// request also carries its own age bound, and the peer checks it on receipt.
//
// Headers a controller adds (a peer that does not know them ignores them):
//   X-Relay-Clock:   "<sender id> <ms>": the sender's clock when the relayed
//                    request reached it (a peer-state read: when it was sent).
//                    The clock counts from the sender machine's boot
//                    (CLOCK_BOOTTIME: steady, suspend included); the id is a
//                    random 64-bit number in hexadecimal, new for every run
//                    of the sender program.
//   X-Relay-Max-Age: "<ms>": the request is not to be played once it is older;
//                    absent on what must never be dropped (a released button,
//                    the end of real control).
//
// The two machines' clocks are never compared directly. For each sender id
// the peer keeps a baseline: the smallest (own clock at receipt - sender's
// stamp) seen so far, which is the offset between the two clocks plus the
// quickest delivery. A request's age is how much later than that it arrived.
// This never overstates an age (the quickest delivery took some time too),
// however far apart the machines' clocks are. The baseline may rise by
// kRelayClockDrift (a clock running slower than the other one, or slewed by
// time synchronisation), which over an idle hour loosens the check by 3.6 s
// at most and never makes a fresh request look old. A sender seen for the
// first time cannot be judged: its first request is played. So a controller
// tells each configured peer its clock when its server starts and every
// kRelayClockPeriod after (POST kRelayClockPath, relay_clock_beacon.h), and
// its peer-state reads carry the clock too: a peer learns a new run's
// baseline, or learns it anew after its own restart, before input is relayed
// to it.
//
// Only requests that passed the control-token check are looked at, so a
// caller who may not control the machine cannot move a baseline. Even such a
// caller moves a known sender's baseline down by at most kRelayBaselineStepMs
// per request (a stamp from the future would otherwise make every later
// request look old for as long as the drift takes to undo it), and a sender
// heard within kRelaySenderRecent is never given up for a newcomer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web_server/http_types.h"

namespace velmora::web_server {

inline constexpr std::string_view kRelayClockHeader = "X-Relay-Clock";
inline constexpr std::string_view kRelayMaxAgeHeader = "X-Relay-Max-Age";
// The route that only teaches a peer the sender's clock (token checked, no
// body); a controller posts to it at its server's start and every period.
inline constexpr std::string_view kRelayClockPath = "/api/relay_clock";
inline constexpr std::chrono::seconds kRelayClockPeriod{2};
// How fast a sender's baseline may rise: 1 ms per second (1000 ppm), above
// what a quartz clock and its synchronisation's slewing drift apart.
inline constexpr int64_t kRelayClockDriftPerMille = 1;
// Sender ids a peer keeps baselines for. A newcomer takes the place of the one
// seen least recently, unless that one was heard within kRelaySenderRecent:
// then the newcomer is not kept (its requests are played, not judged).
inline constexpr size_t kRelaySendersKept = 16;
inline constexpr int64_t kRelaySenderRecentMs = 10 * 60 * 1000;
// How far one request may lower a known sender's baseline. Quicker deliveries
// than that lower it over several requests; an age is overstated by at most
// this much meanwhile.
inline constexpr int64_t kRelayBaselineStepMs = 500;

// This machine's X-Relay-Clock value now.
std::string relay_clock_stamp();
// The X-Relay-Clock value of `ms` on this machine's clock (relay_clock_ms()).
std::string relay_clock_stamp(int64_t ms);
// The X-Relay-Clock value of sender `sender` at `ms`.
std::string relay_clock_value(uint64_t sender, int64_t ms);
// This machine's relay clock: milliseconds since boot, suspend included.
int64_t relay_clock_ms();

struct RelayStamp {
  uint64_t sender = 0;
  int64_t ms = 0;
};
// The X-Relay-Clock value, none when malformed.
std::optional<RelayStamp> parse_relay_clock(std::string_view value);
// The X-Relay-Max-Age value in milliseconds, none when malformed.
std::optional<int64_t> parse_relay_max_age(std::string_view value);

// A peer's baselines. Any thread; one internal lock, taken for a map lookup
// only, never while calling out.
class RelayAgeCheck {
 public:
  using ClockFn = std::function<int64_t()>;  // milliseconds; empty: relay_clock_ms
  explicit RelayAgeCheck(ClockFn clock = {});

  // Learns from one stamp received now; answers the request's age in
  // milliseconds (0 for one quicker than the baseline), or none when the
  // sender is seen for the first time or not kept.
  std::optional<int64_t> observe(const RelayStamp& stamp);

  // For a request that passed the control token: learns from its
  // X-Relay-Clock and answers its age when it carries X-Relay-Max-Age and is
  // older than that; none otherwise (no such headers, malformed ones, a
  // sender seen for the first time, in time).
  std::optional<int64_t> expired(const HttpRequest& req);

  // Whether a baseline of `sender` is kept.
  bool knows(uint64_t sender);

 private:
  struct Sender {
    int64_t base_us = 0;   // (receipt - stamp) baseline, in microseconds
    int64_t at_ms = 0;     // own clock when the baseline was last moved
    int64_t heard_ms = 0;  // own clock at the sender's latest request
    uint64_t seen = 0;     // order of last use
  };
  int64_t now_ms() const { return clock_ ? clock_() : relay_clock_ms(); }

  ClockFn clock_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Sender> senders_;  // under mu_
  uint64_t seen_ = 0;                             // under mu_
};

// The answer to a relayed request refused for its age.
inline constexpr const char* kRelayExpiredText = "转发请求已过时，未执行";

}  // namespace velmora::web_server
