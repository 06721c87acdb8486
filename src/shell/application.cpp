#include "shell/application.h"

#include <QThread>

namespace velmora::shell {

bool Application::notify(QObject* receiver, QEvent* event) {
  if (!gate_ || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
  host::OnAirGate::Span span(*gate_);
  return QApplication::notify(receiver, event);
}

}  // namespace velmora::shell
