/*
 * Finds out whether a tray host runs, asking X11 first and the session bus second, either once
 * with a blocking call or repeatedly from a timer. The running timer is the whole waiting state:
 * seeing a host stops it and fires the callback, and a bus answer that arrives after that is
 * dropped.
 */
#include "shell/tray_host_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QTimer>

#include "platform/x11_tray_host.h"

namespace velmora::shell {

namespace {

bool x11_tray_present() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 && x11->display() && platform::x11_tray_host_present(x11->display());
}

bool bus_usable() {
  return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") && QDBusConnection::sessionBus().isConnected();
}

// The watcher's "is a host registered" property; an absent watcher answers an
// error at once (no service is started for it).
QDBusMessage host_question() {
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  QDBusMessage m = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
  // Get takes the interface name and then the property; here the service and its interface share
  // one name.
  m << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
  m.setAutoStartService(false);
  return m;
}

bool host_registered(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Get returns its value inside a variant, so the bool has to be unwrapped from the QDBusVariant
  // first.
  return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

}  // namespace

TrayHostWatch::TrayHostWatch(QObject* parent, std::function<void()> appeared)
    : QObject(parent), appeared_(std::move(appeared)) {
  timer_ = new QTimer(this);
  timer_->setInterval(kPollMs);
  connect(timer_, &QTimer::timeout, this, [this] { poll(); });
}

bool TrayHostWatch::present_now() {
  if (x11_tray_present()) return true;
  if (!bus_usable()) return false;
  return host_registered(QDBusConnection::sessionBus().call(host_question(), QDBus::Block, kBusTimeoutMs));
}

void TrayHostWatch::wait_for_host() {
  if (!timer_->isActive()) timer_->start();
}

bool TrayHostWatch::waiting() const { return timer_->isActive(); }

void TrayHostWatch::poll() {
  if (x11_tray_present()) return seen();
  // A question may take up to 1000 ms, as long as the poll interval, so a tick skips the bus while
  // one is pending.
  if (bus_asked_ || !bus_usable()) return;
  bus_asked_ = true;
  auto* call = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(host_question(), kBusTimeoutMs), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
    call->deleteLater();
    // Cleared on an error or timeout too, otherwise no later tick would ask the bus again.
    bus_asked_ = false;
    if (timer_->isActive() && host_registered(call->reply())) seen();
  });
}

void TrayHostWatch::seen() {
  if (!timer_->isActive()) return;
  // Stopped before the callback runs, so waiting() is already false inside it and a second
  // sighting returns early.
  timer_->stop();
  if (appeared_) appeared_();
}

}  // namespace velmora::shell
