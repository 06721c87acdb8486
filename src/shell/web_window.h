#pragma once
// One program window: a web view showing a page of the embedded front end, with
// its own QWebChannel carrying the `velmora` bridge. Main thread only.
// Included only by the few files that need QtWebEngine.
#include <QElapsedTimer>
#include <QPointer>
#include <QWebEngineView>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "shell/picture_holds.h"

class QTimer;
class QWebEngineProfile;

namespace velmora::shell {

class Bridge;
class QtHost;

class WebWindow final : public QWebEngineView {
  Q_OBJECT

 public:
  // `on_closed` runs once, from the close event, before the window is deleted.
  WebWindow(const host::WindowSpec& spec, QtHost* host, QWebEngineProfile* profile,
            std::function<void(WebWindow*)> on_closed);
  ~WebWindow() override;
  const std::string& label() const { return label_; }
  Bridge* bridge() const { return bridge_; }
  bool renderer_gone() const { return renderer_gone_; }

  // A window made ahead without a label (a spare) takes the label, title and
  // placement of `spec` and tells its page "velmora://window-bound" with
  // {label, search, scale, shown, data?}: the page then starts as if it had
  // loaded the address of `spec`; with `shown` false it starts once it hears
  // "velmora://window-mapped" (see show_when_ready). `scale` is the window's
  // device pixel ratio and
  // `data` the parsed `spec.page_data` (when it is a JSON object), so the page
  // asks the main thread for neither while the window is being mapped. The
  // window's flags and page settings stay those it was made with.
  void bind(const host::WindowSpec& spec);
  // Takes the logical size of `spec` (fixed unless it is resizable); nothing
  // when it has it already.
  void take_size_of(const host::WindowSpec& spec);
  // The same for a spare whose page is still loading: label, title and
  // placement now, the page's binding once it says ready (send_binding),
  // without `data`, which may be old by then: the page asks for its own. A
  // page that has not said so within kBindWaitMs loads the address of `spec`
  // instead, as a window made for it would.
  static constexpr int kBindWaitMs = 3000;
  void bind_when_ready(const host::WindowSpec& spec);
  // Sends a binding held by bind_when_ready; false when none was held.
  bool send_binding();

