#include "web_server/remote_actions.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "lib/log.h"
#include "lib/utf8.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "web_server/input_age.h"
#include "web_server/input_ledger.h"
#include "web_server/outline_claim.h"
#include "web_server/relay_age.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

const std::string kOk = json_reply(true, "ok");

// The fields of a key tap ({"action":"key"}).
struct KeyTap {
  std::string key;  // trimmed
  std::string sound, cue_key;
  bool hide = false;
};

KeyTap read_key_tap(const json::Value& body) {
  return {std::string(trim_unicode_space(text_field(body, "key"))), text_field(body, "sound"),
          text_field(body, "cue_key"), flag_field(body, "hide", false)};
}

// Runs `act` on the main thread, in the turn that judges the input's age
// there (the main thread may have been held: a stopped thread, a display
// server that does not answer; input_age.h) and, for a claimed action, its
// claim once more (the room's sections change only on the main thread: the
// editor's save, a reload, a room switch). Input grown too old meanwhile is
// refused 410 and not done; a save that came in between refuses it as the
// first check does (409: the page reloads its outline and says nothing was
// done). Every input, identified or not, is answered there, after the checks,
// so that only what was done is answered `reply`. A main thread that does not
// come to the turn before the input's bound has passed does not keep its
// sender waiting: the input is refused 410 then (HeldTurn), and the turn,
// when it comes, does nothing. A failed post drops the closure, and with it
// the exchange, which is then answered as failed.
void act_on_main(WebServer& server, const ExchangePtr& ex, const OutlineClaim& claim, std::string what,
                 std::function<bool(const AppState&)> holds, std::function<void()> act, std::string reply = kOk,
                 std::string_view type = kJsonType) {
  AppState* state = server.find_state();
  if (claim.empty() || !state) holds = nullptr;
  const InputMoment moment = input_moment(server, ex->request(), server.clock_ms());
  auto turn = HeldTurn::watch(server, ex, moment, what);
  (void)state::run_on_main_thread(
      server.host(),
      [clock = server.options().http.clock, state, ex, turn, moment, what = std::move(what), holds = std::move(holds),
       act = std::move(act), reply = std::move(reply), type] {
        if (!turn->take()) return;  // refused already: the main thread came too late
        const int64_t now = clock();
        if (moment.expired(now)) return refuse_expired_input(*ex, moment.age(now));
        if (holds) {
          bool still = false;
          {
            auto lock = state->lock_main();
            still = holds(*state);
          }
          if (!still) return refuse_stale_claim(*ex, what);
        }
        act();
        ex->respond(typed_response(200, type, reply));
      },
      state::kPostFailedLog);
}

void key_action(WebServer& server, const json::Value& body, const ExchangePtr& ex) {
  const KeyTap tap = read_key_tap(body);
  if (tap.key.empty()) return respond_json(*ex, 400, json_reply(false, "缺少 key"));
  std::shared_ptr<RemoteEngine> engine = server.engine();
  host::Host& host = server.host();
  if (!tap.sound.empty())
    return act_on_main(
        server, ex, "key " + tap.key, [engine, &host, tap] { engine->play_item_sound(host, tap.key, tap.sound); },
        json_reply(true, "已触发 " + tap.key + "/" + tap.sound));
  act_on_main(
      server, ex, "key " + tap.key,
      [engine, &host, tap] {
        if (tap.hide) return engine->cue_hide_on_main(host, tap.key);
        if (!tap.cue_key.empty()) engine->set_pending_cue_key(tap.cue_key);
        engine->trigger_cue_on_main(host, tap.key);
      },
      json_reply(true, "已触发 " + tap.key));
}

void play_action(WebServer& server, const json::Value& body, const ExchangePtr& ex) {
  auto s = index_field(body, "s");
  auto i = index_field(body, "i");
  if (!s || !i) return respond_json(*ex, 400, json_reply(false, "缺少 s/i"));
  const OutlineClaim claim = read_outline_claim(body);
  if (!item_claim_holds(server.find_state(), *s, *i, claim)) return refuse_stale_claim(*ex, "play");
  const std::string cmd = text_field(body, "cmd");
  if (cmd == "resume" || cmd == "pause") {
    std::shared_ptr<RemoteEngine> held = server.engine();
    host::Host& host = server.host();
    return act_on_main(
        server, ex, claim, "play " + cmd,
        [s = *s, i = *i, claim](const AppState& st) { return item_claim_holds_locked(st, s, i, claim); },
        [held, &host, cmd, s = *s, i = *i] {
          if (cmd == "resume")
            held->overlay_resume(host, s, i);
          else
            held->pause_item(host, s, i);
        });
  }
  respond_json(*ex, 200, kOk);
}

