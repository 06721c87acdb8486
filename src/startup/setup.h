#pragma once
// The start-up sequence: settings, default workspace and first room, the
// current room, the application state, hotkeys, tray, first-run hint.
#include "host/host.h"

namespace velmora::startup {

// Runs once on the main thread before the event loop starts. Never fails:
// every step that can go wrong is logged or dropped and start-up goes on.
void setup(host::Host& host);

}  // namespace velmora::startup
