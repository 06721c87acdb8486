#include "web_server/peer_relay.h"

#include <atomic>
#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "lib/utf8.h"
#include "state/app_state.h"
#include "web_server/control_token.h"
#include "web_server/peer_clock.h"
#include "web_server/input_age.h"
#include "web_server/input_ledger.h"
#include "web_server/peer_state.h"
#include "web_server/relay_age.h"
#include "web_server/relay_send.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

struct PeerRelay::Worker {
  std::string target;
  std::mutex mu;  // guards the fields below; taken inside PeerRelay::mu_ only
  std::deque<Job> queue;
  std::condition_variable cv;
  bool stopping = false;
  size_t overflowed = 0;  // jobs a full queue gave up since the last log line
  // The thread left its loop; no job may be queued any more. Set under `mu`,
  // read without it where a stale false only delays a reap.
  std::atomic<bool> done{false};
  std::thread thread;
};

PeerRelay::PeerRelay() : PeerRelay(Options{}) {}
PeerRelay::PeerRelay(Options options) : options_(options) {}

PeerRelay::~PeerRelay() {
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [target, w] : workers_) {
      {
        std::lock_guard wl(w->mu);
        w->stopping = true;
      }
      w->cv.notify_all();
      all.push_back(std::move(w));
    }
    workers_.clear();
    for (auto& w : finished_) all.push_back(std::move(w));
    finished_.clear();
  }
  for (auto& w : all)
    if (w->thread.joinable()) w->thread.join();
  for (auto& w : all)
    for (Job& job : w->queue)
      if (job.dropped) job.dropped();
}

void PeerRelay::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->second->done) {
      finished_.push_back(std::move(it->second));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// The job a full queue gives up: the oldest one that may go stale, else the oldest.
std::deque<PeerRelay::Job>::iterator victim_of(std::deque<PeerRelay::Job>& queue) {
  for (auto it = queue.begin(); it != queue.end(); ++it)
    if (!it->keep_when_stale) return it;
  return queue.begin();
}

std::string relay_drop_reason(size_t stale, size_t overflowed, std::chrono::milliseconds max_age) {
  std::string why;
  if (stale) {
    auto ms = max_age.count();
    std::string age = ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒" : std::to_string(ms) + " 毫秒";
    why += std::to_string(stale) + " 个超过 " + age + "未能送达";
  }
  if (stale && overflowed) why += "，";
  if (overflowed) why += std::to_string(overflowed) + " 个因队列已满";
  return why;
}

}  // namespace

bool PeerRelay::enqueue(const std::string& target, Job job) {
  std::vector<std::unique_ptr<Worker>> to_join;
  std::optional<Job> given_up;
  bool queued = false;
  job.queued = now() - job.age;
  {
    std::lock_guard lock(mu_);
    reap_locked();
    if (!stopping_) {
      auto& slot = workers_[target];
      if (slot) {
        Worker& w = *slot;
        std::unique_lock wl(w.mu);
        if (w.done) {
          // It ended idle after the reap above: a fresh worker takes the job.
          wl.unlock();
          finished_.push_back(std::move(slot));
        } else {
          if (!w.queue.empty() && w.queue.size() >= options_.queue_limit) {
            auto victim = victim_of(w.queue);
            given_up = std::move(*victim);
            w.queue.erase(victim);
            ++w.overflowed;
          }
          w.queue.push_back(std::move(job));
          queued = true;
          wl.unlock();
          // Woken outside its lock, so it does not wake into a lock held here;
          // still under mu_, which keeps the worker alive and which it never takes.
          w.cv.notify_one();
        }
      }
      if (!slot) {
        // The job is queued before the thread starts, so a new worker cannot end idle first.
        slot = std::make_unique<Worker>();
        slot->target = target;
        slot->queue.push_back(std::move(job));
        Worker* w = slot.get();
        slot->thread = std::thread([this, w] { run_worker(*w); });
        queued = true;
      }
    }
    to_join.swap(finished_);
  }
  for (auto& w : to_join)
    if (w->thread.joinable()) w->thread.join();
  if (given_up && given_up->dropped) given_up->dropped();
  if (!queued && job.dropped) job.dropped();
  return queued;
}

size_t PeerRelay::live_workers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [target, w] : workers_) n += w->done ? 0 : 1;
  return n;
}

void PeerRelay::run_worker(Worker& w) {
  http::Session session;
  std::unique_lock lock(w.mu);
  // The queue is in arrival order, so the stale jobs are the first ones (save
  // those kept whatever their age). Under w.mu.
  auto take_stale = [&](std::vector<Job>& stale) {
    if (options_.max_age.count() <= 0) return;
    auto at = now();
    for (auto it = w.queue.begin(); it != w.queue.end();) {
      if (at - it->queued <= options_.max_age) break;
      if (it->keep_when_stale) {
        ++it;
        continue;
      }
      stale.push_back(std::move(*it));
      it = w.queue.erase(it);
    }
  };
  // Without w.mu.
  auto report = [&](std::vector<Job>& stale, size_t overflowed) {
    for (Job& s : stale)
      if (s.dropped) s.dropped();
    if (!stale.empty() || overflowed) {
      std::string why = relay_drop_reason(stale.size(), overflowed, options_.max_age);
      size_t count = stale.size() + overflowed;
      if (options_.on_drops)
        options_.on_drops(w.target, count, why);
      else
        log_line("[relay] 受控机 " + w.target + " 丢弃 " + std::to_string(count) + " 个转发请求（" + why + "）");
    }
    stale.clear();
  };
  for (;;) {
    bool woke = w.cv.wait_for(lock, options_.idle_exit, [&] { return w.stopping || !w.queue.empty(); });
    if (w.stopping || (!woke && w.queue.empty())) break;
    std::vector<Job> stale;
    take_stale(stale);
    size_t overflowed = std::exchange(w.overflowed, 0);
    if (!w.queue.empty() && w.queue.front().gate) {
      auto gate = w.queue.front().gate;
      lock.unlock();
      report(stale, overflowed);
      overflowed = 0;
      bool open = gate(session);
      lock.lock();
      if (w.stopping) break;
      if (!open) {
        w.cv.wait_for(lock, kGateRetry, [&] { return w.stopping; });
        continue;
      }
      // The gate opened for this target: what is still in time goes, in order.
      take_stale(stale);
      overflowed += std::exchange(w.overflowed, 0);
    }
    std::optional<Job> job;
    if (!w.queue.empty()) {
      job = std::move(w.queue.front());
      w.queue.pop_front();
    }
    lock.unlock();
    report(stale, overflowed);
    if (job) job->run(session);
    lock.lock();
  }
  w.done = true;
}

