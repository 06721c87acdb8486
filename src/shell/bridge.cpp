/*
 * Passes a page's calls to the dispatcher or the window operations and sends each answer back as a
 * reply signal carrying the page's callId. Answers may come from another thread, so they are moved
 * to the main thread before the signal is emitted.
 */
#include "shell/bridge.h"

#include <QPointer>

#include "commands/dispatcher.h"
#include "shell/qt_host.h"

namespace velmora::shell {

Bridge::Bridge(QString label, QtHost* host, QObject* parent)
    : QObject(parent), label_(std::move(label)), host_(host) {}

void Bridge::invoke(const QString& name, const QString& argsJson, const QString& callId) {
  commands::Dispatcher* dispatcher = host_->dispatcher();
  QPointer<Bridge> self(this);
  QtHost* host = host_;
  // `host` is a raw pointer, so `alive` is tested before it is touched.
  commands::ReplyFn reply = [self, host, alive = host_->alive(), callId](bool ok, std::string payload) {
    if (!*alive) return;  // the program is ending: nobody is left to answer
    // `self` is tested when this runs, not when it is queued, because the window may close in
    // between.
    auto deliver = [self, callId, ok, text = QString::fromStdString(payload)]() {
      if (self) Q_EMIT self->reply(callId, ok, text);
    };
    if (host->is_main_thread()) {
      deliver();
    } else {
      host->queue_on_main(std::move(deliver));  // dropped when the program is ending
    }
  };
  const std::string command = name.toStdString();
  if (retired_) {
    Q_EMIT this->reply(callId, false, QStringLiteral("window not found"));
    return;
  }
  // When the dispatcher does not take the command, the page is answered here so its call does not
  // wait forever.
  if (!dispatcher || !dispatcher->invoke(command, argsJson.toStdString(), label_.toStdString(), reply))
    Q_EMIT this->reply(callId, false, QStringLiteral("Command %1 not found").arg(name));
}

void Bridge::windowCall(const QString& op, const QString& argsJson, const QString& callId) {
  // Answered at once, or later from the main thread (dialogs), unless this
  // window is gone by then.
  QPointer<Bridge> self(this);
  if (retired_) {
    Q_EMIT reply(callId, false, QStringLiteral("window not found"));
    return;
  }
  const QString& caller = label_.isEmpty() ? spare_name_ : label_;
  host_->window_ops().run(op.toStdString(), argsJson.toStdString(), caller.toStdString(), *host_,
                          [self, callId](commands::Answer a) {
                            if (self) Q_EMIT self->reply(callId, a.ok, QString::fromStdString(a.payload));
                          });
}

}  // namespace velmora::shell
