#pragma once
// The `app` URL scheme: `app://ui/<file>` serves the embedded front end (and
// `qwebchannel.js`), `app://asset/<encoded absolute path>` serves local media
// below the allowed folders (docs/bridge.md). Main thread only.
#include <QWebEngineUrlSchemeHandler>

#include <filesystem>
#include <functional>
#include <vector>

namespace velmora::shell {

// Must run before QApplication is created.
void register_app_scheme();

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  explicit AppSchemeHandler(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}
  void set_asset_roots(std::function<std::vector<std::filesystem::path>()> roots) { roots_ = std::move(roots); }
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::function<std::vector<std::filesystem::path>()> roots_;
};

}  // namespace velmora::shell
