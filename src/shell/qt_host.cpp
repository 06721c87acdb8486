#include "shell/qt_host.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <future>

#include "lib/json_record.h"
#include "lib/log.h"
#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/device_pixels.h"
#include "shell/dialogs.h"
#include "shell/shell_window_ops.h"
#include "shell/shortcut_filter.h"
#include "shell/tray_icon.h"
#include "shell/web_window.h"
#include "settings/app_paths.h"

namespace velmora::shell {

namespace {

// What pictures are prepared for: the largest screen's width and height in
// physical pixels (an overlay is never larger). Main thread.
ScreenBound screen_bound() {
  ScreenBound b;
  for (QScreen* s : QGuiApplication::screens()) {
    const host::PhysicalSize size = DevicePixels::of(*s).to_physical(s->geometry().size());
    b.width = std::max(b.width, int(size.width));
    b.height = std::max(b.height, int(size.height));
  }
  return b;
}

Unexpected missing() { return fail("window not found"); }

Unexpected stopped() { return fail("程序正在退出"); }

}  // namespace

QtHost::QtHost() {
  commands::add_host_window_ops(window_ops_);
  add_shell_window_ops(window_ops_, *this);
  // The menu calls the handler registered at that moment; a copy keeps it
  // alive should the handler replace itself while it runs.
  tray_ = std::make_unique<TrayIcon>([this](const std::string& id) {
    if (std::shared_ptr<const TrayHandler> handler = tray_handler_) (*handler)(id);
  });
  scheme_ = new AppSchemeHandler(this);
  renditions_ = std::make_unique<PictureRenditions>(paths::app_data_dir() / "picture_cache");
  scheme_->set_renditions(renditions_.get(), screen_bound);
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { accepting_ = false; });
}

QtHost::~QtHost() {
  *alive_ = false;
  accepting_ = false;
  for (auto& [label, w] : windows_)
    if (w) delete w.data();
  for (Spare& s : spares_)
    if (s.window) delete s.window.data();
}

void QtHost::close_all_pages() {
  accepting_ = false;
  for (auto& [label, w] : std::exchange(windows_, {}))
    if (w) delete w.data();
  for (auto& [label, w] : std::exchange(retired_, {}))
    if (w) delete w.data();
  for (Spare& s : std::exchange(spares_, {}))
    if (s.window) delete s.window.data();
  delete std::exchange(profile_, nullptr);
  QThread::msleep(kStorageSettleMs);
}

QWebEngineProfile* QtHost::profile() {
  if (profile_) return profile_;
  // Made with the first window: making it starts the web engine.
  profile_ = new QWebEngineProfile(QStringLiteral("velmora"), this);
  const QString web_dir = QString::fromStdString((paths::app_data_dir() / "webview").string());
  profile_->setPersistentStoragePath(web_dir + QStringLiteral("/storage"));
  profile_->setCachePath(web_dir + QStringLiteral("/cache"));
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  profile_->installUrlSchemeHandler("app", scheme_);
  return profile_;
}

void QtHost::set_asset_roots(std::function<std::vector<std::filesystem::path>()> roots) {
  scheme_->set_asset_roots(std::move(roots));
}

template <class R>
R QtHost::on_main(std::function<R()> fn, R when_stopped) {
  if (is_main_thread()) return fn();
  // The promise travels with the closure: a closure dropped unrun (the loop
  // ended) breaks it, and the waiter answers `when_stopped` instead of hanging.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> answer = promise->get_future();
  if (!queue_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return when_stopped;
  promise.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return when_stopped;
  }
}

bool QtHost::is_main_thread() const { return QThread::currentThread() == qApp->thread(); }

bool QtHost::queue_on_main(std::function<void()> fn) {
  if (!accepting_ || !qApp) return false;
  // Held until the closure is gone: no cue is decided off the main thread
  // ahead of work already queued for it.
  auto ticket = std::make_shared<host::OnAirGate::QueuedWork>(on_air_gate());
  return QMetaObject::invokeMethod(qApp, [ticket = std::move(ticket), fn = std::move(fn)] { fn(); },
                                   Qt::QueuedConnection);
}

WebWindow* QtHost::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

QWidget* QtHost::window_widget(const std::string& label) const { return find(label); }

