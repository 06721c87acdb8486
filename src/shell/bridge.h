#pragma once
// The QObject a page reaches as `velmora` over its window's QWebChannel
// (protocol: docs/bridge.md). One per window; lives and runs on the main thread.
#include <QObject>
#include <QString>

namespace velmora::shell {

class QtHost;

class Bridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  Bridge(QString label, QtHost* host, QObject* parent);
  QString label() const { return label_; }
  // A spare window's bridge takes its label once the window is bound.
  void set_label(QString label) { label_ = std::move(label); }
  // Until then its window ops name the caller by this private name; commands
  // and events still see no label.
  void set_spare_name(QString name) { spare_name_ = std::move(name); }
  // The window left the label table (QtHost::retire_window): its page's
  // commands and window ops are refused from now on, since its label names
  // the window that replaces it.
  void retire() { retired_ = true; }

  // A program command, handed to the dispatcher; answered through `reply`.
  Q_INVOKABLE void invoke(const QString& name, const QString& argsJson, const QString& callId);
  // A framework call (window, event, dialog, clipboard); answered through `reply`.
  Q_INVOKABLE void windowCall(const QString& op, const QString& argsJson, const QString& callId);

 Q_SIGNALS:
  void reply(const QString& callId, bool ok, const QString& payload);
  void event(const QString& name, const QString& payloadJson, const QString& targetLabel);

 private:
  QString label_;
  QString spare_name_;
  bool retired_ = false;
  QtHost* host_;
};

}  // namespace velmora::shell
