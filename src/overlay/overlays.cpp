/*
 * Makes, places, animates and closes the overlay windows of a room's items, and saves their
 * rectangles. Room data is copied out under the main lock and the host is called after its
 * release. Saved rectangles are in logical pixels and are multiplied by the window's scale on the
 * way to the host, divided by it on the way back. An animation is a chain of scheduled frames that
 * ends when its label's generation number moves on. Layout saves read the sibling windows back and
 * store their rectangles under the section's combination key.
 */
#include "overlay/overlays.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "ffprobe/media_kinds.h"
#include "lib/log.h"
#include "room/material_state_file.h"
#include "room/state_file_writer.h"
#include "overlay/layouts.h"
#include "state/app_state.h"
#include "state/main_thread.h"

namespace velmora::overlay {

namespace fs = std::filesystem;

// The label holds positions, not names: once sections or items are reordered, the same label
// stands for another item.
std::string overlay_label(size_t s, size_t i) {
  return std::string(kOverlayPrefix) + std::to_string(s) + "-" + std::to_string(i);
}

host::WindowSpec overlay_window_spec() {
  host::WindowSpec spec;
  spec.url = std::string(kSpareOverlayUrl);
  spec.title = "Velmora";
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  // Small: a window made ahead grows to its item when bound; one made larger
  // and shrunk keeps its larger drawing surfaces (about 2 MB per window).
  spec.width = kSpareOverlaySize;
  spec.height = kSpareOverlaySize;
  spec.focus = false;  // never takes the keyboard from the streaming software
  return spec;
}

// Counts the opening sizes of the enabled items that have no window yet and takes the most
// frequent, on a tie the one of smaller area. The area limit is applied to that winner alone, with
// no second choice: if most items open at 1920 x 1080, the answer is the kSpareOverlaySize square.
// Items without a saved size count as 360 x 360, which is just within the limit.
LogicalSize spare_window_size(host::Host& host, AppState& state) {
  const std::vector<std::string> labels = host.window_labels();
  const std::set<std::string> open(labels.begin(), labels.end());
  std::map<std::pair<double, double>, size_t> counts;
  {
    auto lock = state.lock_main();
    const auto& sections = state.room.sections;
    for (size_t s = 0; s < sections.size(); ++s) {
      const Section& sec = sections[s];
      if (!sec.enabled) continue;
      for (size_t i = 0; i < sec.items.size(); ++i) {
        const Item& item = sec.items[i];
        if (!item.enabled || item.files.empty() || ffprobe::is_open_file(item.files.front())) continue;
        // An item whose window is open needs no spare, so its size has no vote.
        if (open.contains(overlay_label(s, i))) continue;
        auto it = state.material_states.find(item_state_key(sec, item));
        const LogicalSize size =
            opening_size(it != state.material_states.end() ? it->second.size : std::optional<Pair>());
        ++counts[{size.width, size.height}];
      }
    }
  }
  const LogicalSize none{kSpareOverlaySize, kSpareOverlaySize};
  std::optional<LogicalSize> best;
  size_t best_count = 0;
  for (const auto& [size, count] : counts) {
    const LogicalSize candidate{size.first, size.second};
    const bool more = count > best_count;
    const bool smaller = count == best_count && best &&
                         candidate.width * candidate.height < best->width * best->height;
    if (more || smaller) {
      best = candidate;
      best_count = count;
    }
  }
  if (!best || best->width * best->height > kDefaultOverlaySize * kDefaultOverlaySize) return none;
  return *best;
}

host::WindowSpec screen_layer_window_spec(std::string label, std::string url, std::string title) {
  host::WindowSpec spec = overlay_window_spec();
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = std::move(title);
  spec.width = 1920;
  spec.height = 1080;
  return spec;
}

namespace {

// Takes one leading plus sign and then digits alone: "+3" gives 3, while "", "++3" and "3a" give
// none. A number too large for size_t is refused by from_chars rather than wrapped.
std::optional<size_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  size_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Converting a double outside the integer's range is undefined in C++, so the bounds are tested
// before the cast. NaN fails both comparisons and has to be caught first. The cast cuts towards
// zero; callers that want the nearest pixel round beforehand.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

// Splits at the first dash: the prefix followed by "2-5" gives section 2, item 5, while "2-5-1" is
// refused because "5-1" is not a number. The indexes are not checked against the room; that is
// left to the caller.
std::optional<ItemAddress> parse_overlay_label(std::string_view label) {
  if (!label.starts_with(kOverlayPrefix)) return std::nullopt;
  std::string_view rest = label.substr(kOverlayPrefix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto s = parse_unsigned(rest.substr(0, dash));
  auto i = parse_unsigned(rest.substr(dash + 1));
  if (!s || !i) return std::nullopt;
  return ItemAddress{*s, *i};
}

bool is_overlay_label(std::string_view label) { return label.starts_with(kOverlayPrefix); }

bool is_overlay_page(std::string_view url) { return url.starts_with(kOverlayUrlPrefix) || url == kSpareOverlayUrl; }

// Gives the place just outside the monitor `m` on the anchor's side, with the window's size kept.
// For a 400 x 300 window at (100, 200) on a 1920 x 1080 monitor at the origin, "left" gives (-400,
// 200) and "br" gives (1920, 1080). An anchor not listed leaves the window where it is.
Rect fly_offscreen_point(std::string_view anchor, RectF m, Rect w) {
  double x = w.x, y = w.y;
  const double left = m.x - w.width, right = m.x + m.width, top = m.y - w.height, bottom = m.y + m.height;
  if (anchor == "top") y = top;
  else if (anchor == "bottom") y = bottom;
  else if (anchor == "left") x = left;
  else if (anchor == "right") x = right;
  else if (anchor == "tl") x = left, y = top;
  else if (anchor == "tr") x = right, y = top;
  else if (anchor == "bl") x = left, y = bottom;
  else if (anchor == "br") x = right, y = bottom;
  return {saturate_i32(x), saturate_i32(y), w.width, w.height};
}

// One frame per 16 ms, but at least 8 so that a short flight still moves in steps: 500 ms gives 31
// frames, 100 ms gives 8 rather than 6.
uint32_t fly_frame_count(uint64_t dur_ms) {
  uint32_t n = static_cast<uint32_t>(dur_ms / 16);
  return std::max<uint32_t>(n, 8);
}

void save_material_states(AppState& state) {
  // A snapshot under the main lock (consistent, posts in order; one pass over
  // the map, no text), rendered and written by the state-file writer's thread:
  // a cue pays neither the text nor the disk.
  auto lock = state.lock_main();
  // While set_workspace moves the rooms, a post would land in the old room
  // folder after it was copied (and be lost with it): the move writes it when
  // it is over (AppState::material_states_owed).
  if (state.workspace_moving) {
    state.material_states_owed = true;
    return;
  }
  room::post_state_json(state.config.workspace, state.config.current_room, state.material_states);
}

Overlays::Overlays(host::Host& host, AppState& state, Scheduler& scheduler)
    : host_(host), state_(state), scheduler_(scheduler) {}

// --- windows ------------------------------------------------------------------------

std::optional<std::string> Overlays::ensure_overlay_window(size_t s, size_t i, const Placement& cue,
                                                           const std::function<std::string()>& record) {
  // Everything needed from the room is copied into these locals, because the room may change as
  // soon as the lock is released. The file check, the reading of the picture and the making of the
  // window then run without holding up other users of the state.
  std::optional<fs::path> file, picture_file;
  Placement stored;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s >= sections.size() || i >= sections[s].items.size() || sections[s].items[i].files.empty())
      return std::nullopt;
    const Section& sec = sections[s];
    const Item& item = sec.items[i];
    file = item_file_path(state_.config.workspace, state_.config.current_room, sec, item.files.front());
    picture_file = drawn_picture(state_.config.workspace, state_.config.current_room, sec, item);
    auto it = state_.material_states.find(item_state_key(sec, item));
    if (it != state_.material_states.end()) stored = {it->second.pos, it->second.size};
  }
  std::error_code ec;
  // With the error code given, a path that cannot be examined counts as no file instead of
  // throwing. Without a regular file no window is made.
  if (!file || !fs::is_regular_file(*file, ec)) return std::nullopt;

