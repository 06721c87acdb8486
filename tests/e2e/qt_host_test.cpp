// QtHost called from worker threads while the main thread runs the event loop,
// and after the loop stopped. Runs on a real display (xvfb-run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QScrollBar>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QWidget>
#include <QTreeView>
#include <QWindow>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QThread>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include <xcb/xcb.h>

#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/device_pixels.h"
#include "shell/application.h"
#include "shell/dialogs.h"
#include "shell/display_loss.h"
#include "shell/qt_host.h"
#include "shell/web_window.h"
#include "platform/x11_window_state.h"

namespace velmora::shell {
namespace {

// Runs `body` on a worker thread while the event loop spins; ends the loop
// when the body is done. Answers false when the loop had to be cut off.
bool on_worker(const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done = true;
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(60000);
  const int code = QCoreApplication::exec();
  worker.join();
  return code == 0 && done;
}

TEST(QtHost, WindowsFromAWorkerThread) {
  QtHost host;
  EXPECT_TRUE(host.is_main_thread());
  bool worker_main = true;
  ASSERT_TRUE(on_worker([&] {
    worker_main = host.is_main_thread();
    host::WindowSpec spec;
    spec.label = "w1";
    spec.url = "index.html?view=diag";
    spec.title = "worker window";
    spec.width = 320;
    spec.height = 200;
    spec.x = 10;
    spec.y = 20;
    ASSERT_TRUE(host.create_window(spec));
    host::WindowSpec other = spec;
    other.width = 500;
    other.url = "index.html?view=settings";
    auto again = host.create_window(other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window with label `w1` already exists");
    EXPECT_EQ(again.error(), host::label_in_use_text("w1"));
    EXPECT_TRUE(host.window_exists("w1"));
    EXPECT_EQ(host.window_labels(), std::vector<std::string>{"w1"});
    auto size = host.inner_size("w1");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (host::PhysicalSize{320, 200}));
    ASSERT_TRUE(host.set_inner_size("w1", {400, 300}));
    EXPECT_EQ(*host.inner_size("w1"), (host::PhysicalSize{400, 300}));
    EXPECT_TRUE(*host.is_visible("w1"));
    ASSERT_TRUE(host.hide_window("w1"));
    EXPECT_FALSE(*host.is_visible("w1"));
    EXPECT_TRUE(host.emit_to("w1", "velmora://x", "1"));
    auto missing = host.show_window("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window not found");
    EXPECT_FALSE(host.monitors().empty());
    ASSERT_TRUE(host.close_window("w1"));
    EXPECT_FALSE(host.window_exists("w1"));
    EXPECT_FALSE(host.close_window("w1"));
  }));
  EXPECT_FALSE(worker_main);
}

TEST(QtHost, OverlayWindowOptions) {
  QtHost host;
  host::WindowSpec spec;
  spec.label = "overlay-0-1";
  spec.url = "index.html?view=overlay&s=0&i=1";
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focus = false;
  spec.x = 50;
  spec.y = 60;
  ASSERT_TRUE(host.create_window(spec));
  QWidget* w = host.window_widget("overlay-0-1");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(w->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(w->isVisible());

  ASSERT_TRUE(host.set_ignore_cursor_events("overlay-0-1", true));
  ASSERT_NE(w->windowHandle(), nullptr);
  EXPECT_TRUE(w->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));
  ASSERT_TRUE(host.set_always_on_top("overlay-0-1", false));
  EXPECT_FALSE(w->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(w->isVisible());  // changing the flags does not unmap it
  ASSERT_TRUE(host.set_ignore_cursor_events("overlay-0-1", false));
  EXPECT_FALSE(w->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));

  ASSERT_TRUE(host.set_outer_position("overlay-0-1", {300, 200}));
  auto pos = host.outer_position("overlay-0-1");
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, (host::PhysicalPosition{300, 200}));
  ASSERT_TRUE(host.set_outer_rect("overlay-0-1", {120, 80}, {640, 360}));
  EXPECT_EQ(*host.outer_position("overlay-0-1"), (host::PhysicalPosition{120, 80}));
  EXPECT_EQ(*host.inner_size("overlay-0-1"), (host::PhysicalSize{640, 360}));
  EXPECT_FALSE(host.set_outer_rect("nope", {0, 0}, {1, 1}));
  ASSERT_TRUE(host.hide_window("overlay-0-1"));
  ASSERT_TRUE(host.raise_without_focus("overlay-0-1"));
  QEventLoop mapped;  // the map waits for the hide's unmap to come back
  QTimer::singleShot(WebWindow::kFirstMapWaitMs + 50, &mapped, &QEventLoop::quit);
  mapped.exec();
  EXPECT_TRUE(*host.is_visible("overlay-0-1"));
  EXPECT_DOUBLE_EQ(*host.scale_factor("overlay-0-1"), 1.0);
}

TEST(DevicePixels, RoundsAndStaysWithinWhatBothSidesHold) {
  constexpr int kMax = QWIDGETSIZE_MAX;
  const DevicePixels two(2.0), odd(1.25);
  EXPECT_EQ(two.to_logical(host::PhysicalPosition{-301, 301}), QPoint(-151, 151));  // halves round away from 0
  EXPECT_EQ(odd.to_logical(host::PhysicalSize{1000, 1}), QSize(800, 1));
  EXPECT_EQ(two.to_logical(host::PhysicalSize{4294967295u, 4294967295u}), QSize(kMax, kMax));
  EXPECT_EQ(DevicePixels(1.0).to_logical(host::PhysicalPosition{INT32_MIN, INT32_MAX}), QPoint(-kMax, kMax));
  EXPECT_EQ(two.to_physical(QPoint(-3, 4)), (host::PhysicalPosition{-6, 8}));
  EXPECT_EQ(DevicePixels(1000.0).to_physical(QPoint(kMax, -kMax)), (host::PhysicalPosition{INT32_MAX, INT32_MIN}));
  EXPECT_EQ(two.to_physical(QSize()), (host::PhysicalSize{0, 0}));  // an invalid size is none
  for (double bad : {0.0, -2.0, std::nan(""), HUGE_VAL}) EXPECT_EQ(DevicePixels(bad).ratio(), 1.0);
  // Window specs carry reals that may come from the settings file.
  EXPECT_EQ(logical_coordinate(-1e300), -kMax);
  EXPECT_EQ(logical_coordinate(12.5), 13);
  EXPECT_EQ(logical_coordinate(std::nan("")), 0);
  EXPECT_EQ(logical_extent(1e300), kMax);
  EXPECT_EQ(logical_extent(-5), 0);
}

TEST(QtHost, QueuedWorkRunsOnTheMainThreadInOrder) {
  QtHost host;
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  ASSERT_TRUE(on_worker([&] {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(host.queue_on_main([&, i] {
        if (!host.is_main_thread()) all_on_main = false;
        order.push_back(i);
      }));
    // A getter waits behind the queued closures.
    (void)host.window_labels();
  }));
  EXPECT_TRUE(all_on_main);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Runs a nested event loop for `ms` (the application's own loop would tell
// the host it is quitting when it returns). Only before a check that
// something does not happen, or as the pace of a sequence: a loaded machine
// holds the loop past any such time.
void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds, at most kSpinBoundMs (generous: a
// loaded machine only makes it later); answers `done()`.
constexpr int kSpinBoundMs = 60000;
bool spin_until(const std::function<bool()>& done, int bound_ms = kSpinBoundMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > bound_ms) return done();
    spin(10);
  }
  return true;
}

host::WindowSpec spare_spec() {
  host::WindowSpec spare;
  spare.url = "index.html?view=spare-overlay";
  spare.title = "Velmora";
  spare.transparent = true;
  spare.decorations = false;
  spare.always_on_top = true;
  spare.skip_taskbar = true;
  spare.focus = false;
  spare.width = spare.height = 360;
  return spare;
}

// A small settings window titled `title` (the diagnostics view: no room needed).
host::WindowSpec settings_window(const std::string& title) {
  host::WindowSpec spec;
  spec.label = "settings";
  spec.url = "index.html?view=diag";
  spec.title = title;
  spec.width = 320;
  spec.height = 200;
  return spec;
}

host::WindowSpec overlay_item(int i) {
  host::WindowSpec item = spare_spec();
  item.label = "overlay-0-" + std::to_string(i);
  item.url = "index.html?view=overlay&s=0&i=" + std::to_string(i);
  item.visible = false;  // the engine shows it itself
  item.x = 100 + 10 * i;
  item.y = 80;
  item.width = 200;
  item.height = 100;
  return item;
}

// Every "velmora://window-bound" payload any window's page is sent from now on.
struct Bindings {
  std::vector<QJsonObject> sent;
  Bindings() {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* w = qobject_cast<WebWindow*>(top))
        QObject::connect(w->bridge(), &Bridge::event, w, [this](const QString& name, const QString& payload) {
          if (name == QStringLiteral("velmora://window-bound"))
            sent.push_back(QJsonDocument::fromJson(payload.toUtf8()).object());
        });
  }
};

// The spares: the first at the event loop's first turn (no tray icon here),
// the second once the first is ready;
// spares stay invisible to labels, events and the page-side ops until bound;
// an overlay address takes the oldest ready one (else the one still loading,
// whose page is bound once ready), which then carries its label, title and
// placement and is still unmapped; each is used once; other windows never take
// one; a cue finding no spare at all gets a fresh window at once.
TEST(QtHost, SparePoolServesOverlaysOnlyEachSpareOnce) {
  QtHost host;
  host.keep_spare_window(spare_spec(), "index.html?view=overlay&");
  // Not before the event loop runs: the web engine's start waits for it.
  EXPECT_TRUE(host.spare_names().empty());
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
  const std::vector<std::string> first = host.spare_names();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(host.window_labels().empty());
  EXPECT_FALSE(host.window_exists(first[0]));
  EXPECT_FALSE(host.emit_to(first[0], "velmora://overlay-enter", "true"));
  EXPECT_FALSE(host.spare_ready("settings"));  // only a spare's page reports ready
  EXPECT_FALSE(host.spare_ready(""));

  // Still loading: the cue takes it; its page is bound once it says ready,
  // once, without the page data, which may be old by then.
  Bindings late;
  host::WindowSpec loading = overlay_item(1);
  loading.page_data = R"({"image":"/ws/a.png"})";
  ASSERT_TRUE(host.create_window(loading));
  EXPECT_TRUE(late.sent.empty());
  QWidget* early = host.window_widget("overlay-0-1");
  ASSERT_NE(early, nullptr);
  EXPECT_FALSE(*host.is_visible("overlay-0-1"));
  EXPECT_EQ(early->pos(), QPoint(*overlay_item(1).x, 80));
  EXPECT_TRUE(host.spare_names().empty());
  EXPECT_FALSE(host.spare_ready(first[0]));  // no longer a spare
  EXPECT_TRUE(host.spare_ready("overlay-0-1"));
  EXPECT_FALSE(host.spare_ready("overlay-0-1"));
  ASSERT_EQ(late.sent.size(), 1u);
  EXPECT_EQ(late.sent[0].value("search").toString(), QStringLiteral("?view=overlay&s=0&i=1"));
  EXPECT_FALSE(late.sent[0].contains("data"));

  // The next spares load one at a time, once the new window's first frames
  // had their time.
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
  const std::vector<std::string> one = host.spare_names();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0], first[0]);
  spin(200);
  EXPECT_EQ(host.spare_names(), one);  // waits for the loading one: no second comes
  ASSERT_TRUE(host.spare_ready(one[0]));
  const std::vector<std::string> two = host.spare_names();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], one[0]);
  ASSERT_TRUE(host.spare_ready(two[1]));
  spin(QtHost::kSpareDelayMs + 200);
  EXPECT_EQ(host.spare_names(), two);  // a pool of two: no third comes

  // Other kinds of window never take a spare.
  const std::vector<std::pair<std::string, std::string>> others{
      {"diag", "index.html?view=diag"}, {"subtitle", "index.html?view=subtitle"}};
  for (const auto& [label, url] : others) {
    host::WindowSpec other = overlay_item(9);
    other.label = label;
    other.url = url;
    ASSERT_TRUE(host.create_window(other));
    EXPECT_EQ(host.spares_ready(), 2u) << label;
  }
  host::WindowSpec framed = overlay_item(8);
  framed.decorations = true;
  ASSERT_TRUE(host.create_window(framed));
  EXPECT_EQ(host.spares_ready(), 2u);

  // Two cues take the two spares, oldest first, each once. A ready page is
  // bound at once, with the window's scale and the page data when that is a
  // JSON object.
  std::vector<QWidget*> bound;
  Bindings at_once;
  for (int i : {2, 3}) {
    host::WindowSpec item = overlay_item(i);
    item.page_data = i == 2 ? R"({"image":"/ws/房间/b.png","peek":true})" : "[1,2]";
    ASSERT_TRUE(host.create_window(item));
    ASSERT_EQ(at_once.sent.size(), i == 2 ? 1u : 2u);
    const QJsonObject& sent = at_once.sent.back();
    EXPECT_EQ(sent.value("label").toString(), QString::fromStdString(item.label));
    EXPECT_GT(sent.value("scale").toDouble(), 0.0);
    if (i == 2) {
      EXPECT_EQ(sent.value("data").toObject().value("image").toString(), QStringLiteral("/ws/房间/b.png"));
      EXPECT_TRUE(sent.value("data").toObject().value("peek").toBool());
    } else {
      EXPECT_FALSE(sent.contains("data"));
    }
    QWidget* w = host.window_widget(item.label);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Velmora"));
    EXPECT_FALSE(*host.is_visible(item.label));  // bound before it is ever mapped
    EXPECT_EQ(w->pos(), QPoint(*item.x, *item.y));
    EXPECT_EQ(w->size(), QSize(200, 100));
    bound.push_back(w);
  }
  EXPECT_NE(bound[0], bound[1]);
  EXPECT_NE(bound[0], early);
  EXPECT_TRUE(host.spare_names().empty());
  for (const std::string& name : two) EXPECT_FALSE(host.spare_ready(name)) << name;

  // No spare at all: a fresh window at once; the pool fills again afterwards
  // with new spares only.
  ASSERT_TRUE(host.create_window(overlay_item(4)));
  EXPECT_TRUE(host.spare_names().empty());
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
  const std::vector<std::string> again = host.spare_names();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::find(two.begin(), two.end(), again[0]) == two.end());
  EXPECT_EQ(host.window_labels(), (std::vector<std::string>{"diag", "overlay-0-1", "overlay-0-2", "overlay-0-3",
                                                           "overlay-0-4", "overlay-0-8", "subtitle"}));
}

