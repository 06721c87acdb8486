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
// outlive it. Its tasks (duration probes, timers, posts to the main thread)
// never outlive it: destroying it waits for the one running and turns the
// rest into no-ops.
//
// Threads: the *_on_main operations, show/hide and the room sequences run on
// the main thread. trigger_cue_on_main, main_thread_hide, post_switch_room,
// cue_show_or_hide, play_item_sound, toggle_mic_mute, set_item_linked and
// apply_section_linked may be called from any thread (the LAN server's request
// thread included); they only post window work to the main thread.
// cue_show_now is called off the main thread only (the LAN server's network
// thread): it decides under the host's on-air gate and queues its window work
// there (host/on_air_gate.h).
//
// Locks: the AppState main lock is taken for each read or edit and released
// before any host call, post, event or broadcast. The engine's own records
// (pending cue key, sound overrides, item timers, section start, insert,
// deferred insert, cue-adjust, peek) each have a leaf lock
// (RecordMutex, rank lock_rank::kEngineRecord), taken one at a time, never
// across a host call or a post; it may be taken inside an AppState lock (the
// LAN server's state document reads the records under the main lock), and no
// AppState lock is ever taken while one is held. The rank check aborts on a
// breach. The auto-play cursor's lock ranks below the AppState lock
// (lock_rank::kAutoPlayCursor): it is never taken inside an AppState or record
// lock, and only autoplay_advance takes the main lock while holding it. The
// auto-play operations decide under the cursor lock, release it, then show,
// post or broadcast. The microphone switch's lock (lock_rank::kMicSwitch, below
// the AppState lock) is held across the sound server's calls, so only another
// microphone tap ever waits on it; the AppState microphone lock is taken only
// to read or store the flag.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffprobe/duration.h"
#include "host/host.h"
#include "lib/lifetime.h"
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

// The payload of an event that carries nothing.
inline constexpr const char* kNull = "null";

using room::ItemAddress;

// Answer of preview_cue_start for a key that names no item.
inline constexpr const char* kNoPreviewText = "该埋点没有可预览的快捷键";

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

// The auto-play cursor. state: kAutoplayRunning, kAutoplayPauseAtEnd (play
// to the end of the current item, then pause) or kAutoplayIdle; the other
// fields mean nothing while idle.
inline constexpr int kAutoplayRunning = 0;
inline constexpr int kAutoplayPauseAtEnd = 1;
inline constexpr int kAutoplayIdle = 2;
struct AutoplayCursor {
  size_t section = 0, item = 0;
  uint64_t generation = 0;  // the step's value of the generation counter
  bool paused = false;      // nothing advances
  bool paused_at_end = false;  // a requested pause reached an item's end: resume goes to the next item
  int state = kAutoplayIdle;
};

struct AutoplayView {
  size_t section = 0, item = 0;
  bool paused = false;
  int state = 0;
};

// The running insert (none = no insert).
struct InsertState {
  std::vector<ItemAddress> restore;  // visible when the first insert started
  ItemAddress item{};                // the insert item
  bool resume = true;                // on its end the previous items return and play goes on
  bool autoplay_was_running = false; // the first insert paused auto-play
  bool ended = false;                // ended without resuming; waits for an explicit resume
  bool at_media_end = false;         // the first insert was a deferred one, started by a media end
  bool keep_visible = false;         // the other overlays stayed on screen, paused
};

// An insert waiting for the end of the media that plays now (at most one).
struct DeferredInsert {
  ItemAddress item{};
  bool resume = true;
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
  std::string hotkey;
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
  // Not on the main thread (the LAN server's network thread): decides the cue
  // of `key` at once when the host's on-air gate allows it (the main thread
  // between events, nothing queued for it) and the cue is a plain one (no
  // quick-open file, no state item, no auto-play section, no link that the
  // plan would run). Then the records and the state broadcast happen here and
  // the window work is queued for the main thread in the order of decision;
  // answers true. Otherwise answers false and changes nothing: the caller
  // posts the cue as usual. `pending` becomes the pending cue key first;
  // `decided` (may be empty) runs once the cue is decided, before its frame.
  bool cue_show_now(const std::string& key, const std::optional<std::string>& pending,
                    const std::function<void()>& decided = {});
  // Body of `trigger_cue`.
  // `still_meant` (optional) runs under the main lock before anything is
  // decided and must not take it: when it answers false the report is
  // dropped (nothing shown, hidden or recorded).
  void cue_show_or_hide(const std::string& hotkey, bool hide, std::optional<uint64_t> from_s,
                        std::optional<uint64_t> from_i, std::optional<uint64_t> cue_index,
                        const std::function<bool()>& still_meant = {});
  void main_thread_hide(const std::string& key);  // any thread: posts cue_hide_on_main
  void cue_hide_on_main(const std::string& key);
  void cue_show_from_overlay(bool spare_caller, std::optional<uint64_t> from_s, std::optional<uint64_t> from_i,
                             const std::string& key);

