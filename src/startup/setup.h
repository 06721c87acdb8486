#pragma once
// The start-up sequence, run once on the main thread before the event loop:
// build line, settings, default workspace and first room, the current room,
// the AppState, hotkeys, visibility and takes, the overlay sweep, the LAN
// server, the tray, the sound-effect library, the example room, the tray hint.
#include "host/host.h"
#include "state/state_registry.h"

namespace velmora::startup {

// Never fails: a step that goes wrong is logged or dropped and start-up goes
// on. Registers the AppState with `registry` (the program passes the
// process-wide state_manager(); tests their own) and builds the tray on it;
// `registry` must outlive the host's handlers. Takes the main lock only
// briefly and never two locks at once.
void setup(host::Host& host, state::StateRegistry& registry);

// Step 12: when the sound-effect folder holds no "sfx_manifest.json", starts
// the library's first download as a task (sfx::spawn_sfx_setup) and returns at
// once. `host` must outlive that task.
void start_sfx_download_if_missing(host::Host& host);

}  // namespace velmora::startup