// A spare taken while loading whose page never says ready loads the item's own
// address instead, as a window made for it would.
// The logical sizes of the spares (windows made ahead, not bound).
std::vector<QSize> spare_sizes() {
  std::vector<QSize> out;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* w = qobject_cast<WebWindow*>(top); w && w->label().empty()) out.push_back(w->size());
  return out;
}

// Spares are made at the size the next new window is said to take, so the
// cue that binds one does not resize it; told another size, the spares take
// it at the next quiet moment, not during the cue that took one.
TEST(QtHost, SparesAreMadeAtTheSizeTheNextNewWindowTakes) {
  QtHost host;
  std::pair<double, double> next{200, 100};
  host.keep_spare_window(spare_spec(), "index.html?view=overlay&", [&next] { return next; });
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
  ASSERT_EQ(host.spare_names().size(), 1u);
  EXPECT_EQ(spare_sizes(), (std::vector<QSize>{QSize(200, 100)}));
  ASSERT_TRUE(host.spare_ready(host.spare_names()[0]));
  ASSERT_EQ(host.spare_names().size(), 2u);
  ASSERT_TRUE(host.spare_ready(host.spare_names()[1]));
  EXPECT_EQ(spare_sizes(), (std::vector<QSize>(2, QSize(200, 100))));

  next = {150, 90};
  ASSERT_TRUE(host.create_window(overlay_item(1)));
  EXPECT_EQ(host.window_widget("overlay-0-1")->size(), QSize(200, 100));
  EXPECT_EQ(spare_sizes(), (std::vector<QSize>{QSize(200, 100)}));
  EXPECT_TRUE(spin_until([] { return spare_sizes() == std::vector<QSize>(2, QSize(150, 90)); }));
  EXPECT_EQ(spare_sizes(), (std::vector<QSize>(2, QSize(150, 90))));
}

