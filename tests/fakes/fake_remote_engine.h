#pragma once
// Recording fake of the cue engine as the LAN server sees it
// (web_server::RemoteEngine). Every operation is recorded as one line in
// `calls()`, in order ("trigger_cue_on_main 1", "post_insert_start 0 2 1 0 0",
// ...); the facts the state document reads are plain members a test sets.
// Thread-safe: the server calls it from its request thread.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "web_server/remote_engine.h"

namespace velmora::testing {

class FakeRemoteEngine : public web_server::RemoteEngine {
 public:
  std::vector<std::string> calls() const;
  void clear_calls();

  // --- facts (set before the server reads them) ------------------------------------
  std::optional<web_server::AutoplayCursorView> cursor;
  double elapsed_secs = 0;
  std::map<std::pair<size_t, size_t>, web_server::ItemTimerView> timers;
  std::map<std::pair<size_t, size_t>, bool> sound_overrides;
  std::map<std::string, double> durations;  // path text -> seconds
  std::optional<bool> insert_waiting;       // none: no insert held
  bool deferred_insert = false;
  Result<bool> mic_result = true;
  Status link_result;
  size_t section = 0;
  // Runs (unlocked) before each operation is recorded, with its line: a test
  // holds the request thread inside an operation with it. Set before the
  // server starts.
  std::function<void(const std::string&)> before_call;

  // --- RemoteEngine --------------------------------------------------------------
  void trigger_cue_on_main(host::Host&, const std::string& cue_key) override;
  void cue_hide_on_main(host::Host&, const std::string& cue_key) override;
  void play_item_sound(host::Host&, const std::string& item_key, const std::string& sound) override;
  void set_pending_cue_key(const std::string& cue_key) override;
  void pause_item(host::Host&, size_t s, size_t i) override;
  void overlay_resume(host::Host&, size_t s, size_t i) override;
  void post_switch_room(host::Host&, const std::string& room_name) override;
  void post_insert_start(host::Host&, size_t s, size_t i, bool resume, bool by_media_end, bool keep_visible) override;
  void post_insert_end(host::Host&) override;
  void post_insert_resume(host::Host&) override;
  void set_deferred_insert(host::Host&, size_t s, size_t i, bool resume, bool keep_visible) override;
  void cancel_deferred_insert(host::Host&) override;
  void post_autoplay_start(host::Host&, size_t s) override;
  void post_autoplay_stop(host::Host&, bool clear) override;
  void post_autoplay_pause(host::Host&, bool hard) override;
  void post_autoplay_resume(host::Host&) override;
  void takes_set_combo(Takes&, uint64_t index) override;
  void takes_random_combo(Takes&, uint64_t seed) override;
  void takes_next_combo(Takes&) override;
  // The mixed-radix index of the choices, as the engine computes it.
  uint64_t take_index(const Takes& takes) override;
  void post_take_apply(host::Host&) override;
  void post_take_cancel(host::Host&) override;
  Result<bool> toggle_mic_mute(host::Host&) override;
  // Runs before_call, then `still_meant`: a test puts a save between the
  // route's check and the write with before_call. A claim that no longer
  // holds is recorded as "apply_section_linked S L dropped".
  Status apply_section_linked(host::Host&, size_t s, bool linked, const std::function<bool()>& still_meant) override;
  size_t current_section() override;
  void set_current_section(size_t index) override;
  std::optional<web_server::AutoplayCursorView> autoplay_cursor_view() override;
  double section_elapsed_secs() override;
  std::optional<web_server::ItemTimerView> item_timer(size_t s, size_t i) override;
  std::optional<bool> item_sound_override(size_t s, size_t i) override;
  std::optional<double> cached_duration(const std::filesystem::path& file) override;
  std::optional<bool> running_insert_waiting() override;
  bool has_deferred_insert() override;

 private:
  void record(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace velmora::testing
