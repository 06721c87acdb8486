#pragma once
// The cue engine: resolves cue keys, shows and hides items with their links,
// keeps the item timers, the sound choices of the remote page, the pending
// cue key and the playback records, and drives the overlay windows
// (src/overlay) through the host.
//
// Ownership: one Engine per run, built by start-up after the AppState and
// registered with the state manager (find_engine); it owns every process-wide
// record of the cue engine, so a test that builds its own starts fresh.
// It holds references to the host, the AppState and the scheduler, which
// outlive it.
//
// Threads: the *_on_main operations, show/hide and the room sequences run on
// the main thread. trigger_cue_on_main, main_thread_hide, post_switch_room,
// cue_show_or_hide, play_item_sound, toggle_mic_mute, set_item_linked and
// apply_section_linked may be called from any thread (the LAN server's request
// thread included); they only post window work to the main thread.
//
// Locks: the AppState main lock is taken for each read or edit and released
// before any host call, post, event or broadcast. The engine's own records
// (pending cue key, sound overrides, item timers, auto-play cursor, section
// start, insert, deferred insert, cue-adjust, peek) each have a leaf lock
// (RecordMutex, rank lock_rank::kEngineRecord), taken one at a time, never
// across a host call or a post; it may be taken inside an AppState lock (the
// LAN server's state document reads the records under the main lock), and no
// AppState lock is ever taken while one is held. The rank check aborts on a
// breach.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffprobe/duration.h"
#include "host/host.h"
#include "lib/result.h"
#include "lib/scheduler.h"
#include "overlay/overlays.h"
#include "controller/cue_plan.h"
#include "room/item_key.h"
#include "state/state_mutex.h"
#include "state/state_registry.h"

namespace velmora {
struct AppState;
}