  const Placement placement = placement_over(cue, stored);
  const std::string label = overlay_label(s, i);
  host::WindowSpec spec = overlay_window_spec();
  spec.label = label;
  spec.url = std::string(kOverlayUrlPrefix) + "s=" + std::to_string(s) + "&i=" + std::to_string(i);
  std::optional<PictureSize> picture;
  if (picture_file) picture = read_picture_size(*picture_file);
  // The monitor is asked for only when there is a picture, since place_item_window_spec uses the
  // area for nothing else.
  place_item_window_spec(spec, placement, picture, picture ? primary_available_area() : std::nullopt);
  {
    std::lock_guard lock(placed_mu_);
    placed_sized_[label] = placement.size.has_value();  // before the record that tells the page
  }
  // Called with neither the main lock nor placed_mu_ held by this method, so the record may use
  // methods that take them, such as placed_with_size.
  if (record) spec.page_data = record();
  if (!host_.create_window(spec)) return std::nullopt;
  show_overlay_window(label);
  return label;
}

// Yes from either source is enough. A false flag does not settle the answer: a window made without
// a size may have had one saved since, and the material state then says so. The two locks are
// taken one after the other, not nested, so no lock order arises between them.
bool Overlays::placed_with_size(size_t s, size_t i) {
  {
    std::lock_guard lock(placed_mu_);
    if (auto it = placed_sized_.find(overlay_label(s, i)); it != placed_sized_.end() && it->second) return true;
  }
  auto lock = state_.lock_main();
  const auto& sections = state_.room.sections;
  if (s >= sections.size() || i >= sections[s].items.size()) return false;
  auto it = state_.material_states.find(item_state_key(sections[s], sections[s].items[i]));
  return it != state_.material_states.end() && it->second.size.has_value();
}

// Uses the first monitor the host lists. Position and size come from the same source, the work
// area if both its sides are known, else the whole monitor, so the two are not mixed. The result
// is logical: a work area of 3840 x 2080 at scale 2 gives 1920 x 1040.
std::optional<RectF> Overlays::primary_available_area() {
  const auto monitors = host_.monitors();
  if (monitors.empty()) return std::nullopt;
  const host::MonitorRect& m = monitors.front();
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
  const bool known = m.work_size.width > 0 && m.work_size.height > 0;
  const host::PhysicalPosition p = known ? m.work_position : m.position;
  const host::PhysicalSize z = known ? m.work_size : m.size;
  if (z.width == 0 || z.height == 0) return std::nullopt;
  return RectF{p.x / scale, p.y / scale, z.width / scale, z.height / scale};
}

// Takes logical pixels and sets physical ones: at scale 1.5, x = 100 becomes 150. A window whose
// scale cannot be read is treated as scale 1.
void Overlays::set_logical_rect(const std::string& label, double x, double y, double w, double h) {
  double scale = host_.scale_factor(label).value_or(1.0);
  (void)host_.set_outer_position(label, {saturate_i32(std::round(x * scale)), saturate_i32(std::round(y * scale))});
  (void)host_.set_inner_size(label, {saturate_u32(std::round(w * scale)), saturate_u32(std::round(h * scale))});
}

// Position and size are settled separately: an override wins, else the saved value holds, and what
// neither gives is left as the window has it. An address outside the room still works with the
// overrides alone.
void Overlays::place_overlay(const std::string& label, size_t s, size_t i, std::optional<Pair> pos_override,
                             std::optional<Pair> size_override) {
  std::optional<Pair> pos, size;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s < sections.size() && i < sections[s].items.size()) {
      auto it = state_.material_states.find(item_state_key(sections[s], sections[s].items[i]));
      if (it != state_.material_states.end()) {
        pos = it->second.pos;
        size = it->second.size;
      }
    }
  }
  if (pos_override) pos = pos_override;
  if (size_override) size = size_override;
  // The flag is set here but not cleared: a placement that brings only a position leaves the
  // window its size, so an earlier yes remains true.
  if (size) {
    std::lock_guard lock(placed_mu_);
    placed_sized_[label] = true;
  }
  if (!pos && !size) return;
  double scale = host_.scale_factor(label).value_or(1.0);
  // What already holds is not set again (a reused window usually stands where it stood).
  if (pos) {
    const host::PhysicalPosition want{saturate_i32(std::round(pos->first * scale)),
                                      saturate_i32(std::round(pos->second * scale))};
    // Compared in physical pixels after rounding, the unit the host reports, so that rounding
    // alone does not cause a move. If the present position cannot be read, the wanted one is set.
    auto now = host_.outer_position(label);
    if (!now || now->x != want.x || now->y != want.y) (void)host_.set_outer_position(label, want);
  }
  if (size) {
    // Zero and negative sizes become 1, the same lower limit that opening_size applies to a new
    // window.
    int32_t w = size->first < 2 ? 1 : size->first;
    int32_t h = size->second < 2 ? 1 : size->second;
    const host::PhysicalSize want{saturate_u32(std::round(w * scale)), saturate_u32(std::round(h * scale))};
    auto now = host_.inner_size(label);
    if (!now || now->width != want.width || now->height != want.height) (void)host_.set_inner_size(label, want);
  }
}

