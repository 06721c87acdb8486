#pragma once
// The pointer and drawing layer: the process-wide pointer record that the LAN
// server's pointer route writes and the "pointer-overlay" window's view polls
// (get_pointer_state), and the window itself, kept above the item overlays.
//
// Threads and locks: the record operations (pointer_draw_update ...
// pointer_real_off) take the record's own lock for their whole update and
// nothing else; they may be called from any thread (the LAN server's request
// thread) and send no events. Window work runs on the main thread only:
// show/hide/raise are main-thread operations; other threads reach them
// through post_pointer_show / post_pointer_hide. The record lock is never
// held across a host call. `poll_count` is atomic and lock-free.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::host {
class Host;
}

namespace velmora::overlay {

class Overlays;

inline constexpr std::string_view kPointerLabel = "pointer-overlay";
// The topmost order is refreshed on every sixth visible poll.
inline constexpr uint32_t kPointerRaiseEvery = 6;

// Fractions of the window (0 left/top, 1 right/bottom) and CSS pixels. Empty
// texts mean the view's defaults ("#ff3b30", "#ffffff", "pen").
struct PointerState {
  double x = 0.5;
  double y = 0.5;
  bool draw = false;
  std::string color;
  double width = 3;
  bool visible = false;
  uint64_t clear_gen = 0;
  bool real_control = false;
  std::string arrow_color;
  double arrow_size = 68;
  std::string tool;
  std::string text;
  double text_x = 0.5;
  double text_y = 0.5;
  bool text_editing = false;
  uint64_t text_commit_gen = 0;

  bool operator==(const PointerState&) const = default;
};

// The sixteen keys in declared order, compact.
std::string pointer_state_json(const PointerState& s);

// The record behind its lock. One process-wide instance (pointer_layer());
// tests make their own.
class PointerLayer {
 public:
  PointerState snapshot() const;

  // Sets x, y, draw, color, width and visible; arrow_color only when not
  // empty, arrow_size only when above 0, tool only when not empty.
  void draw_update(double x, double y, bool draw, std::string_view color, double width,
                   std::string_view arrow_color, double arrow_size, std::string_view tool);
  void clear();
  // Editing: anchor, text, editing on. Not editing: only the text, editing off.
  // Visible either way.
  void text_edit(double x, double y, std::string_view text, bool editing);
  // An empty text only ends typing; otherwise anchor and text are set, typing
  // ends, text_commit_gen advances and the layer becomes visible.
  void text_commit(double x, double y, std::string_view text);
  void set_real_control(bool on);
  // Centre, pen up, visible (before the window shows).
  void mark_shown();
  // Invisible, real control off, drawing wiped (before the window hides).
  void mark_hidden();

  // Counts a poll of a visible layer; true on the 1st, 7th, 13th ... one.
  bool count_visible_poll();
  uint32_t poll_count() const { return poll_count_.load(); }

 private:
  mutable std::mutex mu_;
  PointerState s_;
  std::atomic<uint32_t> poll_count_{0};
};

PointerLayer& pointer_layer();

// --- operations on the process-wide record (any thread) -----------------------------------
void pointer_draw_update(double x, double y, bool draw, std::string_view color, double width,
                         std::string_view arrow_color, double arrow_size, std::string_view tool);
void pointer_clear();
void pointer_text_edit(double x, double y, std::string_view text, bool editing);
void pointer_text_commit(double x, double y, std::string_view text);
void pointer_real_on();
void pointer_real_off();
// Post show_pointer_overlay / hide_pointer_overlay to the main thread; false
// when the main thread no longer takes work.
bool post_pointer_show(Overlays& overlays, PointerLayer& layer = pointer_layer());
bool post_pointer_hide(Overlays& overlays, PointerLayer& layer = pointer_layer());

// --- main thread ---------------------------------------------------------------------------
// Marks the layer shown, then builds the window when missing (covering the
// primary monitor, click-through) or covers the monitor again; shows it and
// lifts it twice. A failed build is ignored.
void show_pointer_overlay(Overlays& overlays, PointerLayer& layer = pointer_layer());
// Marks the layer hidden (real control off, drawing wiped), hides the window.
void hide_pointer_overlay(Overlays& overlays, PointerLayer& layer = pointer_layer());
// Lifts the window above the item overlays when it exists and reports itself
// visible; nothing otherwise.
void raise_pointer_overlay(Overlays& overlays);

// Body of the command get_pointer_state: the record's JSON; a visible layer
// counts the poll and every sixth poll posts raise_pointer_overlay to the main
// thread (`overlays` null: nothing is posted).
std::string get_pointer_state(Overlays* overlays, PointerLayer& layer = pointer_layer());

}  // namespace velmora::overlay
