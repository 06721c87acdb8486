#pragma once
// Overlay windows: one transparent, frameless, always-on-top window per shown
// item, labelled "overlay-{s}-{i}" and showing "index.html?view=overlay&s={s}&i={i}".
// This module names, creates, places, shows, sweeps, animates and lays out
// those windows; the cue logic (src/controller) decides when.
//
// Ownership: one Overlays per run, a member of the cue engine, holding the
// process-wide records of this module: `hidden_since` (the idle sweep) and
// `animation_generations` (newest animation or placement per window). Each has
// a lock of its own, taken alone and never while calling the host or posting.
//
// Threads: the window operations run on the main thread (the host marshals
// anyway). The AppState main lock is held only while the room and material
// states are read or written, never across a host call.
// Units: rectangles are logical pixels; the host takes physical pixels, so
// positions and sizes are multiplied by the window's scale factor (1.0 when it
// cannot be read) and rounded.
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"
#include "lib/lifetime.h"
#include "lib/scheduler.h"
#include "overlay/item_window.h"
#include "overlay/picture_size.h"
#include "room/item_key.h"

namespace velmora {
struct AppState;
}

namespace velmora::overlay {

using room::ItemAddress;

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr std::string_view kOverlayPrefix = "overlay-";
// The size of a window made ahead (a spare), before it is bound to an item.
inline constexpr double kSpareOverlaySize = 16;
inline constexpr auto kSweepInterval = std::chrono::seconds(60);
inline constexpr auto kSweepIdleClose = std::chrono::seconds(180);
inline constexpr uint64_t kLayoutGlideMs = 200;
inline constexpr uint32_t kLayoutGlideFrames = 12;

std::string overlay_label(size_t s, size_t i);
// The page address of every overlay window starts with this.
inline constexpr std::string_view kOverlayUrlPrefix = "index.html?view=overlay&";
// The address of a spare overlay page (overlay_window_spec).
inline constexpr std::string_view kSpareOverlayUrl = "index.html?view=spare-overlay";
// An item's overlay page or a spare's: such a page tells its window when each
// show's media is painted in it (window op "painted"), and the window's
// present watch waits for that word.
bool is_overlay_page(std::string_view url);
// The window every overlay is made as, before its label, address, size and
// placement: hidden, transparent, frameless, always on top, not in the
// taskbar, without focus, titled "Velmora". As given it is a spare window
// made ahead: kSpareOverlaySize square, with the address of an overlay page
// that waits to be bound to an item, which names another view so that
// nothing looking for overlay pages finds it.
host::WindowSpec overlay_window_spec();
// The logical size to keep windows made ahead at: the size most of the
// current room's cueable items without a window would open at (their stored
// size, else kDefaultOverlaySize square), so that the next new window needs
// no resize (a resize of a bound web view costs its first picture about 8 ms
// on a software-drawn desktop). Of two sizes as common, the smaller. A size
// of larger area than kDefaultOverlaySize square is not kept ahead, nor is
// anything when no such item is left: kSpareOverlaySize square then (a web
// view made larger and shrunk keeps its larger drawing surfaces). Main
// thread: asks the host for its windows, then reads the room under the state
// lock.
LogicalSize spare_window_size(host::Host& host, AppState& state);
// A full-screen layer above the item overlays (screen subtitle, pointer): the
// overlay windows' options with its own label, page and title, 1920 × 1080
// logical pixels until it covers the primary monitor.
host::WindowSpec screen_layer_window_spec(std::string label, std::string url, std::string title);
// "overlay-{s}-{i}" with two unsigned decimals (an optional leading "+" each);
// none for anything else.
std::optional<ItemAddress> parse_overlay_label(std::string_view label);
bool is_overlay_label(std::string_view label);

// Off-screen rectangle of a fly-in/out: "top" "bottom" "left" "right" "tl" "tr"
// "bl" "br" (case-sensitive); any other anchor keeps the window's own place.
// Coordinates saturate to 32 bits (NaN gives 0).
Rect fly_offscreen_point(std::string_view anchor, RectF monitor, Rect window);
// durMs / 16, at least 8.
uint32_t fly_frame_count(uint64_t dur_ms);

// Saves the room's material states to ".state.json": takes the main lock for
// a snapshot and posts it; the state-file writer's thread renders and writes it.
void save_material_states(AppState& state);

class Overlays {
 public:
  Overlays(host::Host& host, AppState& state, Scheduler& scheduler);
  Overlays(const Overlays&) = delete;
  Overlays& operator=(const Overlays&) = delete;

  host::Host& host() { return host_; }
  // `fn` guarded by this object's lifetime (lib/lifetime.h): for closures that
  // capture it and run on another thread, on a timer or on a later turn of the
  // main thread.
  template <class Fn>
  auto guard(Fn fn) const {
    return life_.guard(std::move(fn));
  }

