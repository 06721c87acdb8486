/*
 * Keeps one shared pointer and drawing record behind a mutex and drives the overlay window that
 * presents it. Writers change the record through PointerLayer, and get_pointer_state copies it
 * under the lock, then turns the copy into JSON with the lock released. Polling also keeps the
 * window on top: some polls of a visible layer queue a raise on the main thread. Showing and
 * hiding update the record first and touch the window afterwards, so a poll in between already
 * reads the new state.
 */
#include "overlay/pointer_layer.h"

#include <limits>

#include "host/host.h"
#include "lib/json_value.h"
#include "overlay/overlays.h"

namespace velmora::overlay {

namespace {

// Values up to 9223372036854775807 become a signed JSON integer. From 9223372036854775808 on, the
// cast would turn negative, so the unsigned form is used.
json::Value count_value(uint64_t v) {
  return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? json::Value::integer(static_cast<int64_t>(v))
                                                                          : json::Value::unsigned_integer(v);
}

host::WindowSpec pointer_window_spec() {
  return screen_layer_window_spec(std::string(kPointerLabel), "index.html?view=pointer", "Velmora指针");
}

}  // namespace

std::string pointer_state_json(const PointerState& s) {
  using json::Value;
  return json::dump_compact(Value::object({
      {"x", Value::real(s.x)},
      {"y", Value::real(s.y)},
      {"draw", Value::boolean(s.draw)},
      {"color", Value::string(s.color)},
      {"width", Value::real(s.width)},
      {"visible", Value::boolean(s.visible)},
      {"clear_gen", count_value(s.clear_gen)},
      {"real_control", Value::boolean(s.real_control)},
      {"arrow_color", Value::string(s.arrow_color)},
      {"arrow_size", Value::real(s.arrow_size)},
      {"tool", Value::string(s.tool)},
      {"text", Value::string(s.text)},
      {"text_x", Value::real(s.text_x)},
      {"text_y", Value::real(s.text_y)},
      {"text_editing", Value::boolean(s.text_editing)},
      {"text_commit_gen", count_value(s.text_commit_gen)},
  }));
}

PointerState PointerLayer::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

void PointerLayer::draw_update(double x, double y, bool draw, std::string_view color, double width,
                               std::string_view arrow_color, double arrow_size, std::string_view tool) {
  std::lock_guard lock(mu_);
  s_.x = x;
  s_.y = y;
  s_.draw = draw;
  s_.color = color;
  s_.width = width;
  // An empty or non-positive argument leaves the earlier setting in place: after a call with size
  // 40, a call with size 0 still reports 40.
  if (!arrow_color.empty()) s_.arrow_color = arrow_color;
  if (arrow_size > 0) s_.arrow_size = arrow_size;
  if (!tool.empty()) s_.tool = tool;
  s_.visible = true;
}

void PointerLayer::clear() {
  std::lock_guard lock(mu_);
  // A counter instead of a flag: a poll has nothing to reset, and two clears between polls still
  // show as a changed number (4, then 6).
  ++s_.clear_gen;
}

void PointerLayer::text_edit(double x, double y, std::string_view text, bool editing) {
  std::lock_guard lock(mu_);
  // When editing ends, x and y are ignored, so the text stays at the anchor of the last edit.
  if (editing) {
    s_.text_x = x;
    s_.text_y = y;
  }
  s_.text = text;
  s_.text_editing = editing;
  s_.visible = true;
}

void PointerLayer::text_commit(double x, double y, std::string_view text) {
  std::lock_guard lock(mu_);
  s_.text_editing = false;
  // Returning here leaves the anchor, the previous text, the commit counter and the visibility as
  // they were; only the typing flag has changed.
  if (text.empty()) return;
  s_.text_x = x;
  s_.text_y = y;
  s_.text = text;
  ++s_.text_commit_gen;
  s_.visible = true;
}

void PointerLayer::set_real_control(bool on) {
  std::lock_guard lock(mu_);
  s_.real_control = on;
}

void PointerLayer::mark_shown() {
  std::lock_guard lock(mu_);
  s_.x = 0.5;
  s_.y = 0.5;
  s_.draw = false;
  s_.visible = true;
}

void PointerLayer::mark_hidden() {
  std::lock_guard lock(mu_);
  // All three changes happen under one lock, so no snapshot can show a hidden layer with real
  // control still on.
  s_.visible = false;
  s_.real_control = false;
  ++s_.clear_gen;
}

// fetch_add returns the count before this poll, so the first poll tests 0 % 6 and is true, the
// next five test 1 to 5 and are false, and the seventh tests 6. The increment is atomic, so
// concurrent polls each get their own number.
bool PointerLayer::count_visible_poll() { return poll_count_.fetch_add(1) % kPointerRaiseEvery == 0; }

PointerLayer& pointer_layer() {
  static PointerLayer layer;
  return layer;
}

void pointer_draw_update(double x, double y, bool draw, std::string_view color, double width,
                         std::string_view arrow_color, double arrow_size, std::string_view tool) {
  pointer_layer().draw_update(x, y, draw, color, width, arrow_color, arrow_size, tool);
}
void pointer_clear() { pointer_layer().clear(); }
void pointer_text_edit(double x, double y, std::string_view text, bool editing) {
  pointer_layer().text_edit(x, y, text, editing);
}
void pointer_text_commit(double x, double y, std::string_view text) { pointer_layer().text_commit(x, y, text); }
void pointer_real_on() { pointer_layer().set_real_control(true); }
void pointer_real_off() { pointer_layer().set_real_control(false); }

bool post_pointer_show(Overlays& overlays, PointerLayer& layer) {
  // The closure holds references, not copies, so the layer passed in must still exist when the
  // main thread runs it.
  return overlays.host().queue_on_main(overlays.guard([&overlays, &layer] { show_pointer_overlay(overlays, layer); }));
}
bool post_pointer_hide(Overlays& overlays, PointerLayer& layer) {
  return overlays.host().queue_on_main(overlays.guard([&overlays, &layer] { hide_pointer_overlay(overlays, layer); }));
}

void show_pointer_overlay(Overlays& overlays, PointerLayer& layer) {
  layer.mark_shown();
  host::Host& host = overlays.host();
  const std::string label(kPointerLabel);
  if (!host.window_exists(label)) {
    // A failed build leaves the record marked shown; the next call finds no window and tries to
    // build it again.
    if (!host.create_window(pointer_window_spec())) return;
    overlays.cover_primary_monitor(label);
    (void)host.set_ignore_cursor_events(label, true);
  } else {
    overlays.cover_primary_monitor(label);
  }
  (void)host.show_window(label);
  overlays.set_window_topmost(label);
  overlays.set_window_topmost(label);
}

void hide_pointer_overlay(Overlays& overlays, PointerLayer& layer) {
  layer.mark_hidden();
  const std::string label(kPointerLabel);
  if (overlays.host().window_exists(label)) (void)overlays.host().hide_window(label);
}

void raise_pointer_overlay(Overlays& overlays) {
  const std::string label(kPointerLabel);
  auto visible = overlays.host().is_visible(label);
  // Two cases end here: the host gave no answer about the window, or it answered that the window
  // is hidden.
  if (!visible || !*visible) return;
  overlays.set_window_topmost(label);
  overlays.set_window_topmost(label);
}

std::string get_pointer_state(Overlays* overlays, PointerLayer& layer) {
  const PointerState copy = layer.snapshot();
  // The order of the tests matters: a hidden layer stops before the counter and does not use up a
  // poll, while a null overlays is tested last, so its polls still count.
  if (copy.visible && layer.count_visible_poll() && overlays) {
    Overlays* o = overlays;
    (void)o->host().queue_on_main(o->guard([o] { raise_pointer_overlay(*o); }));
  }
  return pointer_state_json(copy);
}

}  // namespace velmora::overlay
