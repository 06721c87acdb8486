// Auto-play: one item of a section at a time, timed by the room's cycle or by
// its media end, advancing into the next section, looping, or rotating the
// takes at the end of play.
//
// Every operation decides under the cursor lock, releases it, and only then
// shows windows, posts, steps or broadcasts: the broadcast reads the cursor,
// and a post made on the main thread runs at once.
#include <chrono>

#include "controller/engine.h"
#include "ffmpeg/provision.h"
#include "ffprobe/media_kinds.h"
#include "lib/task_pool.h"
#include "overlay/layouts.h"
#include "room/room_paths.h"
#include "state/app_state.h"
#include "state/main_thread.h"
#include "takes/takes.h"

namespace velmora::controller {

namespace fs = std::filesystem;
using overlay::overlay_label;

namespace {

// Finds the first enabled item of section `s` at or after `from`. Both indexes may lie past the
// end, so callers can pass `s + 1` or `i + 1` unchecked. With items on, off, on, a `from` of 1
// gives 2 and a `from` of 3 gives nothing; a disabled section gives nothing either.
std::optional<size_t> first_enabled_item(const std::vector<Section>& sections, size_t s, size_t from = 0) {
  if (s >= sections.size() || !sections[s].enabled) return std::nullopt;
  for (size_t i = from; i < sections[s].items.size(); ++i)
    if (sections[s].items[i].enabled) return i;
  return std::nullopt;
}

// Decides what ends an item: one with a video or audio file gets no cycle timer and moves on when
// its media end is reported, while any other item is timed.
bool has_media_file(const Item& item) {
  for (const auto& f : item.files)
    if (!f.empty() && (ffprobe::is_shown_video_file(f) || ffprobe::is_audio_file(f))) return true;
  return false;
}

}  // namespace

// --- posting --------------------------------------------------------------------------------

void Engine::post_autoplay_start(size_t section) {
  (void)state::run_on_main_thread(host_, life_.guard([this, section] { autoplay_start_on_main(section); }));
}
// A post made on the main thread runs before this returns, so the caller must not hold the cursor
// lock, which autoplay_stop takes itself.
void Engine::post_autoplay_stop(bool clear) {
  (void)state::run_on_main_thread(host_, life_.guard([this, clear] { autoplay_stop(clear); }));
}
void Engine::post_autoplay_pause(bool hard) {
  (void)state::run_on_main_thread(host_, life_.guard([this, hard] { autoplay_pause_on_main(hard); }));
}
void Engine::post_autoplay_resume() {
  (void)state::run_on_main_thread(host_, life_.guard([this] { autoplay_resume_on_main(); }));
}

// --- building blocks --------------------------------------------------------------------------

void Engine::mark_section_start() {
  const auto now = scheduler_.now();
  std::lock_guard lock(section_start_mu_);
  section_started_at_ = now;
}

// Puts one item on screen and takes every other overlay window off, then brings the visible flags
// in line. The others are paused first but leave only after the new item has been shown. The
// result is false when the window could not be shown, and callers then use the short step timer
// instead of the cycle.
bool Engine::show_exclusive(size_t s, size_t i) {
  ScreenChange change(*this);
  const std::string label = overlay_label(s, i);
  std::vector<std::string> other_labels;
  std::vector<ItemAddress> others;
  for (const std::string& other : host_.window_labels()) {
    if (!overlay::is_overlay_label(other) || other == label) continue;
    (void)host_.emit_to(other, "velmora://overlay-pause", kNull);
    other_labels.push_back(other);
    // A label that cannot be parsed back to an address still has its window paused and removed; it
    // just has no visible flag to clear.
    if (auto at = overlay::parse_overlay_label(other)) others.push_back(*at);
  }
  const bool shown = show_item(s, i);
  // The pictures before leave naming the next (ScreenChange): the host keeps
  // them until it is on screen, so a slideshow never leaves the screen empty
  // between two steps.
  for (const std::string& other : other_labels) leave(other, false);
  {
    // The lock was not held while windows changed, so the room may differ from when the labels
    // were read; each address is checked against the current sections before use.
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    for (auto [os, oi] : others) {
      if (os >= sections.size() || oi >= sections[os].items.size()) continue;
      // `find` is used so that clearing a flag does not create an entry for an item that has none;
      // the shown item below uses `[]` because it needs one.
      auto it = state_.material_states.find(overlay::item_state_key(sections[os], sections[os].items[oi]));
      if (it != state_.material_states.end()) it->second.visible = false;
    }
    // One whose window cannot be shown (its file gone) is not called shown.
    if (shown && s < sections.size() && i < sections[s].items.size())
      state_.material_states[overlay::item_state_key(sections[s], sections[s].items[i])].visible = true;
  }
  trigger_item(s, i);
  current_section_ = s;
  raise_pointer_overlay();
  return shown;
}

// Schedules the end of an item that has no media. `generation` ties the timer to this step: it is
// not cancelled when play moves on, but ignored when it fires.
void Engine::start_autoplay_timer(size_t s, size_t i, uint64_t generation) {
  int32_t secs = 0;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s >= sections.size() || i >= sections[s].items.size() || has_media_file(sections[s].items[i])) return;
    secs = state_.room_settings.autocycle_secs;
  }
  // Zero and negative settings become one second, so a timed item cannot be stepped past at once;
  // 2 and above are kept.
  if (secs < 2) secs = 1;
  (void)scheduler_.schedule_after(std::chrono::seconds(secs), life_.guard([this, generation] { autoplay_timer_fire(generation); }));
}

