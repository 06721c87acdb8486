#pragma once
// A desktop without a tray host (stock GNOME) leaves the program without a
// way in: the tray icon is its one presence on screen, and the settings
// shortcut may be a room's own key. When no tray icon is on screen a few
// seconds after start-up, the settings window opens by itself and the log
// says how to reach it again (a second start).
#include <chrono>
#include <string>

#include "host/host.h"
#include "lib/scheduler.h"
#include "state/state_registry.h"

namespace velmora::tray {

inline constexpr std::chrono::seconds kDefaultTrayWait{5};
// VELMORA_TRAY_WAIT_SECONDS (whole seconds, 0 or more) or kDefaultTrayWait.
std::chrono::seconds tray_wait();

// The line logged when the settings window stands in for the tray;
// `shortcut` is the settings shortcut when one is grabbed ("ctrl+shift+1"),
// else empty.
std::string no_tray_log_line(const std::string& shortcut);

// Start-up, once the tray could not be built: after `wait`, on the main
// thread, when host.tray_shown() is still false, logs no_tray_log_line and
// opens the settings window unless one is open already. A tray host that
// appears before then leaves everything as it is. Returns at once; `host` and
// `registry` must outlive the wait (the program's do).
void open_settings_without_tray(host::Host& host, Scheduler& scheduler, Scheduler::Clock::duration wait,
                                state::StateRegistry& registry = state::state_manager());

}  // namespace velmora::tray
