#pragma once
// What the build fixes: product texts and the build identifier.
#include <string_view>

namespace velmora::build {

inline constexpr std::string_view kProductName = "Velmora·导播中控";
inline constexpr std::string_view kVersion = "3.6.59";

// The build identifier printed at start-up and shown in the tray menu.
std::string_view build_id();

}  // namespace velmora::build
