#pragma once
// Per-room subtitle and slideshow settings, kept in "room_settings.json" in the
// room folder. The current room's record lives in the AppState under its main
// lock.
#include <cstdint>

#include "lib/json_record.h"
#include "settings/sub_style.h"

namespace velmora {

struct RoomSettings {
  bool subtitle_on = true;
  SubStyle subtitle_style;
  bool subtitle_screen = false;  // subtitles go to the full-screen subtitle window
  bool slideshow_loop = false;   // automatic play wraps around at its end
  int32_t autocycle_secs = 3;    // seconds an item without audio or video stays in automatic play

  bool operator==(const RoomSettings&) const = default;
};

template <class V, class R>
  requires json::same_record<R, RoomSettings>
void describe(V& v, R& r) {
  v.field("subtitle_on", r.subtitle_on);
  v.field("subtitle_style", r.subtitle_style);
  v.field("subtitle_screen", r.subtitle_screen);
  v.field("slideshow_loop", r.slideshow_loop);
  v.field("autocycle_secs", r.autocycle_secs);
}

}  // namespace velmora
