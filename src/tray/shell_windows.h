#pragma once
// The shell's own windows: the settings window (room and script editor) and
// the windows the tray opens (AI services, multi-machine, diagnostics).
// Main thread (window failures are dropped, as the cue engine does).
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "host/host.h"

namespace velmora::tray {

using WindowGeometry = std::optional<std::array<double, 4>>;  // x, y, width, height (logical)

host::WindowSpec settings_window_spec(const WindowGeometry& settings_win);
// None for an id that names no tool window ("llm", "multi", "diag" do).
std::optional<host::WindowSpec> tool_window_spec(std::string_view id);

// Shows and focuses the existing window (a minimised one stays minimised), or
// creates it centred.
void open_tool_window(host::Host& host, std::string_view id);

// Brings an existing settings window forward (show, restore, focus) and sends
// it "velmora://settings-tab" with "rooms"; otherwise creates it on its rooms
// tab with the stored geometry, asked from `settings_win` only then.
void open_settings_window(host::Host& host, const std::function<WindowGeometry()>& settings_win);

// The second-start hand-off: shows and focuses an existing settings window
// (neither restored nor switched to a tab), else open_settings_window.
void focus_settings_on_second_launch(host::Host& host, const std::function<WindowGeometry()>& settings_win);

// Asks the event loop to end with 0; when it cannot be asked, ends the process
// at once with 0. Nothing is saved first: every change was saved when made.
void request_app_exit(host::Host& host);

}  // namespace velmora::tray
