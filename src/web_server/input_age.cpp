/*
 * Works out when an input request was born and how old it may get, and refuses what is past that
 * bound at two points: from the request alone, and later while the input waits for another thread.
 * For the waiting part, a turn shared with the acting thread is paired with a check that
 * reschedules itself on the scheduler. Both compete for the same atomic turn, and the check
 * answers the exchange only if it wins.
 */
#include "web_server/input_age.h"

#include <charconv>
#include <algorithm>
#include <cstdio>
#include <functional>

#include "lib/log.h"
#include "lib/scheduler.h"
#include "web_server/peer_relay.h"
#include "web_server/relay_age.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

// A released button or the end of real control: what releases earlier input.
bool releases_earlier_input(const HttpRequest& req) {
  std::string_view path = req.path();
  // Both paths are judged by one rule. A body that cannot be parsed counts as not releasing, so
  // the age bound still applies to it.
  if (path == "/api/relay_ptr") path = "/api/pointer";
  auto body = parse_body(req.body);
  return body && relay_keeps_when_stale(path, *body);
}

}  // namespace

std::optional<int64_t> input_stamp(const HttpRequest& req) {
  const std::string* value = req.header(kInputClockHeader);
  // Fifteen digits at most keep the value far below the int64_t limit, so later sums and
  // differences cannot overflow.
  if (!value || value->empty() || value->size() > 15) return std::nullopt;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), ms);
  // from_chars stops at the first foreign character, so "12ab" is caught by the end check; it does
  // accept a minus sign, hence the sign check.
  if (ec != std::errc() || end != value->data() + value->size() || ms < 0) return std::nullopt;
  return ms;
}

InputMoment input_moment(WebServer& server, const HttpRequest& req, int64_t now_ms) {
  InputMoment m;
  // Cut to now_ms so the age is never negative; without a receipt time the input counts as born
  // now.
  m.born_ms = req.received_ms > 0 ? std::min(req.received_ms, now_ms) : now_ms;
  // bound_ms is still 0 here, which expired() reads as no limit.
  if (releases_earlier_input(req)) return m;
  m.bound_ms = std::chrono::milliseconds(kRelayMaxAge).count();
  if (const std::string* clock = req.header(kRelayClockHeader)) {
    const std::string* bound = req.header(kRelayMaxAgeHeader);
    auto stamp = parse_relay_clock(*clock);
    auto max_age = bound ? parse_relay_max_age(*bound) : std::nullopt;
    // Both relay fields must be readable, otherwise the page's own stamp decides below. If no age
    // is known for the stamp, the receipt time stays, under the relay's bound.
    if (stamp && max_age) {
      m.bound_ms = *max_age;
      if (auto age = server.relay_age().age_of(req.client_address, *stamp)) m.born_ms = now_ms - *age;
      return m;
    }
  }
  if (auto stamp = input_stamp(req)) m.born_ms = std::min(*stamp, now_ms);
  return m;
}

bool has_input_stamp(const HttpRequest& req) { return req.header(kInputClockHeader) != nullptr; }

std::optional<HttpResponse> page_input_refusal(const HttpRequest& req, int64_t now_ms) {
  if (req.header(kRelayClockHeader) || releases_earlier_input(req)) return std::nullopt;
  const int64_t bound = std::chrono::milliseconds(kRelayMaxAge).count();
  auto refuse = [&](unsigned status, const char* text, const std::string& why) {
    log_line("[web] 丢弃一个" + why + "的页面操作 " + std::string(req.path()));
    return typed_response(status, kJsonType, json_reply(false, text));
  };
  auto seconds = [](int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
    return std::string(text);
  };
  if (auto stamp = input_stamp(req)) {
    // With a slack of 1000 ms, a stamp 1000 ms ahead still passes and one 1001 ms ahead is
    // refused.
    if (*stamp > now_ms + std::chrono::milliseconds(kInputClockSlack).count())
      return refuse(410, kInputClockAheadText, "时钟不符（早 " + seconds(*stamp - now_ms) + " 秒）");
    if (now_ms - *stamp > bound) return refuse(410, kInputExpiredText, "过时 " + seconds(now_ms - *stamp) + " 秒");
  } else if (has_input_stamp(req)) {
    // input_stamp gives nothing for both an absent and an unreadable field, so presence is asked
    // separately.
    return refuse(400, kInputClockUnreadableText, "时间无法识别");
  }
  if (req.received_ms > 0 && now_ms - req.received_ms > bound)
    return refuse(410, kInputExpiredText, "过时 " + seconds(now_ms - req.received_ms) + " 秒");
  return std::nullopt;
}

void refuse_expired_input(Exchange& ex, int64_t age_ms) {
  char age[32];
  std::snprintf(age, sizeof age, "%.1f", static_cast<double>(age_ms) / 1000.0);
  log_line("[web] 丢弃一个过时 " + std::string(age) + " 秒的页面操作 " + std::string(ex.request().path()));
  respond_json(ex, 410, json_reply(false, kInputExpiredText));
}

namespace {

struct HeldWatch {
  Scheduler* scheduler;
  std::function<int64_t()> clock;
  std::weak_ptr<HeldTurn> turn;
  std::weak_ptr<Exchange> ex;
  InputMoment moment;
  std::string what;
};

void look_at_bound(HeldWatch w);

// Looks again just past the input's bound, on the input's clock `now` (the
// scheduler keeps its own).
void look_after(HeldWatch w, int64_t now) {
  // The extra millisecond is needed because expired() compares strictly: born 1000, bound 3000,
  // now 1500 gives 2501, so the check runs at 4001 with age 3001.
  const auto rest = std::chrono::milliseconds(std::max<int64_t>(0, w.moment.born_ms + w.moment.bound_ms - now) + 1);
  Scheduler* scheduler = w.scheduler;
  (void)scheduler->schedule_after(rest, [w = std::move(w)]() mutable { look_at_bound(std::move(w)); });
}

// On the scheduler's thread: refuses the input once its bound has passed and
// the turn was not taken; looks again later while it has not passed.
// Holds neither the turn nor the exchange: a closure dropped unrun (a failed
// post) answers its exchange at once, as failed.
void look_at_bound(HeldWatch w) {
  auto turn = w.turn.lock();
  auto ex = w.ex.lock();
  if (!turn || !ex) return;  // acted on, or dropped with its closure
  const int64_t now = w.clock();
  if (!w.moment.expired(now)) return look_after(std::move(w), now);
  // Taken before logging or answering: if the acting thread already has the turn, the answer is
  // left to it.
  if (!turn->take()) return;
  log_line("[web] " + w.what + " 等不到执行它的线程，已拒绝");
  refuse_expired_input(*ex, w.moment.age(now));
}

}  // namespace

// The watch refers to the turn only weakly, so the caller must keep the returned pointer until the
// input is acted on; once it is let go, the next check ends without an answer. With no bound or no
// scheduler the turn can still be taken, but nothing refuses it for age.
std::shared_ptr<HeldTurn> HeldTurn::watch(WebServer& server, const ExchangePtr& ex, const InputMoment& moment,
                                          std::string what) {
  auto turn = std::make_shared<HeldTurn>();
  if (moment.bound_ms <= 0) return turn;
  Scheduler* scheduler = server.options().scheduler;
  if (!scheduler) return turn;
  look_after(HeldWatch{scheduler, server.options().http.clock, turn, ex, moment, std::move(what)}, server.clock_ms());
  return turn;
}

}  // namespace velmora::web_server
