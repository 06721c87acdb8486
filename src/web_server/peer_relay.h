#pragma once
// Relaying the remote page's input from a controller machine to its peers.
// (Reading a peer's state goes its own way: peer_state.h.)
//
// Threads: one worker thread per target address ("host:port" as stored),
// started on the first job for it and ended after it has been idle for a
// while. Each worker owns a bounded FIFO queue and its own keep-alive HTTP
// session, so a peer receives its jobs in the order they were queued, a slow
// or silent peer delays only its own queue, and the thread count is bounded
// by the number of distinct targets. The request thread only enqueues; it
// never waits on a peer.
//
// Stale jobs: a job that waited longer than `max_age` for its turn is dropped
// when its turn comes (a cue that could not reach a peer in time must never
// fire there later); a full queue drops its oldest job to take the new one, so
// after an outage the newest input is what the peer gets. Jobs marked
// `keep_when_stale` (a released button, the end of real control) are never
// dropped for their age and are the last a full queue gives up. Drops are
// logged as one line per batch when the worker takes its next job. A request
// that left in time carries the same bound to its peer, which checks it again
// on receipt (relay_age.h). Input with a bound goes to a peer only once the
// peer proved this run's clock (peer_clock.h): a job's gate, asked on its
// worker, holds it at the front of its queue until then.
//
// Locks: `mu_` guards the worker table; each worker's own lock guards its
// queue and is taken inside `mu_` (never the other way), so a worker taking its
// next job never waits for an enqueue to another target, and a woken worker
// does not run into the lock its waker still holds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/http_client.h"
#include "settings/peer_cfg.h"
#include "web_server/http_types.h"

namespace velmora::web_server {

class WebServer;

// Every peer request gets at most this long in total.
inline constexpr std::chrono::milliseconds kPeerRequestLimit{1500};
// A relayed request that has not left for its peer this long after it arrived
// is dropped; a peer refuses one that reaches it older than this.
inline constexpr std::chrono::seconds kRelayMaxAge{3};

class PeerRelay {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t queue_limit = 256;                  // jobs waiting per target
    std::chrono::milliseconds idle_exit{30000};  // a worker idle this long ends
    std::chrono::milliseconds max_age{0};      // 0: jobs never go stale
    std::function<Clock::time_point()> clock;  // the age's clock; empty: steady_clock
    // Told of the jobs a worker dropped (stale, or out of a full queue) in
    // place of its log line, with their count and the reason (the line's
    // words in brackets). Runs on the worker, its queue unlocked.
    std::function<void(const std::string& target, size_t count, const std::string& why)> on_drops;
  };
  // A job runs on its target's worker with that worker's session. `dropped`
  // tells it the relay ends, or it went stale or out of a full queue, and it
  // will not run.
  struct Job {
    std::function<void(http::Session&)> run;
    std::function<void()> dropped;  // may be empty
    bool keep_when_stale = false;
    // How old its input already was when it was queued (a page's input that
    // took its time to reach this machine): its age counts from then.
    std::chrono::milliseconds age{0};
    Clock::time_point queued{};  // set by enqueue: the moment its age counts from
    // When set, the job runs only once it answers true (on the worker, with
    // its session, the queue unlocked); until then it waits at the front of
    // its queue, asked again every kGateRetry, and goes stale as any other.
    std::function<bool(http::Session&)> gate;
  };
  // How long a job whose gate stayed shut waits before it is asked again.
  static constexpr std::chrono::milliseconds kGateRetry{250};

  PeerRelay();
  explicit PeerRelay(Options options);
  // Ends every worker after its current request; queued jobs are dropped.
  ~PeerRelay();
  PeerRelay(const PeerRelay&) = delete;
  PeerRelay& operator=(const PeerRelay&) = delete;

  // Queues `job` for `target` (a full queue gives up its oldest job first);
  // false, and `dropped` called, only while the relay ends.
  bool enqueue(const std::string& target, Job job);
  // Workers whose thread runs now.
  size_t live_workers() const;

 private:
  struct Worker;
  void run_worker(Worker& w);
  void reap_locked();
  Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }

  Options options_;
  mutable std::mutex mu_;
  bool stopping_ = false;  // under mu_; each worker has its own copy under its lock
  std::map<std::string, std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> finished_;  // ended, to be joined
};

// The relay's options in the program: kRelayMaxAge, the rest as PeerRelay::Options.
inline PeerRelay::Options relay_defaults() {
  PeerRelay::Options o;
  o.max_age = kRelayMaxAge;
  return o;
}

// The targets of a relayed request by its "__mt" value (null when absent):
// a whole number n ≥ 0 names peer n alone (none when n is beyond the list);
// any other number names none; anything else every peer in list order, then
// this machine ("127.0.0.1:{self_port}") when `also_plays`.
std::vector<std::string> relay_targets(const json::Value* mt, const std::vector<PeerCfg>& peers, bool also_plays,
                                       uint16_t self_port);

// The peer index of a /api/peer_state query: the last "i" read as a decimal
// number (a leading "+" allowed); 0 when missing, empty or not such a number.
size_t peer_index_of_query(std::string_view query);

// A text that may go into an HTTP header value: no CR, LF or other control
// characters (tab allowed).
bool header_value_ok(std::string_view value);

// POST /api/relay (path "/api/action") and /api/relay_ptr (path "/api/pointer");
// the control token is checked before.
void relay_to_peers(WebServer& server, Exchange& ex, std::string_view path);
// The peer settings a relay or a peer-state read works with, copied under the
// AppState main lock (empty without a state).
struct PeerSettings {
  std::vector<PeerCfg> peers;
  std::string token;
  bool also_plays = false;
};
PeerSettings copy_peer_settings(WebServer& server);

// A request to a peer: the control token as X-Control-Token (in the wire form
// of control_token.h, so any token can be carried), at most
// kPeerRequestLimit in total, no redirects.
http::Request peer_request(std::string method, std::string url, const std::string& token);

// What a relayed pointer request must never lose to its age: the actions that
// release what an earlier request began ("rup", "real_off").
bool relay_keeps_when_stale(std::string_view path, const json::Value& body);

}  // namespace velmora::web_server
