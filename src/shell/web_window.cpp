#include "shell/web_window.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QGuiApplication>
#include <QShowEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "commands/dispatcher.h"
#include "lib/log.h"
#include "overlay/overlays.h"
#include "platform/x11_window_state.h"
#include "shell/bridge.h"
#include "shell/device_pixels.h"
#include "shell/qt_host.h"

namespace velmora::shell {

namespace {

// The window whose page holds unsaved edits and is asked before it closes.
constexpr const char* kGuardedLabel = "settings";

// Audio capture (recording to an item) is granted to the program's own pages
// only; every other feature and origin is refused.
bool own_page(const QUrl& origin) { return origin.scheme() == QStringLiteral("app") && origin.host() == QStringLiteral("ui"); }

// Two places on the X server that differ by a pixel of rounding under a
// fractional scale are one.
bool same_place(host::PhysicalPosition a, host::PhysicalPosition b) {
  return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
}

Qt::WindowFlags flags_for(const host::WindowSpec& spec) {
  Qt::WindowFlags f = Qt::Window;
  if (!spec.decorations) f |= Qt::FramelessWindowHint;
  if (spec.always_on_top) f |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) f |= Qt::Tool;
  return f;
}

}  // namespace

WebWindow::WebWindow(const host::WindowSpec& spec, QtHost* host, QWebEngineProfile* profile,
                     std::function<void(WebWindow*)> on_closed)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      paint_word_(overlay::is_overlay_page(spec.url)),
      label_(spec.label),
      host_(host),
      on_closed_(std::move(on_closed)),
      close_guarded_(spec.label == kGuardedLabel),
      skip_taskbar_(spec.skip_taskbar) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(flags_for(spec));
  setWindowTitle(QString::fromStdString(spec.title));

  auto* page = new QWebEnginePage(profile, this);
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
  if (spec.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  } else if (!spec.background_color.empty()) {
    const QColor bg(QString::fromStdString(spec.background_color));
    if (bg.isValid()) {
      page->setBackgroundColor(bg);
      QPalette pal = palette();
      pal.setColor(QPalette::Window, bg);
      setPalette(pal);
      setAutoFillBackground(true);
    }
  }
  setPage(page);
  connect(page, &QWebEnginePage::featurePermissionRequested, page,
          [page](const QUrl& origin, QWebEnginePage::Feature feature) {
            const bool grant = feature == QWebEnginePage::MediaAudioCapture && own_page(origin);
            page->setFeaturePermission(origin, feature,
                                       grant ? QWebEnginePage::PermissionGrantedByUser
                                             : QWebEnginePage::PermissionDeniedByUser);
          });
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
            renderer_gone_ = true;
            if (close_pending_) answer_close_request(true);
            // A page gone paints nothing: the windows waiting for this one go now.
            if (present_ != Present::idle) end_present();
          });
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    renderer_gone_ = false;
    inputs_passed_ = 0;
    edit_state_.reset();
  });
  close_wait_ = new QTimer(this);
  close_wait_->setSingleShot(true);
  close_wait_->setInterval(kCloseAnswerMs);
  connect(close_wait_, &QTimer::timeout, this, [this] {
    if (close_pending_) answer_close_request(true);  // a silent page does not hold the window
  });

  bridge_ = new Bridge(QString::fromStdString(spec.label), host, this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("velmora"), bridge_);
  page->setWebChannel(channel);

  place(spec);
  if (!spec.focus) setAttribute(Qt::WA_ShowWithoutActivating);

  setUrl(QUrl(QStringLiteral("app://ui/") + QString::fromStdString(spec.url)));
}

WebWindow::~WebWindow() { holds().forget(this); }

void WebWindow::take_size_of(const host::WindowSpec& spec) {
  const QSize size(logical_extent(spec.width), logical_extent(spec.height));
  if (spec.resizable) {
    if (this->size() != size) resize(size);
  } else if (minimumSize() != size || maximumSize() != size) {
    setFixedSize(size);
  }
}

