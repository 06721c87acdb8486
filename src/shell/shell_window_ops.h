#pragma once
// The window ops that need Qt itself: startDragging, openDialog, saveDialog,
// message (a box parented to the calling window) and clipboardWrite. Rows of
// the same table as the host's ops (commands/window_ops.h). Main thread only.
#include "commands/window_ops.h"

namespace velmora::shell {

class QtHost;

// `host` must outlive the table: the rows keep a pointer to it.
void add_shell_window_ops(commands::WindowOpTable& table, QtHost& host);

}  // namespace velmora::shell
