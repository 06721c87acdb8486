#include "web_server/relay_age.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <charconv>
#include <cstdio>
#include <random>

#include "lib/hex.h"

namespace velmora::web_server {

namespace {

uint64_t this_run_sender_id() {
  static const uint64_t id = [] {
    std::random_device rd;
    uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return v ? v : 1;
  }();
  return id;
}

// A decimal number of at most 15 digits (no sign), the whole text.
std::optional<int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::string random_key() {
  std::random_device rd;
  std::string key(32, '\0');
  for (char& c : key) c = static_cast<char>(rd() & 0xff);
  return key;
}

// The baseline and the floor drift apart by 1 ms per second of own clock: 1 µs per ms.
int64_t drift_us(int64_t elapsed_ms) { return std::max<int64_t>(0, elapsed_ms) * kRelayClockDriftPerMille; }

}  // namespace

int64_t relay_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string relay_clock_value(uint64_t sender, int64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx %lld", static_cast<unsigned long long>(sender), static_cast<long long>(ms));
  return buf;
}

std::string relay_clock_stamp(int64_t ms) { return relay_clock_value(this_run_sender_id(), ms); }

std::string relay_clock_stamp() { return relay_clock_stamp(relay_clock_ms()); }

std::optional<RelayStamp> parse_relay_clock(std::string_view value) {
  size_t space = value.find(' ');
  if (space == 0 || space > 16 || space == std::string_view::npos) return std::nullopt;
  std::string_view id = value.substr(0, space);
  RelayStamp s;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), s.sender, 16);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  auto ms = decimal(value.substr(space + 1));
  if (!ms) return std::nullopt;
  s.ms = *ms;
  return s;
}

std::optional<int64_t> parse_relay_max_age(std::string_view value) { return decimal(value); }

RelayAgeCheck::RelayAgeCheck(ClockFn clock) : clock_(std::move(clock)), key_(random_key()) {}

std::string RelayAgeCheck::seal(const std::string& address, uint64_t sender, int64_t ms) const {
  std::string text = address + '\n' + relay_clock_value(sender, ms);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return hex_lower(mac, std::min<unsigned int>(len, 16));
}

std::string RelayAgeCheck::issue_nonce(const std::string& address, uint64_t sender) {
  const int64_t now = now_ms();
  return std::to_string(now) + '.' + seal(address, sender, now);
}

void RelayAgeCheck::drift_locked(Sender& s, int64_t now) const {
  int64_t d = drift_us(now - s.at_ms);
  s.base_us += d;
  s.floor_us -= d;
  s.at_ms = std::max(s.at_ms, now);
}

// The place a new proven sender of `address` takes: one of the address's own
// when it holds its share, else, with every place taken, the least recently
// heard sender of the address holding the most places.
void RelayAgeCheck::make_room_locked(const std::string& address) {
  std::map<std::string, size_t> held;
  for (const auto& [key, s] : senders_) ++held[key.first];
  std::string from;
  if (held[address] >= kRelaySendersPerAddress) {
    from = address;
  } else if (senders_.size() >= kRelaySendersKept) {
    size_t most = 0;
    for (const auto& [a, n] : held) most = std::max(most, n);
    auto victim = senders_.end();
    for (auto it = senders_.begin(); it != senders_.end(); ++it)
      if (held[it->first.first] == most && (victim == senders_.end() || it->second.heard_ms < victim->second.heard_ms))
        victim = it;
    if (victim != senders_.end()) senders_.erase(victim);
    return;
  } else {
    return;
  }
  auto victim = senders_.end();
  for (auto it = senders_.begin(); it != senders_.end(); ++it)
    if (it->first.first == from && (victim == senders_.end() || it->second.heard_ms < victim->second.heard_ms))
      victim = it;
  if (victim != senders_.end()) senders_.erase(victim);
}

