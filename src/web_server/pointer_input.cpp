/*
 * Carries out a page's pointer request, either by drawing on the pointer layer or by injecting
 * mouse and keyboard input, and keeps a bounded in-memory log of injections. handle_pointer picks
 * a branch by action; presses, scrolling, text and keys go through send_logged with a gate that
 * judges the input's age again at the moment of injection. Plain moves are gated too but not
 * logged. Presses that went are remembered in PointerInputState, so a release is injected only for
 * a button held down from here. Showing and hiding reply through act_on_main, the other actions at
 * the end of handle_pointer.
 */
#include "web_server/pointer_input.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "lib/log.h"
#include "web_server/input_age.h"
#include "web_server/input_ledger.h"
#include "web_server/remote_actions.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

// Guards g_log, which is shared by all requests in the process.
std::mutex g_log_mu;
std::deque<std::string> g_log;

// A missing key, a value that is not a number (even "5" in quotes) or a body that is not an object
// gives `def`.
double number_field(const json::Value& body, std::string_view key, double def) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  return v && v->is_number() ? v->as_double() : def;
}

const std::string kPointerOk = "{\"ok\":true}";

// Sends `batch`, each piece when `gate` lets it (logged either way); whether
// all of it went. `done` (optional) receives the pieces that went.
bool send_logged(InputInjector& injector, const InputBatch& batch, const host::InjectGate& gate = {},
                 uint32_t* done = nullptr) {
  InjectResult r = injector.send(batch.events, gate);
  if (done) *done = r.done;
  if (r.held_back && r.done == 0) {
    append_injection_log(batch.label + ": 已过时，没有注入");
    return false;
  }
  // If the gate shuts after two of five pieces, the log names 2, `done` receives 2 and the caller
  // gets false.
  if (r.held_back) {
    append_injection_log(batch.label + ": 注入了前 " + std::to_string(r.done) + " 段，其余已过时，没有注入");
    return false;
  }
  // Only the gate decides the result: an error from the injector goes into the log line and the
  // function still returns true.
  append_injection_log(injection_line(batch.label, batch.events.size(), r.sent, r.error));
  return true;
}

// held_buttons and held_presses are parallel lists, so both lose the same index. After an erase
// `n` stays put, because the next entry has moved into its place: forgetting 1 in [1, 3] leaves
// [3] with `n` still 0.
void forget_button(PointerInputState& st, unsigned button) {
  for (size_t n = 0; n < st.held_buttons.size();) {
    if (st.held_buttons[n] == button) {
      st.held_buttons.erase(st.held_buttons.begin() + static_cast<ptrdiff_t>(n));
      st.held_presses.erase(st.held_presses.begin() + static_cast<ptrdiff_t>(n));
    } else {
      ++n;
    }
  }
}

// Whether `button` is held down from the press `press` names (none: any press).
bool held_from(const PointerInputState& st, unsigned button, const std::optional<std::string>& press) {
  // An absent `press` matches any press of the button, but an empty string matches only a press
  // that was recorded without an identity.
  for (size_t n = 0; n < st.held_buttons.size(); ++n)
    if (st.held_buttons[n] == button && (!press || st.held_presses[n] == *press)) return true;
  return false;
}

// Releases every button the injector still holds down.
void release_held(InputInjector& injector, PointerInputState& st) {
  // Sent without a gate, so age cannot hold the release back and leave a button down. The lists
  // are cleared whatever the injector reports.
  if (st.held_buttons.empty()) return;
  (void)send_logged(injector, release_batch(st.held_buttons));
  st.held_buttons.clear();
  st.held_presses.clear();
}

// Answers input whose batch was cut part-way for its age: 410, naming how far
// it got (for typed text, how many characters were typed).
void refuse_partly_done(Exchange& ex, int64_t age_ms, bool typed, uint32_t done) {
  char age[32];
  std::snprintf(age, sizeof age, "%.1f", static_cast<double>(age_ms) / 1000.0);
  log_line("[web] 一个页面操作执行到一半已过时 " + std::string(age) + " 秒，其余没有执行");
  respond_json(ex, 410, json_reply(false, typed ? partly_typed_text(done) : std::string(kInputPartlyDoneText)));
}

}  // namespace

std::string partly_typed_text(uint32_t typed) {
  return "文字只打出了前 " + std::to_string(typed) + " 个字，其余已过时，导播机没有再打";
}

void append_injection_log(std::string line) {
  std::lock_guard lock(g_log_mu);
  // Pushing and trimming under one lock keeps readers from seeing more than kInjectionLogLines
  // lines.
  g_log.push_back(std::move(line));
  while (g_log.size() > kInjectionLogLines) g_log.pop_front();
}

std::vector<std::string> injection_log_lines() {
  std::lock_guard lock(g_log_mu);
  // Returns a copy, so the caller works on it without holding the lock.
  return {g_log.begin(), g_log.end()};
}

void clear_injection_log() {
  std::lock_guard lock(g_log_mu);
  g_log.clear();
}