void scene_action(WebServer& server, const json::Value& body, const ExchangePtr& ex) {
  std::string target = text_field(body, "target");
  bool known = false;
  if (AppState* state = server.find_state()) {
    auto lock = state->lock_main();
    for (const auto& room : state->config.rooms) known = known || room == target;
  }
  if (!known) return respond_json(*ex, 404, json_reply(false, "直播间不存在"));
  std::shared_ptr<RemoteEngine> engine = server.engine();
  host::Host& host = server.host();
  act_on_main(
      server, ex, "scene", [engine, &host, target] { engine->post_switch_room(host, target); },
      json_reply(true, "已切换直播间"));
}

void insert_action(WebServer& server, const json::Value& body, const ExchangePtr& ex) {
  std::string cmd = text_field(body, "cmd");
  std::shared_ptr<RemoteEngine> held = server.engine();
  host::Host& host = server.host();
  if (cmd == "end")
    return act_on_main(server, ex, "insert end", [held, &host] { held->post_insert_end(host); });
  if (cmd == "resume")
    return act_on_main(server, ex, "insert resume", [held, &host] { held->post_insert_resume(host); });
  if (cmd == "cancel")
    return act_on_main(server, ex, "insert cancel", [held, &host] { held->cancel_deferred_insert(host); });
  if (cmd == "start") {
    uint64_t s = index_field(body, "s").value_or(0);
    uint64_t i = index_field(body, "i").value_or(0);
    const OutlineClaim claim = read_outline_claim(body);
    if (!item_claim_holds(server.find_state(), s, i, claim)) return refuse_stale_claim(*ex, "insert start");
    const bool resume = flag_field(body, "resume", true);
    const bool keep_visible = flag_field(body, "keep_visible", false);
    const bool deferred = flag_field(body, "deferred", false);
    return act_on_main(
        server, ex, claim, "insert start",
        [s, i, claim](const AppState& st) { return item_claim_holds_locked(st, s, i, claim); },
        [held, &host, s, i, resume, keep_visible, deferred] {
          if (deferred)
            held->set_deferred_insert(host, s, i, resume, keep_visible);
          else
            held->post_insert_start(host, s, i, resume, false, keep_visible);
        });
  }
  respond_json(*ex, 200, kOk);
}

void autoplay_action(WebServer& server, const json::Value& body, const ExchangePtr& ex) {
  std::string cmd = text_field(body, "cmd");
  host::Host& host = server.host();
  std::shared_ptr<RemoteEngine> held = server.engine();
  if (cmd == "start") {
    const uint64_t sec = index_field(body, "sec").value_or(0);
    const OutlineClaim claim = read_outline_claim(body);
    if (!section_claim_holds(server.find_state(), sec, claim)) return refuse_stale_claim(*ex, "autoplay start");
    return act_on_main(
        server, ex, claim, "autoplay start",
        [sec, claim](const AppState& st) { return section_claim_holds_locked(st, sec, claim); },
        [held, &host, sec] { held->post_autoplay_start(host, sec); });
  }
  std::function<void()> act;
  if (cmd == "stop" || cmd == "stop_clear")
    act = [held, &host, clear = cmd == "stop_clear"] { held->post_autoplay_stop(host, clear); };
  else if (cmd == "pause" || cmd == "pause_soft")
    act = [held, &host, hard = cmd == "pause"] { held->post_autoplay_pause(host, hard); };
  else if (cmd == "resume")
    act = [held, &host] { held->post_autoplay_resume(host); };
  if (!act) return respond_json(*ex, 200, kOk);
  act_on_main(server, ex, "autoplay " + cmd, std::move(act));
}

// The take's choice is edited and applied in the one main-thread turn that
// judges the input: a take held past its bound changes nothing.
void take_action(WebServer& server, const json::Value& body, const ExchangePtr& ex) {
  std::string op = text_field(body, "op");
  uint64_t index = index_field(body, "index").value_or(0);
  if (op == "auto") {
    if (AppState* state = server.find_state()) {
      auto lock = state->lock_main();
      state->takes.auto_rotate = !state->takes.auto_rotate;
    }
    server.broadcast_state();
    return respond_json(*ex, 200, kOk);
  }
  std::shared_ptr<RemoteEngine> engine = server.engine();
  host::Host& host = server.host();
  AppState* state = server.find_state();
  act_on_main(server, ex, "take " + op, [engine, &host, state, op, index] {
    if (state) {
      auto lock = state->lock_main();
      if (op == "set")
        engine->takes_set_combo(state->takes, index);
      else if (op == "random")
        engine->takes_random_combo(state->takes, take_seed_now());
      else if (op == "next")
        engine->takes_next_combo(state->takes);
    }
    if (op == "cancel")
      engine->post_take_cancel(host);
    else
      engine->post_take_apply(host);
  });
}