void Overlays::show_overlay_window(const std::string& label) {
  // Overlay windows are made always on top and nothing turns that off; a
  // hidden window is mapped on top of the others, so only one that was up
  // already needs raising above the rest.
  const bool was_visible = host_.is_visible(label).value_or(true);
  (void)host_.show_window(label);
  // A window whose visibility could not be read counts as visible here: one raise too many is
  // better than an overlay left beneath other windows.
  if (was_visible) set_window_topmost(label);
}

void Overlays::set_window_topmost(const std::string& label) { (void)host_.raise_without_focus(label); }

// The monitor's rectangle is already in physical pixels and goes to the host unscaled. It is the
// full monitor, not the work area, so the window also covers the space of a taskbar.
void Overlays::cover_primary_monitor(const std::string& label) {
  auto monitors = host_.monitors();
  if (monitors.empty()) return;
  const auto& m = monitors.front();
  (void)host_.set_outer_position(label, m.position);
  (void)host_.set_inner_size(label, m.size);
}

// Collects the addresses first and makes the windows after the lock is released, as
// ensure_overlay_window takes the main lock itself. What fails is tried once more from the main
// queue. The returned labels are those of the first round; a window made by the retry is not among
// them.
std::vector<std::string> Overlays::create_visible_overlays() {
  std::vector<ItemAddress> visible;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    for (size_t s = 0; s < sections.size(); ++s) {
      if (!sections[s].enabled) continue;
      for (size_t i = 0; i < sections[s].items.size(); ++i) {
        if (!sections[s].items[i].enabled) continue;
        auto it = state_.material_states.find(item_state_key(sections[s], sections[s].items[i]));
        if (it != state_.material_states.end() && it->second.visible) visible.emplace_back(s, i);
      }
    }
  }
  std::vector<ItemAddress> failed;
  std::vector<std::string> made;
  for (auto [s, i] : visible) {
    if (auto label = ensure_overlay_window(s, i)) made.push_back(std::move(*label));
    else failed.emplace_back(s, i);
  }
  if (failed.empty()) return made;
  // Queued, not run inline: on the main thread an inline retry would run while
  // the old windows of the same labels are still closing and fail again.
  (void)host_.queue_on_main(life_.guard([this, failed] {
    for (auto [s, i] : failed) (void)ensure_overlay_window(s, i);
  }));
  return made;
}

