#include "shell/web_window.h"

#include <QCloseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "shell/bridge.h"
#include "shell/device_pixels.h"

namespace velmora::shell {

namespace {

Qt::WindowFlags flags_for(const host::WindowSpec& spec) {
  Qt::WindowFlags f = Qt::Window;
  if (!spec.decorations) f |= Qt::FramelessWindowHint;
  if (spec.always_on_top) f |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) f |= Qt::Tool;
  return f;
}

}  // namespace

WebWindow::WebWindow(const host::WindowSpec& spec, QtHost* host, QWebEngineProfile* profile,
                     std::function<void(WebWindow*)> on_closed)
    : QWebEngineView(static_cast<QWidget*>(nullptr)), label_(spec.label), on_closed_(std::move(on_closed)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(flags_for(spec));
  setWindowTitle(QString::fromStdString(spec.title));

  auto* page = new QWebEnginePage(profile, this);
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
  if (spec.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  } else if (!spec.background_color.empty()) {
    const QColor bg(QString::fromStdString(spec.background_color));
    if (bg.isValid()) {
      page->setBackgroundColor(bg);
      QPalette pal = palette();
      pal.setColor(QPalette::Window, bg);
      setPalette(pal);
      setAutoFillBackground(true);
    }
  }
  setPage(page);

  bridge_ = new Bridge(QString::fromStdString(spec.label), host, this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("velmora"), bridge_);
  page->setWebChannel(channel);

  const QSize size(logical_extent(spec.width), logical_extent(spec.height));
  if (spec.resizable) {
    resize(size);
  } else {
    setFixedSize(size);
  }
  if (spec.min_width || spec.min_height)
    setMinimumSize(logical_extent(spec.min_width.value_or(0)), logical_extent(spec.min_height.value_or(0)));
  if (spec.x && spec.y && !spec.center) {
    move(logical_coordinate(*spec.x), logical_coordinate(*spec.y));
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    // QRect::center() rounds down from the last pixel (959 on a 1920 screen),
    // which put centred windows one pixel up and left.
    move(avail.x() + (avail.width() - size.width()) / 2, avail.y() + (avail.height() - size.height()) / 2);
  }
  if (!spec.focus) setAttribute(Qt::WA_ShowWithoutActivating);

  setUrl(QUrl(QStringLiteral("app://ui/") + QString::fromStdString(spec.url)));
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_closed_) std::exchange(on_closed_, nullptr)(this);
  QWebEngineView::closeEvent(event);
}

void WebWindow::moveEvent(QMoveEvent* event) {
  QWebEngineView::moveEvent(event);
  if (bridge_) Q_EMIT bridge_->event(QStringLiteral("velmora://window-moved"), QStringLiteral("null"),
                        QString::fromStdString(label_));
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  if (bridge_) Q_EMIT bridge_->event(QStringLiteral("velmora://window-resized"), QStringLiteral("null"),
                        QString::fromStdString(label_));
}

}  // namespace velmora::shell
