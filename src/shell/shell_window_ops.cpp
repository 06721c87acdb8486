#include "shell/shell_window_ops.h"

#include <optional>

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "lib/json_record.h"
#include "shell/device_pixels.h"
#include "shell/dialogs.h"
#include "shell/qt_host.h"

namespace velmora::shell {

namespace {

using commands::Answer;
using commands::AnswerFn;
using OptText = commands::Arg<std::optional<std::string>>;

// Compact JSON text of a dialog's answer (a path, a list of paths or null).
std::string compact(const QJsonValue& v) {
  // QJsonDocument holds only objects and arrays; wrap scalars and cut the brackets.
  const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2).toStdString();
}

}  // namespace

void add_shell_window_ops(commands::WindowOpTable& t, QtHost& host) {
  using commands::CallingWindow;
  using commands::DialogOptions;
  using commands::FileDialogOptions;
  using commands::Text;
  using commands::window_op;
  using commands::window_op_later;
  QtHost* h = &host;

  t.add(window_op(
      "startDragging", [h](const std::string& label) { return h->start_dragging(label); },
      commands::WindowLabel{}));
  t.add(window_op_later(
      "openDialog",
      [h](AnswerFn done, const FileDialogOptions& options, const std::string& caller) {
        show_open_dialog(options, h->window_widget(caller), [done = std::move(done)](const QJsonValue& v) {
          done(Answer{true, compact(v)});
        });
      },
      DialogOptions{}, CallingWindow{}));
  t.add(window_op_later(
      "saveDialog",
      [h](AnswerFn done, const FileDialogOptions& options, const std::string& caller) {
        show_save_dialog(options, h->window_widget(caller), [done = std::move(done)](const QJsonValue& v) {
          done(Answer{true, compact(v)});
        });
      },
      DialogOptions{}, CallingWindow{}));
  t.add(window_op_later(
      "message",
      [h](AnswerFn done, std::string title, std::string text, std::optional<std::string> ok_label,
          std::optional<std::string> cancel_label, const std::string& caller) {
        host::MessageBoxSpec spec;
        spec.title = std::move(title);
        spec.text = std::move(text);
        spec.ok_label = ok_label.value_or("");
        spec.cancel_label = cancel_label.value_or("");
        spec.on_done = [done = std::move(done)](std::optional<bool> a) {
          done(Answer{true, a ? (*a ? "true" : "false") : "null"});
        };
        show_message_box(std::move(spec), h->window_widget(caller));
      },
      Text{"title"}, Text{"message"}, OptText{"okLabel"}, OptText{"cancelLabel"}, CallingWindow{}));
  // The global cursor position in physical pixels of the calling window's screen.
  t.add(window_op(
      "cursorPosition",
      [h](const std::string& caller) -> json::Value {
        const QPoint p = QCursor::pos();
        QWidget* w = h->window_widget(caller);
        const host::PhysicalPosition pos = w ? DevicePixels::of(*w).to_physical(p) : host::PhysicalPosition{p.x(), p.y()};
        return json::Value::object({{"x", json::write_value(pos.x)}, {"y", json::write_value(pos.y)}});
      },
      CallingWindow{}));
  // The page's answer to "velmora://close-requested": null while it asks the
  // operator, true to close, false to stay open.
  t.add(window_op(
      "closeRequestAnswer",
      [h](std::optional<bool> agree, const std::string& caller) { return h->answer_close_request(caller, agree); },
      commands::Arg<std::optional<bool>>{"agree"}, CallingWindow{}));
  // The settings page's unsaved edits, said at its load, whenever they change
  // and after each input it handled (`seen`: key and button presses, drops).
  t.add(window_op(
      "editState",
      [h](bool dirty, uint64_t seen, const std::string& caller) { return h->edit_state(caller, dirty, seen); },
      commands::Flag{"dirty"}, commands::U64{"seen"}, CallingWindow{}));
  // A spare window's page is loaded and waits for its binding.
  t.add(window_op(
      "spareReady", [h](const std::string& caller) { return h->spare_ready(caller); }, CallingWindow{}));
  // A bound spare's page has its media loaded: its first show may map it.
  t.add(window_op(
      "readyToShow", [h](const std::string& caller) { return h->ready_to_show(caller); }, CallingWindow{}));
  // An overlay page's word that the media of show `gen` is in its frames;
  // `shows`: the media has pixels to show (a picture or video that loaded),
  // which the window must then hold on the X server before its show is done.
  t.add(window_op(
      "painted",
      [h](uint64_t gen, std::optional<bool> shows, const std::string& caller) {
        return h->painted(caller, gen, shows.value_or(false));
      },
      commands::U64{"gen"}, commands::Arg<std::optional<bool>>{"shows"}, CallingWindow{}));
  // The page's side of its window's life (WebWindow::Stage): where it is
  // now, the exit it plays, and its own hide for the generation it saw.
  t.add(window_op(
      "windowLife", [h](const std::string& caller) { return h->window_life(caller); }, CallingWindow{}));
  t.add(window_op(
      "exitBegun",
      [h](uint64_t gen, int32_t ms, const std::string& caller) { return h->exit_begun(caller, gen, ms); },
      commands::U64{"gen"}, commands::I32{"ms"}, CallingWindow{}));
  t.add(window_op(
      "hideFor", [h](uint64_t gen, const std::string& caller) { return h->hide_for(caller, gen); },
      commands::U64{"gen"}, CallingWindow{}));
  // An overlay page whose hidden look is its next show's first frame.
  t.add(window_op(
      "keepDrawnWhileHidden", [h](const std::string& caller) { return h->keep_drawn_while_hidden(caller); },
      CallingWindow{}));
  t.add(window_op(
      "clipboardWrite",
      [](const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); },
      Text{"text"}));
}

}  // namespace velmora::shell
