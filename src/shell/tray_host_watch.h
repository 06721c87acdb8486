#pragma once
// Whether a system-tray host runs, and the wait for one that starts after the
// program (a panel started late at login). Two kinds count: an XEmbed tray
// (the owner of the X selection _NET_SYSTEM_TRAY_S<screen>: trayer,
// stalonetray, the tray area of most X panels) and a StatusNotifier host on
// the session bus (org.kde.StatusNotifierWatcher with
// IsStatusNotifierHostRegistered: KDE, the GNOME AppIndicator extension).
//
// Qt asks the session bus once per process, when the first tray icon is
// made, whether a StatusNotifier host runs, and keeps that answer: no Qt tray
// call may come before this watch has seen a host, or a StatusNotifier host
// that starts later would never be used.
//
// Main thread only. The bus is asked only when DBUS_SESSION_BUS_ADDRESS is
// set (never a bus started for the asking), with service activation off.
#include <QObject>

#include <functional>

class QTimer;

namespace velmora::shell {

class TrayHostWatch final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 1000;
  static constexpr int kBusTimeoutMs = 1000;

  // `appeared` runs once, on the main thread, when wait_for_host sees a host.
  TrayHostWatch(QObject* parent, std::function<void()> appeared);

  // Asks both kinds now; the bus answer is waited for, at most kBusTimeoutMs.
  bool present_now();
  // Looks every kPollMs (the bus without waiting) until a host is seen, then
  // runs `appeared` and stops. Calling it again while it waits does nothing.
  void wait_for_host();
  bool waiting() const;

 private:
  void poll();
  void seen();

  std::function<void()> appeared_;
  QTimer* timer_ = nullptr;  // child of this
  bool bus_asked_ = false;   // an asynchronous bus question is on its way
};

}  // namespace velmora::shell