void RelayAgeCheck::dispute_locked(const Key& key, int64_t base_us, int64_t now) {
  auto it = disputes_.find(key);
  if (it != disputes_.end() && now - it->second.at_ms <= kRelayDisputeMs) {
    Dispute& d = it->second;
    d.base_us = std::min(base_us, d.base_us + drift_us(now - d.at_ms));
    d.at_ms = std::max(d.at_ms, now);
    ++d.conflicts;
    return;
  }
  if (it == disputes_.end() && disputes_.size() >= kRelaySendersKept) {
    auto oldest = std::min_element(disputes_.begin(), disputes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
    disputes_.erase(oldest);
  }
  disputes_[key] = Dispute{base_us, now, now, 1};
}

int64_t RelayAgeCheck::disputed_base_locked(const Key& key, int64_t now) {
  auto it = disputes_.find(key);
  if (it == disputes_.end()) return INT64_MAX;
  if (now - it->second.at_ms > kRelayDisputeMs) {
    disputes_.erase(it);
    return INT64_MAX;
  }
  if (it->second.conflicts < kRelayDisputeLoop || it->second.at_ms - it->second.first_ms < kRelayDisputeSpanMs)
    return INT64_MAX;
  // The baseline rises by the drift as any kept one does.
  return it->second.base_us + drift_us(now - it->second.at_ms);
}

bool RelayAgeCheck::learn_echo(const std::string& address, const RelayStamp& stamp, std::string_view nonce) {
  const int64_t now = now_ms();
  size_t dot = nonce.find('.');
  std::optional<int64_t> issued = dot == std::string_view::npos ? std::nullopt : decimal(nonce.substr(0, dot));
  bool sealed = false;
  if (issued) {
    std::string expected = seal(address, stamp.sender, *issued);
    std::string_view got = nonce.substr(dot + 1);
    sealed = got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
  }
  if (!sealed || now - *issued < 0 || now - *issued > kRelayProofRoundTripMs) {
    (void)observe(address, stamp);
    return proven(address, stamp.sender);
  }
  // The sender's clock read `stamp.ms` between `issued` and `now` of this one.
  const int64_t top_us = (now - stamp.ms) * 1000;
  const int64_t bottom_us = (*issued - stamp.ms) * 1000;
  std::lock_guard lock(mu_);
  Key key{address, stamp.sender};
  auto it = senders_.find(key);
  if (it == senders_.end()) {
    make_room_locked(address);
    senders_[key] = Sender{top_us, bottom_us, now, now};
    return true;
  }
  Sender& s = it->second;
  drift_locked(s, now);
  // A range apart from the one kept: no true clock leaves the range its round
  // trips proved (drift allowed), so one of the two proofs lied, and which
  // cannot be told. Neither is kept: the sender is answered unproven and
  // proves afresh at once (peer_clock.h), and its input is refused as
  // unproven meanwhile, never judged against a lie.
  if (bottom_us > s.base_us || top_us < s.floor_us) {
    dispute_locked(key, std::min(s.base_us, top_us), now);
    senders_.erase(it);
    return false;
  }
  s.base_us = std::min(s.base_us, top_us);
  s.floor_us = std::max(s.floor_us, bottom_us);
  s.heard_ms = std::max(s.heard_ms, now);
  return true;
}

std::optional<int64_t> RelayAgeCheck::observe(const std::string& address, const RelayStamp& stamp) {
  const int64_t now = now_ms();
  const int64_t delay_us = (now - stamp.ms) * 1000;
  std::lock_guard lock(mu_);
  auto it = senders_.find(Key{address, stamp.sender});
  if (it == senders_.end()) return std::nullopt;
  Sender& s = it->second;
  drift_locked(s, now);
  // A delivery quicker than the range's bottom: no true stamp gives one
  // (the clock read it after the proving nonce left), so either it or the
  // kept range is a lie. Neither is trusted: the sender proves afresh, and
  // this request is judged as one of an unproven sender.
  if (delay_us < s.floor_us) {
    dispute_locked(it->first, std::min(s.base_us, delay_us), now);
    senders_.erase(it);
    return std::nullopt;
  }
  if (delay_us < s.base_us) s.base_us = delay_us;
  s.heard_ms = std::max(s.heard_ms, now);
  const int64_t base = std::min(s.base_us, disputed_base_locked(it->first, now));
  return std::max<int64_t>(0, delay_us - base) / 1000;
}

std::optional<int64_t> RelayAgeCheck::age_of(const std::string& address, const RelayStamp& stamp) {
  const int64_t now = now_ms();
  const int64_t delay_us = (now - stamp.ms) * 1000;
  std::lock_guard lock(mu_);
  auto it = senders_.find(Key{address, stamp.sender});
  if (it == senders_.end()) return std::nullopt;
  Sender s = it->second;
  drift_locked(s, now);
  if (delay_us < s.floor_us) return std::nullopt;
  const int64_t base = std::min({s.base_us, delay_us, disputed_base_locked(it->first, now)});
  return std::max<int64_t>(0, delay_us - base) / 1000;
}

bool RelayAgeCheck::proven(const std::string& address, uint64_t sender) {
  std::lock_guard lock(mu_);
  return senders_.contains(Key{address, sender});
}

std::optional<RelayAgeCheck::ClockAnswer> RelayAgeCheck::clock_post(const HttpRequest& req) {
  const std::string* clock = req.header(kRelayClockHeader);
  if (!clock) return std::nullopt;
  auto stamp = parse_relay_clock(*clock);
  if (!stamp) return std::nullopt;
  ClockAnswer a;
  if (const std::string* echo = req.header(kRelayEchoHeader))
    a.proven = learn_echo(req.client_address, *stamp, *echo);
  else
    a.proven = observe(req.client_address, *stamp).has_value();
  a.nonce = issue_nonce(req.client_address, stamp->sender);
  return a;
}

RelayAgeCheck::Verdict RelayAgeCheck::judge(const HttpRequest& req) {
  Verdict v;
  const std::string* clock = req.header(kRelayClockHeader);
  if (!clock) return v;
  auto stamp = parse_relay_clock(*clock);
  if (!stamp) return v;
  std::optional<int64_t> age = observe(req.client_address, *stamp);
  const std::string* bound_text = req.header(kRelayMaxAgeHeader);
  auto bound = bound_text ? parse_relay_max_age(*bound_text) : std::nullopt;
  if (!bound) return v;  // nothing to judge against: what must never be dropped
  if (!age) {
    // A sender that holds a proof expects its input judged: it is not played
    // unjudged (this machine restarted, or gave the sender's place up).
    if (req.header(kRelayProofHeader)) v.kind = Verdict::Kind::kUnproven;
    return v;
  }
  if (*age > *bound) {
    v.kind = Verdict::Kind::kExpired;
    v.age_ms = *age;
  }
  return v;
}

}  // namespace velmora::web_server
