#include "shell/app_scheme.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QPointer>
#include <QWebEngineUrlScheme>

#include "shell/asset_access.h"

namespace velmora::shell {

namespace {

QByteArray mime_of(const QString& path) {
  static const QMimeDatabase db;
  // Browsers need these exact types; the shared MIME database varies by machine,
  // and its first use reads the whole database on the main thread (tens of ms,
  // paid by the first cue that shows a picture): the usual media types are fixed here.
  static const QHash<QString, QByteArray> kFixed = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},   {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"wasm", "application/wasm"}, {"mp4", "video/mp4"}, {"webm", "video/webm"},
      {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"wav", "audio/wav"}, {"flac", "audio/flac"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"avif", "image/avif"},
      {"ogg", "audio/ogg"}, {"opus", "audio/ogg"}, {"aac", "audio/aac"}, {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"m4v", "video/mp4"}, {"srt", "application/x-subrip"},
      {"vtt", "text/vtt"}, {"txt", "text/plain"}, {"woff2", "font/woff2"}};
  const QString ext = path.section('.', -1).toLower();
  if (auto it = kFixed.find(ext); it != kFixed.end()) return *it;
  return db.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
}

// Still pictures the page may be shown through a rendition: by name, as the
// page's own picture types (animations, drawings and icons are served whole;
// the reader also looks at the bytes).
bool rendition_candidate(const QString& path) {
  static const QStringList kStill = {"jpg", "jpeg", "jfif", "png", "webp", "bmp"};
  return kStill.contains(path.section('.', -1).toLower());
}

void reply_with_file(QWebEngineUrlRequestJob* job, const QString& served) {
  auto* file = new QFile(served, job);
  if (!file->open(QIODevice::ReadOnly)) return job->fail(QWebEngineUrlRequestJob::RequestDenied);
  // A QFile reply lets the engine answer Range requests by seeking. The type
  // is the served file's (a rendition of a PNG without transparency is a JPEG).
  job->reply(mime_of(served), file);
}

}  // namespace

void register_app_scheme() {
  QWebEngineUrlScheme scheme("app");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QString host = url.host();
  if (host == QLatin1String("ui")) {
    QString path = url.path();
    if (path.isEmpty() || path == "/") path = "/index.html";
    const QString resource = path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js")
                                                       : QStringLiteral(":/ui") + path;
    if (path.contains("/../") || !QFile::exists(resource)) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    auto* file = new QFile(resource, job);
    if (!file->open(QIODevice::ReadOnly)) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return job->reply(mime_of(path), file);
  }
  if (host == QLatin1String("asset")) {
    // "/%2Fhome%2Fa.mp4" decodes to "//home/a.mp4": drop the URL's own slash.
    QString decoded = url.path(QUrl::FullyDecoded);
    if (decoded.startsWith('/')) decoded.remove(0, 1);
    const auto allowed = allowed_asset_path(std::filesystem::path(decoded.toStdString()),
                                            roots_ ? roots_() : std::vector<std::filesystem::path>{});
    if (!allowed) return job->fail(QWebEngineUrlRequestJob::RequestDenied);
    const QString local = QString::fromStdString(allowed->string());
    if (!renditions_ || !rendition_candidate(local)) return reply_with_file(job, local);
    const ScreenBound bound = bound_ ? bound_() : ScreenBound{};
    if (auto ready = renditions_->ready(*allowed, bound))
      return reply_with_file(job, QString::fromStdString(ready->string()));
    // Not known yet: answered once its rendition is made (or found not
    // needed), on this thread; a request the page dropped meanwhile is gone.
    QPointer<QWebEngineUrlRequestJob> pending(job);
    renditions_->serve(*allowed, bound, [pending](const std::filesystem::path& served) {
      const QString file = QString::fromStdString(served.string());
      if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [pending, file] {
              if (pending) reply_with_file(pending, file);
            },
            Qt::QueuedConnection);
    });
    return;
  }
  job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

}  // namespace velmora::shell
