#pragma once
// The making of an item's overlay window: where it opens and at what size.
// Every way a window is made for an item (its first show, an insert, a take,
// auto-play, a pulled item, the windows of a reloaded or switched room, the
// restore after an insert, a window made again after the idle sweep closed
// it, a window made ahead and bound to the item) goes through
// Overlays::ensure_overlay_window, which takes its rectangle from here and
// from nowhere else:
//
//   the placement  = the cue's saved rectangle (cue_geometry.json) where the
//                    show has a cue entry, else the item's material state;
//                    position and size each on their own;
//   the rectangle  = item_window_rect: that placement, fitted to the picture
//                    the page draws when its size can be read.
//
// The page of a new window fits the window to its media once it has loaded:
// to the screen when the window was given no size, else to the media's ratio
// around the window's centre. So the page is told (the record's "has_size")
// whether the placement the window was made or last placed with had a size;
// Overlays::placed_with_size answers it. Pure functions; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "host/host.h"
#include "overlay/picture_size.h"

namespace velmora {
struct Item;
struct Section;
}  // namespace velmora

namespace velmora::overlay {

using Pair = std::pair<int32_t, int32_t>;

struct RectF {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RectF&) const = default;
};
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

inline constexpr double kDefaultOverlaySize = 360;

// Where a window stands (outer top-left) and its inner size, logical pixels;
// what is absent is left to the window's default (centred, 360 × 360).
struct Placement {
  std::optional<Pair> pos, size;
  bool operator==(const Placement&) const = default;
};

// `cue` over `stored`: each of position and size from the cue where it has
// one, else from the stored placement.
Placement placement_over(const Placement& cue, const Placement& stored);

// The logical size an item's window is made at: the placement's size (at
// least 1 × 1), else kDefaultOverlaySize square.
LogicalSize opening_size(const std::optional<Pair>& stored);

// The rectangle (logical pixels) a new window of a picture drawn at `picture`
// pixels opens at: the one the overlay page would fit it to once the picture
// has loaded, so that the first map is already at it. A stored size of at
// least kMinFitSide on each side keeps its centre (the stored place, else
// centred on `avail` as the shell centres) and takes the picture's ratio;
// without one, the picture's ratio at nine tenths of `avail`'s height (at most
// nine tenths of its width), centred on `avail`, the monitor's available area
// in logical pixels.
inline constexpr int32_t kMinFitSide = 60;
RectF picture_window_rect(const std::optional<Pair>& stored_pos, const std::optional<Pair>& stored_size,
                          PictureSize picture, RectF avail);

// The picture an item's overlay page draws: none when the item has a video
// (the page plays that), else its last file that is neither video nor sound.
std::optional<std::filesystem::path> drawn_picture(const std::string& workspace, const std::string& room_name,
                                                   const Section& sec, const Item& item);

// Sets the rectangle of `spec` (a window made for an item) from `placement`:
// its size (opening_size) at its position, else centred; with the size of
// the picture the page draws, at picture_window_rect instead, when the
// monitor's available area `avail` is known or the placement has a size of
// at least kMinFitSide on each side.
void place_item_window_spec(host::WindowSpec& spec, const Placement& placement, std::optional<PictureSize> picture,
                            std::optional<RectF> avail);

}  // namespace velmora::overlay