TEST(QtHost, SpareTakenWhileLoadingFallsBackToItsAddress) {
  QtHost host;
  host.keep_spare_window(spare_spec(), "index.html?view=overlay&");
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
  ASSERT_TRUE(host.create_window(overlay_item(5)));
  auto* view = qobject_cast<QWebEngineView*>(host.window_widget("overlay-0-5"));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->url().query(), QStringLiteral("view=spare-overlay"));
  // The fall-back runs on the bind wait's timer.
  const QString address = QStringLiteral("app://ui/index.html?view=overlay&s=0&i=5");
  EXPECT_TRUE(spin_until([&] { return view->url().toString() == address; }));
  EXPECT_EQ(view->url().toString(), address);
  EXPECT_FALSE(host.spare_ready("overlay-0-5"));  // nothing held any more
}

// A bound spare is mapped once its page says its first frame can be drawn
// (readyToShow), or kFirstMapWaitMs after the show at the latest; a hide
// forgets a show still waiting; a window made fresh is shown at once.
TEST(QtHost, ABoundSparesFirstShowWaitsForItsPageWithinABound) {
  QtHost host;
  host.keep_spare_window(spare_spec(), "index.html?view=overlay&");
  auto bound = [&](int i) {
    EXPECT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
    const std::vector<std::string> names = host.spare_names();
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) (void)host.spare_ready(name);
    host::WindowSpec item = overlay_item(i);
    item.page_data = R"({"image":"/ws/a.png"})";
    EXPECT_TRUE(host.create_window(item));
    return host.window_widget(item.label);
  };
  auto shown = [&](const std::string& label) { return *host.is_visible(label); };

  // The page says it is ready: mapped then, and told so once (its binding
  // said it was not on screen).
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));  // the first spare is there
  Bindings bindings;
  QWidget* w = bound(1);
  ASSERT_NE(w, nullptr);
  ASSERT_FALSE(bindings.sent.empty());
  EXPECT_FALSE(bindings.sent.back().value("shown").toBool(true));
  std::vector<QString> told;
  QObject::connect(qobject_cast<WebWindow*>(w)->bridge(), &Bridge::event, w,
                   [&](const QString& name) { told.push_back(name); });
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  ASSERT_TRUE(host.raise_without_focus("overlay-0-1"));
  EXPECT_FALSE(shown("overlay-0-1"));
  ASSERT_TRUE(host.ready_to_show("overlay-0-1"));
  EXPECT_TRUE(shown("overlay-0-1"));
  auto mapped_told = [&] { return std::count(told.begin(), told.end(), QStringLiteral("velmora://window-mapped")); };
  EXPECT_EQ(mapped_told(), 1);
  // Later shows are untold, and mapped once the hide's unmap is back.
  ASSERT_TRUE(host.hide_window("overlay-0-1"));
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  EXPECT_TRUE(spin_until([&] { return shown("overlay-0-1"); }));
  EXPECT_EQ(mapped_told(), 1);

  // The page stays silent: mapped after the bound.
  ASSERT_NE(bound(2), nullptr);
  ASSERT_TRUE(host.show_window("overlay-0-2"));
  EXPECT_FALSE(shown("overlay-0-2"));
  EXPECT_TRUE(spin_until([&] { return shown("overlay-0-2"); }));

  // Hidden before its page was ready: it stays hidden.
  ASSERT_NE(bound(3), nullptr);
  ASSERT_TRUE(host.show_window("overlay-0-3"));
  ASSERT_TRUE(host.hide_window("overlay-0-3"));
  spin(WebWindow::kFirstMapWaitMs + 200);  // past the bound: no map comes
  (void)host.ready_to_show("overlay-0-3");
  EXPECT_FALSE(shown("overlay-0-3"));

  // A window made without a spare is shown at once.
  host::WindowSpec plain = overlay_item(4);
  plain.label = "overlay-1-4";
  host.keep_spare_window(spare_spec(), "index.html?view=none&");  // no spare fits any more
  ASSERT_TRUE(host.create_window(plain));
  ASSERT_TRUE(host.show_window("overlay-1-4"));
  EXPECT_TRUE(shown("overlay-1-4"));
}

// The window's life keeps the program's last word, whatever stage the window
// is in: a hide or an exit ends a show still waiting for its map (and the
// page's word that it can be shown maps nothing after it); an exit of a
// window on screen is played by its page, whose end-of-exit hide counts only
// for that exit's generation, so a show during the exit keeps the window; an
// exit the page does not play ends within a bound. Every word reaches the
// page with its generation.
TEST(QtHost, AWindowsLifeKeepsTheProgramsLastWord) {
  QtHost host;
  host.keep_spare_window(spare_spec(), "index.html?view=overlay&");
  auto bound = [&](int i) {
    EXPECT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
    for (const std::string& name : host.spare_names()) (void)host.spare_ready(name);
    host::WindowSpec item = overlay_item(i);
    item.page_data = R"({"image":"/ws/a.png"})";
    EXPECT_TRUE(host.create_window(item));
    auto* w = qobject_cast<WebWindow*>(host.window_widget(item.label));
    EXPECT_NE(w, nullptr);
    return w;
  };
  struct Told {
    std::vector<std::pair<QString, QString>> events;
    void listen(WebWindow* w) {
      QObject::connect(w->bridge(), &Bridge::event, w, [this](const QString& name, const QString& payload) {
        if (name == QStringLiteral("velmora://window-life") || name == QStringLiteral("velmora://overlay-exit"))
          events.emplace_back(name, payload);
      });
    }
  };
  auto shown = [&](const std::string& label) { return *host.is_visible(label); };
  auto gen = [&](const std::string& label) {
    return qobject_cast<WebWindow*>(host.window_widget(label))->generation();
  };

  // An exit while the first map waits: hidden at once, the page's late
  // word maps nothing, no exit is played.
  WebWindow* quick = bound(1);
  ASSERT_NE(quick, nullptr);
  Told told;
  told.listen(quick);
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  EXPECT_EQ(quick->stage(), WebWindow::Stage::mapping);
  ASSERT_TRUE(host.exit_overlay_window("overlay-0-1"));
  EXPECT_EQ(quick->stage(), WebWindow::Stage::hidden);
  ASSERT_TRUE(host.ready_to_show("overlay-0-1"));
  spin(WebWindow::kFirstMapWaitMs + 100);  // past the bound: no map comes
  EXPECT_FALSE(shown("overlay-0-1"));
  const std::vector<std::pair<QString, QString>> mapping_then_hidden{
      {QStringLiteral("velmora://window-life"), QStringLiteral(R"({"gen":1,"stage":"mapping"})")},
      {QStringLiteral("velmora://window-life"), QStringLiteral(R"({"gen":2,"stage":"hidden"})")}};
  EXPECT_EQ(told.events, mapping_then_hidden);

  // Shown again (the page has said it can be), then played out.
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  EXPECT_TRUE(shown("overlay-0-1"));
  ASSERT_TRUE(host.exit_overlay_window("overlay-0-1"));
  EXPECT_EQ(quick->stage(), WebWindow::Stage::exiting);
  EXPECT_EQ(told.events.back(), std::make_pair(QStringLiteral("velmora://overlay-exit"), QStringLiteral("4")));
  EXPECT_TRUE(shown("overlay-0-1"));  // the page plays the exit
  EXPECT_FALSE(*host.hide_for("overlay-0-1", 3));  // a hide for the show before counts for nothing
  EXPECT_TRUE(shown("overlay-0-1"));
  // A show as the exit ends: the end-of-exit hide that follows it is void.
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  EXPECT_EQ(quick->stage(), WebWindow::Stage::shown);
  EXPECT_FALSE(*host.hide_for("overlay-0-1", 4));
  EXPECT_TRUE(shown("overlay-0-1"));
  // The page's own hide for the show it saw.
  EXPECT_TRUE(*host.hide_for("overlay-0-1", gen("overlay-0-1")));
  EXPECT_FALSE(shown("overlay-0-1"));
  EXPECT_EQ(quick->stage(), WebWindow::Stage::hidden);

  // An exit the page does not play: hidden after the bound; one it plays:
  // after the length it gave (and its slack), not at the bound. A timer
  // fires late on a loaded machine, never earlier than its coarse 5 %: the
  // time it took is at least that, however loaded the machine.
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  ASSERT_TRUE(spin_until([&] { return shown("overlay-0-1"); }));
  QElapsedTimer took;
  took.start();
  ASSERT_TRUE(host.exit_overlay_window("overlay-0-1"));
  EXPECT_TRUE(spin_until([&] { return !shown("overlay-0-1"); }));
  EXPECT_GE(took.elapsed(), WebWindow::kExitAnswerMs * 95 / 100);
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  ASSERT_TRUE(spin_until([&] { return shown("overlay-0-1"); }));
  ASSERT_TRUE(host.exit_overlay_window("overlay-0-1"));
  took.restart();
  ASSERT_TRUE(host.exit_begun("overlay-0-1", gen("overlay-0-1"), 1000));
  EXPECT_TRUE(spin_until([&] { return !shown("overlay-0-1"); }));
  EXPECT_GE(took.elapsed(), (1000 + WebWindow::kExitSlackMs) * 95 / 100);

  // The exit is the host's own call: an event of that name is an event.
  ASSERT_TRUE(host.show_window("overlay-0-1"));
  ASSERT_TRUE(spin_until([&] { return shown("overlay-0-1"); }));
  ASSERT_TRUE(host.emit_to("overlay-0-1", "velmora://overlay-exit", "null"));
  EXPECT_EQ(quick->stage(), WebWindow::Stage::shown);
  EXPECT_EQ(told.events.back(), std::make_pair(QStringLiteral("velmora://overlay-exit"), QStringLiteral("null")));
}