  // --- items ------------------------------------------------------------------------------
  // False when the item's window cannot be shown (its file gone): the item
  // is then left not shown, and callers must not call it shown.
  bool show_item(size_t s, size_t i);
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
  // The link flags, the loop flag: written to the outline through
  // room::change_room_outline, so a flag the disk refuses is not set in memory
  // either and the answer is "设置无法保存：…" (no event is sent then).
  // `still_meant` (optional, here and below) runs under the main lock before
  // the edit and must not take it: when it answers false nothing is changed,
  // written or told, and the answer is ok (the caller says why it refused).
  Status set_item_linked(uint64_t si, uint64_t ii, bool linked, const std::function<bool()>& still_meant = {});
  Status apply_section_linked(uint64_t sec, bool linked, const std::function<bool()>& still_meant = {});

  // --- timers, media end, overlay-hidden ---------------------------------------------------
  double item_media_duration(size_t s, size_t i);
  void item_timer_set(size_t s, size_t i, double duration);
  void remove_item_timer(size_t s, size_t i);
  std::vector<ItemTimer> item_timers();
  void probe_item_duration(size_t s, size_t i);
  void apply_probed_duration(const std::string& label, size_t s, size_t i, double duration);
  // The overlay window of (s, i) reports the end of its play / its hiding.
  // `still_meant` as for cue_show_or_hide: when it answers false the report
  // is dropped (no timer, auto-play step, state or release changes).
  void media_ended(size_t s, size_t i, const std::function<bool()>& still_meant = {});
  void overlay_hidden(size_t s, size_t i, const std::function<bool()>& still_meant = {});
  // Whether the overlay window of (s, i) went (hidden, exited, closed,
  // retired, hidden by its page, its renderer lost) and has not been shown
  // since: what its page sends for the screen (its subtitle line) is late.
  // Main thread.
  bool overlay_gone(size_t s, size_t i) const;
  Status set_item_loop(size_t s, size_t i, bool on, const std::function<bool()>& still_meant = {});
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
  // Reads the device, then sets the opposite; taps are handled one after the
  // other. Waits on the sound server (at most the platform service's bound per
  // call) without holding any AppState lock. Call it off the main thread.
  Result<bool> toggle_mic_mute();
  void emit_status(const std::string& text);

  // --- rooms --------------------------------------------------------------------------------
  std::vector<std::string> reload_room();
  // Refused with the status toast and the answer "设置无法保存：…" when the
  // settings cannot name the room; the room on air then stays as it was.
  Status switch_room(const std::string& name);
  void post_switch_room(const std::string& name);
  void reset_playback_statics();
  void hide_all_overlays();

  // --- records the previews and inserts fill ------------------------------------------------
  void set_cue_adjust_state(CueAdjustState s);
  CueAdjustState cue_adjust_state();
  void set_peek_state(PeekState s);
  PeekState peek_state();

  // --- auto-play (autoplay.cpp) ------------------------------------------------------------
  // post_*: any thread; they queue the *_on_main operation (a failed post is dropped).
  void post_autoplay_start(size_t section);
  void post_autoplay_stop(bool clear);
  void post_autoplay_pause(bool hard);
  void post_autoplay_resume();
  // Main thread; call them holding no lock.
  void autoplay_start_on_main(size_t section);
  void autoplay_stop(bool clear);
  void autoplay_pause_on_main(bool hard);
  void autoplay_resume_on_main();
  void autoplay_advance();
  void autoplay_media_ended_on_main(size_t s, size_t i);
  // Clears `paused` unless the cursor is idle.
  void autoplay_unpause();
  // Shows (s, i) alone: every other overlay is paused and hidden. False when
  // its window cannot be shown (its file gone).
  bool show_exclusive(size_t s, size_t i);
  // The remote page's pause and resume of one item; any thread.
  void pause_item(size_t s, size_t i);
  void overlay_resume(size_t s, size_t i);
  void probe_section_durations(size_t s);

