#include "shell/qt_host.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebEngineProfile>
#include <QWindow>

#include <future>

#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/shortcut_filter.h"
#include "shell/web_window.h"

namespace velmora::shell {

namespace {

Unexpected missing() { return fail("window not found"); }
Unexpected stopped() { return fail("程序正在退出"); }

double ratio_of(const QWidget& w) {
  const QScreen* s = w.screen();
  return s ? s->devicePixelRatio() : 1.0;
}

// The application icon, drawn once: a rounded accent square with a play mark.
QIcon app_icon() {
  QImage img(128, 128, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor("#0a84ff"));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
  p.setBrush(Qt::white);
  const QPointF play[] = {{46, 34}, {46, 94}, {96, 64}};
  p.drawPolygon(play, 3);
  return QIcon(QPixmap::fromImage(img));
}

QString accelerator_text(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QStringLiteral("Control"), QStringLiteral("Ctrl"));
  s.replace(QStringLiteral("CmdOrCtrl"), QStringLiteral("Ctrl"));
  return s;
}

void fill_menu(QMenu* menu, const std::vector<host::MenuItem>& items,
               const std::function<void(const std::string&)>& chosen) {
  for (const host::MenuItem& item : items) {
    using Kind = host::MenuItem::Kind;
    if (item.kind == Kind::kSeparator) {
      menu->addSeparator();
      continue;
    }
    if (item.kind == Kind::kSubmenu) {
      QMenu* sub = menu->addMenu(QString::fromStdString(item.text));
      sub->setEnabled(item.enabled);
      fill_menu(sub, item.children, chosen);
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(item.text));
    action->setEnabled(item.enabled);
    if (item.kind == Kind::kCheck) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    if (!item.accelerator.empty()) {
      // Shown only: the global shortcut does the work.
      const QKeySequence seq(accelerator_text(item.accelerator));
      if (!seq.isEmpty()) {
        action->setShortcut(seq);
        action->setShortcutContext(Qt::WidgetShortcut);
      }
    }
    QObject::connect(action, &QAction::triggered, action, [chosen, id = item.id] { chosen(id); });
  }
}

}  // namespace

QtHost::QtHost() {
  scheme_ = new AppSchemeHandler(this);
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("app", scheme_);
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { accepting_ = false; });
}