namespace velmora::controller {

using room::ItemAddress;

// The lock of one engine record (rank lock_rank::kEngineRecord): taking it
// while the thread holds another record lock, or taking an AppState lock while
// holding it, aborts (state/state_mutex.h).
class RecordMutex : public state::RankedMutex {
 public:
  RecordMutex() : RankedMutex(state::lock_rank::kEngineRecord, "engine record lock") {}
};

// The system microphone's mute switch (platform service; faked in tests).
class MicControl {
 public:
  virtual ~MicControl() = default;
  virtual Result<bool> muted() = 0;
  virtual Status set_muted(bool muted) = 0;
};

// The platform's mute switch (pactl); "not available" when no sound server answers.
std::shared_ptr<MicControl> system_mic();

struct ItemTimer {
  size_t section = 0, item = 0;
  double duration = 0;  // seconds, > 0
  double played = 0;    // seconds played before the current run
  std::optional<Scheduler::Clock::time_point> started;  // none while paused
};

struct AutoplayCursor {
  size_t section = 0, item = 0;
  uint64_t generation = 0;
  bool paused = false;
  bool soft_pause = false;
  int state = 2;  // 0 running, 1 waiting, 2 idle
};

struct AutoplayView {
  size_t section = 0, item = 0;
  bool paused = false;
  int state = 0;
};

struct InsertState {
  bool active = false;
  ItemAddress item{};
  bool resume = true;
  bool ended = false;
};

struct DeferredInsert {
  ItemAddress item{};
  std::optional<bool> resume;
  bool keep_visible = false;
};

// Cue-position adjust and hotkey peek (the previews fill these).
struct CueAdjustState {
  bool on = false;
  bool adjust = false;
  std::string cue_key;
  std::optional<ItemAddress> shown;
};
struct PeekState {
  bool armed = false;
  std::optional<ItemAddress> shown;
};

// What the engine asks of the rest of the program. Every member may be left
// empty: the engine then does nothing in its place (start-up fills them).
struct EngineSeams {
  // Lines for the diagnostics list.
  std::function<void(std::string)> diag_log;
  // A complete event-stream message to every open stream of the LAN server.
  std::function<void(const std::string&)> sse_push_all;
  // Registers the room's hotkeys again; gives the texts that failed.
  std::function<std::vector<std::string>()> register_hotkeys;
  // Runs blocking work (ffprobe) off the main thread.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Path of a sound effect by file name; none when it is not there.
  std::function<std::optional<std::filesystem::path>(const std::string&)> sfx_file;
  // Length in ms of a sound effect by file name (0 when the list does not know it).
  std::function<uint32_t(const std::string&)> sfx_ms;
  std::shared_ptr<MicControl> mic;
};

class Engine {
 public:
  Engine(host::Host& host, AppState& state, Scheduler& scheduler, EngineSeams seams = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  host::Host& host() { return host_; }
  AppState& state() { return state_; }
  overlay::Overlays& overlays() { return overlays_; }
  ffprobe::DurationCache& duration_cache() { return durations_; }

  // The state broadcast, called after every change the remote page shows.
  // Does nothing until the LAN server sets it. Never called with a lock held.
  void set_broadcaster(std::function<void()> broadcast);
  void broadcast_state();

  // --- cue trigger -------------------------------------------------------------------
  void trigger_cue_on_main(const std::string& key);  // any thread: posts cue_show_on_main
  void cue_show_on_main(const std::string& key);     // main thread
  // Body of `trigger_cue`.
  void cue_show_or_hide(const std::string& hotkey, bool hide, std::optional<uint64_t> from_s,
                        std::optional<uint64_t> from_i, std::optional<uint64_t> cue_index);
  void main_thread_hide(const std::string& key);  // any thread: posts cue_hide_on_main
  void cue_hide_on_main(const std::string& key);
  void cue_show_from_overlay(bool spare_caller, std::optional<uint64_t> from_s, std::optional<uint64_t> from_i,
                             const std::string& key);

  // --- items ------------------------------------------------------------------------------
  void show_item(size_t s, size_t i);
  void hide_item(size_t s, size_t i);
  void exit_item(size_t s, size_t i);
  void set_item_visible(size_t s, size_t i, bool visible);
  void trigger_item(size_t s, size_t i);
  void release_item(size_t s, size_t i);
  void save_material_states();
  void set_pending_cue_key(std::optional<std::string> key);
  std::optional<std::string> pending_cue_key();
  std::optional<bool> item_sound_override(size_t s, size_t i);
  void set_item_sound_override(size_t s, size_t i, bool on);
  void clear_item_sound_override(size_t s, size_t i);
  void set_item_linked(uint64_t si, uint64_t ii, bool linked);
  void apply_section_linked(uint64_t sec, bool linked);

  // --- timers, media end, overlay-hidden ---------------------------------------------------
  double item_media_duration(size_t s, size_t i);
  void item_timer_set(size_t s, size_t i, double duration);
  void remove_item_timer(size_t s, size_t i);
  std::vector<ItemTimer> item_timers();
  void probe_item_duration(size_t s, size_t i);
  void apply_probed_duration(const std::string& label, size_t s, size_t i, double duration);
  void media_ended(size_t s, size_t i);
  void overlay_hidden(size_t s, size_t i);
  void set_item_loop(size_t s, size_t i, bool on);
  std::optional<AutoplayView> autoplay_cursor_view();
  AutoplayCursor autoplay_cursor();
  double section_elapsed_secs();
  size_t current_section() const { return current_section_.load(); }
  // The section the remote page looks at; showing an item sets it too.
  void set_current_section(size_t index) { current_section_.store(index); }
  // The engine's clock (item timers and the section start are on it).
  Scheduler::Clock::time_point now() const { return scheduler_.now(); }

  // --- sounds, microphone, status -----------------------------------------------------------
  void play_item_sound(const std::string& key, const std::string& mode);
  Result<bool> toggle_mic_mute();
  void emit_status(const std::string& text);

  // --- rooms --------------------------------------------------------------------------------
  std::vector<std::string> reload_room();
  void switch_room(const std::string& name);
  void post_switch_room(const std::string& name);
  void reset_playback_statics();
  void hide_all_overlays();

  // --- records the previews and inserts fill ------------------------------------------------
  void set_cue_adjust_state(CueAdjustState s);
  CueAdjustState cue_adjust_state();
  void set_peek_state(PeekState s);
  PeekState peek_state();

  // Body of `get_item_overlay`: the overlay record as compact JSON; none when
  // (s, i) is not an item of the current room.
  std::optional<std::string> get_item_overlay(size_t s, size_t i);

  // Start-up step 9: the idle sweep every 60 s.
  void start();

 private:
  bool cascade(size_t s, size_t i, std::vector<ItemAddress>& visited);
  void apply_plan(const CuePlan& plan, bool rearrange);
  bool run_quick_open(const std::string& key);
  bool toggle_state_item(const std::string& key);
  void diag(std::string line);
  void start_section_autoplay(size_t section);
  // Hand-offs to auto-play and inserts; they start with those features.
  void autoplay_step_started(size_t section, size_t item, uint64_t generation);
  void autoplay_media_ended_on_main(size_t s, size_t i);
  void insert_start_on_main(const DeferredInsert& request);
  void insert_end_on_main();
  void build_takes();
  void raise_pointer_overlay();

  host::Host& host_;
  AppState& state_;
  Scheduler& scheduler_;
  EngineSeams seams_;
  overlay::Overlays overlays_;
  ffprobe::DurationCache durations_;

  std::mutex broadcast_mu_;  // guards the function only; never held while it runs
  std::function<void()> broadcast_;

  RecordMutex pending_mu_;
  std::optional<std::string> pending_cue_key_;
  RecordMutex sound_mu_;
  struct SoundOverride {
    size_t s, i;
    bool on;
  };
  std::vector<SoundOverride> sound_overrides_;
  RecordMutex timers_mu_;
  std::vector<ItemTimer> item_timers_;
  RecordMutex cursor_mu_;
  AutoplayCursor cursor_;
  RecordMutex section_start_mu_;
  std::optional<Scheduler::Clock::time_point> section_started_at_;
  RecordMutex insert_mu_;
  std::optional<InsertState> insert_state_;
  RecordMutex deferred_mu_;
  std::optional<DeferredInsert> deferred_insert_;
  RecordMutex adjust_mu_;
  CueAdjustState cue_adjust_;
  RecordMutex peek_mu_;
  PeekState peek_;

  std::atomic<uint64_t> autoplay_generation_{0};
  std::atomic<size_t> current_section_{0};
};

// The running program's engine (registered by start-up), or nullptr.
Engine* find_engine(const state::StateRegistry& registry = state::state_manager());
// Registers the engine with the registry; answers the registered one (the
// earlier one when an engine was registered already).
Engine& register_engine(std::unique_ptr<Engine> engine, state::StateRegistry& registry = state::state_manager());

// The four values joined by U+0001: the cue key of a timed cue in a dub text.
std::string format_cue_key(std::string_view section_path, std::string_view main_file, std::string_view cue,
                           uint64_t index);
// True when the names hold a still picture (a non-empty name neither video
// nor audio) and an audio file.
bool item_media_flags(const std::vector<std::string>& files);

}  // namespace velmora::controller
