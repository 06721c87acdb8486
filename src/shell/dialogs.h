#pragma once
// Native dialogs opened without blocking the event loop. Main thread only; the
// callbacks run on the main thread once the user answered.
#include <QJsonValue>

#include <functional>

#include "commands/window_ops.h"
#include "host/host.h"

class QWidget;

namespace velmora::shell {

// A box with two custom buttons. The first button gives true, the second false;
// Esc and closing the box give nullopt (never the second button).
void show_message_box(host::MessageBoxSpec spec, QWidget* parent);

// `openDialog` / `saveDialog` of the bridge: answers a path, a list of paths,
// or null when cancelled.
void show_open_dialog(const commands::FileDialogOptions& options, QWidget* parent,
                      std::function<void(QJsonValue)> done);
void show_save_dialog(const commands::FileDialogOptions& options, QWidget* parent,
                      std::function<void(QJsonValue)> done);

}  // namespace velmora::shell