// Sees the X server's MapNotify of one window (after the toolkit and the
// window had it, through a posted closure): `at_map` runs then, before any
// frame the window draws after its map can have been counted as on screen
// (that count waits a compositor frame after the paint).
class MapWatch final : public QAbstractNativeEventFilter {
 public:
  MapWatch(WId window, std::function<void()> at_map) : window_(window), at_map_(std::move(at_map)) {
    qApp->installNativeEventFilter(this);
  }
  ~MapWatch() override { qApp->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & ~0x80) != XCB_MAP_NOTIFY) return false;
    if (reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window != window_) return false;
    QTimer::singleShot(0, qApp, at_map_);
    return false;
  }

 private:
  WId window_;
  std::function<void()> at_map_;
};

// A hide that names the window shown in its place keeps its window until
// that window's first frame is on screen, not only until it is mapped: past
// the successor's MapNotify, with its first frame still to come, the old
// window is still mapped; it goes once that frame is there. For a new
// successor and a reused one. A hide that names nobody is done at once, even
// right after a show; a window shown again while it is held stays.
TEST(QtHost, AHideNamingItsSuccessorWaitsForTheSuccessorsFirstFrame) {
  QtHost host;
  std::vector<std::string> labels;
  int loads = 0;
  for (int i : {1, 2}) {
    host::WindowSpec item = overlay_item(i);
    item.url = "index.html?view=none";
    ASSERT_TRUE(host.create_window(item));
    labels.push_back(item.label);
    auto* view = qobject_cast<QWebEngineView*>(host.window_widget(item.label));
    ASSERT_NE(view, nullptr);
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [&loads] { ++loads; });
  }
  auto shown = [&](const std::string& label) { return *host.is_visible(label); };
  auto window = [&](const std::string& label) { return qobject_cast<WebWindow*>(host.window_widget(label)); };
  auto presenting = [&](const std::string& label) { return window(label)->presenting(); };
  ASSERT_TRUE(host.show_window(labels[0]));
  // The pages load and draw; the first is on screen.
  ASSERT_TRUE(spin_until([&] { return loads >= 2 && shown(labels[0]) && !presenting(labels[0]); }));
  for (int round = 0; round < 2; ++round) {  // the second window new, then reused
    SCOPED_TRACE(round);
    const auto& [one, next] = round == 0 ? std::pair{labels[0], labels[1]} : std::pair{labels[1], labels[0]};
    std::optional<bool> one_mapped_at_map, next_waiting_at_map;
    MapWatch watch(window(next)->winId(), [&] {
      one_mapped_at_map = window(one)->on_screen();
      next_waiting_at_map = presenting(next);
    });
    ASSERT_TRUE(host.show_window(next));
    ASSERT_TRUE(host.hide_window(one, {next}));
    EXPECT_TRUE(shown(one)) << "kept until the next is on screen";
    EXPECT_TRUE(presenting(next));
    ASSERT_TRUE(spin_until([&] { return one_mapped_at_map.has_value(); })) << "the next window was mapped";
    EXPECT_TRUE(*next_waiting_at_map) << "its first frame is still to come at its map";
    EXPECT_TRUE(*one_mapped_at_map) << "kept past the next window's map, until its first frame";
    EXPECT_TRUE(spin_until([&] { return !shown(one); }));
    EXPECT_TRUE(shown(next));
    EXPECT_FALSE(presenting(next));
  }
  // A hide that names nobody is done at once, right after a show too.
  ASSERT_TRUE(host.show_window(labels[1]));
  ASSERT_TRUE(host.hide_window(labels[0]));
  EXPECT_FALSE(shown(labels[0]));
  ASSERT_TRUE(spin_until([&] { return shown(labels[1]) && !presenting(labels[1]); }));
  // A successor already on screen holds nothing.
  ASSERT_TRUE(host.show_window(labels[0]));
  ASSERT_TRUE(spin_until([&] { return !presenting(labels[0]); }));
  ASSERT_TRUE(host.hide_window(labels[1], {labels[0]}));
  EXPECT_FALSE(shown(labels[1]));
  // A window shown again while it is held is not hidden by the hold's end.
  ASSERT_TRUE(host.show_window(labels[1]));
  ASSERT_TRUE(host.hide_window(labels[0], {labels[1]}));
  ASSERT_TRUE(host.show_window(labels[0]));
  ASSERT_TRUE(spin_until([&] { return !presenting(labels[0]) && !presenting(labels[1]); }));
  EXPECT_TRUE(shown(labels[0]));
  EXPECT_TRUE(shown(labels[1]));
}

// Replacements back to back: a window whose show is still under way, hidden
// in favour of another, hands what it holds on to that one, so the first
// window stays until the last of the chain has its first frame on screen.
// Here the second window is hidden while its show still waits for its map
// (the unmap of its earlier hide not back yet), and the third while it is
// mapped with its first frame still to come.
TEST(QtHost, AChainOfReplacementsKeepsTheFirstWindowUntilTheLastHasItsFirstFrame) {
  QtHost host;
  std::vector<std::string> labels;
  int loads = 0;
  for (int i : {1, 2, 3, 4}) {
    host::WindowSpec item = overlay_item(i);
    item.url = "index.html?view=none";
    ASSERT_TRUE(host.create_window(item));
    labels.push_back(item.label);
    auto* view = qobject_cast<QWebEngineView*>(host.window_widget(item.label));
    ASSERT_NE(view, nullptr);
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [&loads] { ++loads; });
  }
  auto window = [&](const std::string& label) { return qobject_cast<WebWindow*>(host.window_widget(label)); };
  auto on_screen = [&](int k) { return window(labels[k])->on_screen(); };
  ASSERT_TRUE(spin_until([&] { return loads >= 4; }));
  ASSERT_TRUE(host.show_window(labels[0]));
  ASSERT_TRUE(host.show_window(labels[1]));
  ASSERT_TRUE(spin_until([&] { return !window(labels[0])->presenting() && !window(labels[1])->presenting(); }));
  // The second window hidden and shown again at once: its show waits in
  // `mapping` for the unmap (the event loop has not run since).
  ASSERT_TRUE(host.hide_window(labels[1]));
  ASSERT_TRUE(host.show_window(labels[1]));
  ASSERT_EQ(window(labels[1])->stage(), WebWindow::Stage::mapping);
  ASSERT_TRUE(host.hide_window(labels[0], {labels[1]}));
  EXPECT_TRUE(on_screen(0)) << "held by the second";
  ASSERT_TRUE(host.show_window(labels[2]));
  ASSERT_TRUE(host.hide_window(labels[1], {labels[2]}));
  EXPECT_FALSE(on_screen(1)) << "nothing of it on screen: hidden at once";
  EXPECT_TRUE(on_screen(0)) << "handed on to the third, not let go with the second";
  // The third is mapped with its first frame still to come when the fourth replaces it.
  ASSERT_TRUE(window(labels[2])->presenting());
  ASSERT_TRUE(host.show_window(labels[3]));
  ASSERT_TRUE(host.hide_window(labels[2], {labels[3]}));
  EXPECT_TRUE(on_screen(0));
  EXPECT_TRUE(on_screen(2)) << "mapped already: it stays until the fourth is on screen too";
  std::optional<bool> first_at_last_map;
  MapWatch watch(window(labels[3])->winId(), [&] { first_at_last_map = on_screen(0); });
  ASSERT_TRUE(spin_until([&] { return first_at_last_map.has_value(); }));
  EXPECT_TRUE(*first_at_last_map) << "kept past the last window's map";
  EXPECT_TRUE(spin_until([&] { return !on_screen(0) && !on_screen(2); }));
  EXPECT_TRUE(on_screen(3));
  EXPECT_FALSE(window(labels[3])->presenting()) << "gone with the last window's first frame";
}

