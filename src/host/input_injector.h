#pragma once
// Synthetic input on this machine's display (the remote page's real-control
// mode): the events as plain data and the injector contract. The LAN server
// builds the events; the platform layer sends them (X11: XTest). Lives here,
// below both, so the platform can implement it without seeing the server.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::host {

// The monitor that absolute positions refer to, in screen pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
};

struct InputEvent {
  enum class Kind {
    kMotion,     // pointer to (x, y), absolute screen pixels
    kButton,     // button 1 (left), 3 (right), 4/5 (wheel up/down), pressed or released
    kKeysym,     // the key carrying `keysym`, pressed or released
    kCodePoint,  // the Unicode character `code_point`, pressed or released
  };
  Kind kind = Kind::kMotion;
  int x = 0;
  int y = 0;
  unsigned button = 0;
  uint32_t keysym = 0;
  uint32_t code_point = 0;
  bool press = false;

  bool operator==(const InputEvent&) const = default;
};

// The keysym that types `cp`: Latin-1 characters are their own keysym, line
// feed and carriage return Return, tab Tab, backspace BackSpace, the rest
// 0x01000000 + cp.
inline uint32_t keysym_of_code_point(uint32_t cp) {
  if (cp == '\n' || cp == '\r') return 0xff0d;
  if (cp == '\t') return 0xff09;
  if (cp == 0x08) return 0xff08;
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000u + cp;
}

struct InjectResult {
  uint32_t sent = 0;  // events the display took
  int error = 0;      // 0; kInjectUnavailable; else the display's error code
  // The batch's gate refused a piece: that piece and the rest were not sent
  // (`done` pieces went before it; none: nothing was sent).
  bool held_back = false;
  uint32_t done = 0;  // whole pieces sent
};

// A batch goes out piece by piece. A piece ends after an event that releases
// the last key or button the batch holds down, and at the batch's end: a typed
// character (its press and release), a key with its modifiers, a wheel step,
// a move with the press that follows it. Pieces never leave anything held
// that the batch itself would release.
//
// Asked before each piece goes to the display, after the display answered
// every earlier event (a display that stalled, before the batch or part-way
// through it, has caught up): false holds that piece and the rest back.
// Empty: every piece goes.
using InjectGate = std::function<bool()>;

// The index one past the piece of `events` that starts at `at` (above).
inline size_t piece_end(const std::vector<InputEvent>& events, size_t at) {
  int held = 0;
  for (size_t i = at; i < events.size(); ++i) {
    const InputEvent& e = events[i];
    if (e.kind == InputEvent::Kind::kMotion) continue;
    held += e.press ? 1 : -1;
    if (!e.press && held <= 0) return i + 1;
  }
  return events.size();
}

// The display or its test extension cannot be used.
inline constexpr int kInjectUnavailable = 5;

// Called from one thread at a time (the LAN server's request thread), one
// batch at a time, so injected events keep the order of the page's requests.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // The monitor that fractions of the screen refer to.
  virtual ScreenRect monitor() = 0;
  // Sends `events` in order as one batch, each piece when `gate` lets it (above).
  virtual InjectResult send(const std::vector<InputEvent>& events, const InjectGate& gate) = 0;
};

}  // namespace velmora::host
