#pragma once
// A global shortcut as the desktop framework registers it, and the key states
// its handler receives. Plain values, no dependencies: the platform's X11
// shortcut grabber and the host seam share them.
#include <compare>
#include <cstdint>
#include <string>

namespace velmora::host {

// Global shortcut: modifier set and one W3C KeyboardEvent `code` value
// ("KeyA", "Digit1", "F5", "ArrowUp", ...).
enum Modifier : uint8_t { kAlt = 1, kControl = 2, kShift = 4, kSuper = 8 };
struct Shortcut {
  uint8_t modifiers = 0;
  std::string code;
  bool operator==(const Shortcut&) const = default;
  auto operator<=>(const Shortcut&) const = default;
};

enum class KeyState { kPressed, kReleased };

}  // namespace velmora::host
