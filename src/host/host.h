#pragma once
// The seam between the core and the desktop framework. The Qt shell implements
// it (src/shell); tests use tests/fakes/fake_host.h, which records every call.
//
// Threads: every method may be called from any thread. Implementations marshal
// window, tray, dialog and shortcut work onto the main thread themselves; the
// getters block until the main thread answered (or answer directly when called
// on it). Never call a getter while holding a lock the main thread may take.
// Handlers (tray menu, shortcuts, a message box's on_done) run on the main
// thread, from the event loop.
// Units: positions and sizes are physical pixels unless a name says logical.
// Errors: window operations on a missing label fail with "window not found";
// creating a window whose label is in use fails with label_in_use_text(label)
// and leaves the existing window as it is.
// Exit: once request_exit was called (or the event loop is ending) the host
// refuses posts (queue_on_main answers false and drops the closure); a call
// from another thread that needs the main thread answers a failure instead of
// waiting.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/on_air_gate.h"
#include "host/shortcut.h"
#include "lib/result.h"

namespace velmora::host {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct MonitorRect {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  // The available area (what panels leave); a size of 0 x 0 when not known.
  PhysicalPosition work_position;
  PhysicalSize work_size;
};

// What a window is created with. Logical pixels for position and size.
struct WindowSpec {
  std::string label;
  std::string url;  // relative page of the front end, e.g. "index.html?view=settings&tab=rooms"
  std::string title;
  std::optional<double> x, y;  // logical; none = framework's choice (centred)
  double width = 800, height = 600;  // logical inner size
  std::optional<double> min_width, min_height;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool center = false;
  // With `center`: the inner size becomes most of the primary screen's
  // available area (what panels leave), room kept for the frame; width and
  // height are the size where the screen cannot be asked.
  bool fit_screen = false;
  std::string background_color;  // "#0f151d"; empty = transparent/default
  // JSON object text the page of a window made ahead (a spare) receives with
  // its binding, as "data", so that it need not ask the main thread for it
  // while that thread maps and paints the window. Empty: none. A page that
  // loads the address itself, or is bound late, asks as usual.
  std::string page_data;
};

// Tray menu model; `id` comes back in the menu handler.
struct MenuItem {
  enum class Kind { kNormal, kCheck, kSeparator, kSubmenu };
  Kind kind = Kind::kNormal;
  std::string id;
  std::string text;
  std::string accelerator;  // shown only, e.g. "Ctrl+Shift+1"
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;
};

// A message box with two custom buttons, shown without blocking the caller.
// `on_done` runs on the main thread: true when the first (OK) button was
// pressed, false for the second button; Esc or closing the box gives nullopt.
struct MessageBoxSpec {
  enum class Level { kInfo, kWarning };
  Level level = Level::kInfo;  // the icon beside the text
  std::string title;
  std::string text;
  std::string ok_label;
  std::string cancel_label;
  // False: shown without taking the keyboard focus (the window manager is
  // asked not to focus it); the operator clicks it to answer.
  bool focus = true;
  std::function<void(std::optional<bool>)> on_done;
};

// "a window with label `{label}` already exists"
inline std::string label_in_use_text(std::string_view label) {
  return "a window with label `" + std::string(label) + "` already exists";
}

class Host {
 public:
  virtual ~Host() = default;

  // --- main thread -------------------------------------------------------
  virtual bool is_main_thread() const = 0;
  // Queues `fn` on the event loop; false once the loop no longer accepts work
  // (after request_exit, or the application is exiting): `fn` is then dropped
  // unrun. Use run_on_main_thread (state/main_thread.h), which runs inline on
  // the main thread.
  virtual bool queue_on_main(std::function<void()> fn) = 0;
  // Orders cues decided off the main thread with the main thread's own work
  // (host/on_air_gate.h). An implementation holds a QueuedWork for every
  // closure it queues and runs each event, queued closure and handler of its
  // main thread inside a Span.
  OnAirGate& on_air_gate() { return on_air_gate_; }