// An item whose window cannot be shown (its file gone) gives no end of its
// own and is not on air: auto-play steps past it after the shortest cycle of
// an item, as past a medium that fails on its page (not at once: a room whose
// every file went does not spin).
void Engine::start_unshown_step_timer(uint64_t generation) {
  (void)scheduler_.schedule_after(std::chrono::seconds(1),
                                  life_.guard([this, generation] { autoplay_timer_fire(generation); }));
}

// Drops timers that have been overtaken. If an item is paused at 4 s of a 10 s cycle and resumed
// at 6 s, the resume takes a new generation and a timer due at 16 s; the old one still fires at 10
// s but no longer matches.
void Engine::autoplay_timer_fire(uint64_t generation) {
  bool due = false;
  {
    std::lock_guard lock(cursor_mu_);
    due = cursor_.state != kAutoplayIdle && cursor_.generation == generation && !cursor_.paused;
  }
  if (due) (void)state::run_on_main_thread(host_, life_.guard([this] { autoplay_advance(); }));
}

// Moves a running auto-play to another item. The cursor gets its new address and generation before
// any window changes, so timers of the previous item are already stale, and the broadcast comes
// last to report the finished step. State and pause flags are left as they are.
void Engine::autoplay_step(size_t s, size_t i) {
  const uint64_t generation = autoplay_generation_.fetch_add(1);
  {
    std::lock_guard lock(cursor_mu_);
    cursor_.section = s;
    cursor_.item = i;
    cursor_.generation = generation;
  }
  if (show_exclusive(s, i)) start_autoplay_timer(s, i, generation);
  else start_unshown_step_timer(generation);
  mark_section_start();
  save_material_states();
  broadcast_state();
}

// Covers the follow-up of a step whose cursor and window were set elsewhere. `generation` has to
// be the one stored in the cursor, or the timer will be ignored when it fires.
void Engine::autoplay_step_started(size_t section, size_t item, uint64_t generation) {
  start_autoplay_timer(section, item, generation);
  probe_section_durations(section);
}

// Keeps the generation, so a timer already pending for this item counts again.
// autoplay_resume_after_insert below instead starts a full new cycle.
void Engine::autoplay_unpause() {
  std::lock_guard lock(cursor_mu_);
  if (cursor_.state != kAutoplayIdle) cursor_.paused = false;
}

