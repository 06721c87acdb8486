#pragma once
// Synthetic input for the remote page's real-control mode, as plain data: the
// builder turns one pointer action into the events an injector sends, so the
// whole mapping (pixels, buttons, wheel clicks, keys, text) is decided here,
// free of any display connection. Pure functions and a small value state;
// any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/input_injector.h"

namespace velmora::web_server {

using host::InputEvent;
using MonitorRect = host::ScreenRect;

struct InputBatch {
  std::string label;  // the injection log's label, e.g. "btn Ldown"
  std::vector<InputEvent> events;
};

// At most this many wheel clicks go out for one scroll request; the rest of
// the amount is dropped, not carried.
inline constexpr int kMaxWheelClicksPerRequest = 20;
// One wheel click in the page's units.
inline constexpr int kWheelStep = 120;

// Keysyms used by the builder.
inline constexpr uint32_t kKeysymControlL = 0xffe3;
inline constexpr uint32_t kKeysymShiftL = 0xffe1;
inline constexpr uint32_t kKeysymAltL = 0xffe9;

// origin + round(f × (size − 1)) with f clamped to 0..1 (not a number: 0).
int pixel_of(double f, int origin, int size);
InputEvent motion_to(double x, double y, const MonitorRect& mon);

// A real number as a 32-bit integer, toward zero, saturated; not a number: 0.
int32_t saturate_i32(double v);

// Move to (x, y), then press or release the left (1) or right (3) button.
InputBatch button_batch(double x, double y, bool right, bool pressed, const MonitorRect& mon);
// Button releases for the buttons in `held` (1 and/or 3), labelled "btn release".
InputBatch release_batch(const std::vector<unsigned>& held);

// The wheel: move to (x, y), then a press and release of button 4 (positive
// amount, away from the user) or 5 (negative) per whole click of 120 in the
// amount plus `carry`; what is left below a click stays in `carry` for the
// next scroll. Label "scroll".
InputBatch scroll_batch(double x, double y, int32_t amount, int& carry, const MonitorRect& mon);

// The keysym of a browser key code ("KeyA" → 'a', "Enter" and "NumpadEnter" →
// Return, …); none for a code outside the table.
std::optional<uint32_t> keysym_of_code(std::string_view code);
// Modifiers down (Control, Shift, Alt), the key down and up, modifiers up in
// reverse. Control once when `cmd` or `ctrl`. None (nothing sent, nothing
// logged) for a code outside the table. Label "key {code}".
std::optional<InputBatch> key_batch(std::string_view code, bool cmd, bool shift, bool ctrl, bool alt);

// A press and a release per Unicode character of `utf8` (a character beyond
// the basic plane is one). Label "text". Invalid UTF-8 bytes are skipped.
InputBatch text_batch(std::string_view utf8);
using host::keysym_of_code_point;

// The injection log's line: "{label}: inputs={count} ret={sent} err={error}".
std::string injection_line(std::string_view label, size_t count, uint32_t sent, int error);

}  // namespace velmora::web_server
