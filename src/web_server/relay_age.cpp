#include "web_server/relay_age.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <random>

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

RelayAgeCheck::RelayAgeCheck(ClockFn clock) : clock_(std::move(clock)) {}

std::optional<int64_t> RelayAgeCheck::observe(const RelayStamp& stamp) {
  const int64_t now = now_ms();
  const int64_t delay_us = (now - stamp.ms) * 1000;
  std::lock_guard lock(mu_);
  auto it = senders_.find(stamp.sender);
  if (it == senders_.end()) {
    if (senders_.size() >= kRelaySendersKept) {
      auto oldest = senders_.begin();
      for (auto s = senders_.begin(); s != senders_.end(); ++s)
        if (s->second.seen < oldest->second.seen) oldest = s;
      if (now - oldest->second.heard_ms < kRelaySenderRecentMs) return std::nullopt;
      senders_.erase(oldest);
    }
    senders_[stamp.sender] = Sender{delay_us, now, now, ++seen_};
    return std::nullopt;
  }
  Sender& s = it->second;
  // 1 ms per second of own clock is 1 µs per ms.
  int64_t base = s.base_us + std::max<int64_t>(0, now - s.at_ms) * kRelayClockDriftPerMille;
  if (delay_us < base) base = std::max(delay_us, base - kRelayBaselineStepMs * 1000);
  s.base_us = base;
  s.at_ms = std::max(s.at_ms, now);
  s.heard_ms = std::max(s.heard_ms, now);
  s.seen = ++seen_;
  return std::max<int64_t>(0, delay_us - base) / 1000;
}

bool RelayAgeCheck::knows(uint64_t sender) {
  std::lock_guard lock(mu_);
  return senders_.contains(sender);
}

std::optional<int64_t> RelayAgeCheck::expired(const HttpRequest& req) {
  const std::string* clock = req.header(kRelayClockHeader);
  if (!clock) return std::nullopt;
  auto stamp = parse_relay_clock(*clock);
  if (!stamp) return std::nullopt;
  std::optional<int64_t> age = observe(*stamp);
  const std::string* bound_text = req.header(kRelayMaxAgeHeader);
  if (!age || !bound_text) return std::nullopt;
  auto bound = parse_relay_max_age(*bound_text);
  if (!bound || *age <= *bound) return std::nullopt;
  return age;
}

}  // namespace velmora::web_server