  // --- windows ------------------------------------------------------------------
  // Creates and shows the window of (s, i) at its placement: `cue` (the
  // saved rectangle of the cue that shows it) over the item's material state
  // (item_window.h); the window of a picture opens already fitted to it. None
  // when the address is out of range, the item has no files, its main file is
  // not a regular file inside the room folder, or the host refuses the label
  // (one still exists). `record` (the item's overlay record, JSON) goes with
  // the window as its page data: a window made ahead hands it to its page
  // with the binding. It is asked for once the placement is noted, so that
  // its "has_size" (placed_with_size) is this window's.
  std::optional<std::string> ensure_overlay_window(size_t s, size_t i, const Placement& cue = {},
                                                   const std::function<std::string()>& record = {});
  // Position and size from the overrides, else from the material state; what
  // neither gives stays, and what the window already has is not set again.
  // Sizes below 2 become 1.
  void place_overlay(const std::string& label, size_t s, size_t i, std::optional<Pair> pos_override,
                     std::optional<Pair> size_override);
  // Whether the item's window has a size of its own: the placement it was
  // last made or placed with gave it one, or its material state holds one
  // (saved since). The page of a window without one fits it to the screen.
  // Takes this object's placement lock, then the main lock, one at a time.
  bool placed_with_size(size_t s, size_t i);
  // Shows a window made always on top (overlay_window_spec): a hidden one is
  // mapped above the others; one already shown is raised without focus, so
  // the window shown last lies above the other topmost windows.
  void show_overlay_window(const std::string& label);
  void set_window_topmost(const std::string& label);
  // Covers the primary monitor (physical pixels); nothing without a monitor.
  void cover_primary_monitor(const std::string& label);

  // After a room load: creates the windows of the visible items of enabled
  // sections and answers the labels of those made; the addresses whose window
  // could not be made (an old window of the same label still closing) are
  // retried once on a later turn of the main thread's event loop.
  std::vector<std::string> create_visible_overlays();
  // Closes every "overlay-" window; the others stay.
  void close_overlay_windows();

  // The sweep: a window seen hidden by a sweep is closed by the first sweep
  // 180 s or more after that one; seen visible (or unreadable), it is
  // forgotten. Main thread.
  void overlay_idle_sweep();
  // Schedules the sweep every 60 s for the rest of the run; each tick posts
  // overlay_idle_sweep to the main thread. Start-up calls it once.
  void start_idle_sweep();

  // Outer position and inner size divided by the scale factor, rounded
  // (halves away from zero), saturated.
  std::optional<Rect> window_logical_rect(const std::string& label);
  // The first index of `items` whose window exists and can be measured.
  std::optional<std::pair<size_t, Rect>> find_overlay_window_rect(size_t s, const std::vector<size_t>& items);

  // --- animation ----------------------------------------------------------------------
  // Glides the window to `target` over `dur_ms` in `frames` scheduled frames
  // (ease-out cubic). Within a pixel already: placed at once. Either way a new
  // generation starts, so older animations stop at their next frame and a
  // frame already posted checks the generation again before it moves anything.
  void overlay_animate(const std::string& label, Rect target, uint64_t dur_ms, uint32_t frames);
  // Cancels any running animation of the window and places it now.
  void overlay_place_now(const std::string& label, Rect r);
  uint64_t animation_generation(const std::string& label);
  void overlay_fly_in_on_main(const std::string& label, const std::string& anchor, uint64_t dur_ms);
  void overlay_fly_out_on_main(const std::string& label, const std::string& anchor, uint64_t dur_ms);

  // --- layouts ------------------------------------------------------------------------
  // Moves the section's visible windows to their rectangles for the current
  // combination of visible items: those in `shown_now` jump, the others glide
  // (200 ms, 12 frames).
  void rearrange_section(size_t s, const std::vector<ItemAddress>& shown_now);
  // Body of `set_item_geometry`: stores (x, y, w, h) for the item and the
  // measured rectangles of its visible siblings under the section's
  // combination key, unless the combination changed while measuring (then
  // nothing is stored and the answer is ok). The material-state file is
  // written before the answer (under the main lock, after the writer's
  // earlier posts); when it cannot be, the layouts in memory are put back and
  // the answer is "设置无法保存：…".
  // A save that lands after its window was hidden (the page saves a resize
  // a moment after it, the hide came first) belongs to the show it was made
  // in: it is stored, for the item alone, under the combination the item was
  // last shown in (note_shown_combos), never under the section's present one.
  // `still_meant` (optional) runs under the main lock before anything is
  // stored and must not take it: false stores nothing and answers ok.
  Status save_item_geometry(size_t s, size_t i, int32_t x, int32_t y, int32_t w, int32_t h,
                            const std::function<bool()>& still_meant = {});
  // Notes, for every visible window of the room, the combination key its
  // section shows it in now; a window keeps its note through a hide until it
  // is shown again. The engine calls it after every change of the visible
  // items (with each material-state save). Takes the main lock.
  void note_shown_combos();

 private:
  struct Frame;
  uint64_t bump_generation(const std::string& label);
  void run_frame(std::shared_ptr<const Frame> job, uint32_t k);
  void set_logical_rect(const std::string& label, double x, double y, double w, double h);
  // The primary monitor's available area (its whole area where the host
  // knows no other), logical pixels; none without a monitor.
  std::optional<RectF> primary_available_area();
  std::optional<RectF> monitor_for(const std::string& label);

  host::Host& host_;
  AppState& state_;
  Scheduler& scheduler_;

  std::mutex hidden_mu_;
  std::map<std::string, Scheduler::Clock::time_point> hidden_since_;

  // Per overlay label: the item's state key and the combination it was last
  // shown in. Under the AppState main lock.
  struct ShownCombo {
    std::string item_key;
    std::string combo;
  };
  std::map<std::string, ShownCombo> shown_combos_;

  // Per overlay label: whether the window's last placement had a size
  // (placed_with_size). Behind its own lock, taken alone.
  std::mutex placed_mu_;
  std::map<std::string, bool> placed_sized_;

  std::mutex generation_mu_;
  std::map<std::string, uint64_t> animation_generations_;

  // Guards the sweep ticks, animation frames and posts; the last member, so
  // it ends (waiting for a closure that runs) before anything else goes.
  Lifetime life_;
};

}  // namespace velmora::overlay