  // The life of a window the program shows, hides and plays out (overlays
  // above all), owned here on the main thread:
  //
  //   hidden -> mapping -> shown -> exiting -> hidden
  //
  // Every show, hide and exit the program asks for takes the next generation
  // and the page hears it ("velmora://window-life" {gen, stage}, or
  // "velmora://overlay-exit" with the generation for an exit). Whatever
  // comes last wins: a hide ends a show still waiting for its map, an exit of
  // a window not on screen yet is a hide, a show during an exit takes the
  // window back. What the page asks on its own (its end-of-exit hide, its own
  // hide) names the generation it saw and is done only while that is still
  // the window's latest (hide_for).
  //
  // A show waits in `mapping` for two things: the page of a bound spare (it
  // stays shown without being mapped, WA_DontShowOnScreen, so its page runs
  // while it loads the item, until the page says it has drawn its first
  // frame at its final rectangle: readyToShow), and the unmap of the hide
  // before it (the platform window is mapped again only once the X server
  // has said it is unmapped, so no state change meets a window the toolkit
  // still thinks mapped). Both wait at most kFirstMapWaitMs after the show
  // was asked for, so a slow file never holds a cue.
  enum class Stage { hidden, mapping, shown, exiting };
  static constexpr int kFirstMapWaitMs = 200;
  // An exit the page has not said it plays (exitBegun) is a hide after this;
  // one it plays, kExitSlackMs after the length it gave.
  static constexpr int kExitAnswerMs = 1500;
  static constexpr int kExitSlackMs = 1000;
  Stage stage() const { return stage_; }
  uint64_t generation() const { return gen_; }
  // The program's show: mapped now, or once the page and the last unmap allow.
  void show_when_ready();
  // The program's hide: unmapped now (a show still waiting is forgotten).
  void hide_now();
  // The program's exit: the page plays it and hides the window (hide_for);
  // a window not on screen is hidden at once. The hide at the exit's end
  // (the page's, or the bound's) is done as hide_after(`successors`) with
  // those still presenting then. A window whose own show is still under way
  // (its entry not at rest) and whose successors' shows are too is held as
  // it stands, its entry going on, until they are over, and plays its exit
  // then: an exit played before would uncover what it was replacing.
  void begin_exit(const std::vector<WebWindow*>& successors = {});
  // The page plays the exit of generation `gen` for `ms` milliseconds.
  void page_exit_begun(uint64_t gen, int ms);
  // The page's own hide, for what it saw as generation `gen`: done (true)
  // only while `gen` is the window's latest.
  bool hide_for(uint64_t gen);
  // A show that maps the window is done once its first frame after the map
  // is on screen: the X server's MapNotify and the first Expose after it
  // (viewable: under a reparenting window manager the window is mapped
  // inside a frame mapped only afterwards, and a frame drawn in between is
  // lost), a frame of the web view rendered
  // for this show (the view renders a page kept drawn, and a spare's page,
  // once more when it is shown; a page the web engine saw hidden draws anew
  // and only its frames after the map count), the window's paint after
  // both, which
  // flushes that frame to the X server, then kCompositorFrameMs for a
  // compositing manager to put it on the screen (a window just mapped shows
  // nothing there until its client draws after the map). At most
  // kPresentWaitMs after the map, so a page that never draws holds nothing.
  //
  // An overlay page (overlay::is_overlay_page) says when the show's media is
  // in its frames (page_painted: its picture decoded and a frame with it
  // produced, its video's frame at the play's start): for its window only a
  // frame the view renders after that word counts, and the bound is
  // kPaintWaitMs after the map: a large photo takes hundreds of ms to read
  // and decode, seconds on a loaded machine (over ten beside a busy loop on
  // two cores), and until then the window it replaces stays, as a take waits
  // for its clip (a true screen before a fast one); only a page that never
  // paints reaches the bound. A bound that ends a watch is logged
  // (kPresentLatePrefix).
  // An exit ends a watch as a hide does: the page paints no exit's show.
  static constexpr int kCompositorFrameMs = 17;
  // A window whose page said its media has pixels, with none of them on the
  // X server after its paint, renders again and is read again this often.
  static constexpr int kPixelRetryMs = 20;
  // A window holding another waits at most this long after its compositor
  // frame for the screen to show its pixels (x11_screen_shows_window): the
  // screen may hold something else above it for good (logged).
  static constexpr int kScreenWaitMs = 1000;
  static constexpr int kPresentWaitMs = 250;
  static constexpr int kPaintWaitMs = 20000;
  static constexpr const char* kPresentLatePrefix = "[velmora] 窗口画面未按时画出，不再等它：";
  // A hide whose window's place on the screen still looked the same at
  // kFadeWaitMs (logged): the compositor late, or the same picture under it.
  static constexpr const char* kFadeLatePrefix = "[velmora] 窗口隐藏前其位置的画面未变，不再等它：";
  // A show of this window waits for its map or for its first frame on screen.
  bool presenting() const { return stage_ == Stage::mapping || (stage_ == Stage::shown && present_ != Present::idle); }
  // Hides this window once the waiting show (presenting) of every window of
  // `successors` is over (picture_holds.h: on screen, failed, given up by
  // its bound, hidden or closed); at once when none of them is presenting or
  // nothing of this window is on screen (hidden, or its own show still
  // waiting for its map). Nothing is hidden when this window was shown,
  // hidden or exited again meanwhile, or a later hide_after took over. When
  // this window's own show is still under way, the windows it holds are
  // handed on to `successors` (a chain of replacements keeps the first
  // picture until the last one is on screen).
  void hide_after(const std::vector<WebWindow*>& successors);
  // Out of the label table (QtHost::retire_window): its page is cut off from
  // the program (Bridge::retire); it stays as it is until close_after.
  void retire();
  bool retired() const { return retired_; }
  // Closes this window once it is hidden: hidden as hide_after(`successors`)
  // hides it, then closed on the next turn of the event loop.
  void close_after(const std::vector<WebWindow*>& successors);
  bool closing() const { return close_when_hidden_; }
  // The page has drawn its first frame at its final rectangle: a waiting show
  // is done now.
  void page_ready_to_show();
  // The page's word that the media of show `gen` is in its frames (window op
  // "painted"); a word for any generation but the latest is void. `shows`:
  // the media has pixels to show; while the window holds another, its paint
  // counts only once the X server has some of them (the word comes from the
  // page's frames, which reach the window later on a loaded machine). A word
  // that it has none (a medium that failed, a kind without a picture) ends
  // what this show holds at once, also when it comes again for the same
  // show after one that said it has some (its media failed since).
  void page_painted(uint64_t gen, bool shows = false);
  // The page tells when each show is painted (an overlay page).
  bool waits_for_paint_word() const { return paint_word_; }
  // The program's moves (logical pixels, the outer corner; with a size, one
  // request to the X server). Main thread.
  void move_outer_to(QPoint at);
  void set_outer_rect(QPoint at, QSize size);
  // Where the window stands, as the program and its page read it (logical,
  // the outer corner): the place the program gave a frameless window from its
  // map until the X server's place is read (see take_position_from_server),
  // the toolkit's otherwise. Main thread.
  QPoint outer_place() const;
  // Shown and mapped (a window shown without being mapped is not).
  bool on_screen() const { return isVisible() && !testAttribute(Qt::WA_DontShowOnScreen); }
  bool first_map_waiting() const { return map_waits_; }
  // Hides the platform window asked for whose unmap has not come back yet.
  int unmaps_owed() const { return unmaps_owed_; }

