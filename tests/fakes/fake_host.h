#pragma once
// Recording fake of the desktop framework. The thread that constructs it is the
// "main thread"; closures queued from other threads wait in a queue until the
// test calls run_pending(). Every call is recorded as one line in `calls()`, in
// order, so a test can assert the sequence (e.g. "show overlay-0-1").
// Like the real host it refuses posts once request_exit was called, and it
// fails the running test (ADD_FAILURE naming the call) whenever a Host method
// is called by a thread that holds an AppState lock. The handlers are set and
// read under the fake's mutex and run with it released.
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "host/host.h"

namespace velmora::testing {

struct FakeWindow {
  host::WindowSpec spec;
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool ignore_cursor = false;
  host::PhysicalPosition position;
  host::PhysicalSize size;
  double scale = 1.0;
};

// A hide, an exit or the close of a retired window as asked: the windows it
// named as shown in its place.
struct Departure {
  std::string op;  // "hide", "exit" or "retire" (close_retired)
  std::string label;
  std::vector<std::string> successors;
  bool operator==(const Departure&) const = default;
};
inline void PrintTo(const Departure& d, std::ostream* os) {
  *os << d.op << " " << d.label << " for [";
  for (size_t k = 0; k < d.successors.size(); ++k) *os << (k ? " " : "") << d.successors[k];
  *os << "]";
}

struct EmittedEvent {
  std::string target;  // "*" for emit_all
  std::string event;
  std::string payload;
};

class FakeHost : public host::Host {
 public:
  FakeHost();

  // --- test controls -------------------------------------------------------
  // Runs queued closures (and the ones they queue) on the calling thread, which
  // must be the main thread. Returns how many ran.
  size_t run_pending();
  size_t pending() const;
  void stop_accepting_posts();
  std::vector<std::string> calls() const;
  void clear_calls();
  std::vector<EmittedEvent> events() const;
  // Every hide, exit and close of a retired window with the successors it
  // named, in order (cleared with the calls); each is also a call line
  // ("hide <label>", "exit <label>", "close-retired <label>").
  std::vector<Departure> departures() const;
  // The labels of the windows retired and not closed yet (one per window).
  std::vector<std::string> retired() const;
  std::map<std::string, FakeWindow> windows() const;
  std::vector<host::Shortcut> registered_shortcuts() const;
  // Shortcuts that register_shortcut refuses ("taken by another program").
  void refuse_shortcut(const host::Shortcut& s) { refused_.insert(s); }
  // A tray host appears or goes away; one that appears shows the menu set last.
  void set_tray_available(bool on);
  const std::vector<host::MenuItem>& tray_menu() const { return tray_menu_; }
  // Presses a tray entry / a shortcut / the box's button as the user would.
  void click_tray(const std::string& id);
  void press_shortcut(const host::Shortcut& s, host::KeyState state = host::KeyState::kPressed);
  // The page of window `label` loses its renderer: the page-gone handler runs.
  void lose_page(const std::string& label);
  std::vector<host::MessageBoxSpec>& message_boxes() { return boxes_; }
  std::optional<int> exit_code() const { return exit_code_; }
  void set_monitors(std::vector<host::MonitorRect> m) { monitors_ = std::move(m); }
  // Closing takes a turn of the event loop, as on a real desktop: close_window
  // only marks the window, and a queued closure removes it; until then its
  // label is still taken.
  void set_deferred_close(bool on) { deferred_close_ = on; }
  // Runs before every position or size query (to change the world mid-measurement).
  void set_query_hook(std::function<void()> hook) { query_hook_ = std::move(hook); }
  // Runs after every recorded call, with its line, on the caller's thread and
  // without the fake's lock (to change the world at a given host call).
  void set_call_hook(std::function<void(const std::string&)> hook) { call_hook_ = std::move(hook); }
  void set_scale(const std::string& label, double scale);
  // Calls with `prefix` (e.g. "emit overlay-0-0 velmora://overlay-enter").
  std::vector<std::string> calls_starting(const std::string& prefix) const;

  // --- Host ------------------------------------------------------------------
  bool is_main_thread() const override;
  bool queue_on_main(std::function<void()> fn) override;
  Status create_window(const host::WindowSpec& spec) override;
  bool window_exists(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  using host::Host::hide_window;
  Status hide_window(const std::string& label, const Successors& successors) override;
  Status close_window(const std::string& label) override;
  // "retire <label>": the window leaves the table (kept in retired() while it
  // was visible); "close-retired <label>" ends them.
  Status retire_window(const std::string& label) override;
  Status close_retired(const std::string& label, const Successors& successors) override;
  Status focus_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status set_outer_position(const std::string& label, host::PhysicalPosition pos) override;
  Result<host::PhysicalPosition> outer_position(const std::string& label) override;
  Status set_inner_size(const std::string& label, host::PhysicalSize size) override;
  Result<host::PhysicalSize> inner_size(const std::string& label) override;
  Status set_outer_rect(const std::string& label, host::PhysicalPosition pos, host::PhysicalSize size) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status raise_without_focus(const std::string& label) override;
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
  std::vector<host::MonitorRect> monitors() override;
  // Recorded as "exit <label>"; the window stays as it is (the page would hide it).
  using host::Host::exit_overlay_window;
  Status exit_overlay_window(const std::string& label, const Successors& successors) override;
  void emit_all(const std::string& event, const std::string& payload_json) override;
  Status emit_to(const std::string& label, const std::string& event,
                 const std::string& payload_json) override;
  void message_box(host::MessageBoxSpec spec) override;
  Status set_tray_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) override;
  bool tray_shown() override;
  void set_tray_menu_handler(std::function<void(const std::string&)> handler) override;
  Status register_shortcut(const host::Shortcut& shortcut) override;
  Status unregister_all_shortcuts() override;
  void set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)> handler) override;
  void set_page_gone_handler(std::function<void(const std::string&)> handler) override;
  bool request_exit(int code) override;

 private:
  void record(std::string line);
  void check_no_state_lock(const char* call) const;
  FakeWindow* find(const std::string& label);  // mu_ held

  std::thread::id main_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  std::vector<std::string> calls_;
  std::vector<EmittedEvent> events_;
  std::vector<Departure> departures_;
  std::map<std::string, FakeWindow> windows_;
  std::multimap<std::string, FakeWindow> retired_;
  std::vector<host::Shortcut> shortcuts_;
  std::set<host::Shortcut> refused_;
  bool tray_available_ = true;
  bool deferred_close_ = false;
  std::function<void()> query_hook_;
  std::function<void(const std::string&)> call_hook_;
  std::vector<host::MenuItem> tray_menu_;  // on screen
  std::optional<std::vector<host::MenuItem>> kept_menu_;  // set last, shown once a tray host appears
  std::function<void(const std::string&)> tray_handler_;  // mu_
  std::function<void(const host::Shortcut&, host::KeyState)> shortcut_handler_;  // mu_
  std::function<void(const std::string&)> page_gone_handler_;  // mu_
  std::vector<host::MessageBoxSpec> boxes_;
  std::optional<int> exit_code_;
  std::vector<host::MonitorRect> monitors_{{"fake-0", {0, 0}, {1920, 1080}, 1.0, {0, 0}, {0, 0}}};
};

}  // namespace velmora::testing
