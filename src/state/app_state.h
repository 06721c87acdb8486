#pragma once
// The one application state of a run. Built once by start-up after the
// settings and the current room are loaded, registered with the state manager
// (state_registry.h), which owns it until the process ends; everybody else
// holds a reference obtained by looking it up.
//
// Locks: three StateMutex of one rank (state_mutex.h), never two held at once
// by one thread (the lock check aborts otherwise).
//   main_mutex   - config, entered_section, room, room_settings, takes,
//                  toggled_off, material_states, workspace_moving,
//                  unsaved_section_folders, copied_folders (all together).
//   hotkey_mutex - hotkey_bindings; taken only by hotkey registration (which
//                  copies what it needs under the main lock first, releases it,
//                  registers, then takes this lock) and by the shortcut handler.
//   mic_mutex    - mic_muted; the microphone switch and the remote-page state
//                  document (which releases it before taking the main lock).
// Edit pattern: take the main lock, change members and copy out what the slow
// work needs, release, then write files / touch windows / emit events. Every
// save of the settings (save_app_config(state.config)) is made while the main
// lock is still held, so saves never overlap and each writes the record as it
// stands. Where the auto-play cursor lock is also needed it is taken first
// (its rank is lower).
// Never post to the main thread while holding one of these locks: a post made
// on the main thread runs at once.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "room/material_state.h"
#include "room/room.h"
#include "room/room_settings.h"
#include "room/section_place.h"
#include "settings/app_config.h"
#include "state/state_mutex.h"
#include "state/state_registry.h"
#include "takes/takes.h"

namespace velmora {

struct AppState {
  AppState(AppConfig config, Room room, RoomSettings room_settings, MaterialStates material_states);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::unique_lock<state::StateMutex> lock_main() { return std::unique_lock(main_mutex); }
  std::unique_lock<state::StateMutex> lock_hotkeys() { return std::unique_lock(hotkey_mutex); }
  std::unique_lock<state::StateMutex> lock_mic() { return std::unique_lock(mic_mutex); }

  // --- under main_mutex ---------------------------------------------------------
  state::StateMutex main_mutex;
  AppConfig config;                                   // provider keys in plain text
  std::optional<size_t> entered_section;              // section a section-entry cue entered last
  Room room;                                          // the room named by config.current_room
  RoomSettings room_settings;                         // that room's settings
  Takes takes;                                        // empty until start-up builds them
  std::optional<std::vector<std::string>> toggled_off;  // item keys hidden by the show/hide-shown key
  MaterialStates material_states;                     // item key -> saved display state
  // set_workspace is bringing the rooms to another workspace: nothing lands
  // in a room until it is done (room/section_place.h, imports, example room).
  bool workspace_moving = false;
  // A material-state save came while the workspace moved: it was held back
  // (the old room folder is being copied and then removed) and is written to
  // the room in the workspace the settings name once the move is over.
  bool material_states_owed = false;
  // Folders copy_material made for sections of the room on air that the
  // editor has not saved yet (the folder the title gives), until the room is
  // next loaded (every save reloads it): a copy into such a section lands
  // there, while a folder no section names and nobody made so is a deleted
  // section's and takes nothing.
  std::vector<room::SectionFolderAt> unsaved_section_folders;
  // The folders the workspace moves of this run copied to another file system
  // (new identities), in order: a writer's result lands in the copy of the
  // folder it found (room/section_place.h carried_folder).
  std::vector<room::CopiedFolder> copied_folders;

  // --- under hotkey_mutex -----------------------------------------------------------
  state::StateMutex hotkey_mutex;
  std::map<host::Shortcut, std::string> hotkey_bindings;  // shortcut -> action text

  // --- under mic_mutex ----------------------------------------------------------------
  state::StateMutex mic_mutex;
  bool mic_muted = false;  // the microphone state the program itself last set
};

namespace state {

// Registers `app` with `registry`; answers the registered AppState (the
// earlier one when a state was already registered: the new one is dropped).
AppState& register_app_state(std::unique_ptr<AppState> app, StateRegistry& registry = state_manager());
// The registered AppState, or nullptr before start-up registered it.
AppState* find_app_state(const StateRegistry& registry = state_manager());

}  // namespace state
}  // namespace velmora
