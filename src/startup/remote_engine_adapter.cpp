/*
 * Translates the LAN server's remote-control calls into calls on the cue engine and turns the
 * engine's records into the server's view types. Commands mostly pass straight through, while the
 * timer, auto-play and insert readers reshape what the engine returns. The take operations that
 * receive a Takes object bypass the engine and work on that object. The adapter holds no state
 * besides the engine reference, so repeated reads can differ as the engine moves on.
 */
#include "startup/remote_engine_adapter.h"

#include <chrono>

#include "takes/takes.h"

namespace velmora::startup {

// The engine acts on its own host (the program's one host); the host the LAN
// server passes is that same host.

void RemoteEngineAdapter::trigger_cue_on_main(host::Host&, const std::string& cue_key) {
  engine_.trigger_cue_on_main(cue_key);
}

void RemoteEngineAdapter::cue_hide_on_main(host::Host&, const std::string& cue_key) {
  engine_.cue_hide_on_main(cue_key);
}

void RemoteEngineAdapter::play_item_sound(host::Host&, const std::string& item_key, const std::string& sound) {
  engine_.play_item_sound(item_key, sound);
}

void RemoteEngineAdapter::set_pending_cue_key(const std::string& cue_key) { engine_.set_pending_cue_key(cue_key); }

void RemoteEngineAdapter::post_switch_room(host::Host&, const std::string& room_name) {
  engine_.post_switch_room(room_name);
}

Result<bool> RemoteEngineAdapter::toggle_mic_mute(host::Host&) { return engine_.toggle_mic_mute(); }

// still_meant is handed on uncalled, so when it is asked is up to the engine, and the engine's
// Status goes back unchanged.
Status RemoteEngineAdapter::apply_section_linked(host::Host&, size_t section, bool linked,
                                                 const std::function<bool()>& still_meant) {
  return engine_.apply_section_linked(section, linked, still_meant);
}

size_t RemoteEngineAdapter::current_section() { return engine_.current_section(); }

void RemoteEngineAdapter::set_current_section(size_t index) { engine_.set_current_section(index); }

double RemoteEngineAdapter::section_elapsed_secs() { return engine_.section_elapsed_secs(); }

// Searches the engine's timers for the one whose section and item both match; the first match
// wins, and no match gives nullopt rather than a view of zeros.
std::optional<web_server::ItemTimerView> RemoteEngineAdapter::item_timer(size_t section, size_t item) {
  for (const controller::ItemTimer& t : engine_.item_timers()) {
    if (t.section != section || t.item != item) continue;
    web_server::ItemTimerView view;
    view.duration_secs = t.duration;
    view.played_secs = t.played;
    // Only a timer with a start time gets running_secs; otherwise the view keeps its default. A
    // start 2.5 seconds before engine_.now() gives 2.5, and played_secs is reported apart, not
    // added in. Taking now() from the engine keeps both time points on the same clock.
    if (t.started) {
      view.running_secs = std::chrono::duration<double>(engine_.now() - *t.started).count();
    }
    return view;
  }
  return std::nullopt;
}

std::optional<bool> RemoteEngineAdapter::item_sound_override(size_t section, size_t item) {
  return engine_.item_sound_override(section, item);
}

// Reads through the engine's own duration cache, so the adapter keeps no second copy that could
// drift from it.
std::optional<double> RemoteEngineAdapter::cached_duration(const std::filesystem::path& file) {
  return ffprobe::ffprobe_cached_duration(engine_.duration_cache(), file);
}

void RemoteEngineAdapter::pause_item(host::Host&, size_t s, size_t i) { engine_.pause_item(s, i); }
void RemoteEngineAdapter::overlay_resume(host::Host&, size_t s, size_t i) { engine_.overlay_resume(s, i); }
void RemoteEngineAdapter::post_insert_start(host::Host&, size_t s, size_t i, bool resume, bool by_media_end,
                                            bool keep_visible) {
  engine_.post_insert_start(s, i, resume, by_media_end, keep_visible);
}
void RemoteEngineAdapter::post_insert_end(host::Host&) { engine_.post_insert_end(); }
void RemoteEngineAdapter::post_insert_resume(host::Host&) { engine_.post_insert_resume(); }
// Unlike post_insert_start, this carries no by_media_end flag; only resume and keep_visible go
// with the deferred item.
void RemoteEngineAdapter::set_deferred_insert(host::Host&, size_t s, size_t i, bool resume, bool keep_visible) {
  engine_.set_deferred_insert(s, i, resume, keep_visible);
}
void RemoteEngineAdapter::cancel_deferred_insert(host::Host&) { engine_.cancel_deferred_insert(); }
void RemoteEngineAdapter::post_autoplay_start(host::Host&, size_t section) { engine_.post_autoplay_start(section); }
void RemoteEngineAdapter::post_autoplay_stop(host::Host&, bool clear) { engine_.post_autoplay_stop(clear); }
void RemoteEngineAdapter::post_autoplay_pause(host::Host&, bool hard) { engine_.post_autoplay_pause(hard); }
void RemoteEngineAdapter::post_autoplay_resume(host::Host&) { engine_.post_autoplay_resume(); }
// The velmora:: prefix on the take calls reaches the free functions; without it the method of the
// same name would hide them. The caller's Takes is passed by reference, so a change lands in that
// object and the engine is not told here.
void RemoteEngineAdapter::takes_set_combo(Takes& takes, uint64_t index) { velmora::takes_set_combo(takes, index); }
void RemoteEngineAdapter::takes_random_combo(Takes& takes, uint64_t seed) {
  velmora::takes_random_combo(takes, seed);
}
void RemoteEngineAdapter::takes_next_combo(Takes& takes) { velmora::takes_next_combo(takes); }
uint64_t RemoteEngineAdapter::take_index(const Takes& takes) { return velmora::take_index(takes); }
// The interface returns void, so the engine's result is dropped here and for cancel; the server
// cannot learn the outcome from this call.
void RemoteEngineAdapter::post_take_apply(host::Host&) { (void)engine_.post_take_apply(); }
void RemoteEngineAdapter::post_take_cancel(host::Host&) { (void)engine_.post_take_cancel(); }

// No cursor in the engine gives nullopt, which keeps "no auto-play cursor" distinct from a cursor
// at section 0, item 0.
std::optional<web_server::AutoplayCursorView> RemoteEngineAdapter::autoplay_cursor_view() {
  auto c = engine_.autoplay_cursor_view();
  if (!c) return std::nullopt;
  // The last field is true only for the state kAutoplayPauseAtEnd; it is separate from c->paused,
  // which is copied as it stands.
  return web_server::AutoplayCursorView{c->section, c->item, c->paused, c->state == controller::kAutoplayPauseAtEnd};
}
// Three answers: nullopt when the engine has no insert record, false while the record has not
// ended, true once it has. Callers must test for a value before reading the bool.
std::optional<bool> RemoteEngineAdapter::running_insert_waiting() {
  auto rec = engine_.insert_state();
  if (!rec) return std::nullopt;
  return rec->ended;
}
// Tells only whether a deferred insert exists, not which item it names.
bool RemoteEngineAdapter::has_deferred_insert() { return engine_.deferred_insert().has_value(); }

}  // namespace velmora::startup
