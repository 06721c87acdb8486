#include "shell/display_loss.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/log.h"
#include "platform/x11_display.h"

namespace velmora::shell {

namespace {

std::function<void()> g_way_out;  // set before any other thread starts
QtMessageHandler g_previous_handler = nullptr;

// Held from the first notice to the end of the process: a second notice waits.
[[noreturn]] void end_now() {
  static std::mutex once;
  once.lock();
  log_line(kDisplayLostLine);
  if (g_way_out) g_way_out();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Qt's xcb connection says "The X11 connection broke ..." just before it calls
// exit(1) (the Xlib side comes through on_x11_connection_lost instead).
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_previous_handler) {
    g_previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
  if (type != QtDebugMsg && type != QtInfoMsg && text.startsWith(QLatin1String("The X11 connection broke")))
    end_now();
}

}  // namespace

void end_when_display_lost(std::function<void()> way_out) {
  g_way_out = std::move(way_out);
  g_previous_handler = qInstallMessageHandler(message_handler);
  platform::on_x11_connection_lost([] { end_now(); });
}

}  // namespace velmora::shell
