#pragma once
// The tray icon: its drawn image, its tooltip and the menu built from the host's
// menu model. Without a tray host the menu is kept and the icon shows as soon
// as one appears (TrayHostWatch); no Qt tray call is made before that.
// Main thread only.
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

class QMenu;
class QSystemTrayIcon;

namespace velmora::shell {

class TrayHostWatch;

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  // `chosen` runs on the main thread with the id of the entry the user picked.
  explicit TrayIcon(std::function<void(const std::string& id)> chosen);
  ~TrayIcon() override;

  // Shows the icon (created on the first call) with a new menu and tooltip.
  // The menu it replaces is deleted once control is back in the event loop, so
  // this may run inside `chosen`. Fails with "no system tray available" when no
  // tray host runs; the menu and tooltip are kept and shown, with the line
  // "[velmora] 系统托盘已出现，托盘图标已显示", once a tray host appears.
  Status set_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip);
  // The icon is on screen: made, and Qt sees a tray host for it.
  bool shown() const;

 private:
  void make_icon();
  void apply_menu();

  std::function<void(const std::string& id)> chosen_;
  std::vector<host::MenuItem> items_;  // the menu set last
  std::string tooltip_;
  TrayHostWatch* watch_ = nullptr;   // child of this
  QSystemTrayIcon* icon_ = nullptr;  // child of this
  QPointer<QMenu> menu_;             // owned here (a QMenu without parent)
};

}  // namespace velmora::shell