// A room reload's hand-over: the retired window leaves the label table at
// once (a new window of its label is made) and stays mapped, cut off from its
// page's commands, past the new window's map until that window's first frame
// is on screen; then it is closed. A retired window with nothing on screen,
// and one whose close names nobody, go at once.
TEST(QtHost, ARetiredWindowStaysMappedUntilTheNewWindowOfItsLabelHasItsFirstFrame) {
  QtHost host;
  host::WindowSpec item = overlay_item(1);
  item.url = "index.html?view=none";
  ASSERT_TRUE(host.create_window(item));
  auto window = [&](const std::string& label) { return qobject_cast<WebWindow*>(host.window_widget(label)); };
  QPointer<WebWindow> old = window(item.label);
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(host.show_window(item.label));
  ASSERT_TRUE(spin_until([&] { return old->on_screen() && !old->presenting(); }));

  ASSERT_TRUE(host.retire_window(item.label));
  EXPECT_FALSE(host.window_exists(item.label)) << "its label is free";
  EXPECT_TRUE(old->on_screen());
  std::optional<std::pair<bool, QString>> answer;
  QObject::connect(old->bridge(), &Bridge::reply, old, [&](const QString&, bool ok, const QString& payload) {
    answer = std::pair{ok, payload};
  });
  old->bridge()->invoke(QStringLiteral("get_room"), QStringLiteral("{}"), QStringLiteral("1"));
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(answer->second.toStdString(), "window not found") << "a retired page's commands are refused";

  ASSERT_TRUE(host.create_window(item)) << "a new window of the retired label";
  QPointer<WebWindow> next = window(item.label);
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next, old);
  std::optional<bool> old_mapped_at_map, next_waiting_at_map;
  MapWatch watch(next->winId(), [&] {
    old_mapped_at_map = old && old->on_screen();
    next_waiting_at_map = next && next->presenting();
  });
  ASSERT_TRUE(host.show_window(item.label));
  ASSERT_TRUE(host.close_retired(item.label, {item.label}));
  EXPECT_TRUE(old && old->on_screen()) << "kept until the new window is on screen";
  ASSERT_TRUE(spin_until([&] { return old_mapped_at_map.has_value(); })) << "the new window was mapped";
  EXPECT_TRUE(*next_waiting_at_map) << "its first frame is still to come at its map";
  EXPECT_TRUE(*old_mapped_at_map) << "kept past the new window's map, until its first frame";
  EXPECT_TRUE(spin_until([&] { return old.isNull(); })) << "closed after";
  EXPECT_TRUE(next->on_screen());
  EXPECT_FALSE(next->presenting());

  // Nothing on screen: closed at once (the label is free as well).
  host::WindowSpec hidden = overlay_item(2);
  hidden.url = "index.html?view=none";
  ASSERT_TRUE(host.create_window(hidden));
  QPointer<WebWindow> unseen = window(hidden.label);
  ASSERT_TRUE(host.retire_window(hidden.label));
  EXPECT_TRUE(spin_until([&] { return unseen.isNull(); }));
  // A close naming nobody: at once.
  ASSERT_TRUE(host.retire_window(item.label));
  ASSERT_TRUE(host.close_retired(item.label, {}));
  EXPECT_FALSE(next->on_screen());
  EXPECT_TRUE(spin_until([&] { return next.isNull(); }));
}

// Rapid hides and shows of a mapped window: each show maps the window only
// once the X server has said the hide before it unmapped it, so the toolkit
// never sets the window-manager states of a window it still thinks mapped.
TEST(QtHost, AShowAfterAHideMapsOnceTheUnmapIsBack) {
  static std::atomic<int> raced{0};
  static QtMessageHandler previous = nullptr;
  QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.xcb.debug=true"));
  previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (msg.contains(QStringLiteral("setNetWmStateOnUnmappedWindow"))) ++raced;
    if (type != QtDebugMsg && previous) previous(type, ctx, msg);
  });
  QtHost host;
  host::WindowSpec item = overlay_item(1);
  item.url = "index.html?view=none";
  ASSERT_TRUE(host.create_window(item));
  auto* w = qobject_cast<WebWindow*>(host.window_widget(item.label));
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(host.show_window(item.label));
  ASSERT_TRUE(spin_until([&] { return *host.is_visible(item.label); }));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(host.hide_window(item.label));
    ASSERT_TRUE(host.show_window(item.label));
    if (i == 0) EXPECT_EQ(w->stage(), WebWindow::Stage::mapping) << "the unmap of the hide is not back yet";
    spin(i % 3 == 0 ? 0 : 20);  // the pace of the hides and shows
  }
  EXPECT_TRUE(spin_until([&] { return *host.is_visible(item.label) && w->unmaps_owed() == 0; }));
  EXPECT_TRUE(*host.is_visible(item.label));
  EXPECT_EQ(w->unmaps_owed(), 0);
  QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.xcb.debug=false"));
  qInstallMessageHandler(previous);
  EXPECT_EQ(raced.load(), 0);
}

// A window kept drawn while hidden: a hide leaves its page visible to the web
// engine (so its frame stays drawn for the next map) and tells the page
// instead, once; the show that follows tells it too. The first map of a
// bound spare (a hide and a show in one go) tells it nothing. A window that
// did not ask is hidden to the web engine as before, untold.
TEST(QtHost, AWindowKeptDrawnWhileHiddenTellsItsPageInsteadOfTheEngine) {
  QtHost host;
  host.keep_spare_window(spare_spec(), "index.html?view=overlay&");
  ASSERT_TRUE(spin_until([&] { return !host.spare_names().empty(); }));
  for (const std::string& name : host.spare_names()) (void)host.spare_ready(name);
  std::vector<QString> told;
  auto listen = [&](const std::string& label) {
    auto* w = qobject_cast<WebWindow*>(host.window_widget(label));
    EXPECT_NE(w, nullptr);
    if (w)
      QObject::connect(w->bridge(), &Bridge::event, w, [&told](const QString& name) {
        if (name == QStringLiteral("velmora://window-hidden") || name == QStringLiteral("velmora://window-shown"))
          told.push_back(name);
      });
    return w;
  };
  const std::vector<QString> hidden_then_shown{QStringLiteral("velmora://window-hidden"),
                                               QStringLiteral("velmora://window-shown")};

  host::WindowSpec item = overlay_item(1);
  item.page_data = R"({"image":"/ws/a.png"})";
  ASSERT_TRUE(host.create_window(item));
  WebWindow* kept = listen(item.label);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(host.keep_drawn_while_hidden(item.label));
  ASSERT_TRUE(host.show_window(item.label));
  ASSERT_TRUE(host.ready_to_show(item.label));
  EXPECT_TRUE(*host.is_visible(item.label));
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(host.hide_window(item.label));
  EXPECT_FALSE(*host.is_visible(item.label));
  EXPECT_TRUE(kept->page()->isVisible());
  ASSERT_TRUE(host.hide_window(item.label));
  ASSERT_TRUE(host.show_window(item.label));
  // Mapped once the hide's unmap is back.
  EXPECT_TRUE(spin_until([&] { return told.size() >= hidden_then_shown.size(); }));
  EXPECT_EQ(told, hidden_then_shown);

  told.clear();
  host::WindowSpec plain = overlay_item(2);
  plain.url = "index.html?view=none";  // no spare fits
  ASSERT_TRUE(host.create_window(plain));
  WebWindow* hidden = listen(plain.label);
  ASSERT_NE(hidden, nullptr);
  ASSERT_TRUE(host.show_window(plain.label));
  EXPECT_TRUE(hidden->page()->isVisible());
  ASSERT_TRUE(host.hide_window(plain.label));
  EXPECT_FALSE(hidden->page()->isVisible());
  ASSERT_TRUE(host.show_window(plain.label));
  EXPECT_TRUE(told.empty());
}

