/*
 * Stands in for the desktop in tests: windows live in a map, closures for the main thread wait in
 * a queue, and the calls made leave lines in a log, all behind one non-recursive mutex. A typical
 * command first checks that the thread holds no AppState lock, then logs its line, then takes the
 * mutex to look up and change the window. So a command that fails for an unknown label is still in
 * the log. Callbacks run with the mutex released because they may call back into the fake. Nothing
 * queued runs until the test calls run_pending.
 */
#include "fakes/fake_host.h"

#include <gtest/gtest.h>

#include "state/state_mutex.h"

namespace velmora::testing {

namespace {
Unexpected missing() { return fail("window not found"); }
}  // namespace

FakeHost::FakeHost() : main_(std::this_thread::get_id()) {}

// Takes one closure at a time and looks at the queue afresh after each, so work queued by a
// closure runs in the same call: with two waiting, the first of which queues another, the answer
// is 3. A closure that keeps queueing itself would keep this from returning.
size_t FakeHost::run_pending() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return n;
      // Moved out before the pop, so that the closure runs and is destroyed without the mutex; it
      // may itself call queue_on_main, which locks it.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      // One span per closure, covering both its run and its destruction, and ended before the next
      // closure is taken.
      host::OnAirGate::Span span(on_air_gate());
      fn();
      fn = nullptr;  // its QueuedWork ends with it, as in the real event loop
    }
    ++n;
  }
}

size_t FakeHost::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::vector<std::string> FakeHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Forgets only what was recorded. Windows, retired windows, shortcuts, message boxes and queued
// closures stay, so a test can set the scene, clear, and then assert on the calls that follow.
void FakeHost::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  events_.clear();
  departures_.clear();
}

std::vector<Departure> FakeHost::departures() const {
  std::lock_guard lock(mu_);
  return departures_;
}

std::vector<EmittedEvent> FakeHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::map<std::string, FakeWindow> FakeHost::windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

std::vector<host::Shortcut> FakeHost::registered_shortcuts() const {
  std::lock_guard lock(mu_);
  return shortcuts_;
}

// Runs the handler at once on the calling thread, not through the queue. It works on a copy taken
// under the mutex, so a handler replaced meanwhile does not disturb this click; with no handler
// set the click does nothing.
void FakeHost::click_tray(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = tray_handler_;
  }
  host::OnAirGate::Span span(on_air_gate());
  if (handler) handler(id);  // unlocked: the handler calls back into the host
}

void FakeHost::press_shortcut(const host::Shortcut& s, host::KeyState state) {
  std::function<void(const host::Shortcut&, host::KeyState)> handler;
  {
    std::lock_guard lock(mu_);
    handler = shortcut_handler_;
  }
  host::OnAirGate::Span span(on_air_gate());
  if (handler) handler(s, state);
}

// Only tells the handler: the window stays in the table as it was, and what becomes of it is up to
// the code under test.
void FakeHost::lose_page(const std::string& label) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = page_gone_handler_;
  }
  if (handler) handler(label);
}

// Refuses later posts, but closures already queued still run in run_pending. Nothing turns
// accepting back on, so a test needs a new fake for that.
void FakeHost::stop_accepting_posts() {
  std::lock_guard lock(mu_);
  accepting_ = false;
}

// Marks the test as failed without stopping it: the host call goes on and returns as usual, so one
// run can report several offending calls.
void FakeHost::check_no_state_lock(const char* call) const {
  if (const int held = state::StateMutex::held_by_this_thread(); held > 0)
    ADD_FAILURE() << "Host::" << call << " called while this thread holds " << held
                  << " AppState lock(s): release the lock before calling the host";
}

// Must be called without mu_, which it locks itself. The commands call it before they touch the
// table, so the hook sees the world as it was: at "show a" the window is not yet visible, and a
// hook that closes it makes the show fail.
void FakeHost::record(std::string line) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(line);
  }
  if (call_hook_) call_hook_(line);
}

// The pointer leads into the map, so it is good only while mu_ stays held; another thread could
// erase the window after that. Retired windows are not found here.
FakeWindow* FakeHost::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool FakeHost::is_main_thread() const {
  check_no_state_lock("is_main_thread");
  return std::this_thread::get_id() == main_;
}