void WebWindow::place(const host::WindowSpec& given) {
  host::WindowSpec spec = given;
  if (spec.fit_screen && spec.center)
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // Nine tenths of the available area: the frame and title bar fit too.
      const QRect avail = screen->availableGeometry();
      spec.width = avail.width() * 9 / 10;
      spec.height = avail.height() * 9 / 10;
    }
  const QSize size(logical_extent(spec.width), logical_extent(spec.height));
  take_size_of(spec);
  if (spec.min_width || spec.min_height)
    setMinimumSize(logical_extent(spec.min_width.value_or(0)), logical_extent(spec.min_height.value_or(0)));
  if (spec.x && spec.y && !spec.center) {
    move_outer_to(QPoint(logical_coordinate(*spec.x), logical_coordinate(*spec.y)));
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    // QRect::center() rounds down from the last pixel (959 on a 1920 screen),
    // which put centred windows one pixel up and left.
    move_outer_to(QPoint(avail.x() + (avail.width() - size.width()) / 2, avail.y() + (avail.height() - size.height()) / 2));
  }
}

void WebWindow::adopt(const host::WindowSpec& spec) {
  // A spare still shown off screen: its page loads the item's media first,
  // the first show waits for that.
  map_waits_ = isVisible() && testAttribute(Qt::WA_DontShowOnScreen);
  label_ = spec.label;
  close_guarded_ = spec.label == kGuardedLabel;
  setWindowTitle(QString::fromStdString(spec.title));
  place(spec);
  bridge_->set_label(QString::fromStdString(spec.label));
}

void WebWindow::bind(const host::WindowSpec& spec) {
  adopt(spec);
  held_url_ = spec.url;
  held_data_ = spec.page_data;
  (void)send_binding();
}

void WebWindow::bind_when_ready(const host::WindowSpec& spec) {
  adopt(spec);
  held_url_ = spec.url;
  held_data_.clear();
  QTimer::singleShot(kBindWaitMs, this, [this] {
    if (held_url_.empty()) return;
    const std::string url = std::exchange(held_url_, {});
    setUrl(QUrl(QStringLiteral("app://ui/") + QString::fromStdString(url)));
  });
}

bool WebWindow::send_binding() {
  if (held_url_.empty()) return false;
  const std::string url = std::exchange(held_url_, {});
  const std::string data = std::exchange(held_data_, {});
  const size_t q = url.find('?');
  const std::string search = q == std::string::npos ? std::string() : url.substr(q);
  QJsonObject payload{{QStringLiteral("label"), QString::fromStdString(label_)},
                      {QStringLiteral("search"), QString::fromStdString(search)},
                      {QStringLiteral("scale"), DevicePixels::of(*this).ratio()},
                      {QStringLiteral("shown"), on_screen()}};
  // A page told its window is not on screen yet hears when it is.
  announce_map_ = !on_screen();
  if (!data.empty()) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(data));
    if (doc.isObject()) payload.insert(QStringLiteral("data"), doc.object());
  }
  Q_EMIT bridge_->event(QStringLiteral("velmora://window-bound"),
                        QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)), QString());
  return true;
}

void WebWindow::tell_life() {
  static constexpr const char* kStageNames[] = {"hidden", "mapping", "shown", "exiting"};
  const QJsonObject life{{QStringLiteral("gen"), static_cast<qint64>(gen_)},
                         {QStringLiteral("stage"), QString::fromLatin1(kStageNames[static_cast<int>(stage_)])}};
  Q_EMIT bridge_->event(QStringLiteral("velmora://window-life"),
                        QString::fromUtf8(QJsonDocument(life).toJson(QJsonDocument::Compact)),
                        QString::fromStdString(label_));
}

void WebWindow::show_when_ready() {
  ++gen_;
  holds().drop(this);  // shown again: whatever hand-over it waited in is moot
  exit_when_freed_ = false;
  if (exit_wait_) exit_wait_->stop();
  exit_successors_.clear();
  switch (stage_) {
    case Stage::exiting:  // still on screen: the page's entry takes it back
      stage_ = Stage::shown;
      watch_shown_again();
      break;
    case Stage::shown:
      watch_shown_again();
      break;
    case Stage::mapping:
      break;
    case Stage::hidden:
      stage_ = Stage::mapping;
      if (!map_wait_) {
        map_wait_ = new QTimer(this);
        map_wait_->setSingleShot(true);
        map_wait_->setInterval(kFirstMapWaitMs);
        connect(map_wait_, &QTimer::timeout, this, [this] {
          page_late_ = map_waits_;
          map_waits_ = false;
          map_if_due(true);
        });
      }
      map_wait_->start();
      break;
  }
  tell_life();
  map_if_due(false);
}

