/*
 * Turns one remote action into an ordered list of input events, as plain data that a caller sends
 * elsewhere. Button and scroll batches move the pointer first, so that what follows lands on the
 * requested spot; keys and text become press and release pairs. The only state that lasts between
 * calls is the wheel remainder, which the caller owns and passes in by reference.
 */
#include "web_server/input_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmora::web_server {

int pixel_of(double f, int origin, int size) {
  // Must come before the clamp: comparisons with NaN are false, so clamp would hand it on to
  // lround.
  if (std::isnan(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  // The span is size - 1 so that 1.0 hits the last pixel: origin 1920 and size 1920 give 3839, not
  // the first pixel of a neighbouring screen. A size of 1 or less always yields the origin.
  int span = size > 1 ? size - 1 : 0;
  return origin + static_cast<int>(std::lround(f * span));
}

InputEvent motion_to(double x, double y, const MonitorRect& mon) {
  InputEvent e;
  e.kind = InputEvent::Kind::kMotion;
  e.x = pixel_of(x, mon.x, mon.width);
  e.y = pixel_of(y, mon.y, mon.height);
  return e;
}

int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // The limits are compared as doubles before the cast, because converting an out-of-range double
  // to int32_t is undefined behaviour.
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

namespace {

InputEvent button(unsigned b, bool press) {
  InputEvent e;
  e.kind = InputEvent::Kind::kButton;
  e.button = b;
  e.press = press;
  return e;
}

InputEvent key(uint32_t keysym, bool press) {
  InputEvent e;
  e.kind = InputEvent::Kind::kKeysym;
  e.keysym = keysym;
  e.press = press;
  return e;
}

}  // namespace

InputBatch button_batch(double x, double y, bool right, bool pressed, const MonitorRect& mon) {
  InputBatch b;
  b.label = std::string("btn ") + (right ? "R" : "L") + (pressed ? "down" : "up");
  b.events.push_back(motion_to(x, y, mon));
  b.events.push_back(button(right ? 3 : 1, pressed));
  return b;
}

// No motion is added, so the buttons are released wherever the pointer is. An empty list gives a
// batch without events.
InputBatch release_batch(const std::vector<unsigned>& held) {
  InputBatch b;
  b.label = "btn release";
  for (unsigned h : held) b.events.push_back(button(h, false));
  return b;
}

InputBatch scroll_batch(double x, double y, int32_t amount, int& carry, const MonitorRect& mon) {
  InputBatch b;
  b.label = "scroll";
  b.events.push_back(motion_to(x, y, mon));
  // Summed in 64 bits, since the carry plus an amount near the int32_t limit would overflow.
  int64_t total = static_cast<int64_t>(carry) + amount;
  int64_t clicks = total / kWheelStep;  // toward zero
  // The remainder keeps the sign of the total: carry 50 plus amount 100 sends one click and leaves
  // 30, while a total of -150 sends one the other way and leaves -30.
  carry = static_cast<int>(total % kWheelStep);
  // The carry was set from the full total, so an amount of 3600 with no carry means 30 clicks, of
  // which 20 are sent and none are kept.
  int64_t capped = std::min<int64_t>(std::llabs(clicks), kMaxWheelClicksPerRequest);
  // Zero clicks also selects 5, harmlessly, as the loop then does not run and only the motion
  // remains.
  unsigned wheel = clicks > 0 ? 4 : 5;
  for (int64_t i = 0; i < capped; ++i) {
    b.events.push_back(button(wheel, true));
    b.events.push_back(button(wheel, false));
  }
  return b;
}

std::optional<uint32_t> keysym_of_code(std::string_view code) {
  // Letters always give the lower-case keysym; upper case comes from the Shift press that
  // key_batch puts around it.
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<uint32_t>(code[3] - 'A' + 'a');
  if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9')
    return static_cast<uint32_t>(code[5]);
  struct Entry {
    std::string_view code;
    uint32_t keysym;
  };
  static constexpr Entry kTable[] = {
      {"Backspace", 0xff08}, {"Tab", 0xff09},        {"Enter", 0xff0d},      {"NumpadEnter", 0xff0d},
      {"Escape", 0xff1b},    {"Space", 0x20},        {"PageUp", 0xff55},     {"PageDown", 0xff56},
      {"End", 0xff57},       {"Home", 0xff50},       {"ArrowLeft", 0xff51},  {"ArrowUp", 0xff52},
      {"ArrowRight", 0xff53}, {"ArrowDown", 0xff54}, {"Delete", 0xffff},     {"Semicolon", 0x3b},
      {"Equal", 0x3d},       {"Comma", 0x2c},        {"Minus", 0x2d},        {"Period", 0x2e},
      {"Slash", 0x2f},       {"Backquote", 0x60},    {"BracketLeft", 0x5b},  {"Backslash", 0x5c},
      {"BracketRight", 0x5d}, {"Quote", 0x27},
  };
  for (const Entry& e : kTable)
    if (e.code == code) return e.keysym;
  return std::nullopt;
}

std::optional<InputBatch> key_batch(std::string_view code, bool cmd, bool shift, bool ctrl, bool alt) {
  // Looked up before any event is built, so an unknown code never presses modifiers on their own.
  auto sym = keysym_of_code(code);
  if (!sym) return std::nullopt;
  bool control = cmd || ctrl;
  InputBatch b;
  b.label = "key " + std::string(code);
  if (control) b.events.push_back(key(kKeysymControlL, true));
  if (shift) b.events.push_back(key(kKeysymShiftL, true));
  if (alt) b.events.push_back(key(kKeysymAltL, true));
  b.events.push_back(key(*sym, true));
  b.events.push_back(key(*sym, false));
  if (alt) b.events.push_back(key(kKeysymAltL, false));
  if (shift) b.events.push_back(key(kKeysymShiftL, false));
  if (control) b.events.push_back(key(kKeysymControlL, false));
  return b;
}

namespace {

// Next code point of `s` from `i`; none for an invalid sequence (i moves past one byte).
std::optional<uint32_t> next_code_point(std::string_view s, size_t& i) {
  // The caller must ensure i is inside s.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the sequence length; a stray continuation byte matches
  // none of them and gets 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // Strips the length bits, then each further byte adds six: C3 A9 starts as 3 and becomes 0xE9.
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      // Only the lead byte is skipped, so a valid character after a broken sequence survives: C3
      // 41 still yields "A".
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Smallest code point allowed for each length, indexed by length. It rejects overlong forms such
  // as C0 80, which decodes to 0 but needs at least 0x80.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

}  // namespace

InputBatch text_batch(std::string_view utf8) {
  InputBatch b;
  b.label = "text";
  // The loop has no step of its own: next_code_point moves i by at least one byte on success and
  // failure alike, so it always ends.
  for (size_t i = 0; i < utf8.size();) {
    auto cp = next_code_point(utf8, i);
    if (!cp) continue;
    InputEvent e;
    e.kind = InputEvent::Kind::kCodePoint;
    e.code_point = *cp;
    e.press = true;
    b.events.push_back(e);
    e.press = false;
    b.events.push_back(e);
  }
  return b;
}

std::string injection_line(std::string_view label, size_t count, uint32_t sent, int error) {
  return std::string(label) + ": inputs=" + std::to_string(count) + " ret=" + std::to_string(sent) +
         " err=" + std::to_string(error);
}

}  // namespace velmora::web_server