// Goes by the labels of the open windows, not by the room, so a window whose item has since left
// the room is closed too.
void Overlays::close_overlay_windows() {
  for (const std::string& label : host_.window_labels())
    if (is_overlay_label(label)) (void)host_.close_window(label);
}

// Closes overlay windows that have stayed hidden for kSweepIdleClose. Time counts from the first
// sweep that finds a window hidden, not from the hide itself, so the real wait can be longer by
// about a sweep interval. The host is asked before hidden_mu_ is taken and the windows are closed
// after it is released.
void Overlays::overlay_idle_sweep() {
  const auto now = scheduler_.now();
  std::vector<std::pair<std::string, std::optional<bool>>> seen;
  for (const std::string& label : host_.window_labels()) {
    if (!is_overlay_label(label)) continue;
    auto v = host_.is_visible(label);
    seen.emplace_back(label, v ? std::optional<bool>(*v) : std::nullopt);
  }
  std::vector<std::string> to_close;
  {
    std::lock_guard lock(hidden_mu_);
    for (const auto& [label, visible] : seen) {
      // Seen visible, or not readable, the window loses its start time, and the count begins anew
      // at the next sweep that finds it hidden.
      if (!visible || *visible) {
        hidden_since_.erase(label);
        continue;
      }
      // emplace keeps a time that is already there, so it->second is when the window was first
      // found hidden; for a new entry the difference is zero.
      auto [it, inserted] = hidden_since_.emplace(label, now);
      if (now - it->second >= kSweepIdleClose) {
        to_close.push_back(label);
        hidden_since_.erase(it);
      }
    }
  }
  for (const auto& label : to_close) (void)host_.close_window(label);
}

