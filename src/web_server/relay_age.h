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
//                    request reached it (a clock post or a peer-state read:
//                    when it was sent). The clock counts from the sender
//                    machine's boot (CLOCK_BOOTTIME: steady, suspend
//                    included); the id is a random 64-bit number in
//                    hexadecimal, new for every run of the sender program.
//   X-Relay-Max-Age: "<ms>": the request is not to be played once it is older;
//                    absent on what must never be dropped (a released button,
//                    the end of real control).
//   X-Relay-Proof:   "1" on input that carries a bound: the sender holds this
//                    peer's proof of its clock (below), so input it cannot
//                    judge is refused (412), never played unjudged.
//   X-Relay-Echo:    "<nonce>" on a clock post: the nonce of this peer's
//                    answer to the sender's previous clock post.
// Headers of the peer's answer to a clock post (kRelayClockPath):
//   X-Relay-Nonce:   a nonce for the sender to echo at once.
//   X-Relay-Proven:  "1" when the peer keeps a proven clock of the sender (after
//                    this post), "0" otherwise; also on a 412.
//
// The two machines' clocks are never compared directly, and a clock is only
// ever learnt from a round trip. The peer answers a clock post with a nonce
// naming its own clock at the answer (r1), the sender's id and its address,
// sealed with a key of this run; the sender echoes it at once on a second post
// stamped s2 when it leaves, and the peer reads that at r2. So the sender's
// clock read s2 at some moment between r1 and r2 of the peer's clock: the
// offset between the clocks lies within [r1 - s2, r2 - s2], a range of one
// round trip that the peer measured itself. A proof holds when that round trip
// took at most kRelayProofRoundTripMs: the peer keeps the range's top as the
// baseline of (address, sender) and its bottom as the floor. Later stamps of
// the same sender from the same address move the baseline down to a quicker
// delivery (own clock at receipt - stamp), and later proofs narrow the range
// (the baseline never rises but by the drift). A request's age is how much
// later than the baseline it arrived: it understates the age by at most one
// round trip, and never overstates it while the sender's stamps are true (a
// true stamp never takes the baseline below the offset). Baseline and floor
// drift apart by kRelayClockDriftPerMille (clocks that run at different
// rates), which over an idle hour loosens the check by 3.6 s at most; a
// controller proves its clock every few seconds.
//
// A conflict is never settled by keeping one side: a proof whose range lies
// apart from the kept one, or a stamp quicker than the floor (no true clock
// gives either), shows that something this peer was told is a lie, and it
// cannot tell which. The sender's proven clock is dropped: the proof is
// answered unproven (never "proven" for a proof that was not taken), the
// request is judged as one of an unproven sender, and the sender proves
// afresh at once. So a lie taken while no true proof was kept (the sender's
// place given up to made-up ids at its address, then its id proven with false
// stamps) lasts until the sender's next stamp or proof reaches this peer.
//
// Conflicts are remembered per (address, sender) until kRelayDisputeMs after
// the latest, with the lowest baseline any side claimed (the one that makes
// requests oldest). A burst of lies and the true sender's recovery at its next
// proof come and go within one clock period; conflicts that go on, at least
// kRelayDisputeLoop of them over kRelayDisputeSpanMs or more, are a side
// re-planting its proof in a loop, each time right after the other dropped
// it, and from then on every request of that sender is judged against that
// lowest baseline too: a loop of lies gets only the windows of its first
// seconds, and at worst the sender's input is refused (410 or 412) and told,
// never played late. Once the conflicts stop, the sender is judged by its own
// proofs again kRelayDisputeMs later.
//
// So nothing that is not a round trip teaches a clock: a first sighting, or a
// clock post held in a stopped peer's kernel, proves nothing, and a stamp from
// the future costs the sender one new proof. Input that
// carries X-Relay-Proof from a sender without a proven clock (this peer
// restarted, or gave its place up) is refused 412 and the sender proves again
// and resends while its input is in time. A controller relays timed input to
// a peer only once it holds the proof (peer_clock.h).
//
// What a caller with the control token can do (only such callers are looked
// at): proofs are keyed by the client's address, so another device can move
// only clocks it proved itself; a nonce costs the peer no memory until it is
// echoed; a proof takes a place for (address, sender) among
// kRelaySendersKept, an address at most kRelaySendersPerAddress of them, and
// a newcomer takes the place of the least recently heard sender of the
// address holding the most places. A controller that loses its place is told
// 412 and proves again; none of this makes a stale request playable.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web_server/http_types.h"

