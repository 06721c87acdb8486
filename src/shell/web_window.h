#pragma once
// One program window: a web view showing a page of the embedded front end, with
// its own QWebChannel carrying the `velmora` bridge. Main thread only.
// Included only by the few files that need QtWebEngine.
#include <QWebEngineView>

#include <functional>
#include <string>

#include "host/host.h"

class QWebEngineProfile;

namespace velmora::shell {

class Bridge;
class QtHost;

class WebWindow final : public QWebEngineView {
  Q_OBJECT

 public:
  // `on_closed` runs once, from the close event, before the window is deleted.
  WebWindow(const host::WindowSpec& spec, QtHost* host, QWebEngineProfile* profile,
            std::function<void(WebWindow*)> on_closed);
  const std::string& label() const { return label_; }
  Bridge* bridge() const { return bridge_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Tell the page "velmora://window-moved" / "velmora://window-resized".
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::string label_;
  Bridge* bridge_ = nullptr;
  std::function<void(WebWindow*)> on_closed_;
};

}  // namespace velmora::shell