void handle_pointer(WebServer& server, const ExchangePtr& exp) {
  Exchange& ex = *exp;
  auto parsed = parse_body(ex.request().body);
  // An unreadable body becomes an empty object rather than an error, and an action that no branch
  // knows falls through to the plain ok reply.
  json::Value body = parsed ? std::move(*parsed) : json::Value::object();
  std::string action = text_field(body, "action");
  std::shared_ptr<PointerLayer> layer = server.pointer_layer();
  std::shared_ptr<InputInjector> injector = server.input_injector();
  PointerInputState& st = server.pointer_input_state();
  double x = number_field(body, "x", 0.5);
  double y = number_field(body, "y", 0.5);
  // Injected input is judged again right before it reaches the display: one
  // that waited past its bound (behind a display that stalled, or a batch
  // before it) is held back and refused 410.
  const InputMoment moment = input_moment(server, ex.request(), server.clock_ms());
  // -1 means the gate has held nothing back; the checks at the end rely on that.
  int64_t held_age = -1;
  uint32_t done = 0;     // pieces of a batch that went before its gate held the rest back
  bool typed = false;    // the batch was typed text: a piece is a character
  // Writes held_age through a reference into this call's frame, so it may only be used while
  // handle_pointer runs. The clock is read once, so the age reported is the one that was judged.
  const host::InjectGate fresh = [&server, moment, &held_age] {
    const int64_t now = server.clock_ms();
    if (!moment.expired(now)) return true;
    held_age = moment.age(now);
    return false;
  };

  if (action == "move") {
    layer->pointer_draw_update(x, y, flag_field(body, "draw", false), text_field(body, "color", "#ff3b30"),
                               number_field(body, "width", 3), text_field(body, "acolor"),
                               number_field(body, "asize", 0), text_field(body, "tool"));
  } else if (action == "text_edit") {
    layer->pointer_text_edit(x, y, text_field(body, "text"), flag_field(body, "editing", false));
  } else if (action == "text_commit") {
    layer->pointer_text_commit(x, y, text_field(body, "text"));
  } else if (action == "clear") {
    layer->pointer_clear(server.host());
  } else if (action == "show") {
    host::Host& host = server.host();
    // Returns because act_on_main is given the exchange and the reply; falling through would
    // respond a second time. The lambda's copy of `layer` keeps the layer alive until it has run.
    return act_on_main(
        server, exp, "pointer show", [layer, &host] { layer->pointer_show_on_main(host); }, kPointerOk, kTextType);
  } else if (action == "hide") {
    // Hiding the layer ends real control: nothing stays pressed behind it.
    release_held(*injector, st);
    layer->pointer_real_off();
    host::Host& host = server.host();
    return act_on_main(
        server, exp, "pointer hide", [layer, &host] { layer->pointer_hide_on_main(host); }, kPointerOk, kTextType);
  } else if (action == "real_on") {
    layer->pointer_real_on();
  } else if (action == "real_off") {
    release_held(*injector, st);
    layer->pointer_real_off();
  } else if (action == "rmove") {
    (void)injector->send({motion_to(x, y, injector->monitor())}, fresh);
  } else if (action == "rdown") {
    bool right = flag_field(body, "right", false);
    // The same numbers, 3 for right and 1 for left, are used by the release below to find the
    // press again.
    unsigned b = right ? 3 : 1;
    if (send_logged(*injector, button_batch(x, y, right, true, injector->monitor()), fresh)) {
      // Leaves one entry per button, the newest press. After left presses "a" and then "b" only
      // "b" is held, so a late release naming "a" is ignored and does not cut "b" short.
      forget_button(st, b);
      st.held_buttons.push_back(b);
      st.held_presses.push_back(input_identity(ex.request()).value_or(""));
    }
  } else if (action == "rup") {
    bool right = flag_field(body, "right", false);
    unsigned b = right ? 3 : 1;
    std::optional<std::string> press;
    if (const json::Value* v = body.is_object() ? body.find("press") : nullptr; v && v->is_string())
      press = v->as_string();
    // The release goes out without the gate: holding it back for its age would leave the button
    // pressed.
    if (held_from(st, b, press)) {
      (void)send_logged(*injector, button_batch(x, y, right, false, injector->monitor()));
      forget_button(st, b);
    } else {
      // An unmatched release is only logged, and the page still gets ok.
      append_injection_log(std::string("btn ") + (right ? "R" : "L") + "up: 没有对应的按下，已忽略");
    }
  } else if (action == "rscroll") {
    int32_t dy = saturate_i32(number_field(body, "dy", 0));
    (void)send_logged(*injector, scroll_batch(x, y, dy, st.wheel_carry, injector->monitor()), fresh, &done);
  } else if (action == "rtext") {
    std::string text = text_field(body, "text");
    // Empty text injects nothing, so the gate is not asked and the request is answered ok even
    // when it is old.
    if (!text.empty()) (void)send_logged(*injector, text_batch(text), fresh, &done);
    typed = true;
  } else if (action == "rkey") {
    std::string code = text_field(body, "code");
    if (!code.empty()) {
      // When key_batch yields no batch, nothing is injected and the reply is still ok.
      if (auto batch = key_batch(code, flag_field(body, "cmd", false), flag_field(body, "shift", false),
                                 flag_field(body, "ctrl", false), flag_field(body, "alt", false)))
        (void)send_logged(*injector, *batch, fresh);
    }
  }
  // Has to come before the plain refusal, which would also match. If ten characters were sent and
  // the gate shut after four, `done` is 4 and the 410 says so; with `done` at 0 the next line
  // answers. Only scrolling and text fill `done`, so other actions that were held back get the
  // plain refusal.
  if (held_age >= 0 && done > 0) return refuse_partly_done(ex, held_age, typed, done);
  if (held_age >= 0) return refuse_expired_input(ex, held_age);
  ex.respond(typed_response(200, kTextType, kPointerOk));
}

}  // namespace velmora::web_server