  // --- inserts (insert_queue.cpp) -----------------------------------------------------------
  // Any thread: store or drop the deferred request, then broadcast.
  void set_deferred_insert(size_t s, size_t i, bool resume, bool keep_visible);
  void cancel_deferred_insert();
  // Any thread: posts insert_start_on_main when (s, i) is an enabled item of an enabled section.
  void post_insert_start(size_t s, size_t i, bool resume, bool at_media_end, bool keep_visible);
  void post_insert_end();
  void post_insert_resume();
  void insert_start_on_main(size_t s, size_t i, bool resume, bool at_media_end, bool keep_visible);
  void insert_end_on_main();
  void insert_resume_on_main();
  std::optional<InsertState> insert_state();
  std::optional<DeferredInsert> deferred_insert();

  // --- takes (take_ops.cpp) -----------------------------------------------------------------
  // Each takes the main lock itself; call them holding no lock. Main thread
  // for apply and cancel (they send exits).
  void build_takes();
  void apply_take();
  void take_cancel_on_main();
  Status post_take_apply();
  Status post_take_cancel();

  // --- previews (previews.cpp); main thread ---------------------------------------------------
  // Fails with kNoPreviewText when the key names no item to show.
  Status preview_cue_start(const std::string& cue_key, bool adjust);
  void preview_cue_stop();
  void preview_hotkey_start(const std::string& text);
  void preview_hotkey_stop();

  // Body of `get_item_overlay`: the overlay record as compact JSON; none when
  // (s, i) is not an item of the current room.
  std::optional<std::string> get_item_overlay(size_t s, size_t i);
  // Hands the pictures of the room's items to the host to prepare for the
  // screen (Host::prepare_pictures). Main thread; takes the main lock itself.
  void prepare_pictures();
  // The same record, sent to an item's existing window just before each show
  // of it (a new window gets it with its binding), so that a page set up at
  // an earlier show plays what is saved now.
  static constexpr const char* kOverlayRecordEvent = "velmora://overlay-record";

  // Start-up step 9: the idle sweep every 60 s.
  void start();

 private:
  // show_item in two halves: the records (pending cue key and its geometry,
  // sound flag, current section, cue-adjust and peek, the item's timer), then
  // the window and its events. exit_item likewise (sound choice and timer,
  // then the exit). A cue whose plan runs no link does every record first,
  // so the state broadcast can go out before the window work.
  struct ShowPrep {
    size_t s = 0, i = 0;
    std::optional<std::string> pending;
    std::optional<overlay::Pair> pos, size;
    bool sound = false;
    bool adjust_on = false;
    std::string adjust_key;
    bool peek_on = false;
  };
  ShowPrep show_item_records(size_t s, size_t i);
  bool show_item_window(const ShowPrep& prep);
  // Whether the file the item's window is made from (its first) is there.
  bool item_file_present(size_t s, size_t i);
  // A cue whose plan runs no link, in the same two halves: every record (any
  // thread), then the window work, layout, save and pointer raise (main thread).
  struct PlainCue {
    CuePlan plan;
    std::vector<ShowPrep> shows;
  };
  PlainCue plain_cue_records(CuePlan plan);
  void plain_cue_windows(const PlainCue& cue);
  void exit_item_records(size_t s, size_t i);
  void exit_item_window(size_t s, size_t i);
  bool cascade(size_t s, size_t i, std::vector<ItemAddress>& visited);
  void apply_plan(const CuePlan& plan, bool rearrange);
  bool run_quick_open(const std::string& key);
  bool toggle_state_item(const std::string& key);
  void diag(std::string line);
  // One diagnostics line naming the files of a shown item that are not on
  // disk (and why, when no service address fetched the samples). No lock.
  void report_missing_files(const std::string& item_key,
                            const std::vector<std::pair<std::string, std::filesystem::path>>& files);
  void start_section_autoplay(size_t section);
  // The timer and duration probes of a step the entry cue started.
  void autoplay_step_started(size_t section, size_t item, uint64_t generation);
  void autoplay_step(size_t s, size_t i);
  void start_autoplay_timer(size_t s, size_t i, uint64_t generation);
  // The timer of a step whose item could not be shown.
  void start_unshown_step_timer(uint64_t generation);
  void autoplay_timer_fire(uint64_t generation);
  void mark_section_start();
  // After an insert: unpauses a paused cursor with a new generation and a new
  // cycle timer (a timer that fired during the insert did nothing).
  void autoplay_resume_after_insert();
  void restore_after_insert(const std::vector<ItemAddress>& items, bool resume_media);
  void raise_pointer_overlay();