  // Kept drawn while hidden (window op keepDrawnWhileHidden, asked by a page
  // whose look when hidden is the first frame of its next show): a hide does
  // not tell the web engine, so the page stays visible to it and its frame
  // stays drawn, and the next map puts that frame on screen at once instead
  // of waiting for the engine to draw a new one (tens of ms). The page hears
  // "velmora://window-hidden" and "velmora://window-shown" instead of the
  // change of its visibility, and settles its hidden look itself. The hide
  // and show of the first map of a bound spare are neither. Main thread.
  void keep_drawn_while_hidden() { drawn_while_hidden_ = true; }

  // Close guard (the settings window): a close from the window manager or the
  // program's quit is handed to the page as "velmora://close-requested"; the
  // page answers through answer_close_request. A page that does not answer
  // within kCloseAnswerMs (renderer gone, page hung) does not hold the window.
  // Closes the program makes itself (close_window, the page's own close) are
  // not guarded. Main thread only.
  static constexpr int kCloseAnswerMs = 3000;
  bool guards_close() const { return close_guarded_ && !close_agreed_; }
  bool close_guarded() const { return close_guarded_; }
  // Hands a close request to the page (once while one is pending).
  void request_close();
  // The page's answer: none = it asks the operator (the wait ends); true =
  // close; false = stay open.
  void answer_close_request(std::optional<bool> agree);
  // Lets the next close through without asking.
  void allow_close() { close_agreed_ = true; }
  // The page's own word on its unsaved edits (window op editState): whether
  // it holds any, and how many input events (key and button presses, drops)
  // it had handled when it said so. The program's quit asks only a page that
  // has not said it holds none after every input this window passed to it.
  void edit_state(bool dirty, uint64_t inputs_seen);
  bool known_clean() const { return edit_state_ && !edit_state_->first && edit_state_->second >= inputs_passed_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // A window kept out of the taskbar (overlays, subtitle, pointer) carries
  // the skip-taskbar and skip-pager states into every map: the window manager
  // drops them whenever the window is hidden (withdrawn).
  void showEvent(QShowEvent* event) override;
  // Input passed to the page: counted on the view's children (the web
  // engine's input widget), which get the key and button presses.
  void childEvent(QChildEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Sees the X server's unmap of this window (the end of a hide), and its map
  // (take_position_from_server).
  bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;
  // Sees the window's paint, which flushes what its children drew (the present watch).
  bool event(QEvent* event) override;
  // Tell the page "velmora://window-moved" / "velmora://window-resized".
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place(const host::WindowSpec& spec);
  void adopt(const host::WindowSpec& spec);

  // Maps the window if a show waits and nothing holds it (or `forced`).
  void map_if_due(bool forced);
  void map_now();
  // The present watch (presenting()): started by a map, ended (and the
  // windows waiting for it hidden) by the compositor's frame after the
  // paint, or by the bound.
  enum class Present { idle, watching, compositor };
  void watch_present();
  // A show of a window on screen (shown, or taken back during its exit)
  // whose page runs its entry again (an overlay page not kept drawn while
  // hidden: one with an entry effect, or a video): watched as a map is, from
  // the page's word for it on, so what it replaces stays until the entry is
  // at rest.
  void watch_shown_again();
  void present_painted();
  void end_present();
  void tell_life();
  // Under a reparenting window manager with a compositing manager, a hide
  // first makes the window's frame transparent and unmaps the window only
  // once the screen no longer shows it (read every kPixelRetryMs, at most
  // kFadeWaitMs, logged): the frame stays mapped a moment after its window's
  // unmap, until the window manager lets it go, and the compositing manager
  // draws it black over the window's place meanwhile (on a loaded machine a
  // whole frame of the screen, between the picture going and the one under
  // it). The window counts as hidden throughout; a show meanwhile maps it
  // again after the unmap, as after any hide.
  static constexpr int kFadeWaitMs = 300;
  bool fade_before_unmap();
  void end_fade();
  bool fading_ = false;
  QTimer* fade_retry_ = nullptr;
  QElapsedTimer fade_clock_;
  // This window's show is over (on screen, failed, given up, hidden, closed):
  // the windows it was the last to hold go now.
  void hide_those_waiting();
  void unmap();
  // Once mapped, a frameless window takes its place from the X server when
  // the toolkit holds another one. A reparenting window manager (openbox)
  // takes a window being mapped into a frame it places afterwards, and tells
  // nothing when that place is the one the window asked for; the toolkit, which
  // read the window's place at its own configure in between, then holds the
  // frame's first corner (0, 0). Its window position, the move it starts
  // (startSystemMove sends that position plus the pointer's offset, and the
  // window jumps by the error) and every rectangle the page reads are then
  // wrong. The server's place counts only once the window is viewable: such
  // a window manager maps the window inside its frame before it places and
  // maps that frame, and a window asked to stand at the frame's first corner
  // then stays there. Until then the place is taken at the window's first
  // Expose (position_owed_). Main thread; two round trips to the X server.
  void take_position_from_server();
  bool position_owed_ = false;  // mapped, not viewable yet when its place was read
  // The place the program gave a frameless window (logical, outer corner),
  // held from its map, and from a move while it is held or hidden, until
  // take_position_from_server reads the X server's place and puts the window
  // there. In between the toolkit may hold the frame's first corner, and a
  // page that read it (a video fitted to its size on its metadata) moved its
  // window to the screen's corner.
  std::optional<QPoint> place_held_;
  bool frameless() const { return windowFlags().testFlag(Qt::FramelessWindowHint); }

  Stage stage_ = Stage::hidden;
  uint64_t gen_ = 0;
  // The first map waits for the page (a bound spare).
  bool map_waits_ = false;
  int unmaps_owed_ = 0;
  bool announce_map_ = false;  // the page was bound off screen: its first map is announced
  QTimer* map_wait_ = nullptr;
  QTimer* exit_wait_ = nullptr;
  Present present_ = Present::idle;
  QTimer* present_wait_ = nullptr;
  QTimer* compositor_frame_ = nullptr;
  QPointer<QObject> frames_seen_;  // the web view's scene whose renders are watched
  bool map_seen_ = false;          // the X server's MapNotify since the watch began
  bool mapped_ = false;            // and the first Expose after it: viewable
  bool frame_drawn_ = false;       // the scene rendered since the watch began (and the page was ready)
  bool page_late_ = false;         // mapped by the bound before the page said readyToShow
  bool fresh_frame_ = false;       // only a frame rendered after the map counts
  // The hand-over's table (picture_holds.h): who holds whom, for every
  // window of the program (main thread).
  static PictureHolds& holds();
  // Whether this window's show holds another window now.
  bool holds_others() const { return holds().holds_any(this); }
  // Hides the windows a change of the table set free.
  static void hide_freed(const std::vector<PictureHolds::Window>& freed);
  // This window's show, under way, is replaced by `next` before it was over:
  // the windows it holds are held by those of `next` whose shows are under
  // way (none: they go now).
  void hand_on_holds(const std::vector<WebWindow*>& next);
  // The successors named by the exit under way.
  std::vector<QPointer<WebWindow>> exit_successors_;
  // The end of an exit: the hide, waiting for the exit's successors still presenting.
  void end_exit();
  // Held by the successors of an exit that came while its own show was under
  // way: freed, it plays that exit (hide_freed), not a plain hide.
  bool exit_when_freed_ = false;
  bool paint_word_ = false;        // the page says when a show is painted (page_painted)
  uint64_t painted_gen_ = 0;       // the latest generation the page said is painted
  // A frame drawn now counts for the watch: after the page's word, where it gives one.
  bool painted_now() const { return !paint_word_ || painted_gen_ == gen_; }
  bool pixels_due_ = false;  // the latest word said its media has pixels to show
  // Whether the X server holds any pixel of this window that shows (a
  // transparent window's alpha); true when it cannot tell. Main thread.
  bool shows_on_server() const;
  // Whether the X server has this frameless window where the toolkit has it,
  // its place read since the map (take_position_from_server). Main thread.
  bool placed_on_server() const;
  // Both of the above where the window holds another for its show (its
  // pixels only when the page's word said it has some); true otherwise.
  bool on_server_as_drawn() const;
  // With its pixels or its place not on the X server yet after the paint
  // that counted, the show's watch asks its view's scene for a render every
  // kPixelRetryMs and reads the server again, until both are there (then
  // the compositor's frame), a hide, or the bound.
  void retry_paint();
  QTimer* pixel_retry_ = nullptr;
  // The compositor's frame is over: the watch ends, once the screen shows
  // this window's pixels when it holds another (read again every
  // kPixelRetryMs, at most kScreenWaitMs).
  void end_present_once_on_screen();
  bool screen_shows() const;
  QTimer* screen_retry_ = nullptr;
  QElapsedTimer screen_wait_;
  bool drawn_while_hidden_ = false;
  bool retired_ = false;
  bool close_when_hidden_ = false;  // close_after: the next hide closes the window
  void close_soon();
  bool in_first_map_ = false;   // the hide and show that map a spare off screen until now
  bool told_hidden_ = false;    // the page heard velmora://window-hidden and not yet -shown

  // The address a held binding is for ("index.html?..."); empty when none is held.
  std::string held_url_;
  std::string held_data_;  // page_data of the binding held, sent with it

  std::string label_;
  Bridge* bridge_ = nullptr;
  QtHost* host_;
  std::function<void(WebWindow*)> on_closed_;
  bool close_guarded_ = false;
  bool close_agreed_ = false;
  bool close_pending_ = false;
  bool renderer_gone_ = false;
  bool skip_taskbar_ = false;
  bool shown_before_ = false;  // shown by this program before: each later show follows its own hide
  QTimer* close_wait_ = nullptr;
  uint64_t inputs_passed_ = 0;  // since the page's load started
  std::optional<std::pair<bool, uint64_t>> edit_state_;  // {dirty, inputs seen}
};

}  // namespace velmora::shell