// Queues even when called on the main thread; nothing runs inline. False means fn was dropped and
// will not run.
bool FakeHost::queue_on_main(std::function<void()> fn) {
  check_no_state_lock("queue_on_main");
  // Shared because std::function needs a closure that can be copied. Declared before the lock, so
  // on a refusal it is destroyed after the mutex has been released.
  auto ticket = std::make_shared<host::OnAirGate::QueuedWork>(on_air_gate());
  std::lock_guard lock(mu_);
  if (!accepting_) return false;
  queue_.push_back([ticket = std::move(ticket), fn = std::move(fn)] { fn(); });
  return true;
}

// A label is taken only while it is in windows_: one that was retired can be used again at once,
// one with a deferred close only after its closure has run.
Status FakeHost::create_window(const host::WindowSpec& spec) {
  check_no_state_lock("create_window");
  record("create " + spec.label + " " + spec.url);
  std::lock_guard lock(mu_);
  if (windows_.count(spec.label)) return fail(host::label_in_use_text(spec.label));
  FakeWindow w;
  w.spec = spec;
  w.visible = spec.visible;
  w.always_on_top = spec.always_on_top;
  // An unset coordinate counts as 0, and position and size are stored as given, with no scale
  // factor applied.
  w.position = {static_cast<int32_t>(spec.x.value_or(0)), static_cast<int32_t>(spec.y.value_or(0))};
  w.size = {static_cast<uint32_t>(spec.width), static_cast<uint32_t>(spec.height)};
  // Giving either coordinate turns centring off. Centring needs at least one monitor in the list,
  // since it takes the front one.
  if (spec.center && !spec.x && !spec.y) {
    // Centred on the first monitor, as the framework does.
    const auto& m = monitors_.front();
    // The sizes are unsigned, so they are widened before subtracting; a window larger than the
    // monitor then gets a negative offset instead of a wrapped one. On 1920x1080 at 0,0 an 800x600
    // window lands at 560,240, and one 2000 wide at x -40.
    w.position = {static_cast<int32_t>(m.position.x + (int64_t(m.size.width) - int64_t(w.size.width)) / 2),
                  static_cast<int32_t>(m.position.y + (int64_t(m.size.height) - int64_t(w.size.height)) / 2)};
  }
  windows_[spec.label] = w;
  return ok();
}

bool FakeHost::window_exists(const std::string& label) {
  check_no_state_lock("window_exists");
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
}