void WebWindow::map_if_due(bool forced) {
  if (stage_ != Stage::mapping) return;
  if (!forced && (map_waits_ || unmaps_owed_ > 0)) return;
  if (map_wait_) map_wait_->stop();
  if (!forced) page_late_ = false;
  unmaps_owed_ = 0;  // past the bound an unmap that never came holds nothing
  stage_ = Stage::shown;
  if (fading_) {  // the hide before it still waits for the screen: unmapped now, mapped anew below
    fade_retry_->stop();
    fading_ = false;
    hide();
  }
  if (on_screen()) {  // mapped already (past the bound, an unmap that never came)
    map_now();
    return hide_those_waiting();
  }
  watch_present();
  map_now();
}

void WebWindow::watch_present() {
  if (pixel_retry_) pixel_retry_->stop();
  present_ = Present::watching;
  map_seen_ = false;
  mapped_ = false;
  frame_drawn_ = false;
  // A page the web engine saw hidden (one not kept drawn) draws anew once
  // shown: its frames count from the map. A spare's page ran all along.
  fresh_frame_ = !drawn_while_hidden_ && !testAttribute(Qt::WA_DontShowOnScreen);
  if (!present_wait_) {
    present_wait_ = new QTimer(this);
    present_wait_->setSingleShot(true);
    present_wait_->setInterval(paint_word_ ? kPaintWaitMs : kPresentWaitMs);
    connect(present_wait_, &QTimer::timeout, this, [this] {
      if (holds_others())
        log_line(std::string(kPresentLatePrefix) + label_ + "（" +
                 (painted_now() ? "页面已画好，未见其画面渲染" : "页面未说已画好") + "，" +
                 std::to_string(present_wait_->interval()) + " ms）");
      end_present();
    });
    compositor_frame_ = new QTimer(this);
    compositor_frame_->setSingleShot(true);
    compositor_frame_->setInterval(kCompositorFrameMs);
    connect(compositor_frame_, &QTimer::timeout, this, [this] { end_present_once_on_screen(); });
  }
  compositor_frame_->stop();
  if (screen_retry_) screen_retry_->stop();
  present_wait_->start();
  // The web view draws through a scene of its own (made with the page's
  // first view, made again after a renderer's loss): its renders are the
  // view's frames.
  auto* scene = findChild<QQuickWidget*>();
  QQuickWindow* frames = scene ? scene->quickWindow() : nullptr;
  if (frames && frames_seen_ != frames) {
    frames_seen_ = frames;
    connect(frames, &QQuickWindow::afterRendering, this, [this] {
      if (present_ != Present::watching || page_late_ || !(mapped_ || !fresh_frame_) || !painted_now()) return;
      // A render the view's scene makes on request (page_painted) is not
      // followed by the window's paint by itself: the paint is asked for.
      if (!std::exchange(frame_drawn_, true) && mapped_) update();
    });
  }
  if (!frames_seen_) frame_drawn_ = painted_now();  // nothing to wait for but the word and the paint
}

void WebWindow::watch_shown_again() {
  // A show of its own is already watched (its map is under way); a page
  // kept drawn while hidden looks the same shown again (its picture at rest).
  if (!paint_word_ || drawn_while_hidden_ || present_ != Present::idle || !on_screen()) return;
  watch_present();
  // Viewable already: the frames after the page's word for this show count.
  map_seen_ = true;
  mapped_ = true;
  fresh_frame_ = false;
}

void WebWindow::present_painted() {
  if (present_ != Present::watching || !mapped_ || !frame_drawn_) return;
  present_ = Present::compositor;
  // The paint is followed by the flush in the same call (the first of a
  // window sets up its surface, tens of ms): the compositor's frame is
  // counted once the event loop is back.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (present_ != Present::compositor) return;
        if (on_server_as_drawn()) return compositor_frame_->start();
        present_ = Present::watching;
        retry_paint();
      },
      Qt::QueuedConnection);
}