void Engine::autoplay_resume_after_insert() {
  size_t s = 0, i = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(cursor_mu_);
    // Does nothing unless auto-play is held by a pause, so an item that is still running does not
    // have its cycle restarted.
    if (cursor_.state == kAutoplayIdle || !cursor_.paused) return;
    cursor_.paused = false;
    cursor_.generation = generation = autoplay_generation_.fetch_add(1);
    s = cursor_.section;
    i = cursor_.item;
  }
  start_autoplay_timer(s, i, generation);
}

// --- advance ------------------------------------------------------------------------------------

void Engine::autoplay_advance() {
  // One change: a step's or a take's pictures leave naming the item that follows.
  ScreenChange change(*this);
  std::optional<ItemAddress> next;
  bool rotate = false;
  {
    std::unique_lock cursor(cursor_mu_);
    // Checked again here because auto-play may have been stopped between the timer's check and
    // this call.
    if (cursor_.state == kAutoplayIdle) return;
    // The requested pause is used up here: the state returns to running, and `paused_at_end`
    // records that the item has finished, so that a resume moves on instead of replaying it.
    if (cursor_.state == kAutoplayPauseAtEnd) {
      cursor_.paused = true;
      cursor_.paused_at_end = true;
      cursor_.state = kAutoplayRunning;
      cursor.unlock();
      broadcast_state();
      return;
    }
    const size_t s = cursor_.section, i = cursor_.item;
    {
      // The one place that holds both locks: the cursor's first.
      auto lock = state_.lock_main();
      const auto& sections = state_.room.sections;
      const auto next_item = first_enabled_item(sections, s, i + 1);
      const bool carry_on = s + 1 < sections.size() && sections[s].auto_advance && sections[s + 1].auto_play;
      const auto next_section_item = first_enabled_item(sections, s + 1);
      const auto loop_item = state_.room_settings.slideshow_loop ? first_enabled_item(sections, s) : std::nullopt;
      // The order is the rest of this section, then the next section, then the loop. With items 0
      // to 2 enabled, item 1 leads to 2; item 2 leads to the next section if this one advances and
      // that one plays automatically, and otherwise back to 0 when looping. A next section that
      // qualifies but has no enabled item ends play, even with looping on.
      if (next_item) next = ItemAddress{s, *next_item};
      else if (carry_on) {
        if (next_section_item) next = ItemAddress{s + 1, *next_section_item};
      } else if (loop_item) {
        next = ItemAddress{s, *loop_item};
      }
      if (!next) rotate = !state_.takes.groups.empty() && state_.takes.auto_rotate;
    }
    // Set under the same cursor lock as the decision, so no other thread can see a running cursor
    // that has nothing left to play.
    if (!next) cursor_.state = kAutoplayIdle;
  }
  if (next) return autoplay_step(next->first, next->second);

  // End of play: the last item stays on screen.
  if (!rotate) {
    save_material_states();
    broadcast_state();
    return;
  }
  {
    auto lock = state_.lock_main();
    takes_next_combo(state_.takes);
  }
  apply_take();
  std::optional<size_t> first;
  {
    // The sections are read again because the take has just been applied; the indexes found before
    // it may no longer fit.
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    for (size_t k = 0; k < sections.size() && !first; ++k)
      if (sections[k].enabled && sections[k].auto_play) first = k;
  }
  // On the main thread, within this change: the take's exits wait for it.
  if (first) autoplay_start_on_main(*first);
}

// --- start, stop, pause, resume, media end -------------------------------------------------------

void Engine::autoplay_start_on_main(size_t section) {
  ScreenChange change(*this);
  std::optional<size_t> first;
  {
    auto lock = state_.lock_main();
    first = first_enabled_item(state_.room.sections, section);
  }
  // A section that is missing, disabled or without enabled items changes nothing: whatever
  // auto-play was doing goes on.
  if (!first) return;
  const uint64_t generation = autoplay_generation_.fetch_add(1);
  {
    std::lock_guard lock(cursor_mu_);
    // The whole cursor is replaced, which also clears a pause or a pending pause at the end left
    // from earlier play.
    cursor_ = AutoplayCursor{section, *first, generation, false, false, kAutoplayRunning};
  }
  if (show_exclusive(section, *first)) start_autoplay_timer(section, *first, generation);
  else start_unshown_step_timer(generation);
  mark_section_start();
  probe_section_durations(section);
  save_material_states();
  broadcast_state();
}

