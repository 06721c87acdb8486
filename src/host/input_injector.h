#pragma once
// Synthetic input on this machine's display (the remote page's real-control
// mode): the events as plain data and the injector contract. The LAN server
// builds the events; the platform layer sends them (X11: XTest). Lives here,
// below both, so the platform can implement it without seeing the server.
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
  bool held_back = false;  // the batch's gate refused it: nothing was sent
};

// Asked once per batch, right before its first event goes to the display and
// after the display answered (a display that stalled has caught up): false
// holds the whole batch back. Empty: every batch goes.
using InjectGate = std::function<bool()>;

// The display or its test extension cannot be used.
inline constexpr int kInjectUnavailable = 5;

// Called from one thread at a time (the LAN server's request thread), one
// batch at a time, so injected events keep the order of the page's requests.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // The monitor that fractions of the screen refer to.
  virtual ScreenRect monitor() = 0;
  // Sends `events` in order as one batch, when `gate` lets it (above).
  virtual InjectResult send(const std::vector<InputEvent>& events, const InjectGate& gate) = 0;
};

}  // namespace velmora::host
