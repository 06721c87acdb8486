#include "web_server/peer_state.h"

#include "lib/utf8.h"
#include "web_server/relay_age.h"
#include "web_server/replies.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

constexpr size_t kPeerStateBodyLimit = size_t{16} << 20;

void answer_all(const std::vector<ExchangePtr>& waiting, unsigned status, const std::string& body) {
  for (const ExchangePtr& ex : waiting) respond_json(*ex, status, body);
}

}  // namespace

PeerStateReader::PeerStateReader() = default;

PeerStateReader::~PeerStateReader() {
  std::map<std::string, std::vector<ExchangePtr>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
  }
  for (auto& [addr, waiting] : left) answer_all(waiting, 502, json_reply(false, "拉取失败: 服务已停止"));
}

std::vector<ExchangePtr> PeerStateReader::take_waiting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return {};
  std::vector<ExchangePtr> out = std::move(it->second);
  waiting_.erase(it);
  return out;
}

void PeerStateReader::read(const std::string& addr, const std::string& token, ExchangePtr ex) {
  // A header value holds no line feed: the key cannot mix two pairs up.
  std::string key = addr + '\n' + token;
  {
    std::lock_guard lock(mu_);
    auto& waiting = waiting_[key];
    waiting.push_back(std::move(ex));
    if (waiting.size() > 1) return;  // a read of this peer is under way: its outcome answers this one too
  }
  std::string url = "http://" + addr + "/api/state";
  PeerRelay::Job job;
  job.run = [this, key, url, token](http::Session& session) {
    http::Request rq = peer_request("GET", url, token);
    // Teaches the peer this machine's clock before input is relayed to it.
    rq.headers.push_back({std::string(kRelayClockHeader), relay_clock_stamp(), false});
    http::Outcome o = session.fetch(rq, kPeerStateBodyLimit);
    std::vector<ExchangePtr> waiting = take_waiting(key);
    if (o.failure == http::Failure::kSend || o.failure == http::Failure::kRefused ||
        o.failure == http::Failure::kCancelled)
      return answer_all(waiting, 502, json_reply(false, "拉取失败: " + o.error));
    // A body that broke off reads as empty; any status is handed on.
    std::string text;
    if (o.ok()) text = o.response.ok() ? std::move(o.response.body) : std::move(o.response.error_body);
    answer_all(waiting, 200, text);
  };
  job.dropped = [this, key] { answer_all(take_waiting(key), 502, json_reply(false, "拉取失败: 服务已停止")); };
  workers_.enqueue(addr, std::move(job));
}

void serve_peer_state(WebServer& server, const ExchangePtr& ex) {
  size_t index = peer_index_of_query(ex->request().query());
  PeerSettings c = copy_peer_settings(server);
  std::string addr = index < c.peers.size() ? c.peers[index].addr : std::string();
  if (trim_unicode_space(addr).empty()) return respond_json(*ex, 404, json_reply(false, "受控机不存在"));
  if (!header_value_ok(c.token)) return respond_json(*ex, 502, json_reply(false, "拉取失败: 控制口令含控制字符"));
  server.peer_states().read(addr, c.token, ex);
}

}  // namespace velmora::web_server
