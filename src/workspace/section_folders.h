#pragma once
// The section-folder seam (room/section_place.h) over the whole AppState: the
// loaded room's workspace, name and sections, read under the main lock.
#include "room/section_place.h"
#include "state/app_state.h"

namespace velmora::room {

// `find` and `place` take the main lock themselves (call them without it);
// `place` runs its function with the lock held. `state` outlives the seam.
SectionFolders section_folders(AppState& state);

}  // namespace velmora::room