void WebWindow::retry_paint() {
  if (!pixel_retry_) {
    pixel_retry_ = new QTimer(this);
    pixel_retry_->setInterval(kPixelRetryMs);
    connect(pixel_retry_, &QTimer::timeout, this, [this] {
      if (present_ != Present::watching) return pixel_retry_->stop();
      // The server's pixels are the proof of the flush: once they are
      // there, at the place, the compositor's frame is all that is left.
      if (on_server_as_drawn()) {
        pixel_retry_->stop();
        present_ = Present::compositor;
        compositor_frame_->start();
        return;
      }
      // The view's scene renders its latest frame again, which the toolkit
      // flushes to the window.
      if (auto* frames = qobject_cast<QQuickWindow*>(frames_seen_.data())) frames->update();
      else update();
    });
  }
  pixel_retry_->start();
}

bool WebWindow::on_server_as_drawn() const {
  // The page's word is about its own frames; under load the window's frame
  // can still be the one before them (a spare's empty page), and a window
  // just mapped by a reparenting window manager can stand elsewhere until
  // its place is read and asked again: a window held for this one stays
  // until the server has the pixels at the place.
  return !holds_others() || ((!pixels_due_ || shows_on_server()) && placed_on_server());
}

bool WebWindow::placed_on_server() const {
  if (!frameless()) return true;
  if (place_held_ || position_owed_) return false;  // its place not read since the map
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return true;
  const std::optional<platform::X11Point> at = platform::x11_root_position(x11->display(), winId());
  return at && same_place(DevicePixels::of(*this).to_physical(geometry().topLeft()), {at->x, at->y});
}

bool WebWindow::shows_on_server() const {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return true;
  return platform::x11_window_shows_anything(x11->connection(), winId());
}

void WebWindow::end_present_once_on_screen() {
  if (present_ != Present::compositor) return;
  if (!holds_others() || !pixels_due_ || screen_shows()) return end_present();
  // Drawn and on the X server, not on the screen yet: the compositing
  // manager has not drawn it (a loaded machine), and a window held for this
  // one that went now would leave the screen without either for a frame.
  if (!screen_retry_) {
    screen_retry_ = new QTimer(this);
    screen_retry_->setInterval(kPixelRetryMs);
    connect(screen_retry_, &QTimer::timeout, this, [this] {
      if (present_ != Present::compositor) return screen_retry_->stop();
      const bool given_up = screen_wait_.hasExpired(kScreenWaitMs);
      if (!given_up && holds_others() && !screen_shows()) return;
      screen_retry_->stop();
      if (given_up)
        log_line(std::string(kPresentLatePrefix) + label_ + "（画面已在服务器上，未见于屏幕，" +
                 std::to_string(kScreenWaitMs) + " ms）");
      end_present();
    });
  }
  if (!screen_retry_->isActive()) {
    screen_wait_.start();
    screen_retry_->start();
  }
}

bool WebWindow::screen_shows() const {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return !x11 || !x11->connection() || platform::x11_screen_shows_window(x11->connection(), winId());
}

void WebWindow::end_present() {
  if (present_ == Present::idle) return;
  present_ = Present::idle;
  present_wait_->stop();
  compositor_frame_->stop();
  if (screen_retry_) screen_retry_->stop();
  hide_those_waiting();
}

bool WebWindow::event(QEvent* event) {
  const bool taken = QWebEngineView::event(event);
  // Painted: the backing store has flushed what the children drew.
  if (event->type() == QEvent::Paint) present_painted();
  return taken;
}

PictureHolds& WebWindow::holds() {
  static PictureHolds table;
  return table;
}

void WebWindow::hide_freed(const std::vector<PictureHolds::Window>& freed) {
  // Each entry is a live window: a window leaves the table when it is deleted.
  for (PictureHolds::Window w : freed) {
    auto* window = const_cast<WebWindow*>(static_cast<const WebWindow*>(w));
    if (std::exchange(window->exit_when_freed_, false)) window->begin_exit();
    else window->hide_now();
  }
}