// Each run posts one sweep to the main thread and then schedules the next, without waiting for the
// sweep to finish. One call keeps the chain going; a second call would start another chain beside
// it.
void Overlays::start_idle_sweep() {
  (void)scheduler_.schedule_after(kSweepInterval, life_.guard([this] {
    (void)state::run_on_main_thread(host_, life_.guard([this] { overlay_idle_sweep(); }));
    start_idle_sweep();
  }));
}

// The reverse of set_logical_rect: a width of 540 physical pixels at scale 1.5 gives 360. The test
// is written as !(scale > 0) so that NaN is replaced as well as zero and negative values, before
// anything is divided by it.
std::optional<Rect> Overlays::window_logical_rect(const std::string& label) {
  if (!host_.window_exists(label)) return std::nullopt;
  double scale = host_.scale_factor(label).value_or(1.0);
  if (!(scale > 0)) scale = 1.0;
  auto pos = host_.outer_position(label);
  auto size = host_.inner_size(label);
  if (!pos || !size) return std::nullopt;
  auto conv = [scale](double v) { return saturate_i32(std::round(v / scale)); };
  return Rect{conv(pos->x), conv(pos->y), conv(size->width), conv(size->height)};
}

// The order of `items` decides: the first one with a readable window wins. A hidden window counts
// as well, since visibility is not asked.
std::optional<std::pair<size_t, Rect>> Overlays::find_overlay_window_rect(size_t s, const std::vector<size_t>& items) {
  for (size_t i : items)
    if (auto r = window_logical_rect(overlay_label(s, i))) return std::pair{i, *r};
  return std::nullopt;
}

// --- animation -------------------------------------------------------------------------

struct Overlays::Frame {
  std::string label;
  // The label's generation when the animation began. run_frame gives up as soon as the label's
  // current number differs.
  uint64_t generation;
  uint64_t dur_ms;
  uint32_t frames;
  // Logical pixels. The start keeps its fractions, so the first steps do not jump to a whole
  // pixel.
  RectF start, target;
};

// The first bump of a label gives 1, which keeps it apart from the 0 that animation_generation
// reports for a label not seen before. Numbers only rise, so an outdated animation does not become
// current again.
uint64_t Overlays::bump_generation(const std::string& label) {
  std::lock_guard lock(generation_mu_);
  return ++animation_generations_[label];
}

uint64_t Overlays::animation_generation(const std::string& label) {
  std::lock_guard lock(generation_mu_);
  auto it = animation_generations_.find(label);
  return it == animation_generations_.end() ? 0 : it->second;
}