namespace velmora::web_server {

inline constexpr std::string_view kRelayClockHeader = "X-Relay-Clock";
inline constexpr std::string_view kRelayMaxAgeHeader = "X-Relay-Max-Age";
inline constexpr std::string_view kRelayProofHeader = "X-Relay-Proof";
inline constexpr std::string_view kRelayEchoHeader = "X-Relay-Echo";
inline constexpr std::string_view kRelayNonceHeader = "X-Relay-Nonce";
inline constexpr std::string_view kRelayProvenHeader = "X-Relay-Proven";
// The route of the clock posts (token checked, no body); a controller proves
// its clock there at its server's start, every period after, and whenever a
// peer refused its input as unproven.
inline constexpr std::string_view kRelayClockPath = "/api/relay_clock";
inline constexpr std::chrono::seconds kRelayClockPeriod{2};
// How fast a sender's baseline may rise, and its floor fall: 1 ms per second
// (1000 ppm), above what a quartz clock and its synchronisation's slewing
// drift apart.
inline constexpr int64_t kRelayClockDriftPerMille = 1;
// The longest round trip (peer's answer to the echo's arrival) that proves a
// clock; also the most a proven baseline overstates the clock's offset.
inline constexpr int64_t kRelayProofRoundTripMs = 1500;
// Proven senders a peer keeps, and at most how many of them one client
// address holds.
inline constexpr size_t kRelaySendersKept = 64;
inline constexpr size_t kRelaySendersPerAddress = 4;
// How long conflicts of a sender's clocks are remembered after the latest one.
inline constexpr int64_t kRelayDisputeMs = 10'000;
// Conflicts, while remembered, and the time from the first to the latest, that
// show a side re-planting its proof in a loop.
inline constexpr int kRelayDisputeLoop = 3;
inline constexpr int64_t kRelayDisputeSpanMs = 5'000;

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

// A peer's proven clocks of its senders. Any thread; one internal lock (a
// leaf), taken for a map lookup only, never while calling out.
class RelayAgeCheck {
 public:
  using ClockFn = std::function<int64_t()>;  // milliseconds; empty: relay_clock_ms
  explicit RelayAgeCheck(ClockFn clock = {});

  // A nonce for `sender` at `address`, naming this machine's clock now.
  std::string issue_nonce(const std::string& address, uint64_t sender);
  // Learns from a clock post of `address` stamped `stamp` that echoes
  // `nonce`: a proof when the nonce was issued here, to that address and
  // sender, at most kRelayProofRoundTripMs ago; otherwise a stamp like any
  // other (observe). Answers whether a proven clock of the sender is kept now:
  // false after a proof whose range conflicts with the kept one (neither is
  // kept then).
  bool learn_echo(const std::string& address, const RelayStamp& stamp, std::string_view nonce);
  // Learns from one stamp of `address` received now (the baseline moves down
  // to a quicker delivery, never below its floor); answers the request's age
  // in milliseconds against the sender's proven clock (0 for one quicker than
  // the baseline), none when no proven clock of it is kept.
  std::optional<int64_t> observe(const std::string& address, const RelayStamp& stamp);
  // The age observe would answer now, learning nothing (none for an unproven
  // sender, and for a stamp quicker than the floor).
  std::optional<int64_t> age_of(const std::string& address, const RelayStamp& stamp);
  bool proven(const std::string& address, uint64_t sender);

  // A clock post (kRelayClockPath) that passed the control token: learns from
  // it; answers the headers of its answer, none when it carries no readable
  // clock.
  struct ClockAnswer {
    std::string nonce;
    bool proven = false;
  };
  std::optional<ClockAnswer> clock_post(const HttpRequest& req);

  // What a request that passed the control token is to become, learning from
  // its X-Relay-Clock: played; refused as older than its X-Relay-Max-Age
  // (`age_ms`); or refused as unproven (it carries X-Relay-Proof and a bound,
  // and its sender has no proven clock here).
  struct Verdict {
    enum class Kind { kPlay, kExpired, kUnproven };
    Kind kind = Kind::kPlay;
    int64_t age_ms = 0;
  };
  Verdict judge(const HttpRequest& req);

 private:
  struct Sender {
    int64_t base_us = 0;   // top of the offset's range, lowered by quicker deliveries (µs)
    int64_t floor_us = 0;  // bottom of the offset's range (µs)
    int64_t at_ms = 0;     // own clock when both were last moved (for the drift)
    int64_t heard_ms = 0;  // own clock at the sender's latest request
  };
  using Key = std::pair<std::string, uint64_t>;  // client address, sender id
  // A conflict of a sender's clocks (above).
  struct Dispute {
    int64_t base_us = 0;  // the lowest baseline a side of it claimed, as of at_ms
    int64_t first_ms = 0;  // own clock at the first conflict remembered
    int64_t at_ms = 0;    // own clock at the latest conflict
    int conflicts = 0;    // while remembered
  };
  int64_t now_ms() const { return clock_ ? clock_() : relay_clock_ms(); }
  std::string seal(const std::string& address, uint64_t sender, int64_t ms) const;
  void drift_locked(Sender& s, int64_t now) const;
  void make_room_locked(const std::string& address);
  // Remembers a conflict of `key`'s clocks whose sides claimed baselines down to `base_us`.
  void dispute_locked(const Key& key, int64_t base_us, int64_t now);
  // The highest baseline `key`'s requests are judged against now: unbounded
  // unless its conflicts show a loop (above).
  int64_t disputed_base_locked(const Key& key, int64_t now);

  ClockFn clock_;
  std::string key_;  // random, this object's only: a nonce of another run proves nothing
  std::mutex mu_;
  std::map<Key, Sender> senders_;  // under mu_
  std::map<Key, Dispute> disputes_;  // under mu_; at most kRelaySendersKept
};

// The answer to a relayed request refused for its age.
inline constexpr const char* kRelayExpiredText = "转发请求已过时，未执行";
// The answer to relayed input whose sender's clock this machine has not proven.
inline constexpr const char* kRelayUnprovenText = "转发方时钟未经确认，未执行";

}  // namespace velmora::web_server