// With `clear` the current item leaves the screen; without it the item stays there, paused.
// Pending timers need no cancelling, since they are ignored while the state is idle. When
// auto-play was already idle, no window is touched, but the state is still saved and broadcast.
void Engine::autoplay_stop(bool clear) {
  ScreenChange change(*this);
  size_t s = 0, i = 0;
  int old = kAutoplayIdle;
  {
    std::lock_guard lock(cursor_mu_);
    s = cursor_.section;
    i = cursor_.item;
    old = cursor_.state;
    cursor_.state = kAutoplayIdle;
  }
  if (old != kAutoplayIdle) {
    const std::string label = overlay_label(s, i);
    if (clear) {
      leave(label, false);
      auto lock = state_.lock_main();
      const auto& sections = state_.room.sections;
      if (s < sections.size() && i < sections[s].items.size()) {
        auto it = state_.material_states.find(overlay::item_state_key(sections[s], sections[s].items[i]));
        if (it != state_.material_states.end()) it->second.visible = false;
      }
    } else {
      (void)host_.emit_to(label, "velmora://overlay-pause", kNull);
    }
  }
  save_material_states();
  broadcast_state();
}

// A hard pause holds the current item at once. A soft one only asks for a pause when the item
// ends, and a second soft request takes the first back.
void Engine::autoplay_pause_on_main(bool hard) {
  std::optional<std::string> label;
  {
    std::lock_guard lock(cursor_mu_);
    if (cursor_.state == kAutoplayIdle) return;
    if (hard) {
      // The state is not changed, so a pause at the end that was already requested survives a hard
      // pause and its resume.
      cursor_.paused = true;
      label = overlay_label(cursor_.section, cursor_.item);
    } else {
      cursor_.state = cursor_.state == kAutoplayRunning ? kAutoplayPauseAtEnd : kAutoplayRunning;
    }
  }
  if (label) (void)host_.emit_to(*label, "velmora://overlay-pause", kNull);
  broadcast_state();
}

void Engine::autoplay_resume_on_main() {
  ScreenChange change(*this);
  enum class Then { kNothing, kAdvance, kRestart } then = Then::kNothing;
  size_t s = 0, i = 0;
  uint64_t generation = 0;
  {
    std::lock_guard lock(cursor_mu_);
    if (cursor_.state != kAutoplayIdle) {
      // Tested before `paused` because both flags are set after a pause at the end; in the other
      // order the finished item would be restarted.
      if (cursor_.paused_at_end) {
        cursor_.paused = false;
        cursor_.paused_at_end = false;
        then = Then::kAdvance;
      } else if (cursor_.paused) {
        cursor_.paused = false;
        // The timer from before the pause may still be pending, and the new generation makes it
        // stale. The item then gets a full cycle, not the remainder.
        cursor_.generation = generation = autoplay_generation_.fetch_add(1);
        s = cursor_.section;
        i = cursor_.item;
        then = Then::kRestart;
      } else {
        // Nothing is paused here, so a resume withdraws a pending pause at the end.
        cursor_.state = kAutoplayRunning;
      }
    }
  }
  if (then == Then::kAdvance) {
    autoplay_advance();
  } else if (then == Then::kRestart) {
    (void)host_.emit_to(overlay_label(s, i), "velmora://overlay-resume", kNull);
    start_autoplay_timer(s, i, generation);
  }
  broadcast_state();
}