// Making the web profile starts the web engine (hundreds of ms of the main
// thread): the host makes it with its first window, not when it is built, so
// start-up puts up the tray icon before.
TEST(QtHost, TheWebProfileComesWithTheFirstWindow) {
  QtHost host;
  EXPECT_TRUE(host.findChildren<QWebEngineProfile*>().empty());
  host::WindowSpec spec = overlay_item(1);
  ASSERT_TRUE(host.create_window(spec));
  EXPECT_EQ(host.findChildren<QWebEngineProfile*>().size(), 1u);
  spec.label = "overlay-0-2";
  ASSERT_TRUE(host.create_window(spec));
  EXPECT_EQ(host.findChildren<QWebEngineProfile*>().size(), 1u);
}

// The quit asks the settings page about unsaved edits unless the page has
// said it holds none after handling every key and button press and drop the
// window passed to it; such a quit ends the loop without a question.
TEST(QtHost, AQuitAsksTheSettingsPageUnlessItSaidItIsCleanAfterEveryInput) {
  QtHost host;
  ASSERT_TRUE(host.create_window(settings_window("settings guarded")));
  auto* w = qobject_cast<WebWindow*>(host.window_widget("settings"));
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(spin_until([&] { return w->focusProxy() != nullptr; }));
  QWidget* input = w->focusProxy();
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(w->known_clean()) << "no word from the page yet";
  ASSERT_TRUE(host.edit_state("settings", false, 0));
  EXPECT_TRUE(w->known_clean());

  const QPointF at(10, 10);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QMouseEvent press(QEvent::MouseButtonPress, at, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent twice(QEvent::MouseButtonDblClick, at, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(input, &key);
  EXPECT_FALSE(w->known_clean()) << "a key the page has not said it handled";
  ASSERT_TRUE(host.edit_state("settings", false, 1));
  EXPECT_TRUE(w->known_clean());
  QCoreApplication::sendEvent(input, &press);
  QCoreApplication::sendEvent(input, &twice);
  ASSERT_TRUE(host.edit_state("settings", false, 2));
  EXPECT_FALSE(w->known_clean());
  ASSERT_TRUE(host.edit_state("settings", true, 3));
  EXPECT_FALSE(w->known_clean()) << "unsaved edits";
  ASSERT_TRUE(host.edit_state("settings", false, 3));
  EXPECT_TRUE(w->known_clean());

  // Nothing to ask: the quit ends the loop, the window still open.
  ASSERT_TRUE(host.request_exit(0));
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(host.window_exists("settings"));
}

TEST(QtHost, AfterAnExitRequestGettersAnswerInsteadOfWaiting) {
  QtHost host;
  ASSERT_TRUE(host.request_exit(0));
  EXPECT_EQ(QCoreApplication::exec(), 0);
  // The loop is gone: a worker's getter must not hang.
  std::thread worker([&] {
    EXPECT_FALSE(host.queue_on_main([] {}));
    auto r = host.inner_size("any");
    EXPECT_FALSE(r);
    EXPECT_TRUE(host.window_labels().empty());
  });
  worker.join();
}

// The open top-level widget of type T, after the events of its showing ran.
template <class T>
T* shown_top_level() {
  QCoreApplication::processEvents();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
  return nullptr;
}

// The file dialogs speak Chinese, Qt's own texts too (column heads, side bar),
// and start in a folder that exists: the suggested one, else its nearest
// existing parent (a section folder not made yet starts in the room folder,
// its name not in the file-name box); a save dialog keeps the suggested name.
TEST(FileDialogs, ChineseWordsAndAnExistingStartFolder) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString room = tmp.path() + "/直播间_A";
  ASSERT_TRUE(QDir().mkpath(room));
  struct Case {
    const char* what;
    std::string suggested;
    bool save, directory;
    QString title, folder, accept, name;
  } cases[] = {
      {"a missing section folder", (room + "/开场").toStdString(), false, false, "选择文件", room, "打开", ""},
      {"an existing folder", room.toStdString(), false, true, "选择文件夹", room, "选择", ""},
      {"a file to save", (tmp.path() + "/直播间_A.zip").toStdString(), true, false, "保存文件", tmp.path(), "保存",
       "直播间_A.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commands::FileDialogOptions options;
    options.default_path = c.suggested;
    options.directory = c.directory;
    bool answered = false;
    auto done = [&](QJsonValue v) {
      answered = true;
      EXPECT_TRUE(v.isNull());
    };
    if (c.save) show_save_dialog(options, nullptr, done);
    else show_open_dialog(options, nullptr, done);
    QFileDialog* dlg = shown_top_level<QFileDialog>();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->windowTitle(), c.title);
    EXPECT_EQ(QDir(dlg->directory()).canonicalPath(), QDir(c.folder).canonicalPath());
    EXPECT_EQ(dlg->labelText(QFileDialog::LookIn), "位置：");
    EXPECT_EQ(dlg->labelText(QFileDialog::Accept), c.accept);
    EXPECT_EQ(dlg->labelText(QFileDialog::Reject), "取消");
    if (!c.name.isEmpty()) EXPECT_TRUE(dlg->selectedFiles().value(0).endsWith("/" + c.name)) << dlg->selectedFiles().value(0).toStdString();
    auto* name_box = dlg->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name_box);
    EXPECT_EQ(name_box->text(), c.name);
    // Qt's own words: what the list's columns and the side bar say.
    auto* list = dlg->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_TRUE(list);
    QStringList heads;
    for (int k = 0; k < list->model()->columnCount(); ++k) heads << list->model()->headerData(k, Qt::Horizontal).toString();
    EXPECT_EQ(heads, QStringList({"名称", "体积", "类型", "修改日期"}));
    auto* side = dlg->findChild<QListView*>(QStringLiteral("sidebar"));
    ASSERT_TRUE(side);
    QStringList places;
    for (int k = 0; k < side->model()->rowCount(); ++k) places << side->model()->index(k, 0).data().toString();
    EXPECT_FALSE(places.contains("Computer")) << places.join(", ").toStdString();
    EXPECT_TRUE(places.contains("计算机")) << places.join(", ").toStdString();
    // A folder's kind in the list (the save case's folder holds the room's).
    if (c.save) {
      const QAbstractItemModel* m = list->model();
      // The row comes first and its details after them, from the model's
      // gatherer thread (a loaded machine showed the kind as "Folder" before
      // they came): the kind the list settles on is what is read.
      QModelIndex kind;
      const bool settled = spin_until([&] {
        for (int r = 0; r < m->rowCount(list->rootIndex()); ++r)
          if (m->index(r, 0, list->rootIndex()).data().toString() == "直播间_A") kind = m->index(r, 2, list->rootIndex());
        return kind.isValid() && kind.data().toString() == "文件夹";
      });
      ASSERT_TRUE(kind.isValid());
      EXPECT_TRUE(settled) << kind.data().toString().toStdString();
    }
    dlg->reject();
    QCoreApplication::processEvents();
    EXPECT_TRUE(answered);
  }
}

// The list's 体积, 类型 and 修改日期 show their values whole when the
// dialog opens, at the default font, without scrolling sideways: the dialog
// opened at 600 × 418 with the size and the date cut.
TEST(FileDialogs, TheListShowsItsColumnsWholeWhenItOpens) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  {
    QFile f(tmp.path() + "/开场视频素材-最终版.webm");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3 * 1024 * 1024 + 517, 'x'));
  }
  ASSERT_TRUE(QDir().mkpath(tmp.path() + "/片头"));
  commands::FileDialogOptions options;
  options.default_path = tmp.path().toStdString();
  show_open_dialog(options, nullptr, [](QJsonValue) {});
  QFileDialog* dlg = shown_top_level<QFileDialog>();
  ASSERT_TRUE(dlg);
  auto* list = dlg->findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_TRUE(list);
  const QAbstractItemModel* m = list->model();
  QModelIndex file;
  // The model lists the folder on a thread of its own: the name first, its
  // size, type and date later (a loaded machine shows the gap). Up to 60 s.
  auto details_shown = [&] {
    for (int k = 1; k < 4; ++k)
      if (m->index(file.row(), k, list->rootIndex()).data().toString().isEmpty()) return false;
    return true;
  };
  for (int tries = 0; tries < 6000 && !(file.isValid() && details_shown()); ++tries) {
    QCoreApplication::processEvents();
    file = QModelIndex();  // found afresh: rows move as the listing grows and is sorted
    for (int r = 0; r < m->rowCount(list->rootIndex()) && !file.isValid(); ++r)
      if (m->index(r, 0, list->rootIndex()).data().toString().endsWith(".webm")) file = m->index(r, 0, list->rootIndex());
    if (!(file.isValid() && details_shown())) QThread::msleep(10);
  }
  ASSERT_TRUE(file.isValid());
  ASSERT_TRUE(details_shown());
  const QPersistentModelIndex shown(file);  // follows the row while the view lays out
  QCoreApplication::processEvents();
  ASSERT_TRUE(shown.isValid());
  const QFontMetrics fm(list->font());
  QHeaderView* head = list->header();
  for (int k = 1; k < 4; ++k) {
    const QString value = m->index(shown.row(), k, list->rootIndex()).data().toString();
    SCOPED_TRACE(value.toStdString());
    ASSERT_FALSE(value.isEmpty());
    EXPECT_LT(fm.horizontalAdvance(value), head->sectionSize(k));
    EXPECT_LE(head->sectionSizeHint(k), head->sectionSize(k));
  }
  EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << "the columns do not fit: " << dlg->width() << " wide";
  EXPECT_LE(head->sectionPosition(3) + head->sectionSize(3), list->viewport()->width());
  dlg->reject();
  QCoreApplication::processEvents();
}

