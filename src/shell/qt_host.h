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

class QWidget;

namespace velmora::commands {
class Dispatcher;
}

class QWebEngineProfile;

namespace velmora::shell {

// startDragging's answer where the desktop offers no window move.
inline constexpr const char* kDragUnsupported = "window drag not supported";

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
  // Fails with kDragUnsupported when the desktop cannot move the window for us.
  Status start_dragging(const std::string& label);
  // The bridge's window ops (the host's rows and the shell's), built once.
  const commands::WindowOpTable& window_ops() const { return window_ops_; }
  // The page of `label` answered its close request (closeRequestAnswer).
  Status answer_close_request(const std::string& label, std::optional<bool> agree);
  // A guarded window stays open: a quit that waited for it is called off.
  void close_request_refused(const std::string& label);

  // Spare window: one hidden window of `spare` (its label is ignored) is made
  // ahead, page loaded, with no label: no page, command or event sees it and it
  // is never shown. A create_window whose url starts with `url_prefix` and whose
  // style (flags, transparency, focus, resizability) matches takes the spare once
  // its page has said it is ready (spare_ready), binds it to the new label and
  // address, and a new spare is made kSpareDelayMs later (not while the taken
  // window's first frames are being made). Calling it again replaces the kind of spare kept.
  static constexpr int kSpareDelayMs = 250;
  void keep_spare_window(host::WindowSpec spare, std::string url_prefix);
  // The spare's page waits for its binding (window op "spareReady"); called
  // with the caller's label, which is empty only for the spare.
  Status spare_ready(const std::string& caller);

  // --- host::Host ------------------------------------------------------------
  bool is_main_thread() const override;
  bool queue_on_main(std::function<void()> fn) override;
  Status create_window(const host::WindowSpec& spec) override;
  bool window_exists(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status set_outer_position(const std::string& label, host::PhysicalPosition pos) override;
  Result<host::PhysicalPosition> outer_position(const std::string& label) override;
  Status set_inner_size(const std::string& label, host::PhysicalSize size) override;
  Result<host::PhysicalSize> inner_size(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status raise_without_focus(const std::string& label) override;
  Status set_ignore_cursor_events(const std::string& label, bool ignore) override;
  std::vector<host::MonitorRect> monitors() override;
  void emit_all(const std::string& event, const std::string& payload_json) override;
  Status emit_to(const std::string& label, const std::string& event,
                 const std::string& payload_json) override;
  void message_box(host::MessageBoxSpec spec) override;
  Status set_tray_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) override;
  void set_tray_menu_handler(std::function<void(const std::string& id)> handler) override;
  Status register_shortcut(const host::Shortcut& shortcut) override;
  Status unregister_all_shortcuts() override;
  void set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)> handler) override;
  bool request_exit(int code) override;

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
  // Takes the spare for `spec` when it fits and is ready; null otherwise.
  WebWindow* take_spare(const host::WindowSpec& spec);
  void make_spare_later();
  void make_spare();

  using TrayHandler = std::function<void(const std::string&)>;
  using ShortcutHandler = std::function<void(const host::Shortcut&, host::KeyState)>;

  commands::Dispatcher* dispatcher_ = nullptr;
  commands::WindowOpTable window_ops_;
  std::atomic<bool> accepting_{true};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, QPointer<WebWindow>> windows_;
  // The spare (owned here until bound; then by windows_ like any window), the
  // spec it is made from and the urls it serves. Main thread.
  std::optional<host::WindowSpec> spare_spec_;
  std::string spare_url_prefix_;
  QPointer<WebWindow> spare_;
  bool spare_ready_ = false;
  bool spare_pending_ = false;
  AppSchemeHandler* scheme_ = nullptr;  // owned by this (QObject child)
  // The one web profile of every window, kept on disk (the default profile of
  // this Qt is off the record: local storage would empty at each start).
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
};

}  // namespace velmora::shell