// --- targets and queries -------------------------------------------------------------

std::vector<std::string> relay_targets(const json::Value* mt, const std::vector<PeerCfg>& peers, bool also_plays,
                                       uint16_t self_port) {
  std::vector<std::string> out;
  if (mt && mt->is_number()) {
    std::optional<uint64_t> n;
    if (mt->kind() == json::Value::Kind::kUnsigned) n = mt->as_uint64();
    if (mt->kind() == json::Value::Kind::kInteger && mt->as_int64() >= 0) n = static_cast<uint64_t>(mt->as_int64());
    if (n && *n < peers.size()) out.push_back(peers[*n].addr);
    return out;
  }
  for (const PeerCfg& p : peers) out.push_back(p.addr);
  if (also_plays) out.push_back("127.0.0.1:" + std::to_string(self_port));
  return out;
}

size_t peer_index_of_query(std::string_view query) {
  size_t index = 0;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (name == "i") {
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!value.empty() && value.front() == '+') value.remove_prefix(1);
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      index = (!value.empty() && ec == std::errc() && end == value.data() + value.size()) ? n : 0;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return index;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

http::Request peer_request(std::string method, std::string url, const std::string& token) {
  http::Request rq;
  rq.method = std::move(method);
  rq.url = std::move(url);
  rq.headers.push_back({"X-Control-Token", control_token_header_value(token), true});
  rq.connect_timeout = kPeerRequestLimit;
  rq.total_timeout = kPeerRequestLimit;
  rq.stall_seconds = 0;
  rq.max_redirects = 0;
  rq.plain_http_any_host = true;
  rq.error_body_limit = 16 * 1024 * 1024;
  return rq;
}

PeerSettings copy_peer_settings(WebServer& server) {
  PeerSettings c;
  if (AppState* state = server.find_state()) {
    auto lock = state->lock_main();
    c.peers = state->config.peers;
    c.token = state->config.control_token;
    c.also_plays = state->config.controller_also_plays;
  }
  return c;
}

bool relay_keeps_when_stale(std::string_view path, const json::Value& body) {
  if (path != "/api/pointer" || !body.is_object()) return false;
  const json::Value* action = body.find("action");
  return action && action->is_string() && (action->as_string() == "rup" || action->as_string() == "real_off");
}

void relay_to_peers(WebServer& server, Exchange& ex, std::string_view path) {
  auto body = parse_body(ex.request().body);
  if (!body) return respond_json(ex, 400, json_reply(false, "invalid json"));
  std::optional<json::Value> mt;
  if (body->is_object()) {
    if (const json::Value* v = body->find("__mt")) mt = *v;
    std::erase_if(body->members(), [](const json::Value::Member& m) { return m.first == "__mt"; });
  }
  PeerSettings c = copy_peer_settings(server);
  std::vector<std::string> targets = relay_targets(mt ? &*mt : nullptr, c.peers, c.also_plays, server.self_port());
  // Keys in ascending order, compact: what a peer's route parses.
  auto text = std::make_shared<const std::string>(body->to_nlohmann().dump());
  bool keep = relay_keeps_when_stale(path, *body);
  if (!header_value_ok(c.token)) {
    if (!targets.empty()) log_line("[relay] 控制口令含控制字符，不转发");
    targets.clear();
  }
  // The peer checks the age again on receipt, measured from the input's
  // moment on this machine's clock (the page's stamp, input_age.h): input
  // this machine held while it was stopped is not played late there either.
  // What must never be dropped carries no bound; what carries one waits until
  // the peer proved this run's clock (peer_clock.h).
  const int64_t now_ms = relay_clock_ms();
  const InputMoment moment = input_moment(server, ex.request(), now_ms);
  const std::string input_id = input_identity(ex.request()).value_or("");
  int64_t max_age_ms = 0;
  if (!keep && server.options().relay.max_age.count() > 0) max_age_ms = server.options().relay.max_age.count();
  for (const std::string& target : targets) {
    if (trim_unicode_space(target).empty()) continue;
    auto clocks = server.peer_states().clock_proofs();
    RelaySend send{target, "http://" + target + std::string(path), c.token, text, input_id, moment.born_ms,
                   max_age_ms, clocks, server.peer_states().token_answers(), server.relay_losses()};
    PeerRelay::Job job;
    job.keep_when_stale = keep;
    job.age = std::chrono::milliseconds(std::max<int64_t>(0, now_ms - moment.born_ms));
    job.run = [send = std::move(send)](http::Session& session) { send_relayed(send, session); };
    if (max_age_ms > 0)
      job.gate = [clocks, target, token = c.token](http::Session& session) {
        return clocks->ready(target) || clocks->prove(target, token, session);
      };
    server.relay().enqueue(target, std::move(job));
  }
  respond_json(ex, 200, "{\"ok\":true}");
}

}  // namespace velmora::web_server
