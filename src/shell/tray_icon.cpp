/*
 * Turns the host's menu model into a Qt menu on a tray icon that is created only once a tray host
 * is known to run. set_menu stores the model first, then either updates the existing icon, creates
 * it, or leaves that to the watch, whose callback builds from the stored model. A picked entry
 * travels back as its id through the `chosen` callback.
 */
#include "shell/tray_icon.h"

#include <QAction>
#include <QCursor>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "lib/log.h"
#include "shell/tray_host_watch.h"

namespace velmora::shell {

namespace {

// The application icon, drawn once: a rounded accent square with a play mark.
QIcon app_icon() {
  QImage img(128, 128, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor("#0a84ff"));
  p.setPen(Qt::NoPen);
  // Leaves a transparent margin of 4 pixels on each side: 4 + 120 = 124 of 128.
  p.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);
  p.setBrush(Qt::white);
  const QPointF play[] = {{46, 34}, {46, 94}, {96, 64}};
  p.drawPolygon(play, 3);
  return QIcon(QPixmap::fromImage(img));
}

QString accelerator_text(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QStringLiteral("Control"), QStringLiteral("Ctrl"));
  // Runs after the "Control" replacement, so "CmdOrControl+P" becomes "CmdOrCtrl+P" above and
  // "Ctrl+P" here.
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
    // The callback and id are captured by value, because the action outlives this call and `items`
    // may be replaced meanwhile.
    QObject::connect(action, &QAction::triggered, action, [chosen, id = item.id] { chosen(id); });
  }
}

}  // namespace

TrayIcon::TrayIcon(std::function<void(const std::string& id)> chosen) : chosen_(std::move(chosen)) {
  watch_ = new TrayHostWatch(this, [this] {
    make_icon();
    log_line("[velmora] 系统托盘已出现，托盘图标已显示");
  });
}

// setContextMenu takes no ownership and the menu has no parent, so it is deleted by hand; the
// QPointer gives null if it is already gone.
TrayIcon::~TrayIcon() { delete menu_.data(); }

Status TrayIcon::set_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip) {
  items_ = items;
  tooltip_ = tooltip;
  if (!icon_) {
    // Asked once; after that the watch tells when a host appears.
    if (watch_->waiting() || !watch_->present_now()) {
      // While waiting, later calls land here without the blocking bus question and just replace
      // the stored menu and tooltip.
      watch_->wait_for_host();
      return fail("no system tray available");
    }
    make_icon();
    return ok();
  }
  apply_menu();
  return ok();
}

// icon_ is tested first so that Qt's tray query is not made before a host was seen.
bool TrayIcon::shown() const { return icon_ && QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::make_icon() {
  if (icon_) return;
  icon_ = new QSystemTrayIcon(app_icon(), this);
  // A left click opens the same menu as a right click.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
  });
  apply_menu();
}

void TrayIcon::apply_menu() {
  auto* menu = new QMenu();
  fill_menu(menu, items_, chosen_);
  icon_->setContextMenu(menu);
  // Deleted only after the icon points to the new menu, and deferred because one of the old menu's
  // actions may be running right now.
  if (menu_) menu_->deleteLater();
  menu_ = menu;
  icon_->setToolTip(QString::fromStdString(tooltip_));
  icon_->show();
}

}  // namespace velmora::shell
