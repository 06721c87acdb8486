#pragma once
// The takes of the current room: alternative sections grouped by the text
// before "#" or "＃" in their titles, one chosen member per group. A member of
// the AppState under its main lock; rebuilt whole on every room load and save.
// Plain data here: building, choosing and applying live with the cue engine.
#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

struct Takes {
  std::vector<std::string> names;               // one per group, order of first appearance
  std::vector<std::vector<size_t>> groups;      // member section indexes in room order; never empty
  std::vector<size_t> choices;                  // per group: position of the chosen member; 0 after building
  std::vector<bool> saved_enabled;              // per section: `enabled` when the takes were built
  bool auto_rotate = false;                     // auto-play moves on to the next take; memory only
  bool applied = false;                         // a take is applied and not cancelled

  bool operator==(const Takes&) const = default;
};

}  // namespace velmora
