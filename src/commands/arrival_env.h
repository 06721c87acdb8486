#pragma once
// What rooms arriving from outside (imports, downloads, the example room) ask
// of the shell and the cue engine, built in one place for the command rows,
// the room commands' workspace move and start-up.
#include <string>

#include "example/example_room.h"
#include "room_share/room_import.h"

namespace velmora {
struct AppState;
}
namespace velmora::host {
class Host;
}
namespace velmora::controller {
class Engine;
}

namespace velmora::commands {

// list_changed: "velmora://refresh" (empty payload) to every window and the
// tray menu's rebuild posted.
room_share::ArrivalHooks arrival_hooks_for(host::Host& host);

// The example room's environment: the download server from
// VELMORA_SERVICE_URL, tasks on the core pool, the switch through the cue
// engine when there is one (else the room's files and hotkeys), posts through
// the host.
example::ExampleEnv example_env_for(host::Host& host, AppState& state, controller::Engine* engine);

// ensure_example_room for the workspace the settings hold now.
void check_example_room(host::Host& host, AppState& state, controller::Engine* engine);

}  // namespace velmora::commands