void QtHost::forget_window(const std::string& label, WebWindow* window) {
  auto it = windows_.find(label);
  if (it != windows_.end() && (it->second.data() == window || it->second.isNull())) windows_.erase(it);
  // The guarded window a quit waited for has closed: the quit goes on.
  if (exit_waiting_ && window->close_guarded()) {
    const int code = *exit_waiting_;
    exit_waiting_.reset();
    QMetaObject::invokeMethod(this, [this, code] { (void)request_exit(code); }, Qt::QueuedConnection);
  }
}

Status QtHost::answer_close_request(const std::string& label, std::optional<bool> agree) {
  return with_window(label, [agree](WebWindow& w) { w.answer_close_request(agree); });
}

void QtHost::close_request_refused(const std::string&) { exit_waiting_.reset(); }

Status QtHost::with_window(const std::string& label, const std::function<void(WebWindow&)>& fn) {
  return on_main<Status>(
      [&]() -> Status {
        WebWindow* w = find(label);
        if (!w) return missing();
        fn(*w);
        return ok();
      },
      stopped());
}

template <class T>
Result<T> QtHost::query(const std::string& label, const std::function<T(WebWindow&)>& fn) {
  return on_main<Result<T>>(
      [&]() -> Result<T> {
        WebWindow* w = find(label);
        if (!w) return missing();
        return fn(*w);
      },
      stopped());
}

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void QtHost::keep_spare_window(host::WindowSpec spare, std::string url_prefix, SpareSize size_of_next) {
  spare.label.clear();
  spare.visible = false;
  spare_spec_ = std::move(spare);
  spare_url_prefix_ = std::move(url_prefix);
  spare_size_ = std::move(size_of_next);
  for (Spare& s : std::exchange(spares_, {}))
    if (s.window) delete s.window.data();
  if (!spare_timer_) {
    spare_timer_ = new QTimer(this);
    spare_timer_->setSingleShot(true);
    connect(spare_timer_, &QTimer::timeout, this, [this] { refill_spares(); });
  }
  spare_quiet_until_ms_ = 0;
  if (spares_started_) return refill_spares();
  if (spares_arranged_) return;
  spares_arranged_ = true;
  if (tray_->shown()) {
    qApp->installEventFilter(this);
    QTimer::singleShot(kSpareStartMs, this, [this] { start_spares(); });
  } else {
    QTimer::singleShot(0, this, [this] { start_spares(); });
  }
}

void QtHost::start_spares() {
  if (spares_started_) return;
  spares_started_ = true;
  qApp->removeEventFilter(this);
  refill_spares();
}

bool QtHost::eventFilter(QObject* watched, QEvent* event) {
  // The tray icon of the X11 tray protocol is a widget of this class; its
  // first paint means the icon is on screen (its frame goes out with this
  // turn of the loop, the first spare is made at the next).
  if (!spares_started_ && event->type() == QEvent::Paint && watched->inherits("QSystemTrayIconSys")) {
    qApp->removeEventFilter(this);
    QTimer::singleShot(0, this, [this] { start_spares(); });
  }
  return QObject::eventFilter(watched, event);
}

void QtHost::refill_spares() {
  if (!spare_spec_ || !accepting_) return;
  const int64_t now = steady_ms();
  // A page that has not said ready in time is given up (it would hold its
  // place in the pool for good).
  std::erase_if(spares_, [now](const Spare& s) {
    if (!s.window) return true;
    if (s.ready || now - s.made_ms < kSpareReadyMs) return false;
    s.window->deleteLater();
    return true;
  });
  if (spares_.size() >= static_cast<size_t>(kSparePool)) return;
  auto wake_in = [this](int64_t ms) {
    if (!spare_timer_->isActive() || spare_timer_->remainingTime() > ms) spare_timer_->start(static_cast<int>(ms));
  };
  // One page loads at a time: the one loading calls again once ready.
  for (const Spare& s : spares_)
    if (!s.ready) return wake_in(s.made_ms + kSpareReadyMs - now);
  if (spare_quiet_until_ms_ > now) return wake_in(spare_quiet_until_ms_ - now);

  size_spares();
  Spare s;
  s.name = "spare:" + std::to_string(++spare_serial_);
  s.made_ms = now;
  WebWindow* w = new WebWindow(*spare_spec_, this, profile(), [this](WebWindow* closing) {
    forget_window(closing->label(), closing);
  });
  w->bridge()->set_spare_name(QString::fromStdString(s.name));
  s.window = w;
  spares_.push_back(std::move(s));
  // Its platform window and its view's drawing surface are made now: shown
  // without being mapped (WA_DontShowOnScreen), untitled until bound, so the
  // cue's show only maps it (the first show of a web view otherwise holds the
  // main thread for about 100 ms while it sets up its surface).
  w->setWindowTitle(QString());
  (void)w->winId();
  w->setAttribute(Qt::WA_DontShowOnScreen);
  w->show();
  // A spare whose renderer died is dropped and made again.
  connect(w->page(), &QWebEnginePage::renderProcessTerminated, this, [this, w] { drop_spare(w); });
}