namespace {

// The windows of `successors` whose shows are under way, but `self`.
std::vector<PictureHolds::Window> presenting_among(const std::vector<WebWindow*>& successors, const WebWindow* self) {
  std::vector<PictureHolds::Window> out;
  for (WebWindow* next : successors)
    if (next && next != self && next->presenting()) out.push_back(next);
  return out;
}

}  // namespace

void WebWindow::hand_on_holds(const std::vector<WebWindow*>& next) {
  if (presenting()) hide_freed(holds().hand_on(this, presenting_among(next, this)));
}

void WebWindow::hide_after(const std::vector<WebWindow*>& successors) {
  exit_when_freed_ = false;  // the latest word is a hide
  hand_on_holds(successors);
  // Nothing of this window on screen: nothing to keep.
  if (stage_ == Stage::hidden || stage_ == Stage::mapping) return hide_now();
  if (!holds().hold(this, presenting_among(successors, this))) hide_now();
}

void WebWindow::hide_those_waiting() { hide_freed(holds().release(this)); }

void WebWindow::retire() {
  retired_ = true;
  bridge_->retire();
}

void WebWindow::close_after(const std::vector<WebWindow*>& successors) {
  close_when_hidden_ = true;
  if (stage_ == Stage::hidden) return close_soon();
  hide_after(successors);
}

void WebWindow::close_soon() {
  // Queued: a hide runs inside the hand-over of other windows (hide_those_waiting).
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (fading_) return;  // closed at the fade's end
        allow_close();
        close();  // deletes itself (WA_DeleteOnClose)
      },
      Qt::QueuedConnection);
}

void WebWindow::end_exit() {
  std::vector<WebWindow*> successors;
  for (const QPointer<WebWindow>& next : std::exchange(exit_successors_, {}))
    if (next) successors.push_back(next.data());
  hide_after(successors);
}

void WebWindow::move_outer_to(QPoint at) {
  if (frameless() && (place_held_ || !on_screen())) place_held_ = at;
  move(at);
}

void WebWindow::set_outer_rect(QPoint at, QSize size) {
  if (frameless() && (place_held_ || !on_screen())) place_held_ = at;
  // One geometry change is one configure request to the X server, so no
  // frame shows the new size at the old place. setGeometry places the inside
  // of the window: shift by the frame's margin (none when frameless).
  setGeometry(QRect(at + (geometry().topLeft() - frameGeometry().topLeft()), size));
}

QPoint WebWindow::outer_place() const { return place_held_ ? *place_held_ : frameGeometry().topLeft(); }

void WebWindow::map_now() {
  if (frameless() && !place_held_) place_held_ = frameGeometry().topLeft();
  if (testAttribute(Qt::WA_DontShowOnScreen)) {
    // Shown off screen until now: hidden and shown again in one go, which
    // maps the platform window and keeps the view's drawing surface.
    in_first_map_ = true;
    if (isVisible()) hide();
    setAttribute(Qt::WA_DontShowOnScreen, false);
    show();
    in_first_map_ = false;
  } else {
    show();
  }
  if (std::exchange(announce_map_, false))
    Q_EMIT bridge_->event(QStringLiteral("velmora://window-mapped"), QStringLiteral("null"),
                          QString::fromStdString(label_));
}

void WebWindow::unmap() {
  // A spare bound off screen stays shown to the web engine (its page goes on
  // loading the item); only a mapped window is unmapped.
  if (!on_screen() || fading_) return;
  ++unmaps_owed_;
  if (fade_before_unmap()) return;
  hide();
}