// A box shown without the focus (the first-run hint) becomes transient for a
// window of the program that opens after it, so that the window manager keeps
// it above that window; overlays (kept on top) and windows that are not the
// program's own (Qt's tray icon is an ordinary window) do not take it.
TEST(MessageBoxes, AnUnfocusedBoxStaysAboveAProgramWindowThatOpensLater) {
  QtHost host;
  host::MessageBoxSpec spec;
  spec.title = "hint";
  spec.text = "text";
  spec.ok_label = "知道了";
  spec.focus = false;
  show_message_box(std::move(spec), nullptr);
  QMessageBox* box = shown_top_level<QMessageBox>();
  ASSERT_TRUE(box);
  QWidget overlay;
  overlay.setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
  overlay.show();
  QWidget foreign;
  foreign.show();
  spin(200);  // no window takes the box
  EXPECT_EQ(box->windowHandle()->transientParent(), nullptr);

  host::WindowSpec settings_spec = settings_window("settings under the hint");
  settings_spec.x = 10;
  settings_spec.y = 20;
  ASSERT_TRUE(host.create_window(settings_spec));
  WebWindow* settings = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* w = qobject_cast<WebWindow*>(top); w && w->windowTitle() == "settings under the hint") settings = w;
  ASSERT_TRUE(settings);
  EXPECT_TRUE(spin_until([&] { return box->windowHandle()->transientParent() == settings->windowHandle(); }));
  EXPECT_EQ(box->windowHandle()->transientParent(), settings->windowHandle());
  EXPECT_TRUE(box->isVisible());
  box->done(0);
  QCoreApplication::processEvents();
}