// Glides a window from where it stands now to `target`. The start is read from the host, so a
// glide that interrupts another goes on from the place reached; a part that cannot be read starts
// at its target value and does not move.
void Overlays::overlay_animate(const std::string& label, Rect target, uint64_t dur_ms, uint32_t frames) {
  if (!host_.window_exists(label)) return;
  double scale = host_.scale_factor(label).value_or(1.0);
  if (!(scale > 0)) scale = 1.0;
  RectF to{double(target.x), double(target.y), double(target.width), double(target.height)};
  RectF from = to;
  if (auto p = host_.outer_position(label)) from.x = p->x / scale, from.y = p->y / scale;
  if (auto z = host_.inner_size(label)) from.width = z->width / scale, from.height = z->height / scale;
  if (std::abs(from.x - to.x) < 1 && std::abs(from.y - to.y) < 1 && std::abs(from.width - to.width) < 1 &&
      std::abs(from.height - to.height) < 1) {
    // A new generation here too: an older animation still in flight must not
    // move the window on from where this call put it.
    (void)bump_generation(label);
    set_logical_rect(label, to.x, to.y, std::max(1.0, to.width), std::max(1.0, to.height));
    return;
  }
  // The generation is raised before the check for zero frames, so a call with no frames still
  // stops a running animation and leaves the window where it is.
  auto job = std::make_shared<const Frame>(Frame{label, bump_generation(label), dur_ms, frames, from, to});
  if (frames == 0) return;
  // Whole milliseconds and at least 1: 500 ms in 31 frames gives steps of 16 ms. The chain starts
  // at frame 1, because frame 0 would be the place where the window already stands.
  auto step = std::chrono::milliseconds(std::max<uint64_t>(dur_ms / frames, 1));
  (void)scheduler_.schedule_after(step, life_.guard([this, job] { run_frame(job, 1); }));
}

// Runs frame k, counted from 1 to `frames`, then schedules the next one. The generation is checked
// here to end the chain and once more on the main thread, as time passes between the two.
void Overlays::run_frame(std::shared_ptr<const Frame> job, uint32_t k) {
  if (animation_generation(job->label) != job->generation) return;
  const double t = double(k) / job->frames;
  // Fast at first and slow towards the end: halfway through, t = 0.5 gives e = 0.875, so a move
  // from 0 to 400 is already at 350. The last frame has t = 1 and e = 1 and lands on the target.
  const double e = 1 - std::pow(1 - t, 3);
  auto lerp = [e](double a, double b) { return a + (b - a) * e; };
  const double x = lerp(job->start.x, job->target.x), y = lerp(job->start.y, job->target.y);
  const double w = std::max(1.0, lerp(job->start.width, job->target.width));
  const double h = std::max(1.0, lerp(job->start.height, job->target.height));
  (void)state::run_on_main_thread(host_, life_.guard([this, job, x, y, w, h] {
    // A placement or a newer animation may have started since this frame was posted.
    if (animation_generation(job->label) != job->generation) return;
    if (host_.window_exists(job->label)) set_logical_rect(job->label, x, y, w, h);
  }));
  if (k >= job->frames) return;
  auto step = std::chrono::milliseconds(std::max<uint64_t>(job->dur_ms / job->frames, 1));
  (void)scheduler_.schedule_after(step, life_.guard([this, job, k] { run_frame(job, k + 1); }));
}

// The generation is raised before the move. The other way round, a frame of the old animation
// could still pass its check after the move and pull the window away again.
void Overlays::overlay_place_now(const std::string& label, Rect r) {
  (void)bump_generation(label);
  if (!host_.window_exists(label)) return;
  set_logical_rect(label, r.x, r.y, r.width < 2 ? 1 : r.width, r.height < 2 ? 1 : r.height);
}

// Picks the monitor that holds the window's centre, and the first one listed when none does or the
// window cannot be read. The search is in physical pixels, with right and bottom edges excluded:
// of two 1920 wide monitors side by side, a centre at x = 1920 belongs to the second. The result
// is divided by the window's own scale to match window_logical_rect.
std::optional<RectF> Overlays::monitor_for(const std::string& label) {
  double scale = host_.scale_factor(label).value_or(1.0);
  if (!(scale > 0)) scale = 1.0;
  auto monitors = host_.monitors();
  if (monitors.empty()) return std::nullopt;
  const host::MonitorRect* chosen = &monitors.front();
  auto pos = host_.outer_position(label);
  auto size = host_.inner_size(label);
  if (pos && size) {
    const double cx = pos->x + size->width / 2.0, cy = pos->y + size->height / 2.0;
    for (const auto& m : monitors)
      if (cx >= m.position.x && cx < m.position.x + double(m.size.width) && cy >= m.position.y &&
          cy < m.position.y + double(m.size.height)) {
        chosen = &m;
        break;
      }
  }
  return RectF{chosen->position.x / scale, chosen->position.y / scale, chosen->size.width / scale,
               chosen->size.height / scale};
}