QtHost::~QtHost() {
  *alive_ = false;
  accepting_ = false;
  for (auto& [label, w] : windows_)
    if (w) delete w.data();
  delete tray_menu_.data();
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
  return QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

WebWindow* QtHost::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

QWidget* QtHost::window_widget(const std::string& label) const { return find(label); }

void QtHost::forget_window(const std::string& label, WebWindow* window) {
  auto it = windows_.find(label);
  if (it != windows_.end() && (it->second.data() == window || it->second.isNull())) windows_.erase(it);
}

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

Status QtHost::create_window(const host::WindowSpec& spec) {
  return on_main<Status>(
      [&]() -> Status {
        if (find(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
        const std::string label = spec.label;
        auto* w = new WebWindow(spec, this, QWebEngineProfile::defaultProfile(),
                                [this, label](WebWindow* closing) { forget_window(label, closing); });
        windows_[label] = w;
        if (spec.visible) {
          w->show();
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
  return with_window(label, [](WebWindow& w) {
    w.show();  // a minimised window stays minimised: unminimize restores it
  });
}

Status QtHost::hide_window(const std::string& label) {
  return with_window(label, [](WebWindow& w) { w.hide(); });
}

Status QtHost::close_window(const std::string& label) {
  return on_main<Status>(
      [&]() -> Status {
        WebWindow* w = find(label);
        if (!w) return missing();
        windows_.erase(label);
        w->close();  // deletes itself (WA_DeleteOnClose)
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
  return with_window(label, [pos](WebWindow& w) {
    const double r = ratio_of(w);
    w.move(qRound(pos.x / r), qRound(pos.y / r));
  });
}

Result<host::PhysicalPosition> QtHost::outer_position(const std::string& label) {
  return query<host::PhysicalPosition>(label, [](WebWindow& w) {
    const double r = ratio_of(w);
    const QPoint p = w.frameGeometry().topLeft();
    return host::PhysicalPosition{static_cast<int32_t>(qRound(p.x() * r)), static_cast<int32_t>(qRound(p.y() * r))};
  });
}

Status QtHost::set_inner_size(const std::string& label, host::PhysicalSize size) {
  return with_window(label, [size](WebWindow& w) {
    const double r = ratio_of(w);
    w.resize(qRound(size.width / r), qRound(size.height / r));
  });
}

Result<host::PhysicalSize> QtHost::inner_size(const std::string& label) {
  return query<host::PhysicalSize>(label, [](WebWindow& w) {
    const double r = ratio_of(w);
    return host::PhysicalSize{static_cast<uint32_t>(qRound(w.width() * r)), static_cast<uint32_t>(qRound(w.height() * r))};
  });
}

Result<double> QtHost::scale_factor(const std::string& label) {
  return query<double>(label, [](WebWindow& w) { return ratio_of(w); });
}

Result<bool> QtHost::is_visible(const std::string& label) {
  return query<bool>(label, [](WebWindow& w) { return w.isVisible(); });
}

Status QtHost::set_always_on_top(const std::string& label, bool on) {
  return with_window(label, [on](WebWindow& w) {
    if (QWindow* handle = w.windowHandle()) {
      handle->setFlag(Qt::WindowStaysOnTopHint, on);  // keeps the window mapped
    } else {
      w.setWindowFlag(Qt::WindowStaysOnTopHint, on);
    }
  });
}

Status QtHost::raise_without_focus(const std::string& label) {
  return with_window(label, [](WebWindow& w) {
    w.setAttribute(Qt::WA_ShowWithoutActivating);
    if (!w.isVisible()) w.show();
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
  return with_window(label, [](WebWindow& w) {
    if (QWindow* handle = w.windowHandle()) handle->startSystemMove();
  });
}

std::vector<host::MonitorRect> QtHost::monitors() {
  return on_main<std::vector<host::MonitorRect>>(
      [] {
        std::vector<host::MonitorRect> out;
        for (QScreen* s : QGuiApplication::screens()) {
          const double r = s->devicePixelRatio();
          const QRect g = s->geometry();
          out.push_back({s->name().toStdString(),
                         {static_cast<int32_t>(qRound(g.x() * r)), static_cast<int32_t>(qRound(g.y() * r))},
                         {static_cast<uint32_t>(qRound(g.width() * r)), static_cast<uint32_t>(qRound(g.height() * r))},
                         r});
        }
        return out;
      },
      {});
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
  return on_main<Status>(
      [&]() -> Status {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("no system tray available");
        if (!tray_) {
          tray_ = new QSystemTrayIcon(app_icon(), this);
          // A left click opens the same menu as a right click.
          connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger && tray_menu_) tray_menu_->popup(QCursor::pos());
          });
        }
        auto* menu = new QMenu();
        fill_menu(menu, items, [this](const std::string& id) {
          if (tray_handler_) tray_handler_(id);
        });
        tray_->setContextMenu(menu);
        if (tray_menu_) tray_menu_->deleteLater();
        tray_menu_ = menu;
        tray_->setToolTip(QString::fromStdString(tooltip));
        tray_->show();
        return ok();
      },
      stopped());
}

void QtHost::set_tray_menu_handler(std::function<void(const std::string& id)> handler) {
  on_main<bool>([&] { tray_handler_ = std::move(handler); return true; }, false);
}

Status QtHost::register_shortcut(const host::Shortcut& shortcut) {
  return on_main<Status>(
      [&]() -> Status {
        if (!shortcuts_) {
          shortcuts_ = ShortcutFilter::create([this](const host::Shortcut& s, host::KeyState state) {
            if (shortcut_handler_) shortcut_handler_(s, state);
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
  on_main<bool>([&] { shortcut_handler_ = std::move(handler); return true; }, false);
}

bool QtHost::request_exit(int code) {
  if (!qApp) return false;
  accepting_ = false;
  // Posted, so that a request made before the loop runs still ends it.
  return QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace velmora::shell
