/*
 * Wraps main-thread event delivery in a gate span and installs Qt's Chinese texts during
 * construction.
 */
#include "shell/application.h"

#include <QLibraryInfo>
#include <QThread>
#include <QTranslator>

#include "lib/log.h"

namespace velmora::shell {

bool install_qt_translations(QCoreApplication& app) {
  // installTranslator does not take ownership; the parent keeps the translator alive as long as
  // the application.
  auto* qt = new QTranslator(&app);
  if (!qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete qt;
    return false;
  }
  return QCoreApplication::installTranslator(qt);
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  if (!install_qt_translations(*this))
    log_line("[velmora] 未找到 Qt 的中文翻译（qtbase_zh_CN），文件对话框的部分文字将是英文");
}

bool Application::notify(QObject* receiver, QEvent* event) {
  // gate_ is null until set_on_air_gate, so earlier events pass straight through.
  if (!gate_ || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
  host::OnAirGate::Span span(*gate_);
  return QApplication::notify(receiver, event);
}

}  // namespace velmora::shell