void QtHost::size_spares() {
  if (!spare_size_ || !spare_spec_) return;
  const auto [width, height] = spare_size_();
  if (!(width > 0) || !(height > 0)) return;
  spare_spec_->width = width;
  spare_spec_->height = height;
  for (Spare& s : spares_)
    if (s.window) s.window->take_size_of(*spare_spec_);
}

void QtHost::drop_spare(WebWindow* w) {
  auto it = std::find_if(spares_.begin(), spares_.end(), [w](const Spare& s) { return s.window == w; });
  if (it == spares_.end()) return;  // bound by now: the window's own page handles it
  spares_.erase(it);
  w->deleteLater();
  refill_spares();
}

Status QtHost::spare_ready(const std::string& caller) {
  auto it = std::find_if(spares_.begin(), spares_.end(),
                         [&](const Spare& s) { return !caller.empty() && s.name == caller && s.window; });
  if (it == spares_.end()) {
    // A spare taken while its page still loaded gets its binding now.
    WebWindow* w = find(caller);
    if (w && w->send_binding()) return ok();
    return fail("window not found");
  }
  it->ready = true;
  // Whoever watches the log (the window tests) knows a new overlay now takes a ready window.
  if (spares_ready() == static_cast<size_t>(kSparePool))
    log_line(std::string(kSparesReadyLine) + std::to_string(kSparePool) + " 个");
  refill_spares();
  return ok();
}

std::vector<std::string> QtHost::spare_names() const {
  std::vector<std::string> out;
  for (const Spare& s : spares_)
    if (s.window) out.push_back(s.name);
  return out;
}

size_t QtHost::spares_ready() const {
  return std::count_if(spares_.begin(), spares_.end(), [](const Spare& s) { return s.window && s.ready; });
}

bool QtHost::spare_fits(const host::WindowSpec& spec) const {
  if (!spare_spec_ || spare_url_prefix_.empty() || spec.label.empty()) return false;
  const host::WindowSpec& t = *spare_spec_;
  return spec.url.starts_with(spare_url_prefix_) && spec.decorations == t.decorations &&
         spec.transparent == t.transparent && spec.always_on_top == t.always_on_top &&
         spec.skip_taskbar == t.skip_taskbar && spec.focus == t.focus && spec.resizable == t.resizable &&
         spec.background_color == t.background_color;
}

WebWindow* QtHost::take_spare(const host::WindowSpec& spec) {
  if (!spare_fits(spec)) return nullptr;
  // The new window's first frames come before any replacement's page load.
  spare_quiet_until_ms_ = std::max(spare_quiet_until_ms_, steady_ms() + kSpareDelayMs);
  // The oldest ready spare; else the one still loading, which is further on
  // than a window made now would be (and a window made now would share the
  // renderer with that load).
  auto usable = [](const Spare& s) { return s.window && !s.window->renderer_gone(); };
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return usable(s) && s.ready; });
  if (it == spares_.end()) it = std::find_if(spares_.begin(), spares_.end(), usable);
  if (it == spares_.end()) {
    refill_spares();
    return nullptr;
  }
  WebWindow* w = it->window.data();
  const bool ready = it->ready;
  spares_.erase(it);
  // Still shown off screen, so its page runs as a visible page while it
  // loads the item; placed and bound now, mapped by its first show.
  if (ready) {
    w->bind(spec);
  } else {
    w->bind_when_ready(spec);
  }
  refill_spares();
  return w;
}

