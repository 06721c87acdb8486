#include "web_server/pointer_input.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "web_server/input_ledger.h"
#include "web_server/replies.h"
#include "web_server/request_fields.h"
#include "web_server/web_server.h"

namespace velmora::web_server {

namespace {

std::mutex g_log_mu;
std::deque<std::string> g_log;

double number_field(const json::Value& body, std::string_view key, double def) {
  const json::Value* v = body.is_object() ? body.find(key) : nullptr;
  return v && v->is_number() ? v->as_double() : def;
}

void send_logged(InputInjector& injector, const InputBatch& batch) {
  InjectResult r = injector.send(batch.events);
  append_injection_log(injection_line(batch.label, batch.events.size(), r.sent, r.error));
}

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
  for (size_t n = 0; n < st.held_buttons.size(); ++n)
    if (st.held_buttons[n] == button && (!press || st.held_presses[n] == *press)) return true;
  return false;
}

// Releases every button the injector still holds down.
void release_held(InputInjector& injector, PointerInputState& st) {
  if (st.held_buttons.empty()) return;
  send_logged(injector, release_batch(st.held_buttons));
  st.held_buttons.clear();
  st.held_presses.clear();
}

}  // namespace

void append_injection_log(std::string line) {
  std::lock_guard lock(g_log_mu);
  g_log.push_back(std::move(line));
  while (g_log.size() > kInjectionLogLines) g_log.pop_front();
}

std::vector<std::string> injection_log_lines() {
  std::lock_guard lock(g_log_mu);
  return {g_log.begin(), g_log.end()};
}

void clear_injection_log() {
  std::lock_guard lock(g_log_mu);
  g_log.clear();
}

void handle_pointer(WebServer& server, Exchange& ex) {
  auto parsed = parse_body(ex.request().body);
  json::Value body = parsed ? std::move(*parsed) : json::Value::object();
  std::string action = text_field(body, "action");
  std::shared_ptr<PointerLayer> layer = server.pointer_layer();
  std::shared_ptr<InputInjector> injector = server.input_injector();
  PointerInputState& st = server.pointer_input_state();
  double x = number_field(body, "x", 0.5);
  double y = number_field(body, "y", 0.5);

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
    layer->post_pointer_show(server.host());
  } else if (action == "hide") {
    // Hiding the layer ends real control: nothing stays pressed behind it.
    release_held(*injector, st);
    layer->pointer_real_off();
    layer->post_pointer_hide(server.host());
  } else if (action == "real_on") {
    layer->pointer_real_on();
  } else if (action == "real_off") {
    release_held(*injector, st);
    layer->pointer_real_off();
  } else if (action == "rmove") {
    injector->send({motion_to(x, y, injector->monitor())});
  } else if (action == "rdown") {
    bool right = flag_field(body, "right", false);
    unsigned b = right ? 3 : 1;
    send_logged(*injector, button_batch(x, y, right, true, injector->monitor()));
    forget_button(st, b);
    st.held_buttons.push_back(b);
    st.held_presses.push_back(input_identity(ex.request()).value_or(""));
  } else if (action == "rup") {
    bool right = flag_field(body, "right", false);
    unsigned b = right ? 3 : 1;
    std::optional<std::string> press;
    if (const json::Value* v = body.is_object() ? body.find("press") : nullptr; v && v->is_string())
      press = v->as_string();
    if (held_from(st, b, press)) {
      send_logged(*injector, button_batch(x, y, right, false, injector->monitor()));
      forget_button(st, b);
    } else {
      append_injection_log(std::string("btn ") + (right ? "R" : "L") + "up: 没有对应的按下，已忽略");
    }
  } else if (action == "rscroll") {
    int32_t dy = saturate_i32(number_field(body, "dy", 0));
    send_logged(*injector, scroll_batch(x, y, dy, st.wheel_carry, injector->monitor()));
  } else if (action == "rtext") {
    std::string text = text_field(body, "text");
    if (!text.empty()) send_logged(*injector, text_batch(text));
  } else if (action == "rkey") {
    std::string code = text_field(body, "code");
    if (!code.empty()) {
      if (auto batch = key_batch(code, flag_field(body, "cmd", false), flag_field(body, "shift", false),
                                 flag_field(body, "ctrl", false), flag_field(body, "alt", false)))
        send_logged(*injector, *batch);
    }
  }
  ex.respond(typed_response(200, kTextType, "{\"ok\":true}"));
}

}  // namespace velmora::web_server
