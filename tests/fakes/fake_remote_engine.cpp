/*
 * Test double that turns the engine operations it receives into text lines and answers queries
 * from values a test has set. Most operations format their arguments and pass through record,
 * which runs the before_call hook and then appends to calls_ under mu_. apply_section_linked does
 * those steps itself, because its line depends on a check made between them. Most queries return
 * the public members directly, leaving no line and taking no lock, so a test sets these before
 * another thread reads them; section is the one fact guarded by mu_.
 */
#include "fakes/fake_remote_engine.h"

#include "takes/takes.h"

namespace velmora::testing {

namespace {
std::string b(bool v) { return v ? "1" : "0"; }
}  // namespace

std::vector<std::string> FakeRemoteEngine::calls() const {
  // The copy is made while the lock is held, so a test can walk the result while the request
  // thread goes on recording.
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRemoteEngine::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeRemoteEngine::record(std::string line) {
  // The hook must run before mu_ is taken: it may block for long or call calls(), and std::mutex
  // cannot be locked twice by one thread. During the hook the line is not yet in calls().
  if (before_call) before_call(line);
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

void FakeRemoteEngine::trigger_cue_on_main(host::Host&, const std::string& k) { record("trigger_cue_on_main " + k); }
void FakeRemoteEngine::cue_hide_on_main(host::Host&, const std::string& k) { record("cue_hide_on_main " + k); }
void FakeRemoteEngine::play_item_sound(host::Host&, const std::string& k, const std::string& s) {
  record("play_item_sound " + k + " " + s);
}
void FakeRemoteEngine::set_pending_cue_key(const std::string& k) { record("set_pending_cue_key " + k); }
void FakeRemoteEngine::pause_item(host::Host&, size_t s, size_t i) {
  record("pause_item " + std::to_string(s) + " " + std::to_string(i));
}
void FakeRemoteEngine::overlay_resume(host::Host&, size_t s, size_t i) {
  record("overlay_resume " + std::to_string(s) + " " + std::to_string(i));
}
void FakeRemoteEngine::post_switch_room(host::Host&, const std::string& r) { record("post_switch_room " + r); }
void FakeRemoteEngine::post_insert_start(host::Host&, size_t s, size_t i, bool resume, bool by_end, bool keep) {
  record("post_insert_start " + std::to_string(s) + " " + std::to_string(i) + " " + b(resume) + " " + b(by_end) +
         " " + b(keep));
}
void FakeRemoteEngine::post_insert_end(host::Host&) { record("post_insert_end"); }
void FakeRemoteEngine::post_insert_resume(host::Host&) { record("post_insert_resume"); }
void FakeRemoteEngine::set_deferred_insert(host::Host&, size_t s, size_t i, bool resume, bool keep) {
  record("set_deferred_insert " + std::to_string(s) + " " + std::to_string(i) + " " + b(resume) + " " + b(keep));
}
void FakeRemoteEngine::cancel_deferred_insert(host::Host&) { record("cancel_deferred_insert"); }
void FakeRemoteEngine::post_autoplay_start(host::Host&, size_t s) { record("post_autoplay_start " + std::to_string(s)); }
void FakeRemoteEngine::post_autoplay_stop(host::Host&, bool clear) { record("post_autoplay_stop " + b(clear)); }
void FakeRemoteEngine::post_autoplay_pause(host::Host&, bool hard) { record("post_autoplay_pause " + b(hard)); }
void FakeRemoteEngine::post_autoplay_resume(host::Host&) { record("post_autoplay_resume"); }
void FakeRemoteEngine::takes_set_combo(Takes&, uint64_t index) { record("takes_set_combo " + std::to_string(index)); }
void FakeRemoteEngine::takes_random_combo(Takes&, uint64_t seed) {
  // A seed above the bound is recorded as the fixed word "now", so a test can compare the line
  // without knowing the seed; seed 7 gives "takes_random_combo 7".
  record(seed > 1'600'000'000'000'000'000ull ? "takes_random_combo now" : "takes_random_combo " + std::to_string(seed));
}
void FakeRemoteEngine::takes_next_combo(Takes&) { record("takes_next_combo"); }
uint64_t FakeRemoteEngine::take_index(const Takes& takes) {
  uint64_t index = 0;
  // The last group varies fastest. Group sizes 2 and 3 with choices 1 and 2 give 0*2+1 = 1, then
  // 1*3+2 = 5. The shorter list ends the loop, and no groups give 0.
  for (size_t k = 0; k < takes.groups.size() && k < takes.choices.size(); ++k)
    index = index * takes.groups[k].size() + takes.choices[k];
  return index;
}
void FakeRemoteEngine::post_take_apply(host::Host&) { record("post_take_apply"); }
void FakeRemoteEngine::post_take_cancel(host::Host&) { record("post_take_cancel"); }
Result<bool> FakeRemoteEngine::toggle_mic_mute(host::Host&) {
  record("toggle_mic_mute");
  return mic_result;
}
Status FakeRemoteEngine::apply_section_linked(host::Host&, size_t s, bool linked,
                                              const std::function<bool()>& still_meant) {
  const std::string line = "apply_section_linked " + std::to_string(s) + " " + b(linked);
  if (before_call) before_call(line);
  // Asked after the hook, so a change the hook made is seen, and without mu_ held. An empty
  // function counts as still meant. A dropped call returns ok(), not link_result.
  if (still_meant && !still_meant()) {
    std::lock_guard lock(mu_);
    calls_.push_back(line + " dropped");
    return ok();
  }
  std::lock_guard lock(mu_);
  calls_.push_back(line);
  return link_result;
}
size_t FakeRemoteEngine::current_section() {
  std::lock_guard lock(mu_);
  return section;
}
void FakeRemoteEngine::set_current_section(size_t index) {
  {
    // The inner block releases mu_ before record locks it again; one lock over both would
    // deadlock. The hook therefore already sees the new section.
    std::lock_guard lock(mu_);
    section = index;
  }
  record("set_current_section " + std::to_string(index));
}
std::optional<web_server::AutoplayCursorView> FakeRemoteEngine::autoplay_cursor_view() { return cursor; }
double FakeRemoteEngine::section_elapsed_secs() { return elapsed_secs; }
std::optional<web_server::ItemTimerView> FakeRemoteEngine::item_timer(size_t s, size_t i) {
  auto it = timers.find({s, i});
  if (it == timers.end()) return std::nullopt;
  return it->second;
}
std::optional<bool> FakeRemoteEngine::item_sound_override(size_t s, size_t i) {
  auto it = sound_overrides.find({s, i});
  // No entry means no override, which differs from an entry holding false.
  if (it == sound_overrides.end()) return std::nullopt;
  return it->second;
}
std::optional<double> FakeRemoteEngine::cached_duration(const std::filesystem::path& file) {
  // The key is the path's text, so a test must spell it exactly as the caller does: "a/./b" does
  // not find "a/b".
  auto it = durations.find(file.string());
  if (it == durations.end()) return std::nullopt;
  return it->second;
}
std::optional<bool> FakeRemoteEngine::running_insert_waiting() { return insert_waiting; }
bool FakeRemoteEngine::has_deferred_insert() { return deferred_insert; }

}  // namespace velmora::testing
