#pragma once
// The Qt implementation of the framework seam. One instance lives on the main
// thread for the whole run, created after QApplication and before any window.
//
// Threads: every host::Host member may be called from any thread. Work that
// touches widgets is run on the main thread: directly when the caller is on it,
// otherwise posted; getters then wait for the main thread's answer (a getter
// called after the event loop stopped answers a failure instead of waiting).
// Members not in host::Host are main-thread only.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/window_ops.h"
#include "host/host.h"
#include "shell/picture_renditions.h"

class QTimer;
class QWidget;

namespace velmora::commands {
class Dispatcher;
}

class QWebEngineProfile;

namespace velmora::shell {

// startDragging's answer where the desktop offers no window move.
inline constexpr const char* kDragUnsupported = "window drag not supported";
// Logged, followed by the count and "个", each time every spare window's page
// has said it is ready (QtHost::spare_ready).
inline constexpr const char* kSparesReadyLine = "[velmora] 备用覆盖窗口已就绪 ";

class WebWindow;
class ShortcutFilter;
class AppSchemeHandler;
class TrayIcon;

class QtHost final : public QObject, public host::Host {
  Q_OBJECT

 public:
  QtHost();
  ~QtHost() override;

  // --- shell-only, main thread --------------------------------------------
  // The dispatcher that answers the pages' program commands; not owned. Until
  // one is set every command is rejected as unknown.
  void set_dispatcher(commands::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  commands::Dispatcher* dispatcher() const { return dispatcher_; }
  // Folders whose regular files the asset protocol may serve. Asked on the
  // main thread for every asset request.
  void set_asset_roots(std::function<std::vector<std::filesystem::path>()> roots);
  QWidget* window_widget(const std::string& label) const;
  // False once this host is being destroyed; answers that outlive it (a task
  // replying late) check it before touching the host.
  std::shared_ptr<const std::atomic<bool>> alive() const { return alive_; }
  // The way out, once the event loop has ended: deletes every window (spares
  // too) and then the web profile, and gives the engine's storage thread
  // kStorageSettleMs to write what the pages left (a page's local storage is
  // committed when its last page goes; before, up to 5 s of it is only in
  // memory). The engine itself is not torn down (seconds of threads and
  // helper processes): the caller ends the process after this.
  static constexpr int kStorageSettleMs = 100;
  void close_all_pages();
  // Fails with kDragUnsupported when the desktop cannot move the window for us.
  Status start_dragging(const std::string& label);
  // The bridge's window ops (the host's rows and the shell's), built once.
  const commands::WindowOpTable& window_ops() const { return window_ops_; }
  // The page of `label` answered its close request (closeRequestAnswer).
  Status answer_close_request(const std::string& label, std::optional<bool> agree);
  // A guarded window stays open: a quit that waited for it is called off.
  void close_request_refused(const std::string& label);

  // Spare windows: up to kSparePool hidden windows of `spare` (its label is
  // ignored) are made ahead, each with its page loaded and no label: they are
  // outside the window table, so no page, command, event or sweep sees them,
  // and never shown unbound. Each has a private name ("spare:N") its page's
  // window ops carry until it is bound. A create_window whose url starts with
  // `url_prefix` and whose style (flags, transparency, focus, resizability)
  // matches takes the oldest spare whose page has said it is ready
  // (spare_ready) and binds it to the new label, placement and address before
  // it is ever mapped; with none ready it takes the one still loading, whose
  // page gets its binding once ready (WebWindow::bind_when_ready); with no
  // spare at all it makes a fresh window at once (a cue never waits). Spares
  // are made one at a time, the first at once, the others once the one before
  // is ready and no overlay window has been created for kSpareDelayMs (a
  // replacement never competes with a new window's first frames). A spare
  // whose renderer died, or whose page has not said ready within
  // kSpareReadyMs, is dropped and made again. Calling it again replaces the
  // kind of spare kept. `size_of_next`, when given, names the logical size
  // the next new window most likely takes: each spare is made at it, and the
  // spares already made take it whenever another is about to be made (at
  // that quiet moment, never during a cue), so a bound spare needs no resize.
  // The first spare's page starts the web engine, which holds the main
  // thread for hundreds of milliseconds, and the tray icon is the operator's
  // first sight of the program: the first spare is made once the event loop
  // runs and a tray icon that was shown has painted itself (at the latest
  // kSpareStartMs after the loop started), at the loop's first turn when no
  // tray icon is shown. A cue before that makes its own window.
  static constexpr int kSparePool = 2;
  static constexpr int kSpareDelayMs = 250;
  static constexpr int kSpareReadyMs = 10000;
  static constexpr int kSpareStartMs = 300;
  using SpareSize = std::function<std::pair<double, double>()>;
  void keep_spare_window(host::WindowSpec spare, std::string url_prefix, SpareSize size_of_next = {});
  // A spare's page waits for its binding (window op "spareReady"); called
  // with the caller's label, which is a spare's name only for a spare's page,
  // or the new label of a spare taken while its page was loading.
  Status spare_ready(const std::string& caller);
  // The page of `label` has what its first frame shows (window op
  // readyToShow): a bound spare whose first show waited is mapped now.
  Status ready_to_show(const std::string& label);
  // The overlay page of `label` has the media of show `gen` in its frames
  // (window op "painted"; WebWindow::page_painted).
  Status painted(const std::string& label, uint64_t gen, bool shows = false);
  // hide_window and exit_overlay_window keep the window on screen for the
  // successors they name (WebWindow::hide_after): the screen, composited or
  // not, never shows neither of the two. The engine names them (every window
  // shown by the same change of what the overlays show); a hide that names
  // none is done at once.
  // The page's side of its window's life (WebWindow): the generation and
  // stage now ({gen, stage}), the exit of generation `gen` playing for `ms`,
  // and the page's own hide for generation `gen` (done only while that is
  // the window's latest; answers whether it was).
  Result<json::Value> window_life(const std::string& label);
  Status exit_begun(const std::string& label, uint64_t gen, int32_t ms);
  // The guarded page's word on its unsaved edits (WebWindow::edit_state).
  Status edit_state(const std::string& label, bool dirty, uint64_t inputs_seen);
  Result<bool> hide_for(const std::string& label, uint64_t gen);
  // The page of `label` asks to stay drawn while its window is hidden
  // (window op keepDrawnWhileHidden; WebWindow::keep_drawn_while_hidden).
  Status keep_drawn_while_hidden(const std::string& label);
  // The private names of the spares, oldest first, and how many are ready.
  std::vector<std::string> spare_names() const;
  size_t spares_ready() const;

  // --- host::Host ------------------------------------------------------------
  bool is_main_thread() const override;
  bool queue_on_main(std::function<void()> fn) override;
  Status create_window(const host::WindowSpec& spec) override;
  bool window_exists(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  using host::Host::hide_window;
  Status hide_window(const std::string& label, const Successors& successors) override;
  Status close_window(const std::string& label) override;
  // A retired window whose close_retired has not come by kRetireWaitMs is
  // closed as if it named no successor.
  static constexpr int kRetireWaitMs = 2000;
  Status retire_window(const std::string& label) override;
  Status close_retired(const std::string& label, const Successors& successors) override;
  Status focus_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status set_outer_position(const std::string& label, host::PhysicalPosition pos) override;
  Result<host::PhysicalPosition> outer_position(const std::string& label) override;
  Status set_inner_size(const std::string& label, host::PhysicalSize size) override;
  Result<host::PhysicalSize> inner_size(const std::string& label) override;
  Status set_outer_rect(const std::string& label, host::PhysicalPosition pos, host::PhysicalSize size) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status raise_without_focus(const std::string& label) override;
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
  std::vector<host::MonitorRect> monitors() override;
  void prepare_pictures(const std::vector<std::filesystem::path>& pictures) override;
  // Played by the window's life (WebWindow::begin_exit), which hands the
  // page the exit with its generation.
  using host::Host::exit_overlay_window;
  Status exit_overlay_window(const std::string& label, const Successors& successors) override;
  void emit_all(const std::string& event, const std::string& payload_json) override;
  Status emit_to(const std::string& label, const std::string& event,
                 const std::string& payload_json) override;
  void message_box(host::MessageBoxSpec spec) override;
  Status set_tray_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) override;
  bool tray_shown() override;
  void set_tray_menu_handler(std::function<void(const std::string& id)> handler) override;
  Status register_shortcut(const host::Shortcut& shortcut) override;
  Status unregister_all_shortcuts() override;
  void set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)> handler) override;
  void set_page_gone_handler(std::function<void(const std::string& label)> handler) override;
  bool request_exit(int code) override;

