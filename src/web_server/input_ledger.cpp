#include "web_server/input_ledger.h"

#include <atomic>

#include "web_server/relay_age.h"

namespace velmora::web_server {

namespace {

bool identity_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
         c == '_' || c == '-';
}

std::optional<std::string> ledger_key(const HttpRequest& req) {
  auto id = input_identity(req);
  if (!id) return std::nullopt;
  return std::string(req.path()) + "\n" + *id;
}

// An answer that leaves the input to be sent again (input_ledger.h).
bool answer_kept(const HttpRequest& req, const HttpResponse& r) {
  if (r.status >= 500) return false;
  if ((r.status == 410 || r.status == 412) && req.header(kRelayClockHeader)) return false;
  return true;
}

}  // namespace

std::optional<std::string> input_identity(const HttpRequest& req) {
  const std::string* value = req.header(kInputIdHeader);
  if (!value || value->empty() || value->size() > 64) return std::nullopt;
  for (char c : *value)
    if (!identity_char(c)) return std::nullopt;
  return *value;
}

// The first copy of an input in hand: its answer is kept in the ledger and
// given to every copy that waits for it.
class LedgerExchange : public Exchange {
 public:
  LedgerExchange(std::shared_ptr<InputLedger> ledger, ExchangePtr inner, std::string key)
      : ledger_(std::move(ledger)), inner_(std::move(inner)), key_(std::move(key)) {}
  ~LedgerExchange() override {
    if (!answered_.exchange(true)) ledger_->dropped(key_);
  }
  const HttpRequest& request() const override { return inner_->request(); }
  void respond(HttpResponse response) override {
    if (answered_.exchange(true)) return;
    ledger_->answered(key_, response, answer_kept(inner_->request(), response));
    inner_->respond(std::move(response));
  }
  void start_event_stream(std::string head) override { inner_->start_event_stream(std::move(head)); }

 private:
  std::shared_ptr<InputLedger> ledger_;
  ExchangePtr inner_;
  std::string key_;
  std::atomic<bool> answered_{false};
};

ExchangePtr InputLedger::admit(const ExchangePtr& ex) {
  auto key = ledger_key(ex->request());
  if (!key) return ex;
  std::optional<HttpResponse> answer;
  {
    std::lock_guard lock(mu_);
    forget_old(clock_());
    auto it = entries_.find(*key);
    if (it == entries_.end()) {
      entries_.emplace(*key, Entry{});
      order_.push_back(*key);
      return std::make_shared<LedgerExchange>(shared_from_this(), ex, *key);
    }
    if (!it->second.answered) {
      it->second.waiting.push_back(ex);
      return nullptr;
    }
    answer = it->second.answer;
  }
  ex->respond(std::move(*answer));
  return nullptr;
}

size_t InputLedger::waiting(const HttpRequest& req) {
  auto key = ledger_key(req);
  if (!key) return 0;
  std::lock_guard lock(mu_);
  auto it = entries_.find(*key);
  return it == entries_.end() ? 0 : it->second.waiting.size();
}

void InputLedger::answered(const std::string& key, const HttpResponse& response, bool keep) {
  std::vector<ExchangePtr> waiting;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    waiting.swap(it->second.waiting);
    if (keep) {
      it->second.answered = true;
      it->second.answer = response;
      it->second.answered_ms = clock_();
    } else {
      entries_.erase(it);
    }
  }
  for (const ExchangePtr& copy : waiting) copy->respond(response);
}

void InputLedger::dropped(const std::string& key) {
  std::vector<ExchangePtr> waiting;  // released outside the lock: each is then answered busy
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  waiting.swap(it->second.waiting);
  entries_.erase(it);
}

void InputLedger::forget_old(int64_t now) {
  const int64_t keep = kInputLedgerKeep.count();
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it == entries_.end()) {
      order_.pop_front();  // erased already (dropped, or an answer not kept)
      continue;
    }
    const Entry& e = it->second;
    const bool old = e.answered && now - e.answered_ms > keep;
    if (!old && order_.size() <= kInputLedgerSize) break;
    // Beyond the size even an entry still being judged goes: the copies that
    // wait for it are let go and answered busy (the connection layer's answer
    // to a dropped exchange, which takes no lock of this ledger); the first's
    // own answer is then given to it alone.
    entries_.erase(it);
    order_.pop_front();
  }
}

}  // namespace velmora::web_server
