#pragma once
// The LAN server's seam to the cue engine (web_server::RemoteEngine) on the
// program's controller::Engine. Start-up installs one with set_remote_engine
// right after the engine is built.
//
// Ownership: holds a reference to the engine, which the program's registry
// owns and never frees (state_manager), so the engine outlives every request;
// a test keeps its engine alive until its server has stopped.
// Threads: as RemoteEngine; every operation forwards to an engine call that may
// run on any thread (posts to the main thread), except cue_hide_on_main, which
// the LAN server only calls from a closure it posted to the main thread.
// Locks: the fact readers take only the engine's record locks (rank above the
// AppState locks) and the duration cache's leaf lock, never an AppState lock,
// so build_state_json may call them while it holds the main lock.
#include "controller/engine.h"
#include "web_server/remote_engine.h"

namespace velmora::startup {

class RemoteEngineAdapter final : public web_server::RemoteEngine {
 public:
  explicit RemoteEngineAdapter(controller::Engine& engine) : engine_(engine) {}

  // --- cues ---
  void trigger_cue_on_main(host::Host& host, const std::string& cue_key) override;
  void cue_hide_on_main(host::Host& host, const std::string& cue_key) override;
  void play_item_sound(host::Host& host, const std::string& item_key, const std::string& sound) override;
  void set_pending_cue_key(const std::string& cue_key) override;
  void pause_item(host::Host& host, size_t section, size_t item) override;
  void overlay_resume(host::Host& host, size_t section, size_t item) override;

  // --- rooms, inserts, auto-play ---
  void post_switch_room(host::Host& host, const std::string& room_name) override;
  void post_insert_start(host::Host& host, size_t section, size_t item, bool resume, bool by_media_end,
                         bool keep_visible) override;
  void post_insert_end(host::Host& host) override;
  void post_insert_resume(host::Host& host) override;
  void set_deferred_insert(host::Host& host, size_t section, size_t item, bool resume, bool keep_visible) override;
  void cancel_deferred_insert(host::Host& host) override;
  void post_autoplay_start(host::Host& host, size_t section) override;
  void post_autoplay_stop(host::Host& host, bool clear) override;
  void post_autoplay_pause(host::Host& host, bool hard) override;
  void post_autoplay_resume(host::Host& host) override;

  // --- takes ---
  void takes_set_combo(Takes& takes, uint64_t index) override;
  void takes_random_combo(Takes& takes, uint64_t seed) override;
  void takes_next_combo(Takes& takes) override;
  uint64_t take_index(const Takes& takes) override;
  void post_take_apply(host::Host& host) override;
  void post_take_cancel(host::Host& host) override;

  // --- microphone, sections ---
  Result<bool> toggle_mic_mute(host::Host& host) override;
  Status apply_section_linked(host::Host& host, size_t section, bool linked,
                              const std::function<bool()>& still_meant) override;
  size_t current_section() override;
  void set_current_section(size_t index) override;

  // --- facts of the state document ---
  std::optional<web_server::AutoplayCursorView> autoplay_cursor_view() override;
  double section_elapsed_secs() override;
  std::optional<web_server::ItemTimerView> item_timer(size_t section, size_t item) override;
  std::optional<bool> item_sound_override(size_t section, size_t item) override;
  std::optional<double> cached_duration(const std::filesystem::path& file) override;
  std::optional<bool> running_insert_waiting() override;
  bool has_deferred_insert() override;

 private:
  controller::Engine& engine_;
};

}  // namespace velmora::startup
