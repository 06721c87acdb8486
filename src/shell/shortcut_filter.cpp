/*
 * Hooks into Qt's native event stream for as long as the object lives, matches X key events
 * against the grabbed shortcuts, passes a hit to the handler and keeps it from Qt.
 */
#include "shell/shortcut_filter.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace velmora::shell {

std::unique_ptr<ShortcutFilter> ShortcutFilter::create(Handler handler) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return nullptr;
  std::unique_ptr<ShortcutFilter> filter(new ShortcutFilter(x11->display(), std::move(handler)));
  QCoreApplication::instance()->installNativeEventFilter(filter.get());
  return filter;
}

ShortcutFilter::ShortcutFilter(void* display, Handler handler) : x11_(display), handler_(std::move(handler)) {}

ShortcutFilter::~ShortcutFilter() {
  // At shutdown the application object may already be gone, and there is then nothing to unhook
  // from.
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool ShortcutFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  // With another event type `message` points to a different layout, which match_xcb_event must not
  // read.
  if (type != "xcb_generic_event_t") return false;
  auto hit = x11_.match_xcb_event(message);
  if (!hit) return false;
  if (handler_) handler_(hit->shortcut, hit->state);
  return true;
}

}  // namespace velmora::shell