Status QtHost::create_window(const host::WindowSpec& spec) {
  return on_main<Status>(
      [&]() -> Status {
        if (find(spec.label)) return fail(host::label_in_use_text(spec.label));
        const std::string label = spec.label;
        WebWindow* w = take_spare(spec);
        if (!w)
          w = new WebWindow(spec, this, profile(),
                            [this](WebWindow* closing) { forget_window(closing->label(), closing); });
        windows_[label] = w;
        // A window in the table under its label whose page's renderer is lost.
        connect(w->page(), &QWebEnginePage::renderProcessTerminated, w, [this, w] {
          const std::string now = w->label();
          if (find(now) != w) return;
          if (std::shared_ptr<const PageGoneHandler> handler = page_gone_handler_) (*handler)(now);
        });
        if (spec.visible) {
          w->show_when_ready();
          if (spec.focus) {
            w->raise();
            w->activateWindow();
          }
        }
        return ok();
      },
      stopped());
}

bool QtHost::window_exists(const std::string& label) {
  return on_main<bool>([&] { return find(label) != nullptr; }, false);
}

std::vector<std::string> QtHost::window_labels() {
  return on_main<std::vector<std::string>>(
      [&] {
        std::vector<std::string> out;
        for (auto& [label, w] : windows_)
          if (w) out.push_back(label);
        return out;
      },
      {});
}

Status QtHost::show_window(const std::string& label) {
  // A minimised window stays minimised: unminimize restores it.
  return with_window(label, [](WebWindow& w) { w.show_when_ready(); });
}

std::vector<WebWindow*> QtHost::find_all(const host::Host::Successors& labels) const {
  std::vector<WebWindow*> out;
  for (const std::string& label : labels)
    if (WebWindow* w = find(label)) out.push_back(w);
  return out;
}

Status QtHost::hide_window(const std::string& label, const Successors& successors) {
  return with_window(label, [this, &successors](WebWindow& w) { w.hide_after(find_all(successors)); });
}

Status QtHost::edit_state(const std::string& label, bool dirty, uint64_t inputs_seen) {
  return with_window(label, [dirty, inputs_seen](WebWindow& w) { w.edit_state(dirty, inputs_seen); });
}

Status QtHost::exit_overlay_window(const std::string& label, const Successors& successors) {
  return with_window(label, [this, &successors](WebWindow& w) { w.begin_exit(find_all(successors)); });
}

Result<json::Value> QtHost::window_life(const std::string& label) {
  return query<json::Value>(label, [](WebWindow& w) {
    static constexpr const char* kStageNames[] = {"hidden", "mapping", "shown", "exiting"};
    return json::Value::object({{"gen", json::write_value(w.generation())},
                                {"stage", json::write_value(std::string(kStageNames[static_cast<int>(w.stage())]))}});
  });
}

Status QtHost::exit_begun(const std::string& label, uint64_t gen, int32_t ms) {
  return with_window(label, [gen, ms](WebWindow& w) { w.page_exit_begun(gen, ms); });
}

Result<bool> QtHost::hide_for(const std::string& label, uint64_t gen) {
  return query<bool>(label, [gen](WebWindow& w) { return w.hide_for(gen); });
}

Status QtHost::ready_to_show(const std::string& label) {
  return with_window(label, [](WebWindow& w) { w.page_ready_to_show(); });
}

Status QtHost::painted(const std::string& label, uint64_t gen, bool shows) {
  return with_window(label, [gen, shows](WebWindow& w) { w.page_painted(gen, shows); });
}

Status QtHost::keep_drawn_while_hidden(const std::string& label) {
  return with_window(label, [](WebWindow& w) { w.keep_drawn_while_hidden(); });
}

Status QtHost::close_window(const std::string& label) {
  return on_main<Status>(
      [&]() -> Status {
        WebWindow* w = find(label);
        if (!w) return missing();
        windows_.erase(label);
        w->allow_close();  // the program's own close is not a question for the page
        w->close();        // deletes itself (WA_DeleteOnClose)
        return ok();
      },
      stopped());
}

Status QtHost::retire_window(const std::string& label) {
  return on_main<Status>(
      [&]() -> Status {
        WebWindow* w = find(label);
        if (!w) return missing();
        windows_.erase(label);
        w->retire();
        if (w->stage() == WebWindow::Stage::hidden) {
          w->close_after({});
          return ok();
        }
        retired_.emplace_back(label, w);
        QPointer<WebWindow> held(w);
        QTimer::singleShot(kRetireWaitMs, this, [held] {
          if (held && !held->closing()) held->close_after({});
        });
        return ok();
      },
      stopped());
}