bool WebWindow::fade_before_unmap() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!frameless() || !x11 || !x11->connection()) return false;
  const unsigned long frame = platform::x11_frame_of(x11->connection(), winId());
  if (!frame) return false;  // no frame left behind by the unmap
  platform::x11_make_transparent(x11->connection(), frame);
  if (platform::x11_screen_hides_window(x11->connection(), winId())) return false;
  fading_ = true;
  if (!fade_retry_) {
    fade_retry_ = new QTimer(this);
    fade_retry_->setInterval(kPixelRetryMs);
    connect(fade_retry_, &QTimer::timeout, this, [this] {
      auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
      const bool given_up = fade_clock_.hasExpired(kFadeWaitMs);
      if (!given_up && x11 && x11->connection() && !platform::x11_screen_hides_window(x11->connection(), winId()))
        return;
      if (given_up)
        log_line(std::string(kFadeLatePrefix) + label_ + "（" + std::to_string(kFadeWaitMs) + " ms）");
      end_fade();
    });
  }
  fade_clock_.start();
  fade_retry_->start();
  return true;
}

void WebWindow::end_fade() {
  fade_retry_->stop();
  fading_ = false;
  // The unmap owed since the hide (a show meanwhile maps the window again
  // once it has come back).
  hide();
  if (close_when_hidden_ && stage_ == Stage::hidden) close_soon();
}

void WebWindow::hide_now() {
  ++gen_;
  holds().drop(this);
  exit_when_freed_ = false;
  if (map_wait_) map_wait_->stop();
  if (present_ != Present::idle) {
    present_ = Present::idle;
    present_wait_->stop();
    compositor_frame_->stop();
  }
  if (exit_wait_) exit_wait_->stop();
  exit_successors_.clear();
  stage_ = Stage::hidden;
  unmap();
  tell_life();
  hide_those_waiting();
  if (close_when_hidden_) close_soon();
}

void WebWindow::begin_exit(const std::vector<WebWindow*>& successors) {
  // Its own show still under way: what it holds, its successors hold.
  hand_on_holds(successors);
  if (stage_ == Stage::exiting) {
    // Played already: its end waits for these successors as well.
    for (WebWindow* next : successors) exit_successors_.emplace_back(next);
    return;
  }
  if (stage_ != Stage::shown) return hide_now();  // nothing on screen to play out
  // Its entry still under way over what it replaces: held as it stands until
  // its successors are on screen, then played out under them.
  exit_when_freed_ = false;
  if (present_ != Present::idle && holds().hold(this, presenting_among(successors, this))) {
    exit_when_freed_ = true;
    return;
  }
  ++gen_;
  holds().drop(this);  // the exit's end is the hide now
  stage_ = Stage::exiting;
  exit_successors_.assign(successors.begin(), successors.end());
  // The page says no show of an exit painted: the windows waiting go now, as for a hide.
  if (present_ != Present::idle) end_present();
  if (!exit_wait_) {
    exit_wait_ = new QTimer(this);
    exit_wait_->setSingleShot(true);
    connect(exit_wait_, &QTimer::timeout, this, [this] {
      if (stage_ == Stage::exiting) end_exit();  // a page that does not play it does not hold it
    });
  }
  exit_wait_->start(kExitAnswerMs);
  Q_EMIT bridge_->event(QStringLiteral("velmora://overlay-exit"), QString::number(gen_),
                        QString::fromStdString(label_));
}

void WebWindow::page_exit_begun(uint64_t gen, int ms) {
  if (stage_ != Stage::exiting || gen != gen_ || !exit_wait_) return;
  exit_wait_->start(std::clamp(ms, 0, 600000) + kExitSlackMs);
}

bool WebWindow::hide_for(uint64_t gen) {
  if (gen != gen_) return false;
  if (stage_ == Stage::exiting) end_exit();
  else if (stage_ != Stage::hidden) hide_now();
  return true;
}

void WebWindow::page_ready_to_show() {
  if (std::exchange(page_late_, false) && present_ != Present::idle) {
    // Mapped before its page was ready: what it drew before does not count;
    // the scene renders the page's latest frame once more.
    frame_drawn_ = false;
    present_ = Present::watching;
    compositor_frame_->stop();
    if (auto* frames = qobject_cast<QQuickWindow*>(frames_seen_.data())) frames->update();
  }
  if (!map_waits_) return;
  map_waits_ = false;
  map_if_due(false);
}

