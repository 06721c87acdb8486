#pragma once
// The takes of the current room: alternative sections grouped by the text
// before "#" or "＃" in their titles, one chosen member per group. A member of
// the AppState under its main lock; rebuilt whole on every room load and save.
// The functions here are pure edits of a Takes value: the caller holds the
// main lock (or owns a copy). Applying a take lives with the cue engine.
//
// Combinations are numbered in mixed radix over the groups in order, the first
// group most significant. The number of combinations is the product of the
// group sizes; when that product does not fit 64 bits no index can name every
// combination, and the index operations change nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/room.h"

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

// The group name of a section title, or none when the title has no "#"/"＃":
// the text before the first mark without its leading ASCII digits and the
// dots after them (kept whole when that leaves nothing), trimmed.
std::optional<std::string> take_group_name(std::string_view title);
// Takes of the sections: enabled sections with a mark, grouped by name.
Takes build_takes_from(const std::vector<Section>& sections);

// Product of the group sizes: 0 without groups, none when it overflows 64 bits.
std::optional<uint64_t> take_total_checked(const Takes& takes);
// The same for display: saturates at the largest 64-bit value.
uint64_t take_total(const Takes& takes);
uint64_t take_index(const Takes& takes);
// The chosen section index of each group.
std::vector<size_t> take_choices(const Takes& takes);
void takes_set_combo(Takes& takes, uint64_t index);
void takes_next_combo(Takes& takes);
// A pseudo-random index (splitmix64 of the seed) other than the current one.
void takes_random_combo(Takes& takes, uint64_t seed);

}  // namespace velmora
