#pragma once
// The start-up sequence, run once on the main thread before the event loop:
// build line, settings, default workspace and first room, the current room,
// the AppState, hotkeys, visibility and takes, the overlay sweep, the LAN
// server, the tray, the sound-effect library, the example room, the tray hint.
#include "host/host.h"
#include "room/material_state.h"
#include "room/room.h"
#include "room/room_settings.h"
#include "settings/app_config.h"
#include "state/state_registry.h"

namespace velmora::startup {

// Steps 2 to 5 on their own, what the start reads before the AppState
// exists: the settings (default workspace and first room when needed), the
// leftovers of a crashed run dealt with (remove_crash_leftovers), an
// interrupted save of the current room finished or undone, and the current
// room's outline, room settings and material states. A room that could not
// be read is logged and named in the diagnostics list. Never fails.
struct StartState {
  AppConfig config;
  Room room;
  RoomSettings room_settings;
  MaterialStates material_states;
};
StartState load_start_state();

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