void WebWindow::page_painted(uint64_t gen, bool shows) {
  if (gen != gen_) return;
  // Said again for the same show: only that its media has no pixels after
  // all (it failed after the first word) changes anything.
  if (painted_gen_ == gen && (shows || !pixels_due_)) return;
  painted_gen_ = gen;
  pixels_due_ = shows;
  // Nothing to show (a medium that failed, a kind without a picture): the
  // windows it holds go now, mapped or not; there is nothing to wait for.
  if (!shows) hide_those_waiting();
  if (present_ != Present::watching) return;
  // The view's scene renders the page's latest frame, the one with the media,
  // once more: that render counts, then the paint that flushes it.
  frame_drawn_ = !frames_seen_;
  if (auto* frames = qobject_cast<QQuickWindow*>(frames_seen_.data())) frames->update();
  else update();
}

void WebWindow::take_position_from_server() {
  position_owed_ = false;
  // Hidden before its turn: the next map reads it.
  if (!isVisible() || testAttribute(Qt::WA_DontShowOnScreen) || !frameless()) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) {
    place_held_.reset();
    return;
  }
  const std::optional<platform::X11Point> at = platform::x11_root_position(x11->display(), winId());
  // Not viewable yet (its frame not placed and mapped): taken at its first Expose.
  position_owed_ = !at;
  if (!at) return;
  const DevicePixels px = DevicePixels::of(*this);
  const std::optional<QPoint> given = std::exchange(place_held_, std::nullopt);
  // The place the program gave wins over the server's when they differ: the
  // server may still have the frame's first corner, or the place before a
  // move asked since the map.
  // (A frameless window's outer corner is its inside's.)
  const host::PhysicalPosition server{at->x, at->y};
  const host::PhysicalPosition want = given ? px.to_physical(*given) : server;
  if (same_place(px.to_physical(geometry().topLeft()), want) && same_place(server, want)) return;
  // Asked where it already is, the window stays, and the window manager's
  // answer (or the server's) gives the toolkit the true place; asked
  // elsewhere, it moves there.
  setGeometry(QRect(px.to_logical(want), size()));
}

bool WebWindow::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
  // After the toolkit's own handling of everything the X server sent before the map.
  if (type == "xcb_generic_event_t" && platform::x11_is_map_notify(message)) {
    QTimer::singleShot(0, this, [this] { take_position_from_server(); });
    if (present_ == Present::watching) map_seen_ = true;
  }
  // Mapped is not yet viewable: a reparenting window manager maps the window
  // inside its frame before it maps the frame, and what the window draws in
  // between is lost (the frame has no pixmap yet); the window's first Expose
  // after its map says it is viewable.
  if (type == "xcb_generic_event_t" && present_ == Present::watching && map_seen_ && !mapped_ &&
      platform::x11_is_expose(message)) {
    mapped_ = true;
    // A window holding another counts only a render made after this: its
    // pixels did not outlive its unmap (shown again, it is taken on anew by
    // a reparenting window manager), and a frame flushed before the Expose
    // may be lost or black.
    if (holds_others()) {
      fresh_frame_ = true;
      frame_drawn_ = false;
    }
    // Painted before (or no word to wait for): the render that counts comes after it.
    if (painted_now() && fresh_frame_ && !frame_drawn_)
      if (auto* frames = qobject_cast<QQuickWindow*>(frames_seen_.data())) frames->update();
    // Drawn before: the paint that counts comes after it.
    if (frame_drawn_) update();
  }
  if (type == "xcb_generic_event_t" && position_owed_ && platform::x11_is_expose(message))
    QTimer::singleShot(0, this, [this] {
      if (position_owed_) take_position_from_server();
    });
  if (type == "xcb_generic_event_t" && platform::x11_is_unmap_notify(message)) position_owed_ = false;
  if (type == "xcb_generic_event_t" && platform::x11_is_unmap_notify(message) && unmaps_owed_ > 0) {
    --unmaps_owed_;
    // Handled by the toolkit first, which marks the window unmapped, then the waiting show maps it.
    if (unmaps_owed_ == 0 && stage_ == Stage::mapping)
      QTimer::singleShot(0, this, [this] { map_if_due(false); });
  }
  return QWebEngineView::nativeEvent(type, message, result);
}

