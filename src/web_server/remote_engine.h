#pragma once
// The seam between the LAN server and the cue engine: the operations that the
// remote page's actions call, and the engine-owned facts that the remote state
// document shows. The program wires the real engine in with set_remote_engine
// (web_server.h); tests use a recording fake (tests/fakes/fake_remote_engine.h).
//
// Threads: every method is called from the LAN server's request thread or from
// a caller of broadcast_state (main thread, engine timers, tasks). Operations
// named post_* and *_on_main only queue work for the main thread and return at
// once; a failed post is dropped inside (the engine logs where it must).
// Locks: the fact readers take the engine's own record locks inside and
// release them before returning; build_state_json calls them while it holds the
// AppState main lock, so they must never take that lock. autoplay_cursor_view
// is the exception: it is called before the main lock is taken.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/host.h"
#include "lib/result.h"

namespace velmora {
struct Takes;
}

namespace velmora::web_server {

// A copy of the auto-play cursor while auto-play runs.
struct AutoplayCursorView {
  size_t section = 0;
  size_t item = 0;
  bool paused = false;       // hard pause, or a soft pause that reached its item's end
  bool soft_pause = false;   // auto-play stops when the current item ends
};

// A copy of one item's play timer.
struct ItemTimerView {
  double duration_secs = 0;
  double played_secs = 0;                  // earlier runs
  std::optional<double> running_secs;      // seconds of the current run; none while paused
};

class RemoteEngine {
 public:
  virtual ~RemoteEngine() = default;

  // --- cues --------------------------------------------------------------------------
  virtual void trigger_cue_on_main(host::Host& host, const std::string& cue_key) = 0;
  // Main-thread body of a hide cue; main_thread_hide posts it.
  virtual void cue_hide_on_main(host::Host& host, const std::string& cue_key) = 0;
  virtual void play_item_sound(host::Host& host, const std::string& item_key, const std::string& sound) = 0;
  virtual void set_pending_cue_key(const std::string& cue_key) = 0;
  virtual void pause_item(host::Host& host, size_t section, size_t item) = 0;
  virtual void overlay_resume(host::Host& host, size_t section, size_t item) = 0;

  // --- rooms, inserts, auto-play -------------------------------------------------------
  virtual void post_switch_room(host::Host& host, const std::string& room_name) = 0;
  virtual void post_insert_start(host::Host& host, size_t section, size_t item, bool resume, bool by_media_end,
                                 bool keep_visible) = 0;
  virtual void post_insert_end(host::Host& host) = 0;
  virtual void post_insert_resume(host::Host& host) = 0;
  virtual void set_deferred_insert(host::Host& host, size_t section, size_t item, bool resume, bool keep_visible) = 0;
  virtual void cancel_deferred_insert(host::Host& host) = 0;
  virtual void post_autoplay_start(host::Host& host, size_t section) = 0;
  virtual void post_autoplay_stop(host::Host& host, bool clear) = 0;
  virtual void post_autoplay_pause(host::Host& host, bool hard) = 0;
  virtual void post_autoplay_resume(host::Host& host) = 0;

  // --- takes (called with the AppState main lock held; pure edits of `takes`) ----------
  virtual void takes_set_combo(Takes& takes, uint64_t index) = 0;
  virtual void takes_random_combo(Takes& takes, uint64_t seed) = 0;
  virtual void takes_next_combo(Takes& takes) = 0;
  virtual uint64_t take_index(const Takes& takes) = 0;
  virtual void post_take_apply(host::Host& host) = 0;
  virtual void post_take_cancel(host::Host& host) = 0;

  // --- microphone, sections -------------------------------------------------------------
  // The new mute state, or the error text shown to the page.
  virtual Result<bool> toggle_mic_mute(host::Host& host) = 0;
  // The error text of an outline that could not be written (nothing changed then).
  // `still_meant` runs under the main lock inside the outline's write (it must
  // not take that lock); when it answers false nothing is changed or written.
  virtual Status apply_section_linked(host::Host& host, size_t section, bool linked,
                                      const std::function<bool()>& still_meant) = 0;
  virtual size_t current_section() = 0;
  virtual void set_current_section(size_t index) = 0;

  // --- facts of the state document --------------------------------------------------------
  virtual std::optional<AutoplayCursorView> autoplay_cursor_view() = 0;
  virtual double section_elapsed_secs() = 0;
  virtual std::optional<ItemTimerView> item_timer(size_t section, size_t item) = 0;
  // The page's sound choice for the item: on, off, or none when unset.
  virtual std::optional<bool> item_sound_override(size_t section, size_t item) = 0;
  // The cached media duration of the file; never starts a probe.
  virtual std::optional<double> cached_duration(const std::filesystem::path& file) = 0;
  // Whether the insert record holds an insert, and then its waiting flag.
  virtual std::optional<bool> running_insert_waiting() = 0;
  virtual bool has_deferred_insert() = 0;
};

// An engine that does nothing and reports an idle console; what the server uses
// until the program wires the real one.
class IdleRemoteEngine : public RemoteEngine {
 public:
  void trigger_cue_on_main(host::Host&, const std::string&) override {}
  void cue_hide_on_main(host::Host&, const std::string&) override {}
  void play_item_sound(host::Host&, const std::string&, const std::string&) override {}
  void set_pending_cue_key(const std::string&) override {}
  void pause_item(host::Host&, size_t, size_t) override {}
  void overlay_resume(host::Host&, size_t, size_t) override {}
  void post_switch_room(host::Host&, const std::string&) override {}
  void post_insert_start(host::Host&, size_t, size_t, bool, bool, bool) override {}
  void post_insert_end(host::Host&) override {}
  void post_insert_resume(host::Host&) override {}
  void set_deferred_insert(host::Host&, size_t, size_t, bool, bool) override {}
  void cancel_deferred_insert(host::Host&) override {}
  void post_autoplay_start(host::Host&, size_t) override {}
  void post_autoplay_stop(host::Host&, bool) override {}
  void post_autoplay_pause(host::Host&, bool) override {}
  void post_autoplay_resume(host::Host&) override {}
  void takes_set_combo(Takes&, uint64_t) override {}
  void takes_random_combo(Takes&, uint64_t) override {}
  void takes_next_combo(Takes&) override {}
  uint64_t take_index(const Takes&) override { return 0; }
  void post_take_apply(host::Host&) override {}
  void post_take_cancel(host::Host&) override {}
  Result<bool> toggle_mic_mute(host::Host&) override { return fail("麦克风控制不可用"); }
  Status apply_section_linked(host::Host&, size_t, bool, const std::function<bool()>&) override { return ok(); }
  size_t current_section() override { return current_section_; }
  void set_current_section(size_t index) override { current_section_ = index; }
  std::optional<AutoplayCursorView> autoplay_cursor_view() override { return std::nullopt; }
  double section_elapsed_secs() override { return 0; }
  std::optional<ItemTimerView> item_timer(size_t, size_t) override { return std::nullopt; }
  std::optional<bool> item_sound_override(size_t, size_t) override { return std::nullopt; }
  std::optional<double> cached_duration(const std::filesystem::path&) override { return std::nullopt; }
  std::optional<bool> running_insert_waiting() override { return std::nullopt; }
  bool has_deferred_insert() override { return false; }

 private:
  std::atomic<size_t> current_section_{0};
};

}  // namespace velmora::web_server