// What a command prints, once it has ended with status 0 ("" otherwise).
QByteArray printed(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(60000) && p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// A manager of this test's display for the length of a test, started once
// `runs` says so: openbox (a reparenting window manager, which maps each
// window it takes inside a frame it places afterwards) or xcompmgr (a
// compositing manager).
class Manager {
 public:
  Manager(const QString& program, const std::function<bool()>& runs) {
    process_.start(program, {});
    started_ = process_.waitForStarted(60000) && spin_until(runs);
  }
  ~Manager() {
    process_.terminate();
    process_.waitForFinished(60000);
  }
  bool started() const { return started_; }

 private:
  QProcess process_;
  bool started_ = false;
};

bool openbox_runs() {
  return printed(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
      .contains("window id");
}

// xcompmgr names its selection window in the batch of requests that also
// redirects every window to it.
bool xcompmgr_runs() {
  return !printed(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^xcompmgr$")})
              .trimmed()
              .isEmpty();
}

// Every place the host answers for `label` once each X event is handled, from
// its creation on (the page reads it at any moment: a video fitted to its
// size on its metadata, a hover test, a geometry save).
class PlaceReads final : public QAbstractNativeEventFilter {
 public:
  PlaceReads(QtHost& host, std::string label) : host_(host), label_(std::move(label)) {
    qApp->installNativeEventFilter(this);
  }
  ~PlaceReads() override { qApp->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& type, void*, qintptr*) override {
    if (type == "xcb_generic_event_t") QTimer::singleShot(0, qApp, [this] { read(); });
    return false;
  }
  void read() {
    if (auto at = host_.outer_position(label_)) reads_.push_back(*at);
  }
  // The reads since the last call that were not `expected`.
  std::vector<host::PhysicalPosition> others_than(host::PhysicalPosition expected) {
    std::vector<host::PhysicalPosition> wrong;
    for (const host::PhysicalPosition& at : std::exchange(reads_, {}))
      if (at != expected) wrong.push_back(at);
    return wrong;
  }

 private:
  QtHost& host_;
  std::string label_;
  std::vector<host::PhysicalPosition> reads_;
};

std::string places(const std::vector<host::PhysicalPosition>& at) {
  std::string text;
  for (const host::PhysicalPosition& p : at) text += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ") ";
  return text;
}

// The page's word that its media is painted is about the page's frames; on
// a loaded machine the window's own frame can still be the one before them
// (a spare's empty page). When the word says the media has pixels to show,
// the window it replaces stays until the X server holds some of them: past
// the successor's map and paints, with its page still drawing nothing, the
// old window is on screen; once the page draws, it goes.
TEST(UnderACompositor, AHideWaitsForTheSuccessorsPixelsWhenItsPageSaidItHasSome) {
  Manager compositor(QStringLiteral("xcompmgr"), xcompmgr_runs);
  ASSERT_TRUE(compositor.started());
  QtHost host;
  std::vector<std::string> labels;
  int loads = 0;
  for (int i : {1, 2}) {
    host::WindowSpec item = overlay_item(i);  // overlay pages: they say when a show is painted
    ASSERT_TRUE(host.create_window(item));
    labels.push_back(item.label);
    auto* view = qobject_cast<QWebEngineView*>(host.window_widget(item.label));
    ASSERT_NE(view, nullptr);
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [&loads] { ++loads; });
  }
  auto window = [&](const std::string& label) { return qobject_cast<WebWindow*>(host.window_widget(label)); };
  ASSERT_TRUE(spin_until([&] { return loads >= 2; }));
  // The successor's page draws nothing until the test lifts this veil.
  auto* next = qobject_cast<QWebEngineView*>(host.window_widget(labels[1]));
  bool veiled = false;
  next->page()->runJavaScript(
      QStringLiteral("const veil = document.createElement('style'); veil.id = 'veil';"
                     "veil.textContent = 'html, body, body * { visibility: hidden !important;"
                     " background: transparent !important; overflow: hidden !important }';"
                     "document.head.appendChild(veil); true"),
      [&veiled](const QVariant& done) { veiled = done.toBool(); });
  ASSERT_TRUE(spin_until([&] { return veiled; }));
  ASSERT_TRUE(host.show_window(labels[0]));
  // Nothing for this page to show (no room): said for it.
  ASSERT_TRUE(host.painted(labels[0], window(labels[0])->generation(), false));
  ASSERT_TRUE(spin_until([&] { return window(labels[0])->on_screen() && !window(labels[0])->presenting(); }));
  std::optional<bool> mapped;
  MapWatch watch(window(labels[1])->winId(), [&] { mapped = true; });
  ASSERT_TRUE(host.show_window(labels[1]));
  // Said before the page can say it (the page hears of the show through the event loop).
  ASSERT_TRUE(host.painted(labels[1], window(labels[1])->generation(), true));
  ASSERT_TRUE(host.hide_window(labels[0], {labels[1]}));
  ASSERT_TRUE(spin_until([&] { return mapped.has_value(); }));
  // Only before a check that the hold does not end while nothing shows.
  spin(1000);
  EXPECT_TRUE(window(labels[0])->on_screen()) << "kept while the successor shows nothing";
  EXPECT_TRUE(window(labels[1])->presenting());
  next->page()->runJavaScript(QStringLiteral(
      "document.getElementById('veil').remove();"
      "const d = document.createElement('div');"
      "d.style.cssText = 'position: fixed; inset: 0; background: rgb(200, 40, 40); z-index: 2147483647';"
      "document.body.appendChild(d)"));
  EXPECT_TRUE(spin_until([&] { return !window(labels[0])->on_screen(); })) << "gone once the successor shows";
  EXPECT_FALSE(window(labels[1])->presenting());
}

// A successor whose media fails ends what it holds at once, also after its
// page first said the media has pixels (a video whose frames do not decode,
// a picture the check finds broken): the old window does not wait for
// pixels that never come. A successor replaced while its show is still
// under way hands its hold on: its own failure then lets nothing go; the
// last one's does.
TEST(UnderACompositor, AHoldEndsAtOnceOnTheSuccessorsFailureAndPassesOnWhenTheSuccessorIsReplaced) {
  Manager compositor(QStringLiteral("xcompmgr"), xcompmgr_runs);
  ASSERT_TRUE(compositor.started());
  QtHost host;
  std::vector<std::string> labels;
  int loads = 0;
  for (int i : {1, 2, 3, 4}) {
    host::WindowSpec item = overlay_item(i);
    ASSERT_TRUE(host.create_window(item));
    labels.push_back(item.label);
    auto* view = qobject_cast<QWebEngineView*>(host.window_widget(item.label));
    ASSERT_NE(view, nullptr);
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [&loads] { ++loads; });
  }
  auto window = [&](const std::string& label) { return qobject_cast<WebWindow*>(host.window_widget(label)); };
  auto on_screen = [&](int k) { return window(labels[k])->on_screen(); };
  auto gen = [&](int k) { return window(labels[k])->generation(); };
  ASSERT_TRUE(spin_until([&] { return loads >= 4; }));
  // The successors' pages draw nothing: their pixels never come.
  for (int k : {1, 2}) {
    auto* view = qobject_cast<QWebEngineView*>(host.window_widget(labels[k]));
    bool veiled = false;
    view->page()->runJavaScript(
        QStringLiteral("const veil = document.createElement('style');"
                       "veil.textContent = 'html, body, body * { visibility: hidden !important;"
                       " background: transparent !important }'; document.head.appendChild(veil); true"),
        [&veiled](const QVariant& done) { veiled = done.toBool(); });
    ASSERT_TRUE(spin_until([&] { return veiled; }));
  }
  // A window on screen that holds nothing (its page shows nothing: said for it).
  auto on_air = [&](int k) {
    ASSERT_TRUE(host.show_window(labels[k]));
    ASSERT_TRUE(host.painted(labels[k], gen(k), false));
    ASSERT_TRUE(spin_until([&] { return on_screen(k) && !window(labels[k])->presenting(); }));
  };
  auto show_holding = [&](int k, int held) {
    std::optional<bool> mapped;
    MapWatch watch(window(labels[k])->winId(), [&] { mapped = true; });
    ASSERT_TRUE(host.show_window(labels[k]));
    ASSERT_TRUE(host.painted(labels[k], gen(k), true));
    ASSERT_TRUE(host.hide_window(labels[held], {labels[k]}));
    ASSERT_TRUE(spin_until([&] { return mapped.has_value(); }));
  };

  on_air(0);
  show_holding(1, 0);
  ASSERT_TRUE(host.painted(labels[1], gen(1), true)) << "said twice";
  EXPECT_TRUE(on_screen(0)) << "kept while the successor shows nothing";
  ASSERT_TRUE(host.painted(labels[1], gen(1), false));
  EXPECT_FALSE(on_screen(0)) << "the successor failed: let go at once";
  ASSERT_TRUE(host.hide_window(labels[1]));

  on_air(3);
  show_holding(1, 3);
  show_holding(2, 1);  // the second, mapped and showing nothing, replaced by the third
  ASSERT_TRUE(host.painted(labels[1], gen(1), false));
  EXPECT_TRUE(on_screen(3)) << "the second failed after it was replaced: the third holds the first";
  EXPECT_TRUE(on_screen(1));
  ASSERT_TRUE(host.painted(labels[2], gen(2), false));
  EXPECT_FALSE(on_screen(3)) << "the last one failed: both let go at once";
  EXPECT_FALSE(on_screen(1));
  EXPECT_TRUE(on_screen(2));
}

// Under a reparenting window manager the toolkit reads a frameless window's
// place at its own configure while the manager takes the window into a frame
// it places afterwards: for a moment it holds the frame's first corner (0, 0).
// Whatever asks in that moment (the page fitting a video to its size on its
// metadata moved the cue's window to the screen's corner that way) is
// answered the place the program gave, and the window stands there on the X
// server: at its first show, at a show again, after a move while hidden, and
// after a move right after its show.
TEST(UnderAWindowManager, AFramelessWindowIsReadAtThePlaceTheProgramGaveIt) {
  Manager openbox(QStringLiteral("openbox"), openbox_runs);
  ASSERT_TRUE(openbox.started());
  QtHost host;
  host::WindowSpec item = overlay_item(1);
  item.url = "index.html?view=none";
  item.x = 600;
  item.y = 300;
  PlaceReads reads(host, item.label);
  ASSERT_TRUE(host.create_window(item));
  auto* window = qobject_cast<WebWindow*>(host.window_widget(item.label));
  ASSERT_NE(window, nullptr);
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  auto on_server = [&] { return platform::x11_root_position(x11->display(), window->winId()); };
  struct Step {
    const char* what;
    std::optional<host::PhysicalPosition> move_while_hidden;
    std::optional<host::PhysicalPosition> move_after_show;
  };
  const Step steps[] = {
      {"first show", {}, {}},
      {"shown again", {}, {}},
      {"moved while hidden, then shown", host::PhysicalPosition{700, 350}, {}},
      {"moved right after its show", {}, host::PhysicalPosition{640, 320}},
  };
  host::PhysicalPosition expected{600, 300};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.move_while_hidden) {
      expected = *step.move_while_hidden;
      ASSERT_TRUE(host.set_outer_position(item.label, expected));
    }
    reads.read();
    ASSERT_TRUE(host.show_window(item.label));
    reads.read();
    if (step.move_after_show) {
      EXPECT_TRUE(reads.others_than(expected).empty());
      expected = *step.move_after_show;
      ASSERT_TRUE(host.set_outer_rect(item.label, expected, {200, 100}));
      reads.read();
    }
    const auto settled = [&] {
      const auto server = on_server();
      return window->on_screen() && server && server->x == expected.x && server->y == expected.y &&
             DevicePixels::of(*window).to_physical(window->frameGeometry().topLeft()) == expected;
    };
    EXPECT_TRUE(spin_until(settled)) << "the window stands at its place on the X server, not at "
                                     << (on_server() ? places({{on_server()->x, on_server()->y}}) : "none")
                                     << "; the toolkit has "
                                     << places({DevicePixels::of(*window).to_physical(window->frameGeometry().topLeft())});
    // Only before a check that nothing moves it afterwards.
    spin(300);
    EXPECT_TRUE(settled());
    const std::vector<host::PhysicalPosition> wrong = reads.others_than(expected);
    EXPECT_TRUE(wrong.empty()) << "read elsewhere: " << places(wrong);
    ASSERT_TRUE(host.hide_window(item.label));
    ASSERT_TRUE(spin_until([&] { return !window->on_screen(); }));
  }
}

}  // namespace
}  // namespace velmora::shell

// A crash or an abort (Qt's, when its connect fails) while the QApplication
// is being made ends as the display's loss does when the display is gone, and
// stays a crash (its signal, its core) while the display answers.
TEST(DisplayLoss, ACrashWhileStartingIsTheDisplaysLossOnlyWhenTheDisplayIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string live = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ASSERT_FALSE(live.empty());
  auto crash_on = [](const std::string& display, int sig) {
    ::setenv("DISPLAY", display.c_str(), 1);
    velmora::shell::DisplayLossWhileStarting starting;
    if (sig == SIGABRT) std::abort();
    ::raise(sig);
  };
  // The line without its "[velmora] " (a regular expression's bracket).
  const std::string line = std::string(velmora::shell::kDisplayLostLine).substr(10);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(crash_on(":64999", sig), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(crash_on("unix:64999.0", sig), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(crash_on(live, sig), ::testing::KilledBySignal(sig), "");
    EXPECT_EXIT(crash_on("localhost:64999", sig), ::testing::KilledBySignal(sig), "");  // not asked
    // Ended, the program's own crashes are crashes again.
    EXPECT_EXIT(
        {
          ::setenv("DISPLAY", ":64999", 1);
          velmora::shell::DisplayLossWhileStarting starting;
          starting.end();
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

int main(int argc, char** argv) {
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QT_LOGGING_RULES", "qt.webenginecontext=false", 0);
  velmora::shell::register_app_scheme();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  // As the program's Application does.
  velmora::shell::install_qt_translations(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