// Handles the end of a video or audio item. Reports for an item that is no longer current, or that
// arrive while paused, are ignored, so a late message cannot skip the item now playing.
void Engine::autoplay_media_ended_on_main(size_t s, size_t i) {
  ScreenChange change(*this);
  bool advance = false;
  {
    std::lock_guard lock(cursor_mu_);
    if (cursor_.state == kAutoplayIdle || cursor_.section != s || cursor_.item != i || cursor_.paused) return;
    if (cursor_.state == kAutoplayPauseAtEnd) {
      cursor_.paused = true;
      cursor_.paused_at_end = true;
      cursor_.state = kAutoplayRunning;
    } else {
      advance = true;
    }
  }
  if (advance) autoplay_advance();
  broadcast_state();
}

// --- one item from the remote page -----------------------------------------------------------------

void Engine::pause_item(size_t s, size_t i) {
  bool autoplay_item = false;
  {
    // The current item of auto-play has to be paused through the cursor, or its timer would still
    // advance it; any other item only has its own timers stopped.
    std::lock_guard lock(cursor_mu_);
    autoplay_item = cursor_.state != kAutoplayIdle && cursor_.section == s && cursor_.item == i;
  }
  if (autoplay_item) return post_autoplay_pause(true);
  const auto now = scheduler_.now();
  {
    std::lock_guard lock(timers_mu_);
    for (ItemTimer& t : item_timers_) {
      if (t.section != s || t.item != i || !t.started) continue;
      // Adds the time since the last start and then clears the start. An item started at 10 s and
      // paused at 14 s gains 4 s, and a second pause adds nothing because no start is left.
      t.played += std::chrono::duration<double>(now - *t.started).count();
      t.started.reset();
    }
  }
  // The broadcast reads the timers: only after their lock is released.
  (void)host_.emit_to(overlay_label(s, i), "velmora://overlay-pause", kNull);
  broadcast_state();
}

void Engine::overlay_resume(size_t s, size_t i) {
  bool autoplay_item = false;
  {
    std::lock_guard lock(cursor_mu_);
    autoplay_item = cursor_.state != kAutoplayIdle && cursor_.section == s && cursor_.item == i;
  }
  if (autoplay_item) return post_autoplay_resume();
  const auto now = scheduler_.now();
  {
    std::lock_guard lock(timers_mu_);
    // Timers that are already running keep their start, so a repeated resume does not lose the
    // time counted since then.
    for (ItemTimer& t : item_timers_)
      if (t.section == s && t.item == i && !t.started) t.started = now;
  }
  (void)host_.emit_to(overlay_label(s, i), "velmora://overlay-resume", kNull);
  broadcast_state();
}

// --- durations ----------------------------------------------------------------------------------------

void Engine::probe_section_durations(size_t s) {
  // Paths are collected under the main lock and probed after it is released, since the probing may
  // run a process or a download. The task owns the list and does not depend on the room staying
  // unchanged.
  std::vector<fs::path> paths;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s >= sections.size()) return;
    auto folder = overlay::section_folder_path(state_.config.workspace, state_.config.current_room, sections[s]);
    if (!folder) return;
    for (const Item& item : sections[s].items) {
      std::vector<std::string> names;
      for (const auto& f : item.files)
        if (room::is_safe_component(f)) names.push_back(f);
      // Each item contributes at most one path, the first of its files that counts as shown media.
      if (auto p = ffprobe::first_shown_media_path(*folder, names)) paths.push_back(*p);
    }
  }
  if (paths.empty()) return;
  auto task = life_.guard([this, paths = std::move(paths)] {
    // A failed download leaves the durations out of the cache.
    if (!ffprobe::locate_ffprobe()) (void)ffmpeg::ensure_ffprobe(host_);
    for (const auto& p : paths) (void)ffprobe::ffprobe_duration(durations_, p);
    // Sent when all paths have been tried, so that clients get a fresh state once the cache has
    // been filled.
    broadcast_state();
  });
  // A spawner set in `seams_` takes the place of the shared task pool.
  if (seams_.spawn_blocking) seams_.spawn_blocking(std::move(task));
  else (void)core_tasks().spawn_blocking(std::move(task));
}

}  // namespace velmora::controller