// The window's present rectangle is where the flight ends, so it is read before the window is
// moved out. overlay_animate takes its start from the window, which is why the placing comes
// before it. For "origin" and "center" nothing is moved here.
void Overlays::overlay_fly_in_on_main(const std::string& label, const std::string& anchor, uint64_t dur_ms) {
  if (anchor == "origin" || anchor == "center") return;
  auto rect = window_logical_rect(label);
  if (!rect) return;
  RectF monitor = monitor_for(label).value_or(RectF{0, 0, 1920, 1080});
  overlay_place_now(label, fly_offscreen_point(anchor, monitor, *rect));
  overlay_animate(label, *rect, dur_ms, fly_frame_count(dur_ms));
}

// Ends with the window beyond the monitor's edge and still shown; hiding it is left to the caller.
// The material state is not touched, so the saved place remains for the next show.
void Overlays::overlay_fly_out_on_main(const std::string& label, const std::string& anchor, uint64_t dur_ms) {
  if (anchor == "origin" || anchor == "center") return;
  auto rect = window_logical_rect(label);
  if (!rect) return;
  RectF monitor = monitor_for(label).value_or(RectF{0, 0, 1920, 1080});
  overlay_animate(label, fly_offscreen_point(anchor, monitor, *rect), dur_ms, fly_frame_count(dur_ms));
}

// --- layouts --------------------------------------------------------------------------

void Overlays::rearrange_section(size_t s, const std::vector<ItemAddress>& shown_now) {
  struct Target {
    size_t item;
    Rect rect;
    bool now;
  };
  std::vector<Target> targets;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    std::string key = section_combo_key(sections, state_.material_states, s);
    if (key.empty() || s >= sections.size()) return;
    const Section& sec = sections[s];
    for (size_t i = 0; i < sec.items.size(); ++i) {
      const Item& item = sec.items[i];
      if (item.files.empty() || ffprobe::is_audio_file(item.files.front()) || ffprobe::is_open_file(item.files.front())) continue;
      auto it = state_.material_states.find(item_state_key(sec, item));
      if (it == state_.material_states.end() || !it->second.visible) continue;
      auto l = it->second.layouts.find(key);
      if (l == it->second.layouts.end()) continue;
      bool now = std::find(shown_now.begin(), shown_now.end(), ItemAddress{s, i}) != shown_now.end();
      targets.push_back({i, {l->second[0], l->second[1], l->second[2], l->second[3]}, now});
    }
    log_line("[velmora] rearrange_section si=" + std::to_string(s) + " combo=[" + key +
             "] targets=" + std::to_string(targets.size()) + " items");
  }
  for (const auto& t : targets) {
    const std::string label = overlay_label(s, t.item);
    if (t.now) overlay_place_now(label, t.rect);
    else overlay_animate(label, t.rect, kLayoutGlideMs, kLayoutGlideFrames);
  }
}

// Remembers for each item now visible the combination it is shown in. Entries of hidden items are
// left alone, which is what lets save_item_geometry file a late save correctly, so this has to run
// while the items are still visible.
void Overlays::note_shown_combos() {
  auto lock = state_.lock_main();
  const auto& sections = state_.room.sections;
  for (size_t s = 0; s < sections.size(); ++s) {
    const std::vector<size_t> shown = section_items(sections, state_.material_states, s);
    if (shown.empty()) continue;
    const std::string combo = section_combo_key(sections, state_.material_states, s);
    // The item key is kept beside the combination because the label holds only indexes and may
    // stand for another item later.
    for (size_t i : shown) shown_combos_[overlay_label(s, i)] = {item_state_key(sections[s], sections[s].items[i]), combo};
  }
}