 protected:
  // Sees the tray icon's first paint (the first spare waits for it).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs `fn` on the main thread and answers its result; `stopped` when the
  // event loop no longer runs posted work.
  template <class R>
  R on_main(std::function<R()> fn, R stopped);
  WebWindow* find(const std::string& label) const;
  Status with_window(const std::string& label, const std::function<void(WebWindow&)>& fn);
  // A getter on the window `label`: "window not found" when it does not exist.
  template <class T>
  Result<T> query(const std::string& label, const std::function<T(WebWindow&)>& fn);
  void forget_window(const std::string& label, WebWindow* window);
  // Takes a spare for `spec` when it fits and one exists; null otherwise.
  // Either way a fitting spec holds replacements back for kSpareDelayMs.
  WebWindow* take_spare(const host::WindowSpec& spec);
  bool spare_fits(const host::WindowSpec& spec) const;
  // Makes the next spare when the pool is short, none is loading and no
  // overlay window was created lately; else schedules itself for then.
  void refill_spares();
  // Gives the spare spec and the spares made the size spare_size_ names.
  void size_spares();
  void drop_spare(WebWindow* w);
  // Makes the first spare now (once).
  void start_spares();

  using TrayHandler = std::function<void(const std::string&)>;
  using ShortcutHandler = std::function<void(const host::Shortcut&, host::KeyState)>;
  using PageGoneHandler = std::function<void(const std::string&)>;

