// Inserts: one item put on screen in the middle of the show; the items it
// displaced come back when it ends. The insert record, the deferred request,
// the auto-play cursor and the AppState lock are each taken alone.
#include "controller/engine.h"
#include "overlay/layouts.h"
#include "state/app_state.h"
#include "state/main_thread.h"

namespace velmora::controller {

using overlay::overlay_label;

namespace {

// What an insert's end brings back: the visible items of the room in room
// order (every item, enabled or not), each item key resolved to the first
// item with exactly that key. A section that is not enabled is skipped: a
// take that left it out sent its pictures away and kept their flags, and
// they must not come back on air with the insert's end.
std::vector<ItemAddress> restore_addresses(const std::vector<Section>& sections, const MaterialStates& states) {
  std::vector<ItemAddress> out;
  for (size_t s = 0; s < sections.size(); ++s)
    for (size_t i = 0; i < sections[s].items.size() && sections[s].enabled; ++i) {
      const std::string key = room::item_key_at(sections, s, i);
      auto it = states.find(key);
      if (it == states.end() || !it->second.visible) continue;
      if (auto at = room::find_item_by_exact_key(sections, key)) out.push_back(*at);
    }
  return out;
}

}  // namespace

std::optional<InsertState> Engine::insert_state() {
  std::lock_guard lock(insert_mu_);
  return insert_state_;
}

std::optional<DeferredInsert> Engine::deferred_insert() {
  std::lock_guard lock(deferred_mu_);
  return deferred_insert_;
}

void Engine::set_deferred_insert(size_t s, size_t i, bool resume, bool keep_visible) {
  {
    std::lock_guard lock(deferred_mu_);
    deferred_insert_ = DeferredInsert{{s, i}, resume, keep_visible};
  }
  broadcast_state();
}

void Engine::cancel_deferred_insert() {
  {
    std::lock_guard lock(deferred_mu_);
    deferred_insert_.reset();
  }
  broadcast_state();
}

void Engine::post_insert_start(size_t s, size_t i, bool resume, bool at_media_end, bool keep_visible) {
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s >= sections.size() || !sections[s].enabled || i >= sections[s].items.size() ||
        !sections[s].items[i].enabled)
      return;
  }
  (void)state::run_on_main_thread(host_, life_.guard([this, s, i, resume, at_media_end, keep_visible] {
    insert_start_on_main(s, i, resume, at_media_end, keep_visible);
  }));
}

void Engine::post_insert_end() {
  (void)state::run_on_main_thread(host_, life_.guard([this] { insert_end_on_main(); }));
}

void Engine::post_insert_resume() {
  (void)state::run_on_main_thread(host_, life_.guard([this] { insert_resume_on_main(); }));
}

void Engine::insert_start_on_main(size_t s, size_t i, bool resume, bool at_media_end, bool keep_visible) {
  ScreenChange change(*this);
  std::optional<InsertState> running = insert_state();
  InsertState rec;
  if (running) {
    // A second insert replaces the first one's item and `resume` only.
    rec = std::move(*running);
  } else {
    {
      auto lock = state_.lock_main();
      rec.restore = restore_addresses(state_.room.sections, state_.material_states);
    }
    {
      std::lock_guard lock(cursor_mu_);
      if (cursor_.state != kAutoplayIdle) {
        cursor_.paused = true;
        rec.autoplay_was_running = true;
      }
    }
    rec.at_media_end = at_media_end;
    rec.keep_visible = keep_visible;
  }
  rec.item = {s, i};
  rec.resume = resume;
  rec.ended = false;
  const bool keep = rec.keep_visible;
  {
    std::lock_guard lock(insert_mu_);
    insert_state_ = std::move(rec);
  }

  std::optional<std::string> key;
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s < sections.size() && i < sections[s].items.size()) key = overlay::insert_cue_key(sections[s], sections[s].items[i]);
  }
  if (key) set_pending_cue_key(std::move(key));

  if (!keep) {
    show_exclusive(s, i);
    broadcast_state();
    return;
  }
  const std::string label = overlay_label(s, i);
  for (const std::string& other : host_.window_labels())
    if (overlay::is_overlay_label(other) && other != label) (void)host_.emit_to(other, "velmora://overlay-pause", kNull);
  if (show_item(s, i)) set_item_visible(s, i, true);
  trigger_item(s, i);
  current_section_ = s;
  raise_pointer_overlay();
  broadcast_state();
}