Status QtHost::close_retired(const std::string& label, const Successors& successors) {
  return on_main<Status>(
      [&]() -> Status {
        std::vector<WebWindow*> closing;
        std::erase_if(retired_, [&](const auto& r) {
          if (r.first != label && r.second) return false;
          if (r.second && r.first == label) closing.push_back(r.second.data());
          return true;
        });
        const std::vector<WebWindow*> next = find_all(successors);
        for (WebWindow* w : closing) w->close_after(next);
        return ok();
      },
      stopped());
}

Status QtHost::focus_window(const std::string& label) {
  return with_window(label, [](WebWindow& w) {
    w.raise();
    w.activateWindow();
  });
}

Status QtHost::unminimize_window(const std::string& label) {
  return with_window(label, [](WebWindow& w) {
    if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
  });
}

Status QtHost::set_outer_position(const std::string& label, host::PhysicalPosition pos) {
  return with_window(label, [pos](WebWindow& w) { w.move_outer_to(DevicePixels::of(w).to_logical(pos)); });
}

Result<host::PhysicalPosition> QtHost::outer_position(const std::string& label) {
  return query<host::PhysicalPosition>(
      label, [](WebWindow& w) { return DevicePixels::of(w).to_physical(w.outer_place()); });
}

Status QtHost::set_inner_size(const std::string& label, host::PhysicalSize size) {
  return with_window(label, [size](WebWindow& w) { w.resize(DevicePixels::of(w).to_logical(size)); });
}

Result<host::PhysicalSize> QtHost::inner_size(const std::string& label) {
  return query<host::PhysicalSize>(label, [](WebWindow& w) { return DevicePixels::of(w).to_physical(w.size()); });
}

Status QtHost::set_outer_rect(const std::string& label, host::PhysicalPosition pos, host::PhysicalSize size) {
  return with_window(label, [pos, size](WebWindow& w) {
    const DevicePixels px = DevicePixels::of(w);
    w.set_outer_rect(px.to_logical(pos), px.to_logical(size));
  });
}

Result<double> QtHost::scale_factor(const std::string& label) {
  return query<double>(label, [](WebWindow& w) { return DevicePixels::of(w).ratio(); });
}

Result<bool> QtHost::is_visible(const std::string& label) {
  return query<bool>(label, [](WebWindow& w) { return w.on_screen(); });
}

Status QtHost::set_always_on_top(const std::string& label, bool on) {
  return with_window(label, [on](WebWindow& w) {
    QWindow* handle = w.windowHandle();
    const Qt::WindowFlags now = handle ? handle->flags() : w.windowFlags();
    if (now.testFlag(Qt::WindowStaysOnTopHint) == on) return;  // nothing to change
    if (handle) {
      handle->setFlag(Qt::WindowStaysOnTopHint, on);  // keeps the window mapped
    } else {
      w.setWindowFlag(Qt::WindowStaysOnTopHint, on);
    }
  });
}

Status QtHost::raise_without_focus(const std::string& label) {
  return with_window(label, [](WebWindow& w) {
    w.setAttribute(Qt::WA_ShowWithoutActivating);
    if (!w.on_screen()) {
      // Mapped on top of the others, now or once its page is ready (a show
      // already waiting is not asked again).
      if (w.stage() != WebWindow::Stage::mapping) w.show_when_ready();
      if (!w.on_screen()) return;
    }
    w.raise();
  });
}

Status QtHost::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return with_window(label, [ignore](WebWindow& w) {
    if (QWindow* handle = w.windowHandle()) {
      handle->setFlag(Qt::WindowTransparentForInput, ignore);
    } else {
      w.setWindowFlag(Qt::WindowTransparentForInput, ignore);
    }
  });
}

Status QtHost::start_dragging(const std::string& label) {
  auto started = query<bool>(label, [](WebWindow& w) {
    QWindow* handle = w.windowHandle();
    return handle && handle->startSystemMove();
  });
  if (!started) return fail(started.error());
  // Without a window manager that moves windows (_NET_WM_MOVERESIZE) nothing
  // moves; the page then moves the window itself.
  if (!*started) return fail(std::string(kDragUnsupported));
  return ok();
}