  commands::Dispatcher* dispatcher_ = nullptr;
  commands::WindowOpTable window_ops_;
  std::atomic<bool> accepting_{true};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, QPointer<WebWindow>> windows_;
  // Windows out of the table waiting for close_retired, under their old label.
  std::vector<std::pair<std::string, QPointer<WebWindow>>> retired_;
  // The windows of `labels` that exist, in order.
  std::vector<WebWindow*> find_all(const host::Host::Successors& labels) const;
  // The spares (owned here until bound; then by windows_ like any window),
  // oldest first, the window settings they are made from and the urls they serve. Main thread.
  struct Spare {
    QPointer<WebWindow> window;
    std::string name;
    int64_t made_ms = 0;  // steady clock
    bool ready = false;
  };
  std::vector<Spare> spares_;
  std::optional<host::WindowSpec> spare_spec_;
  std::string spare_url_prefix_;
  SpareSize spare_size_;
  uint64_t spare_serial_ = 0;
  QTimer* spare_timer_ = nullptr;  // owned by this (QObject child): the next refill
  bool spares_started_ = false;    // the first spare was made (or is due at the next turn)
  bool spares_arranged_ = false;   // the first spare waits for the loop and the tray icon
  // No spare is made before this (steady clock, ms): the last overlay
  // window's first frames.
  int64_t spare_quiet_until_ms_ = 0;
  AppSchemeHandler* scheme_ = nullptr;  // owned by this (QObject child)
  // The renditions the scheme serves overlay pictures through.
  std::unique_ptr<PictureRenditions> renditions_;
  // The one web profile of every window, kept on disk (the default profile of
  // this Qt is off the record: local storage would empty at each start).
  // Made by the first window (making it starts the web engine), so start-up
  // puts up the tray icon first.
  QWebEngineProfile* profile();
  QWebEngineProfile* profile_ = nullptr;  // owned by this (QObject child)
  // A quit waiting for a guarded window's page to agree (main thread).
  std::optional<int> exit_waiting_;
  std::unique_ptr<TrayIcon> tray_;
  // The registered handlers, owned here until the host is destroyed; a call
  // holds its own reference, so a handler replaced while it runs finishes.
  // Read and replaced on the main thread only.
  std::shared_ptr<const TrayHandler> tray_handler_;
  std::unique_ptr<ShortcutFilter> shortcuts_;
  std::shared_ptr<const ShortcutHandler> shortcut_handler_;
  std::shared_ptr<const PageGoneHandler> page_gone_handler_;
};

}  // namespace velmora::shell
