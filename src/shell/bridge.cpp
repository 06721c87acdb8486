#include "shell/bridge.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "commands/dispatcher.h"
#include "shell/dialogs.h"
#include "shell/qt_host.h"

namespace velmora::shell {

namespace {

QString compact(const QJsonValue& v) {
  if (v.isUndefined()) return QStringLiteral("null");
  // QJsonDocument holds only objects and arrays; wrap scalars and cut the brackets.
  if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
  if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
  QString wrapped = QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
  return wrapped.mid(1, wrapped.size() - 2);
}

}  // namespace

Bridge::Bridge(QString label, QtHost* host, QObject* parent)
    : QObject(parent), label_(std::move(label)), host_(host) {}

void Bridge::invoke(const QString& name, const QString& argsJson, const QString& callId) {
  commands::Dispatcher* dispatcher = host_->dispatcher();
  QPointer<Bridge> self(this);
  QtHost* host = host_;
  commands::ReplyFn reply = [self, host, callId](bool ok, std::string payload) {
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
  if (!dispatcher || !dispatcher->invoke(command, argsJson.toStdString(), label_.toStdString(), reply))
    Q_EMIT this->reply(callId, false, QStringLiteral("Command %1 not found").arg(name));
}

void Bridge::windowCall(const QString& op, const QString& argsJson, const QString& callId) {
  const QJsonObject args = QJsonDocument::fromJson(argsJson.toUtf8()).object();
  const std::string label =
      args.contains("label") ? args.value("label").toString().toStdString() : label_.toStdString();
  auto answer = [this, callId](const QJsonValue& v) { Q_EMIT reply(callId, true, compact(v)); };
  auto status = [this, callId](const Status& s) {
    if (s) {
      Q_EMIT reply(callId, true, QStringLiteral("null"));
    } else {
      Q_EMIT reply(callId, false, QString::fromStdString(s.error()));
    }
  };
  auto error = [this, callId](const std::string& text) {
    Q_EMIT reply(callId, false, QString::fromStdString(text));
  };
  QPointer<Bridge> self(this);
  auto later = [self, callId](const QJsonValue& v) {
    if (self) Q_EMIT self->reply(callId, true, compact(v));
  };

  if (op == "hide") return status(host_->hide_window(label));
  if (op == "show") return status(host_->show_window(label));
  if (op == "close") return status(host_->close_window(label));
  if (op == "setFocus") return status(host_->focus_window(label));
  if (op == "unminimize") return status(host_->unminimize_window(label));
  if (op == "startDragging") return status(host_->start_dragging(label));
  if (op == "outerPosition") {
    auto p = host_->outer_position(label);
    if (!p) return error(p.error());
    return answer(QJsonObject{{"x", p->x}, {"y", p->y}});
  }
  if (op == "innerSize") {
    auto s = host_->inner_size(label);
    if (!s) return error(s.error());
    return answer(QJsonObject{{"width", static_cast<qint64>(s->width)}, {"height", static_cast<qint64>(s->height)}});
  }
  if (op == "scaleFactor") {
    auto f = host_->scale_factor(label);
    if (!f) return error(f.error());
    return answer(*f);
  }
  if (op == "isVisible") {
    auto v = host_->is_visible(label);
    if (!v) return error(v.error());
    return answer(*v);
  }
  if (op == "setPosition") {
    return status(host_->set_outer_position(
        label, {static_cast<int32_t>(args.value("x").toDouble()), static_cast<int32_t>(args.value("y").toDouble())}));
  }
  if (op == "setSize") {
    const double w = args.value("width").toDouble(), h = args.value("height").toDouble();
    if (w < 0 || h < 0) return error("invalid size");
    return status(host_->set_inner_size(label, {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}));
  }
  if (op == "setIgnoreCursorEvents") return status(host_->set_ignore_cursor_events(label, args.value("ignore").toBool()));
  if (op == "emit") {
    const std::string event = args.value("event").toString().toStdString();
    const std::string payload = compact(args.value("payload")).toStdString();
    if (event.empty()) return error("event name missing");
    if (args.contains("target") && !args.value("target").isNull())
      return status(host_->emit_to(args.value("target").toString().toStdString(), event, payload));
    host_->emit_all(event, payload);
    return answer(QJsonValue::Null);
  }
  if (op == "openDialog") return show_open_dialog(args, host_->window_widget(label_.toStdString()), later);
  if (op == "saveDialog") return show_save_dialog(args, host_->window_widget(label_.toStdString()), later);
  if (op == "message") {
    host::MessageBoxSpec spec;
    spec.title = args.value("title").toString().toStdString();
    spec.text = args.value("message").toString().toStdString();
    spec.ok_label = args.value("okLabel").toString().toStdString();
    spec.cancel_label = args.value("cancelLabel").toString().toStdString();
    spec.on_done = [later](std::optional<bool> a) { later(a ? QJsonValue(*a) : QJsonValue(QJsonValue::Null)); };
    return show_message_box(std::move(spec), host_->window_widget(label_.toStdString()));
  }
  if (op == "clipboardWrite") {
    QGuiApplication::clipboard()->setText(args.value("text").toString());
    return answer(QJsonValue::Null);
  }
  error("Command " + op.toStdString() + " not found");
}

}  // namespace velmora::shell
