#pragma once
// Saved display state of one material item, kept per room in ".state.json"
// under the item key. The current room's map lives in the AppState under its
// main lock.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora {

struct MaterialState {
  bool visible = false;                                // the item's overlay is showing
  std::optional<std::pair<int32_t, int32_t>> pos;      // window position (x, y), pixels
  std::optional<std::pair<int32_t, int32_t>> size;     // window size (w, h), pixels
  std::optional<std::string> orig;                     // copied-from path, relative to the room folder when possible
  std::map<std::string, std::array<int32_t, 4>> layouts;  // layout key -> (x, y, w, h)

  bool operator==(const MaterialState&) const = default;
};

// Item key -> state. Nothing depends on the order of the entries.
using MaterialStates = std::unordered_map<std::string, MaterialState>;

}  // namespace velmora
