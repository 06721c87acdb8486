#pragma once
// The tray icon: its drawn image, its tooltip and the menu built from the host's
// menu model. Main thread only.
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

class QMenu;
class QSystemTrayIcon;

namespace velmora::shell {

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  // `chosen` runs on the main thread with the id of the entry the user picked.
  explicit TrayIcon(std::function<void(const std::string& id)> chosen);
  ~TrayIcon() override;

  // Shows the icon (created on the first call) with a new menu and tooltip.
  // The menu it replaces is deleted once control is back in the event loop, so
  // this may run inside `chosen`. Fails with "no system tray available" when no
  // tray host runs.
  Status set_menu(const std::vector<host::MenuItem>& items, const std::string& tooltip);

 private:
  std::function<void(const std::string& id)> chosen_;
  QSystemTrayIcon* icon_ = nullptr;  // child of this
  QPointer<QMenu> menu_;             // owned here (a QMenu without parent)
};

}  // namespace velmora::shell
