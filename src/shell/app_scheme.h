#pragma once
// The `app` URL scheme: `app://ui/<file>` serves the embedded front end (and
// `qwebchannel.js`), `app://asset/<encoded absolute path>` serves local media
// below the allowed folders (docs/bridge.md); a still picture larger than the
// screen is answered with its rendition (picture_renditions.h), at once when
// it is made, else once it is, off the main thread. Main thread only.
#include <QWebEngineUrlSchemeHandler>

#include <filesystem>
#include <functional>
#include <vector>

#include "shell/picture_renditions.h"

namespace velmora::shell {

// Must run before QApplication is created.
void register_app_scheme();

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  explicit AppSchemeHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}
  void set_asset_roots(std::function<std::vector<std::filesystem::path>()> roots) { roots_ = std::move(roots); }
  // Where pictures are shown through their renditions (none: always whole),
  // and the screen bound they are made for. Not owned; it outlives this.
  void set_renditions(PictureRenditions* renditions, std::function<ScreenBound()> bound) {
    renditions_ = renditions;
    bound_ = std::move(bound);
  }
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::function<std::vector<std::filesystem::path>()> roots_;
  PictureRenditions* renditions_ = nullptr;
  std::function<ScreenBound()> bound_;
};

}  // namespace velmora::shell