// Works in two passes under the main lock. The first notes the combination and the siblings; their
// windows are then read without the lock; the second checks that the combination still holds
// before storing. A save that is dropped returns ok as well, so ok does not prove that something
// was written.
Status Overlays::save_item_geometry(size_t s, size_t i, int32_t x, int32_t y, int32_t w, int32_t h,
                                    const std::function<bool()>& still_meant) {
  const std::string label = overlay_label(s, i);
  // The combination the save belongs to: the section's present one while the
  // item is visible; once it is hidden, the one it was last shown in (the
  // hide came before the save), for the item alone.
  auto combo_of = [&](bool& hidden) {
    // Reads the room and shown_combos_, so it is called with the main lock held.
    const auto& sections = state_.room.sections;
    hidden = false;
    const std::vector<size_t> shown = section_items(sections, state_.material_states, s);
    if (std::find(shown.begin(), shown.end(), i) == shown.end() && s < sections.size() &&
        i < sections[s].items.size()) {
      auto noted = shown_combos_.find(label);
      if (noted != shown_combos_.end() && noted->second.item_key == item_state_key(sections[s], sections[s].items[i])) {
        hidden = true;
        return noted->second.combo;
      }
    }
    return section_combo_key(sections, state_.material_states, s);
  };
  std::string k1;
  bool hidden1 = false;
  std::vector<size_t> siblings;
  {
    auto lock = state_.lock_main();
    k1 = combo_of(hidden1);
    // For a hidden item the siblings are left out: their windows now stand as another combination
    // has them, and saving them under the old key would spoil that layout.
    if (!hidden1) siblings = section_items(state_.room.sections, state_.material_states, s);
  }
  std::erase(siblings, i);
  std::vector<std::pair<size_t, Rect>> extras;
  for (size_t n = 0; n < siblings.size(); ++n)
    if (auto r = window_logical_rect(overlay_label(s, siblings[n]))) extras.emplace_back(siblings[n], *r);
  // Held until the return, the disk write included, so that no other change comes between storing,
  // writing and putting back.
  auto lock = state_.lock_main();
  if (still_meant && !still_meant()) return ok();
  const auto& sections = state_.room.sections;
  bool hidden2 = false;
  std::string k2 = combo_of(hidden2);
  const std::string si = std::to_string(s), ii = std::to_string(i);
  // The siblings' rectangles were read between the two locks. If an item appeared or went in that
  // time, they may belong to either combination, and nothing is stored.
  if (k2 != k1 || hidden2 != hidden1) {
    log_line("[velmora] set_item_geometry RACE_REJECTED si=" + si + " ii=" + ii + ": combo 从 [" + k1 + "] 变 [" +
             k2 + "], 放弃写入");
    return ok();
  }
  log_line("[velmora] set_item_geometry SAVE si=" + si + " ii=" + ii + " combo=[" + k1 + "] geom=[" +
           std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h) +
           "] extras=" + std::to_string(extras.size()) + (hidden1 ? " (shown in, now hidden)" : ""));
  // The entries as they were: put back when the file cannot be written.
  std::vector<std::pair<std::string, std::optional<MaterialState>>> before;
  auto store = [&](size_t item, const std::array<int32_t, 4>& rect) {
    if (s >= sections.size() || item >= sections[s].items.size()) return;
    const std::string key = room::item_key_at(sections, s, item);
    auto found = state_.material_states.find(key);
    before.emplace_back(key, found == state_.material_states.end() ? std::nullopt
                                                                   : std::optional<MaterialState>(found->second));
    set_layout_geometry(state_.material_states[key], k1, rect);
  };
  store(i, {x, y, w, h});
  for (const auto& [item, r] : extras) store(item, {r.x, r.y, r.width, r.height});
  // Written at once, not posted: the answer says whether the layout is on disk.
  if (Status written = room::write_state_json(state_.config.workspace, state_.config.current_room,
                                              state_.material_states);
      !written) {
    // Undone from last to first because two items can share a key. The second entry then holds the
    // value already changed by the first, and going backwards the oldest value is put back last.
    // An entry without a value did not exist before and is erased.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (it->second) state_.material_states[it->first] = std::move(*it->second);
      else state_.material_states.erase(it->first);
    }
    return fail("设置无法保存：" + written.error());
  }
  return ok();
}

}  // namespace velmora::overlay
