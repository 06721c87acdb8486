/*
 * Answers page requests for a peer's state by fetching it once per address and token and sharing
 * the outcome. A request enters through serve_peer_state, joins a list in waiting_, and the first
 * arrival on that list queues the fetch on the address's worker. The job, or its dropped callback,
 * removes the whole list under mu_ and then answers it unlocked, so no exchange is answered twice.
 * Clock proofs travel through the same workers and so take their turn with the reads.
 */
#include "web_server/peer_state.h"

#include "lib/utf8.h"
#include "web_server/relay_age.h"
#include "web_server/replies.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

// 16 << 20 is 16,777,216 bytes, the same bound peer_request sets for error bodies.
constexpr size_t kPeerStateBodyLimit = size_t{16} << 20;

}  // namespace

// Only 403 and 2xx change the table; 0 or 500, for example, leaves an earlier refusal standing.
// One token is kept per address, so a newer refusal replaces the older one.
void PeerTokenAnswers::note(const std::string& addr, const std::string& token, unsigned status) {
  std::lock_guard lock(mu_);
  if (status == 403)
    refused_[addr] = token;
  else if (status >= 200 && status < 300)
    refused_.erase(addr);
}

bool PeerTokenAnswers::refuses(const std::string& addr, const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = refused_.find(addr);
  return it != refused_.end() && it->second == token;
}

// Must be entered without mu_, because refuses locks it again for each peer.
std::string PeerTokenAnswers::refusing_positions(const std::vector<PeerCfg>& peers, const std::string& token) const {
  std::string out;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!refuses(peers[i].addr, token)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

namespace {

// Every waiter gets its own response, since the refused list was worked out per request. Callers
// have released mu_ by this point.
void answer_all(const std::vector<PeerStateReader::Waiting>& waiting, unsigned status, const std::string& body) {
  for (const auto& w : waiting) {
    HttpResponse r = typed_response(status, kJsonType, body);
    r.headers.emplace_back(kRefusedPeersHeader, w.refused);
    w.ex->respond(std::move(r));
  }
}

}  // namespace

PeerStateReader::PeerStateReader() = default;

PeerStateReader::~PeerStateReader() {
  std::map<std::string, std::vector<Waiting>> left;
  {
    std::lock_guard lock(mu_);
    // Emptying the table first means a job that still finishes or is dropped during shutdown finds
    // no key and answers nobody a second time.
    left.swap(waiting_);
  }
  for (auto& [addr, waiting] : left) answer_all(waiting, 502, json_reply(false, "拉取失败: 服务已停止"));
}

size_t PeerStateReader::waiting(const std::string& addr, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(addr + '\n' + token);
  return it == waiting_.end() ? 0 : it->second.size();
}

std::vector<PeerStateReader::Waiting> PeerStateReader::take_waiting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return {};
  std::vector<Waiting> out = std::move(it->second);
  waiting_.erase(it);
  return out;
}

void PeerStateReader::read(const std::string& addr, const std::string& token, ExchangePtr ex, std::string refused) {
  // A header value holds no line feed: the key cannot mix two pairs up.
  std::string key = addr + '\n' + token;
  {
    std::lock_guard lock(mu_);
    // A key exists only while a read for it is queued or running, so a size of 1 after the push
    // marks the request that has to queue the job.
    auto& waiting = waiting_[key];
    waiting.push_back({std::move(ex), std::move(refused)});
    if (waiting.size() > 1) return;  // a read of this peer is under way: its outcome answers this one too
  }
  std::string url = "http://" + addr + "/api/state";
  PeerRelay::Job job;
  job.run = [this, key, url, token](http::Session& session) {
    http::Request rq = peer_request("GET", url, token);
    // Teaches the peer this machine's clock before input is relayed to it.
    rq.headers.push_back({std::string(kRelayClockHeader), relay_clock_stamp(), false});
    http::Outcome o = session.fetch(rq, kPeerStateBodyLimit);
    // Taken after the fetch, so requests that joined while it ran are answered too; the next
    // arrival starts a new fetch.
    std::vector<Waiting> waiting = take_waiting(key);
    if (o.failure == http::Failure::kSend || o.failure == http::Failure::kRefused ||
        o.failure == http::Failure::kCancelled)
      return answer_all(waiting, 502, json_reply(false, "拉取失败: " + o.error));
    // A body that broke off reads as empty; any status is handed on.
    std::string text;
    if (o.ok()) text = o.response.ok() ? std::move(o.response.body) : std::move(o.response.error_body);
    answer_all(waiting, 200, text);
  };
  // Removing the key matters as much as the reply: if it stayed, later reads would join a list
  // that no job answers.
  job.dropped = [this, key] { answer_all(take_waiting(key), 502, json_reply(false, "拉取失败: 服务已停止")); };
  // Called with mu_ released, because enqueue can run a dropped callback on this thread and that
  // callback locks mu_.
  workers_.enqueue(addr, std::move(job));
}

void PeerStateReader::tell_clock(const std::string& addr, const std::string& token) {
  {
    std::lock_guard lock(mu_);
    if (!telling_clock_.insert(addr).second) return;
  }
  // Has to run whether the job runs or is dropped; otherwise the address stays marked and later
  // calls for it return early.
  auto done = [this, addr] {
    std::lock_guard lock(mu_);
    telling_clock_.erase(addr);
  };
  PeerRelay::Job job;
  job.run = [done, clocks = clocks_, addr, token](http::Session& session) {
    clocks->prove(addr, token, session);
    done();
  };
  job.dropped = done;
  workers_.enqueue(addr, std::move(job));
}

void tell_peers_clock(WebServer& server) {
  PeerSettings c = copy_peer_settings(server);
  if (c.peers.empty() || !header_value_ok(c.token)) return;
  for (const PeerCfg& p : c.peers)
    if (!trim_unicode_space(p.addr).empty()) server.peer_states().tell_clock(p.addr, c.token);
}

void serve_peer_state(WebServer& server, const ExchangePtr& ex) {
  size_t index = peer_index_of_query(ex->request().query());
  PeerSettings c = copy_peer_settings(server);
  // With three peers, i=3 gives an empty address and so a 404, while a missing i reads peer 0.
  std::string addr = index < c.peers.size() ? c.peers[index].addr : std::string();
  if (trim_unicode_space(addr).empty()) return respond_json(*ex, 404, json_reply(false, "受控机不存在"));
  if (!header_value_ok(c.token)) return respond_json(*ex, 502, json_reply(false, "拉取失败: 控制口令含控制字符"));
  PeerStateReader& reader = server.peer_states();
  // The refused positions are fixed here, before the fetch, so a 403 noted while it runs is not in
  // this answer.
  reader.read(addr, c.token, ex, reader.token_answers()->refusing_positions(c.peers, c.token));
}

}  // namespace velmora::web_server