void WebWindow::request_close() {
  if (close_pending_) return;
  close_pending_ = true;
  (void)host_->emit_to(label_, "velmora://close-requested", "null");
  close_wait_->start();
}

void WebWindow::answer_close_request(std::optional<bool> agree) {
  if (!close_pending_) return;
  if (!agree) {
    close_wait_->stop();  // the operator is being asked
    return;
  }
  close_pending_ = false;
  close_wait_->stop();
  if (!*agree) {
    host_->close_request_refused(label_);
    return;
  }
  close_agreed_ = true;
  close();
}

void WebWindow::edit_state(bool dirty, uint64_t inputs_seen) { edit_state_.emplace(dirty, inputs_seen); }

void WebWindow::childEvent(QChildEvent* event) {
  if (close_guarded_ && event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
  QWebEngineView::childEvent(event);
}

bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Drop:
      ++inputs_passed_;
      break;
    default:
      break;
  }
  return QWebEngineView::eventFilter(watched, event);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (close_guarded_ && !close_agreed_ && !renderer_gone_) {
    event->ignore();
    request_close();
    return;
  }
  close_wait_->stop();
  close_pending_ = false;
  if (close_guarded_) {
    // An interrupted capture in a hotkey field must not leave the program's
    // shortcuts suspended: the core registers them again itself.
    if (commands::Dispatcher* d = host_->dispatcher())
      (void)d->invoke("resume_hotkeys", "{}", label_, [](bool, std::string) {});
  }
  hide_those_waiting();
  holds().drop(this);
  if (on_closed_) std::exchange(on_closed_, nullptr)(this);
  QWebEngineView::closeEvent(event);
}

void WebWindow::hideEvent(QHideEvent* event) {
  if (!drawn_while_hidden_) return QWebEngineView::hideEvent(event);
  QWidget::hideEvent(event);  // the web engine keeps the page visible
  if (in_first_map_ || std::exchange(told_hidden_, true)) return;
  Q_EMIT bridge_->event(QStringLiteral("velmora://window-hidden"), QStringLiteral("null"),
                        QString::fromStdString(label_));
}

void WebWindow::showEvent(QShowEvent* event) {
  QWebEngineView::showEvent(event);
  if (!in_first_map_ && std::exchange(told_hidden_, false))
    Q_EMIT bridge_->event(QStringLiteral("velmora://window-shown"), QStringLiteral("null"),
                          QString::fromStdString(label_));
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return;
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) && !event->spontaneous())
    // Once mapped: a window shown again may have lost the state the toolkit
    // wrote before its map (x11_ask_to_stay_above), and would stand under
    // the picture it replaces.
    QTimer::singleShot(0, this, [this] {
      auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
      if (isVisible() && !testAttribute(Qt::WA_DontShowOnScreen) && x11 && x11->display())
        platform::x11_ask_to_stay_above(x11->display(), winId());
    });
  if (!skip_taskbar_) return;
  // Sent before Qt maps the window: the property the window manager reads
  // when it takes the window on. Qt merges its own states into it. Only the
  // first show reads what the property already holds; every later one that
  // this program asks for follows its own hide, and writes without a round
  // trip. (A spontaneous show, a restore by the window manager, still reads.)
  if (!event->spontaneous() && std::exchange(shown_before_, true))
    platform::x11_skip_taskbar_and_pager_on_remap(x11->display(), winId());
  else
    platform::x11_skip_taskbar_and_pager(x11->display(), winId(), false);
  // Once mapped, the request to the window manager as well, for one that
  // does not take the states from the property.
  QTimer::singleShot(0, this, [this] {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (isVisible() && !testAttribute(Qt::WA_DontShowOnScreen) && x11 && x11->display())
      platform::x11_skip_taskbar_and_pager(x11->display(), winId(), true);
  });
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  if (bridge_) Q_EMIT bridge_->event(QStringLiteral("velmora://window-moved"), QStringLiteral("null"),
                        QString::fromStdString(label_));
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  if (bridge_) Q_EMIT bridge_->event(QStringLiteral("velmora://window-resized"), QStringLiteral("null"),
                        QString::fromStdString(label_));
}

}  // namespace velmora::shell