// Judged again on the microphone worker, in the turn that toggles: a tap held
// there past its bound (a sound server that does not answer) is refused 410,
// by the worker or, while the worker is still held, when the bound passes.
void mic_action(WebServer& server, const std::shared_ptr<RemoteEngine>& engine, const ExchangePtr& exp) {
  const InputMoment moment = input_moment(server, exp->request(), server.clock_ms());
  auto turn = HeldTurn::watch(server, exp, moment, "mic_toggle");
  server.microphone().post([&server, engine, exp, moment, turn] {
    if (!turn->take()) return;  // refused already: the worker came too late
    const int64_t now = server.clock_ms();
    if (moment.expired(now)) return refuse_expired_input(*exp, moment.age(now));
    Result<bool> muted = engine->toggle_mic_mute(server.host());
    if (!muted) return respond_json(*exp, 200, json_reply(false, muted.error()));
    const char* flag = *muted ? "true" : "false";
    server.push_all(std::string("data: {\"type\":\"mic\",\"muted\":") + flag + "}\n\n");
    respond_json(*exp, 200, std::string("{\"ok\":true,\"muted\":") + flag + "}");
  });
}

void set_section_action(WebServer& server, RemoteEngine& engine, const json::Value& body, Exchange& ex) {
  const uint64_t index = index_field(body, "index").value_or(0);
  if (!section_claim_holds(server.find_state(), index, read_outline_claim(body)))
    return refuse_stale_claim(ex, "set_section");
  // Only the index the state document reports: nothing is shown or written.
  engine.set_current_section(index);
  server.push_all("data: {\"type\":\"section\",\"index\":" + std::to_string(index) + "}\n\n");
  respond_json(ex, 200, kOk);
}

void section_link_action(WebServer& server, RemoteEngine& engine, const json::Value& body, Exchange& ex) {
  const uint64_t sec = index_field(body, "sec").value_or(0);
  const OutlineClaim claim = read_outline_claim(body);
  AppState* state = server.find_state();
  if (!section_claim_holds(state, sec, claim)) return refuse_stale_claim(ex, "section_link");
  // Checked again inside the outline's write, under the main lock that a save
  // holds too, so a save in between cannot move another section under `sec`.
  bool stale = false;
  auto still_meant = [&] {
    stale = !claim.empty() && state && !section_claim_holds_locked(*state, sec, claim);
    return !stale;
  };
  Status linked = engine.apply_section_linked(server.host(), sec, flag_field(body, "linked", true), still_meant);
  if (stale) return refuse_stale_claim(ex, "section_link");
  if (!linked) return respond_json(ex, 200, json_reply(false, linked.error()));
  respond_json(ex, 200, kOk);
}

}  // namespace

void act_on_main(WebServer& server, const ExchangePtr& ex, std::string what, std::function<void()> act,
                 std::string reply, std::string_view type) {
  act_on_main(server, ex, OutlineClaim{}, std::move(what), nullptr, std::move(act), std::move(reply), type);
}

uint64_t take_seed_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 1 : static_cast<uint64_t>(ns);
}

void main_thread_hide(host::Host& host, std::shared_ptr<RemoteEngine> engine, const std::string& cue_key) {
  (void)state::run_on_main_thread(
      host, [&host, engine = std::move(engine), cue_key] { engine->cue_hide_on_main(host, cue_key); },
      state::kPostHideFailedLog);
}

void handle_action(WebServer& server, const ExchangePtr& exp) {
  Exchange& ex = *exp;
  auto body = parse_body(ex.request().body);
  if (!body) return respond_json(ex, 400, json_reply(false, "invalid json"));
  std::shared_ptr<RemoteEngine> engine = server.engine();
  std::string action = text_field(*body, "action");
  if (action == "key") return key_action(server, *body, exp);
  if (action == "play") return play_action(server, *body, exp);
  if (action == "scene") return scene_action(server, *body, exp);
  if (action == "insert") return insert_action(server, *body, exp);
  if (action == "autoplay") return autoplay_action(server, *body, exp);
  if (action == "take") return take_action(server, *body, exp);
  if (action == "mic_toggle") return mic_action(server, engine, exp);
  if (action == "set_section") return set_section_action(server, *engine, *body, ex);
  if (action == "section_link") return section_link_action(server, *engine, *body, ex);
  respond_json(ex, 400, json_reply(false, "未知动作"));
}

}  // namespace velmora::web_server