  // One change of what the overlay windows show, made on the main thread
  // (a cue, an auto-play step, a take change, an insert's start or end, a
  // link, a preview's end): every operation that shows or hides items opens
  // one, and one opened inside another joins it. The hides and exits asked
  // meanwhile (leave) wait for the end of the outermost, which asks them of
  // the host naming every window the change showed (note_shown) as their
  // successors, so each picture stays until what takes its place is on
  // screen. A window hidden and then shown again in one change is hidden at
  // once, before its show (its item starts again). Off the main thread none
  // opens and every hide goes at once. Main thread only; no lock.
  class ScreenChange {
   public:
    explicit ScreenChange(Engine& engine);
    ~ScreenChange();
    ScreenChange(const ScreenChange&) = delete;
    ScreenChange& operator=(const ScreenChange&) = delete;

   private:
    Engine* engine_;  // null when not on the main thread
  };
  // The hide (or, with `exit`, the exit) of an overlay window, asked of the
  // host at once or at the end of the change open; with `pause`, its page
  // hears "velmora://overlay-pause" right after the hide.
  void leave(const std::string& label, bool exit, bool pause = false);
  // An overlay window the change open is about to show, called just before
  // its show or creation (none open: nothing).
  void note_shown(const std::string& label);
  // The overlay window `label` went: its screen subtitle line goes with it
  // (ScreenSubtitle::owner_went) and its later lines are dropped.
  void overlay_went(const std::string& label);
  // The close of an overlay window a reload replaces: with a change open on
  // the main thread the window is retired now (its label free for the new
  // window) and closed at the end of the change once the new window of its
  // label, when the change showed one, is on screen; without one it is closed
  // at once.
  void retire(const std::string& label);
  void retire_overlay_windows();
  // Creates the windows of the room's visible items (Overlays::create_visible_overlays),
  // each noted as shown by the change open.
  void show_visible_overlays();
  struct Leaving {
    std::string label;
    bool exit = false;
    bool pause = false;
  };
  void depart(const Leaving& l, const host::Host::Successors& successors);
  // What an overlay window was shown for: its item's key and the identity
  // of the item's main file on disk (device, inode), which a save that
  // renames the section's folder keeps. Noted at each show (note_shown).
  struct ShownItem {
    std::string item_key;
    std::optional<std::pair<uint64_t, uint64_t>> file;
  };
  ShownItem shown_item_at(size_t s, size_t i);
  // The successors of a window retired at the change's start (shown_for: the
  // item it was shown for) among `shown`, the windows the change showed:
  // the window of the same item (by item key, else by its file), else the
  // window now under its label, else every one of them (what the room shows
  // now takes its place).
  host::Host::Successors retired_successors(const std::string& label, const std::optional<ShownItem>& shown_for,
                                            const std::vector<std::string>& shown) const;
  struct Retired {
    std::string label;
    std::optional<ShownItem> shown_for;
  };
  int change_depth_ = 0;
  std::vector<std::string> change_shown_;
  std::vector<Leaving> change_leaving_;
  std::vector<Retired> change_retired_;
  // label -> what its window was last shown for. Main thread only.
  std::map<std::string, ShownItem> shown_items_;
  // The overlay windows gone since their last show (overlay_went). Main thread only.
  std::set<ItemAddress> gone_overlays_;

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
  // Ranked below the AppState lock: autoplay_advance holds both, cursor first.
  state::RankedMutex cursor_mu_{state::lock_rank::kAutoPlayCursor, "auto-play cursor lock"};
  // Held across the microphone's device calls; nothing else is taken under it but the mic flag's lock.
  state::RankedMutex mic_switch_mu_{state::lock_rank::kMicSwitch, "microphone switch lock"};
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

  // Every closure the engine hands to another thread, the scheduler or the
  // main thread's queue is guarded by it. The last member, so it ends first:
  // the engine's end waits for a closure that runs and turns later ones into
  // no-ops (the engine may go while a probe or a post is still under way).
  Lifetime life_;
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
