#include "overlay/item_window.h"

#include <algorithm>
#include <cmath>

#include "ffprobe/media_kinds.h"
#include "overlay/layouts.h"
#include "room/room.h"

namespace velmora::overlay {

namespace fs = std::filesystem;

Placement placement_over(const Placement& cue, const Placement& stored) {
  return {cue.pos ? cue.pos : stored.pos, cue.size ? cue.size : stored.size};
}

LogicalSize opening_size(const std::optional<Pair>& stored) {
  if (!stored) return {kDefaultOverlaySize, kDefaultOverlaySize};
  return {double(std::max(stored->first, 1)), double(std::max(stored->second, 1))};
}

std::optional<fs::path> drawn_picture(const std::string& workspace, const std::string& room_name, const Section& sec,
                                      const Item& item) {
  const std::string* picture = nullptr;
  for (const auto& f : item.files) {
    if (ffprobe::is_shown_video_file(f)) return std::nullopt;
    if (!ffprobe::is_audio_file(f)) picture = &f;
  }
  if (!picture) return std::nullopt;
  return item_file_path(workspace, room_name, sec, *picture);
}

RectF picture_window_rect(const std::optional<Pair>& stored_pos, const std::optional<Pair>& stored_size,
                          PictureSize picture, RectF avail) {
  const double mw = picture.width, mh = picture.height;
  if (stored_size && stored_size->first >= kMinFitSide && stored_size->second >= kMinFitSide) {
    const double w = stored_size->first, h = stored_size->second;
    double x, y;
    if (stored_pos) {
      x = stored_pos->first;
      y = stored_pos->second;
    } else {  // as the shell centres a window: whole pixels, rounded down
      x = std::floor(avail.x + std::floor((avail.width - w) / 2));
      y = std::floor(avail.y + std::floor((avail.height - h) / 2));
    }
    const double s = std::min(w / mw, h / mh);
    const double iw = mw * s, ih = mh * s;
    if (std::abs(iw - w) <= 1 && std::abs(ih - h) <= 1) return {x, y, w, h};
    return {std::round(x + (w - iw) / 2), std::round(y + (h - ih) / 2), std::max(1.0, std::round(iw)),
            std::max(1.0, std::round(ih))};
  }
  double height = avail.height * 0.9;
  double width = height * mw / mh;
  if (width > avail.width * 0.9) {
    width = avail.width * 0.9;
    height = width * mh / mw;
  }
  return {avail.x + (avail.width - width) / 2, avail.y + (avail.height - height) / 2, width, height};
}

void place_item_window_spec(host::WindowSpec& spec, const Placement& placement, std::optional<PictureSize> picture,
                            std::optional<RectF> avail) {
  const auto& [pos, size] = placement;
  // A size of 0 x 0 or below still makes a window of at least 1 x 1, as
  // placement clamps it.
  const LogicalSize opening = opening_size(size);
  spec.width = opening.width;
  spec.height = opening.height;
  if (pos) {
    spec.x = pos->first;
    spec.y = pos->second;
    spec.center = false;
  } else {
    spec.x.reset();
    spec.y.reset();
    spec.center = true;
  }
  // A picture's window opens at the rectangle its page fits it to, so that
  // the first map is there even when the page is not done by the time the
  // window is mapped anyway.
  if (!picture) return;
  const bool placed = pos && size && size->first >= kMinFitSide && size->second >= kMinFitSide;
  if (!avail && !placed) return;
  const RectF r = picture_window_rect(pos, size, *picture, avail.value_or(RectF{}));
  spec.x = r.x;
  spec.y = r.y;
  spec.width = r.width;
  spec.height = r.height;
  spec.center = false;
}

}  // namespace velmora::overlay
