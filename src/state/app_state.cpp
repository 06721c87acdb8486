/*
 * Moves the loaded settings and room data into one state object, which is then found by type
 * through a registry.
 */
#include "state/app_state.h"

namespace velmora {

AppState::AppState(AppConfig config_in, Room room_in, RoomSettings room_settings_in, MaterialStates states_in)
    : config(std::move(config_in)),
      room(std::move(room_in)),
      room_settings(std::move(room_settings_in)),
      material_states(std::move(states_in)) {}

namespace state {

AppState& register_app_state(std::unique_ptr<AppState> app, StateRegistry& registry) {
  registry.manage(std::move(app));
  // Looked up afresh because manage() destroys `app` when a state is already registered.
  return *registry.find<AppState>();
}

AppState* find_app_state(const StateRegistry& registry) { return registry.find<AppState>(); }

}  // namespace state
}  // namespace velmora