// Labels come in the map's sorted order, not in the order of creation.
std::vector<std::string> FakeHost::window_labels() {
  check_no_state_lock("window_labels");
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Defines one command on a window. `body` runs with mu_ held and `w` non-null, so it may write to
// the window but must not call record or another method that locks.
#define FAKE_WINDOW_OP(name, line, body)              \
  Status FakeHost::name(const std::string& label) {   \
    check_no_state_lock(#name);                       \
    record(std::string(line) + " " + label);          \
    std::lock_guard lock(mu_);                        \
    FakeWindow* w = find(label);                      \
    if (!w) return missing();                         \
    body;                                             \
    return ok();                                      \
  }

// Focusing one window does not clear the flag on the others. Unminimize and raise have no state to
// change here; they still fail for an unknown label.
FAKE_WINDOW_OP(show_window, "show", w->visible = true)
FAKE_WINDOW_OP(focus_window, "focus", w->focused = true)
FAKE_WINDOW_OP(unminimize_window, "unminimize", (void)w)
FAKE_WINDOW_OP(raise_without_focus, "raise", (void)w)
#undef FAKE_WINDOW_OP

Status FakeHost::hide_window(const std::string& label, const Successors& successors) {
  check_no_state_lock("hide_window");
  {
    // Stored before the call line, so that a call hook on "hide <label>" already finds the
    // departure, and in a scope of its own because record locks mu_ again. The departure is kept
    // even if the label turns out to be unknown.
    std::lock_guard lock(mu_);
    departures_.push_back({"hide", label, successors});
  }
  record("hide " + label);
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  w->visible = false;
  return ok();
}

Status FakeHost::exit_overlay_window(const std::string& label, const Successors& successors) {
  check_no_state_lock("exit_overlay_window");
  {
    std::lock_guard lock(mu_);
    departures_.push_back({"exit", label, successors});
  }
  record("exit " + label);
  std::lock_guard lock(mu_);
  if (!find(label)) return missing();
  return ok();
}

Status FakeHost::close_window(const std::string& label) {
  check_no_state_lock("close_window");
  record("close " + label);
  std::lock_guard lock(mu_);
  if (!windows_.count(label)) return missing();
  if (!deferred_close_) {
    windows_.erase(label);
    return ok();
  }
  // Goes straight into the queue, so a close is still carried out after posts are refused, and it
  // counts in pending(). The closure locks mu_ itself, as run_pending calls it unlocked. Closing
  // twice before the queue runs answers ok both times, and the second erase finds nothing.
  queue_.push_back([this, label] {
    std::lock_guard inner(mu_);
    windows_.erase(label);
  });
  return ok();
}

Status FakeHost::retire_window(const std::string& label) {
  check_no_state_lock("retire_window");
  record("retire " + label);
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing();
  // Only a visible window is kept; a hidden one is simply gone. The multimap lets one label be
  // retired several times, as when "a" is retired, created and shown anew, and retired again.
  if (it->second.visible) retired_.emplace(label, std::move(it->second));
  windows_.erase(it);
  return ok();
}

// Ends all the retired windows of that label together, with one departure and one call line. When
// there are none it answers ok and records nothing, unlike hide_window, which records first.
Status FakeHost::close_retired(const std::string& label, const Successors& successors) {
  check_no_state_lock("close_retired");
  {
    std::lock_guard lock(mu_);
    if (!retired_.count(label)) return ok();
    departures_.push_back({"retire", label, successors});
    retired_.erase(label);
  }
  record("close-retired " + label);
  return ok();
}

std::vector<std::string> FakeHost::retired() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : retired_) out.push_back(label);
  return out;
}

// Does nothing for an unknown label and leaves no call line.
void FakeHost::set_scale(const std::string& label, double scale) {
  std::lock_guard lock(mu_);
  if (FakeWindow* w = find(label)) w->scale = scale;
}