  // --- windows by label ----------------------------------------------------
  // Fails with label_in_use_text(spec.label) while a window of that label
  // exists (closing one frees its label at once).
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool window_exists(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show_window(const std::string& label) = 0;
  // The hide of a window whose place others take: `successors` names the
  // windows shown in its place (labels; the window itself and labels of no
  // window are ignored). The window stays on screen until each successor
  // whose show is under way has its first frame with its picture on screen,
  // or that show was given up (a bound in the implementation, so a page that
  // never draws holds nothing); a successor already on screen, hidden or
  // missing holds nothing, and with none holding the hide is done at once.
  // A show of the window meanwhile keeps it. Only the named successors hold
  // a hide: one that names none is done at once, whatever was shown before.
  using Successors = std::vector<std::string>;
  virtual Status hide_window(const std::string& label, const Successors& successors) = 0;
  Status hide_window(const std::string& label) { return hide_window(label, {}); }
  virtual Status close_window(const std::string& label) = 0;
  // The close of a window a new window of the same label replaces (a room
  // reloaded or switched), in two steps. retire_window takes the window out
  // of the label table at once, so create_window can make the new one, and
  // leaves it as it is on screen; nothing reaches it by its label any more
  // (window operations, events, its page's commands). A retired window with
  // nothing on screen is closed at once. close_retired then closes every
  // window retired under `label` once each of `successors` (labels of windows
  // in the table now, the new window of `label` among them) has its first
  // frame with its picture on screen, as hide_window waits; with none holding,
  // at once. A retired window whose close_retired never comes is closed after
  // a bound of the implementation. retire_window fails with "window not
  // found" when no window has that label; close_retired with no window
  // retired under `label` (one closed at once already) does nothing.
  virtual Status retire_window(const std::string& label) = 0;
  virtual Status close_retired(const std::string& label, const Successors& successors) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status set_outer_position(const std::string& label, PhysicalPosition pos) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Status set_inner_size(const std::string& label, PhysicalSize size) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  // Moves the window's outer top-left to `pos` and sets its inner size to
  // `size` in one step: the window is never seen with one set and not the other.
  virtual Status set_outer_rect(const std::string& label, PhysicalPosition pos, PhysicalSize size) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  // Brings the window to the top of the stacking order without taking focus.
  virtual Status raise_without_focus(const std::string& label) = 0;
  virtual Status set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  virtual std::vector<MonitorRect> monitors() = 0;
  // The overlay pictures of the room just loaded (absolute paths): each is
  // prepared for the screen in the background, so that its first show does
  // not decode it at full size. Returns at once; main thread. A host
  // without pictures to prepare ignores it.
  virtual void prepare_pictures(const std::vector<std::filesystem::path>& pictures) { (void)pictures; }
  // The exit of an overlay window: its page hears "velmora://overlay-exit",
  // plays its exit effect and the window is hidden when it ends; a window
  // with nothing on screen yet is hidden at once. The hide at the exit's end
  // waits for `successors` as hide_window's does.
  virtual Status exit_overlay_window(const std::string& label, const Successors& successors) = 0;
  Status exit_overlay_window(const std::string& label) { return exit_overlay_window(label, {}); }

  // --- events to pages (payload is JSON text) ------------------------------
  virtual void emit_all(const std::string& event, const std::string& payload_json) = 0;
  virtual Status emit_to(const std::string& label, const std::string& event,
                         const std::string& payload_json) = 0;

  // --- dialogs, tray ---------------------------------------------------------
  virtual void message_box(MessageBoxSpec spec) = 0;
  // Builds or replaces the tray icon's menu; fails when no tray host exists.
  // The menu given last is kept either way: the icon shows with it as soon as
  // a tray host appears (a panel started after the program).
  virtual Status set_tray_menu(const std::vector<MenuItem>& items, const std::string& tooltip) = 0;
  // Whether the tray icon is on screen (a tray host has taken it).
  virtual bool tray_shown() = 0;
  // Runs on the main thread with the id of every menu entry the user picks.
  // Registered once, at start-up before the event loop runs. The host owns the
  // handler from then until the host is destroyed, so what it captures must
  // live as long; a later registration replaces it (a running call finishes
  // with the one it started with). set_tray_menu may be called inside it.
  virtual void set_tray_menu_handler(std::function<void(const std::string& id)> handler) = 0;

  // Runs on the main thread with a window's label when its page's renderer is
  // lost (crashed or killed): the page draws and sends nothing more. Owned
  // like the tray handler; a later registration replaces it.
  virtual void set_page_gone_handler(std::function<void(const std::string& label)> handler) = 0;

  // --- global shortcuts --------------------------------------------------------
  // The error text of a refused registration is shown to the user as is.
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister_all_shortcuts() = 0;
  // Runs on the main thread for every press and release of a registered
  // shortcut. Registered once, at start-up before any shortcut is registered;
  // owned by the host like the tray handler, until the host is destroyed.
  // register_shortcut / unregister_all_shortcuts may be called inside it.
  virtual void set_shortcut_handler(std::function<void(const Shortcut&, KeyState)> handler) = 0;

  // --- exit --------------------------------------------------------------
  // Asks the event loop to end with `code`; false when the request cannot be
  // delivered. From this call on, posts are refused (see queue_on_main).
  virtual bool request_exit(int code) = 0;

 private:
  OnAirGate on_air_gate_;
};

}  // namespace velmora::host
