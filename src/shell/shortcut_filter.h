#pragma once
// Global shortcuts on Qt's own X connection: grabs through X11Shortcuts and
// reads the key events in a native event filter. Main thread only.
#include <QAbstractNativeEventFilter>

#include <functional>
#include <memory>

#include "host/host.h"
#include "platform/x11_shortcuts.h"

namespace velmora::shell {

class ShortcutFilter final : public QAbstractNativeEventFilter {
 public:
  using Handler = std::function<void(const host::Shortcut&, host::KeyState)>;
  // None when the application does not run on X11 (no global shortcuts then).
  static std::unique_ptr<ShortcutFilter> create(Handler handler);
  ~ShortcutFilter() override;

  Status grab(const host::Shortcut& s) { return x11_.grab(s); }
  void ungrab_all() { x11_.ungrab_all(); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  ShortcutFilter(void* display, Handler handler);
  platform::X11Shortcuts x11_;
  Handler handler_;
};

}  // namespace velmora::shell