// Matches at the start of the line only, by characters and not by words: "show a" also finds "show
// ab".
std::vector<std::string> FakeHost::calls_starting(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

Status FakeHost::set_outer_position(const std::string& label, host::PhysicalPosition pos) {
  check_no_state_lock("set_outer_position");
  record("move " + label + " " + std::to_string(pos.x) + "," + std::to_string(pos.y));
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  w->position = pos;
  return ok();
}

// The hook runs before the mutex is taken, so it can move or close the window, and this query then
// answers with the changed state. Queries like this one leave no call line.
Result<host::PhysicalPosition> FakeHost::outer_position(const std::string& label) {
  check_no_state_lock("outer_position");
  if (query_hook_) query_hook_();
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  return w->position;
}

Status FakeHost::set_inner_size(const std::string& label, host::PhysicalSize size) {
  check_no_state_lock("set_inner_size");
  record("resize " + label + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  w->size = size;
  return ok();
}

Result<host::PhysicalSize> FakeHost::inner_size(const std::string& label) {
  check_no_state_lock("inner_size");
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  return w->size;
}

// Position and size change under one lock, so no reader sees the new position with the old size,
// as could happen between a move and a resize.
Status FakeHost::set_outer_rect(const std::string& label, host::PhysicalPosition pos, host::PhysicalSize size) {
  check_no_state_lock("set_outer_rect");
  record("rect " + label + " " + std::to_string(pos.x) + "," + std::to_string(pos.y) + " " +
         std::to_string(size.width) + "x" + std::to_string(size.height));
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  w->position = pos;
  w->size = size;
  return ok();
}

Result<double> FakeHost::scale_factor(const std::string& label) {
  check_no_state_lock("scale_factor");
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  return w->scale;
}

Result<bool> FakeHost::is_visible(const std::string& label) {
  check_no_state_lock("is_visible");
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  return w->visible;
}

Status FakeHost::set_always_on_top(const std::string& label, bool on) {
  check_no_state_lock("set_always_on_top");
  record(std::string("topmost ") + label + (on ? " on" : " off"));
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  w->always_on_top = on;
  return ok();
}

Status FakeHost::set_ignore_cursor_events(const std::string& label, bool ignore) {
  check_no_state_lock("set_ignore_cursor_events");
  record(std::string("ignore-cursor ") + label + (ignore ? " on" : " off"));
  std::lock_guard lock(mu_);
  FakeWindow* w = find(label);
  if (!w) return missing();
  w->ignore_cursor = ignore;
  return ok();
}

std::vector<host::MonitorRect> FakeHost::monitors() {
  check_no_state_lock("monitors");
  std::lock_guard lock(mu_);
  return monitors_;
}

// Stores one event for the target "*", however many windows there are, even none.
void FakeHost::emit_all(const std::string& event, const std::string& payload_json) {
  check_no_state_lock("emit_all");
  record("emit * " + event);
  std::lock_guard lock(mu_);
  events_.push_back({"*", event, payload_json});
}

// An unknown label leaves the call line but no event, so events() holds only what reached a
// window. Hidden windows do receive.
Status FakeHost::emit_to(const std::string& label, const std::string& event,
                         const std::string& payload_json) {
  check_no_state_lock("emit_to");
  record("emit " + label + " " + event);
  std::lock_guard lock(mu_);
  if (!find(label)) return missing();
  events_.push_back({label, event, payload_json});
  return ok();
}

void FakeHost::message_box(host::MessageBoxSpec spec) {
  check_no_state_lock("message_box");
  record("message_box " + spec.title);
  std::lock_guard lock(mu_);
  boxes_.push_back(std::move(spec));
}

Status FakeHost::set_tray_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) {
  check_no_state_lock("set_tray_menu");
  record("tray " + tooltip);
  std::lock_guard lock(mu_);
  // Kept before the tray is checked: a call that fails for want of a tray still leaves its menu to
  // be shown by set_tray_available.
  kept_menu_ = items;
  if (!tray_available_) return fail("no system tray available");
  tray_menu_ = items;
  return ok();
}

bool FakeHost::tray_shown() {
  check_no_state_lock("tray_shown");
  std::lock_guard lock(mu_);
  return tray_available_ && kept_menu_.has_value();
}

// Turning the tray off changes only the flag, after which tray_shown answers false; turning it on
// shows the menu kept last, if one was ever set.
void FakeHost::set_tray_available(bool on) {
  std::lock_guard lock(mu_);
  tray_available_ = on;
  if (on && kept_menu_) tray_menu_ = *kept_menu_;
}

void FakeHost::set_tray_menu_handler(std::function<void(const std::string&)> handler) {
  check_no_state_lock("set_tray_menu_handler");
  std::lock_guard lock(mu_);
  tray_handler_ = std::move(handler);
}

// A refused shortcut is logged but not added to the registered ones. The refusals outlast
// unregister_all_shortcuts.
Status FakeHost::register_shortcut(const host::Shortcut& shortcut) {
  check_no_state_lock("register_shortcut");
  record("register " + std::to_string(shortcut.modifiers) + "+" + shortcut.code);
  std::lock_guard lock(mu_);
  if (refused_.count(shortcut)) return fail("HotKey already registered");
  shortcuts_.push_back(shortcut);
  return ok();
}

Status FakeHost::unregister_all_shortcuts() {
  check_no_state_lock("unregister_all_shortcuts");
  record("unregister_all");
  std::lock_guard lock(mu_);
  shortcuts_.clear();
  return ok();
}

void FakeHost::set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)> handler) {
  check_no_state_lock("set_shortcut_handler");
  std::lock_guard lock(mu_);
  shortcut_handler_ = std::move(handler);
}

void FakeHost::set_page_gone_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  page_gone_handler_ = std::move(handler);
}

// A later call replaces the exit code. Closures queued before it can still be run.
bool FakeHost::request_exit(int code) {
  check_no_state_lock("request_exit");
  record("exit " + std::to_string(code));
  std::lock_guard lock(mu_);
  exit_code_ = code;
  accepting_ = false;  // as the real host: no post is taken once the loop is asked to end
  return true;
}

}  // namespace velmora::testing