void Engine::insert_end_on_main() {
  ScreenChange change(*this);
  InsertState rec;
  {
    std::lock_guard lock(insert_mu_);
    if (!insert_state_ || insert_state_->ended) return;
    rec = *insert_state_;
    if (rec.resume) insert_state_.reset();
    else insert_state_->ended = true;
  }
  const auto [s, i] = rec.item;
  const std::string label = overlay_label(s, i);
  const bool open = host_.window_exists(label);
  if (open) (void)host_.emit_to(label, "velmora://overlay-pause", kNull);
  const auto insert_visible = [&] {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s >= sections.size() || i >= sections[s].items.size()) return false;
    auto it = state_.material_states.find(overlay::item_state_key(sections[s], sections[s].items[i]));
    return it != state_.material_states.end() && it->second.visible;
  };
  {
    auto lock = state_.lock_main();
    const auto& sections = state_.room.sections;
    if (s < sections.size() && i < sections[s].items.size()) {
      auto it = state_.material_states.find(overlay::item_state_key(sections[s], sections[s].items[i]));
      if (it != state_.material_states.end()) it->second.visible = false;
    }
  }

  if (!rec.resume) {
    // The old windows come back with their media paused; "resume" goes on.
    if (!rec.keep_visible) restore_after_insert(rec.restore, false);
  } else if (rec.at_media_end) {
    if (rec.autoplay_was_running) {
      autoplay_unpause();
      autoplay_advance();
    } else if (!rec.keep_visible) {
      restore_after_insert(rec.restore, false);
    }
  } else {
    if (rec.keep_visible) {
      for (auto [rs, ri] : rec.restore) (void)host_.emit_to(overlay_label(rs, ri), "velmora://overlay-resume", kNull);
    } else {
      restore_after_insert(rec.restore, true);
    }
    if (rec.autoplay_was_running) autoplay_resume_after_insert();
  }
  // The insert's window leaves naming what follows it (ScreenChange), like
  // an auto-play step's: the host keeps it until that is on screen. An item
  // shown again (the next step is the insert's own item) stays.
  if (open && !insert_visible()) leave(label, false);
  save_material_states();
  broadcast_state();
}

void Engine::insert_resume_on_main() {
  ScreenChange change(*this);
  InsertState rec;
  {
    std::lock_guard lock(insert_mu_);
    if (!insert_state_ || !insert_state_->ended) return;
    rec = std::move(*insert_state_);
    insert_state_.reset();
  }
  if (!rec.at_media_end) {
    for (auto [s, i] : rec.restore) (void)host_.emit_to(overlay_label(s, i), "velmora://overlay-resume", kNull);
    if (rec.autoplay_was_running) autoplay_resume_after_insert();
  } else if (rec.autoplay_was_running) {
    autoplay_unpause();
    autoplay_advance();
  }
  save_material_states();
  broadcast_state();
}

void Engine::restore_after_insert(const std::vector<ItemAddress>& items, bool resume_media) {
  for (auto [s, i] : items) {
    {
      // A take during the insert may have left its section out: its
      // picture went with it.
      auto lock = state_.lock_main();
      if (s >= state_.room.sections.size() || !state_.room.sections[s].enabled) continue;
    }
    const std::string label = overlay_label(s, i);
    if (!item_file_present(s, i)) {
      // Its file went during the insert: nothing of it comes back on air,
      // whether its window was kept or swept meanwhile.
      set_item_visible(s, i, false);
      continue;
    }
    (void)host_.emit_to(label, "velmora://overlay-insert-resume", kNull);
    note_shown(label);
    if (host_.window_exists(label)) overlays_.show_overlay_window(label);
    else if (!overlays_.ensure_overlay_window(s, i)) {
      set_item_visible(s, i, false);
      continue;
    }
    if (resume_media) (void)host_.emit_to(label, "velmora://overlay-resume", kNull);
    set_item_visible(s, i, true);
  }
  raise_pointer_overlay();
}

}  // namespace velmora::controller
