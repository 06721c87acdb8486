#pragma once
// Dropping the material states that nothing names any more. A state stays as
// long as the room can still look it up; the states of deleted items would
// otherwise pile up in ".state.json" for ever, and every cue copies the whole
// map (under the main lock) to save it.
#include <cstddef>
#include <string>
#include <vector>

#include "room/material_state.h"
#include "room/room.h"

namespace velmora::room {

// Removes from `states` every entry that none of these names:
//   - an item of `sections` (enabled or not, so a take's alternatives keep
//     theirs): its item key, and "{section path}/{file}" for each of its files
//     (the editor looks every file's origin up that way);
//   - `also_keep` (the AppState's toggled_off list: the show/hide-shown key
//     brings those items back);
//   - a layout of a state that stays: each name in its combination keys
//     (U+0001 between names), as a bare item key and as "{its section}/{name}";
// and keeps every entry whose overlay is showing (`visible`). Answers how
// many entries went. Pure; the caller holds the main lock when `states` is
// the AppState's.
size_t prune_material_states(MaterialStates& states, const std::vector<Section>& sections,
                             const std::vector<std::string>& also_keep);

// The same rule with the sections of several rooms (an entry stays when any of
// them names it), the entries that go handed back instead of freed: a caller
// under the main lock frees them after releasing it. When few stay, the few
// move into a new map and the old one, with the rest, is handed back, so the
// work under the lock is one pass over the names and the map, and no node of
// the entries that go is freed there.
MaterialStates take_unnamed_states(MaterialStates& states, const std::vector<const std::vector<Section>*>& rooms,
                                   const std::vector<std::string>& also_keep);

}  // namespace velmora::room