std::vector<host::MonitorRect> QtHost::monitors() {
  return on_main<std::vector<host::MonitorRect>>(
      [] {
        std::vector<host::MonitorRect> out;
        for (QScreen* s : QGuiApplication::screens()) {
          const DevicePixels px = DevicePixels::of(*s);
          const QRect g = s->geometry(), work = s->availableGeometry();
          out.push_back({s->name().toStdString(), px.to_physical(g.topLeft()), px.to_physical(g.size()), px.ratio(),
                         px.to_physical(work.topLeft()), px.to_physical(work.size())});
        }
        return out;
      },
      {});
}

void QtHost::prepare_pictures(const std::vector<std::filesystem::path>& pictures) {
  renditions_->prepare(pictures, screen_bound());
}

void QtHost::emit_all(const std::string& event, const std::string& payload_json) {
  const QString name = QString::fromStdString(event), payload = QString::fromStdString(payload_json);
  auto send = [this, name, payload] {
    for (auto& [label, w] : windows_)
      if (w) Q_EMIT w->bridge()->event(name, payload, QString());
  };
  if (is_main_thread()) {
    send();
  } else {
    queue_on_main(std::move(send));
  }
}

Status QtHost::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  const QString name = QString::fromStdString(event), payload = QString::fromStdString(payload_json);
  return with_window(label, [&](WebWindow& w) {
    Q_EMIT w.bridge()->event(name, payload, QString::fromStdString(label));
  });
}

void QtHost::message_box(host::MessageBoxSpec spec) {
  auto show = [spec = std::move(spec)]() mutable { show_message_box(std::move(spec), nullptr); };
  if (is_main_thread()) {
    show();
  } else {
    queue_on_main(std::move(show));
  }
}

Status QtHost::set_tray_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) {
  return on_main<Status>([&] { return tray_->set_menu(items, tooltip); }, stopped());
}

bool QtHost::tray_shown() {
  return on_main<bool>([&] { return tray_->shown(); }, false);
}

void QtHost::set_tray_menu_handler(std::function<void(const std::string& id)> handler) {
  auto shared = std::make_shared<const TrayHandler>(std::move(handler));
  on_main<bool>([&] { tray_handler_ = std::move(shared); return true; }, false);
}

Status QtHost::register_shortcut(const host::Shortcut& shortcut) {
  return on_main<Status>(
      [&]() -> Status {
        if (!shortcuts_) {
          shortcuts_ = ShortcutFilter::create([this](const host::Shortcut& s, host::KeyState state) {
            // Seen in a native event filter, outside the application's event delivery.
            host::OnAirGate::Span span(on_air_gate());
            if (std::shared_ptr<const ShortcutHandler> handler = shortcut_handler_) (*handler)(s, state);
          });
        }
        if (!shortcuts_) return fail("此桌面不支持全局快捷键");
        return shortcuts_->grab(shortcut);
      },
      stopped());
}

Status QtHost::unregister_all_shortcuts() {
  return on_main<Status>(
      [&]() -> Status {
        if (shortcuts_) shortcuts_->ungrab_all();
        return ok();
      },
      stopped());
}

void QtHost::set_shortcut_handler(std::function<void(const host::Shortcut&, host::KeyState)> handler) {
  auto shared = std::make_shared<const ShortcutHandler>(std::move(handler));
  on_main<bool>([&] { shortcut_handler_ = std::move(shared); return true; }, false);
}

void QtHost::set_page_gone_handler(std::function<void(const std::string& label)> handler) {
  auto shared = std::make_shared<const PageGoneHandler>(std::move(handler));
  on_main<bool>([&] { page_gone_handler_ = std::move(shared); return true; }, false);
}

bool QtHost::request_exit(int code) {
  if (!qApp) return false;
  // A window whose page may hold unsaved edits is asked first; the quit
  // goes on once it has closed, and is called off when it stays.
  const bool waiting = on_main<bool>(
      [&] {
        for (auto& [label, w] : windows_)
          if (w && w->guards_close() && !w->known_clean()) {
            log_line("[velmora] 退出前询问窗口 " + label + "：可能有未保存的改动");
            exit_waiting_ = code;
            w->close();
            return w && w->guards_close();
          }
        return false;
      },
      false);
  if (waiting) return true;
  accepting_ = false;
  // Posted, so that a request made before the loop runs still ends it.
  return QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace velmora::shell
